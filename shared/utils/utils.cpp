#include "shared/utils/utils.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/utf8.hpp"

namespace vantorel::shared::utils {

namespace {

// Beyond this many decimals every digit of a count below 1024 units is zero; the cap keeps an
// absurd sigdig from asking for a text of gigabytes.
constexpr int64_t kMaxDecimals = 1000;

}  // namespace

std::string HumanReadableBytesSI(int64_t bytes, int sigdig) {
  if (bytes < 1024) return std::to_string(bytes) + "B";
  const double b = static_cast<double>(bytes);
  const int unit = static_cast<int>(std::log2(b) / 10);
  const double ofUnit = b / std::pow(2.0, 10.0 * unit);
  // Digits of the integer part, counted before rounding: 9.999 has one, so 10239 reads 10.00KiB.
  const auto digits = static_cast<int64_t>(std::floor(std::log10(ofUnit) + 1));
  const int64_t decimals = std::clamp<int64_t>(int64_t{sigdig} - digits, 0, kMaxDecimals);
  // printf rounds the exact binary value to nearest, ties to even (2.5 -> "2").
  char buf[kMaxDecimals + 32];
  const int n = std::snprintf(buf, sizeof buf, "%.*f%s", static_cast<int>(decimals), ofUnit,
                              siUnits[static_cast<size_t>(unit)]);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

std::vector<std::string> StringToArgs(std::string_view in) {
  std::vector<std::string> result;
  std::string current;
  bool escape = false;
  bool inDoubleQuote = false;
  bool inSingleQuote = false;

  size_t pos = 0;
  while (pos < in.size()) {
    char32_t c = 0;
    pos += platform::DecodeRune(in, pos, &c);
    bool breakParam = false;
    if (escape) {
      platform::AppendRune(current, c);
      escape = false;
    } else if (c == U'\\') {
      escape = true;
    } else if (c == U'"' && !inSingleQuote) {
      breakParam = !current.empty() || inDoubleQuote;
      inDoubleQuote = !inDoubleQuote;
    } else if (c == U'\'' && !inDoubleQuote) {
      breakParam = !current.empty() || inSingleQuote;
      inSingleQuote = !inSingleQuote;
    } else if (c == U' ' && !inDoubleQuote && !inSingleQuote) {
      breakParam = !current.empty();
    } else {
      platform::AppendRune(current, c);
    }
    if (breakParam) {
      result.push_back(std::move(current));
      current.clear();
    }
  }
  if (!current.empty()) result.push_back(std::move(current));
  return result;
}

}  // namespace vantorel::shared::utils
