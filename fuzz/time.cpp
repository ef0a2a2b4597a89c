// The two time stamp readers: RFC 3339 (time stamps in configuration answers) and the HTTP date
// (the Expires header of a configuration answer). The first input byte picks the reader.
//
// Invariants:
//   - a parsed RFC 3339 time writes back to a text that parses to the same instant, offset and
//     zone, and that text is a fixed point;
//   - a parsed HTTP date is in UTC, writes back to the same text when the input named the right
//     day of the week, and in any case to a text that parses to the same instant;
//   - an error quotes its input after "time: cannot parse".
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/invariant.hpp"
#include "platform/time.hpp"

namespace {

using vantorel::fuzz::Require;
using vantorel::platform::Error;
using vantorel::platform::Time;

void RequireParseError(const Error& err) {
  Require(err.message().rfind("time: cannot parse \"", 0) == 0, "errors name the text",
          err.message());
}

void Rfc3339(std::string_view text) {
  Time t;
  Error err = vantorel::platform::ParseRFC3339(text, &t);
  if (!err.ok()) return RequireParseError(err);
  std::string written;
  err = vantorel::platform::FormatRFC3339(t, &written);
  Require(err.ok(), "a parsed time stamp can be written", err.message());
  Time again;
  err = vantorel::platform::ParseRFC3339(written, &again);
  Require(err.ok(), "a written time stamp parses", err.message() + "\n  " + written);
  Require(again == t && again.offset == t.offset && again.zone == t.zone,
          "a written time stamp is the same instant in the same zone", written);
  std::string twice;
  Require(vantorel::platform::FormatRFC3339(again, &twice).ok() && twice == written,
          "the written text is a fixed point", written + "\n  " + twice);
}

void HttpDate(std::string_view text) {
  Time t;
  Error err = vantorel::platform::ParseHTTPDate(text, &t);
  if (!err.ok()) return RequireParseError(err);
  Require(t.offset == 0 && t.zone == "UTC", "an HTTP date is in UTC");
  const std::string written = vantorel::platform::FormatHTTPDate(t);
  // The reader checks that a day name is one, not that it is the date's.
  if (text.substr(0, 3) == std::string_view(written).substr(0, 3)) {
    Require(written == text, "an HTTP date with its right day writes back as it was",
            std::string(text) + "\n  " + written);
  }
  Time again;
  err = vantorel::platform::ParseHTTPDate(written, &again);
  Require(err.ok() && again == t, "a written HTTP date parses to the same instant",
          err.message() + "\n  " + written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    HttpDate(text);
  } else {
    Rfc3339(text);
  }
  return 0;
}
