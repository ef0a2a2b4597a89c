// The identifier reader (identifiers in configuration answers).
//
// Invariants:
//   - a parsed identifier writes as 36 characters of lower-case hex digits and hyphens, which
//     parse back to the same identifier, as do its "urn:uuid:" and braced forms;
//   - the input was one of the three forms of those 36 characters, digits in either case;
//   - an error is one of the reader's four messages.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/invariant.hpp"
#include "platform/uuid.hpp"

namespace {

using vantorel::fuzz::Require;
using vantorel::platform::Error;
using vantorel::platform::ParseUuid;
using vantorel::platform::Uuid;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool KnownError(const std::string& m, std::string_view text) {
  const std::string t(text);
  return m == "uuid: UUID string too short: " + t || m == "uuid: UUID string too long: " + t ||
         m == "uuid: invalid string format" || m.rfind("uuid: invalid character '", 0) == 0 ||
         m.rfind("uuid: invalid byte 0x", 0) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Uuid u;
  Error err = ParseUuid(text, &u);
  if (!err.ok()) {
    Require(KnownError(err.message(), text), "errors are the reader's own", err.message());
    return 0;
  }
  const std::string s = u.String();
  Require(s.size() == 36, "36 characters", s);
  for (size_t i = 0; i < s.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = s[i];
    Require(hyphen ? c == '-' : ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')),
            "lower-case hex digits in groups of 8, 4, 4, 4 and 12", s);
  }
  const std::string lower = Lower(text);
  Require(lower == s || lower == "urn:uuid:" + s || lower == "{" + s || lower == "{" + s + "}",
          "the input was one of the three forms", std::string(text) + " -> " + s);
  for (const std::string& form : {s, "urn:uuid:" + s, "{" + s + "}", "{" + s}) {
    Uuid again;
    Require(ParseUuid(form, &again).ok() && again == u, "every written form parses back", form);
  }
  return 0;
}
