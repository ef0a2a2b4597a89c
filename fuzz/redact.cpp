// The logger's treatment of an argument: URL passwords masked (RedactUserinfo), then control
// characters escaped (EscapeControlCharacters).
//
// Half the inputs are taken as a text as they are. The other half build a text around a URL or a
// bare address with a password, prefix + [scheme "://"] user ":" password "@" rest + suffix, and
// clean it twice: once with the password, once with another password drawn from the input. The
// passwords hold anything but what the masking rule reads otherwise: white space and double
// quotes (they end a word), brackets (IPv6 literals), a leading "//" (a scheme's end), a leading
// run of digits followed by "/", "?" or "#" (a port and a path), and "://" (a URL after a key).
// The user name holds no colon, slash, "?", "#", bracket, quote or white space.
//
// Invariants:
//   - the cleaned text is the same for both passwords: no password survives, whatever surrounds
//     it and however long it is;
//   - masking is idempotent;
//   - a cleaned text holds no control character (no line feed, carriage return, escape, DEL or
//     C1 control), and escaping a cleaned text again changes nothing.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/invariant.hpp"
#include "platform/fmt.hpp"
#include "platform/log.hpp"
#include "platform/redact.hpp"

namespace {

using vantorel::fuzz::Require;
using vantorel::platform::EscapeControlCharacters;
using vantorel::platform::Quote;
using vantorel::platform::RedactUserinfo;

std::string Clean(const std::string& text) {
  std::string out = text;
  vantorel::platform::log_internal::CleanArgument(out, 0);
  return out;
}

bool HasControl(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto u = static_cast<unsigned char>(s[i]);
    if (u < 0x20 || u == 0x7f) return true;
    if (u == 0xc2 && i + 1 < s.size()) {
      const auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

bool IsWordEnd(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '"';
}

bool UsablePassword(std::string_view p) {
  for (char c : p) {
    if (IsWordEnd(c) || c == '[' || c == ']') return false;
  }
  if (p.substr(0, 2) == "//" || p.find("://") != std::string_view::npos) return false;
  size_t digits = 0;
  while (digits < p.size() && p[digits] >= '0' && p[digits] <= '9') ++digits;
  if (digits > 0 && digits < p.size() &&
      (p[digits] == '/' || p[digits] == '?' || p[digits] == '#')) {
    return false;
  }
  return true;
}

bool UsableUser(std::string_view u) {
  for (char c : u) {
    if (IsWordEnd(c) || c == ':' || c == '/' || c == '?' || c == '#' || c == '[' || c == ']') {
      return false;
    }
  }
  return true;
}

void CheckAnyText(const std::string& text) {
  const std::string masked = RedactUserinfo(text);
  Require(RedactUserinfo(masked) == masked, "masking twice changes nothing", Quote(masked));
  const std::string clean = Clean(text);
  Require(!HasControl(clean), "a cleaned text holds no control character", Quote(clean));
  std::string again = clean;
  EscapeControlCharacters(again);
  Require(again == clean, "escaping twice changes nothing", Quote(clean));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool()) {
    CheckAnyText(in.ConsumeRemainingBytesAsString());
    return 0;
  }
  const bool bare = in.ConsumeBool();
  const std::string prefix = in.ConsumeRandomLengthString(24);
  const std::string scheme = bare ? "" : in.ConsumeRandomLengthString(8) + "://";
  const std::string user = in.ConsumeRandomLengthString(16);
  const std::string password = in.ConsumeRandomLengthString(32);
  const std::string other = in.ConsumeRandomLengthString(32);
  const std::string rest = in.ConsumeRandomLengthString(32);
  const std::string suffix = in.ConsumeRemainingBytesAsString();
  if (!UsableUser(user) || !UsablePassword(password) || !UsablePassword(other) ||
      password == other) {
    return -1;
  }
  const std::string head = prefix + scheme + user + ":";
  const std::string tail = "@" + rest + suffix;
  const std::string text = head + password + tail;
  CheckAnyText(text);
  const std::string clean = Clean(text);
  const std::string clean_other = Clean(head + other + tail);
  Require(clean == clean_other, "no password survives the cleaning",
          Quote(text) + "\n  " + Quote(clean) + "\n  " + Quote(clean_other));
  return 0;
}
