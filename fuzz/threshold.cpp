// The threshold reader of the memory, disk and processor checks (thresholds come from the
// coordinator as texts).
//
// Invariants:
//   - an accepted text is an optional sign, digits with at most one point, and an optional
//     exponent, nothing else, and its value is a finite number;
//   - writing the value back with full precision and reading that gives the same value;
//   - an error names the key.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "agent/checks/syschecks.hpp"
#include "fuzz/invariant.hpp"

namespace {

using vantorel::agent::checks::Params;
using vantorel::agent::checks::parseThreshold;
using vantorel::fuzz::Require;
using vantorel::platform::Error;

bool Digit(char c) { return c >= '0' && c <= '9'; }

// The decimal grammar, written out independently of the reader.
bool Decimal(const std::string& s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && Digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && Digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < s.size() && Digit(s[i])) ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const Params params = {{"warning", text}};
  double value = 0;
  Error err = parseThreshold(params, "warning", &value);
  if (!err.ok()) {
    Require(err.message().find("\"warning\"") != std::string::npos, "errors name the key",
            err.message());
    return 0;
  }
  Require(Decimal(text), "only decimal texts are accepted", text);
  Require(std::isfinite(value), "values are finite", text);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", value);
  double again = 0;
  Require(parseThreshold({{"warning", buf}}, "warning", &again).ok() && again == value,
          "a written value reads back the same", std::string(buf));
  return 0;
}
