// The URL reader of the HTTP check and the masking of passwords in the texts that show URLs.
//
// Half the inputs are read as a URL as they are. The other half build one around a password,
// scheme "://" user ":" password "@" rest, and read it twice: once as it is and once with every
// letter of the password replaced by another of the same kind (a-f, g-z, A-F, G-Z, so that hex
// digits stay hex digits). Whatever a text shows of the URL must not depend on the password.
//
// Invariants:
//   - the HTTP check's "parse" error (password masked, then the log redaction) is the same for
//     both passwords, however malformed the rest is;
//   - the log redaction of a line holding the URL is the same for both, when the user name holds
//     only characters a userinfo may hold unescaped and the password those or "/", ":" and "@"
//     (a base64 password, say), unless it begins like a port and a path ("8080/") or with "//",
//     or holds "://": the masking rule reads those otherwise (platform/redact.hpp);
//   - for a text that holds a password, a reason quotes nothing; a reason is one of the reader's
//     own;
//   - masking and redaction change nothing the second time.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/invariant.hpp"
#include "platform/fmt.hpp"
#include "platform/redact.hpp"
#include "platform/url.hpp"

namespace {

using vantorel::fuzz::Require;
using vantorel::platform::MaskPassword;
using vantorel::platform::Quote;
using vantorel::platform::ReadURL;
using vantorel::platform::RedactUserinfo;
using vantorel::platform::Sprintf;

// The error text of an HTTP check whose URL does not read, or "" when it reads.
std::string CheckError(const std::string& url) { return ReadURL(url).message(); }

bool KnownReason(std::string_view reason) {
  static constexpr std::string_view kReasons[] = {
      "invalid control character in URL",
      "invalid URL escape",
      "missing protocol scheme",
      "first path segment in URL cannot contain colon",
      "invalid userinfo",
      "missing ']' in host",
      "invalid IPv6 address",
      "invalid port",
      "invalid character",
  };
  for (std::string_view r : kReasons) {
    if (reason.substr(0, r.size()) == r) return true;
  }
  return false;
}

char Shift(char c) {
  auto cycle = [](char x, char first, char last) {
    return x == last ? first : static_cast<char>(x + 1);
  };
  if (c >= 'a' && c <= 'f') return cycle(c, 'a', 'f');
  if (c >= 'g' && c <= 'z') return cycle(c, 'g', 'z');
  if (c >= 'A' && c <= 'F') return cycle(c, 'A', 'F');
  if (c >= 'G' && c <= 'Z') return cycle(c, 'G', 'Z');
  return c;
}

bool UserinfoChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

// A password the log redaction masks whatever else the line holds.
bool MaskablePassword(std::string_view p) {
  for (char c : p) {
    if (!UserinfoChar(c) && c != '/' && c != ':' && c != '@') return false;
  }
  if (p.substr(0, 2) == "//" || p.find("://") != std::string_view::npos) return false;
  size_t digits = 0;
  while (digits < p.size() && p[digits] >= '0' && p[digits] <= '9') ++digits;
  return digits == 0 || digits == p.size() || p[digits] != '/';
}

void ReadAsItIs(const std::string& url) {
  const std::string masked = MaskPassword(url);
  const std::string err = CheckError(url);
  if (!err.empty()) {
    // "parse <the URL, password masked, quoted>: <reason>"; the prefix ends at a word end, so
    // redacting it alone gives the same text as redacting it within the whole.
    const std::string prefix = RedactUserinfo(Sprintf("parse %s: ", Quote(masked)));
    Require(err.compare(0, prefix.size(), prefix) == 0, "the error names the masked URL", err);
    const std::string reason = err.substr(std::min(prefix.size(), err.size()));
    Require(KnownReason(reason), "a reason is one of the reader's own", reason);
    if (masked != url) {
      Require(reason.find('"') == std::string::npos, "with a password nothing is quoted", reason);
    }
  }
  Require(MaskPassword(masked) == masked, "masking twice changes nothing", masked);
  const std::string redacted = RedactUserinfo(url);
  Require(RedactUserinfo(redacted) == redacted, "redacting twice changes nothing", redacted);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool()) {
    ReadAsItIs(in.ConsumeRemainingBytesAsString());
    return 0;
  }
  const std::string scheme = in.ConsumeRandomLengthString(16);
  const std::string user = in.ConsumeRandomLengthString(16);
  const std::string password = in.ConsumeRandomLengthString(32);
  const std::string rest = in.ConsumeRemainingBytesAsString();
  if (user.find(':') != std::string::npos) return -1;  // then the password starts inside it

  std::string shifted = password;
  for (char& c : shifted) c = Shift(c);
  if (shifted == password) return -1;  // no letter to tell the two apart
  const std::string url = scheme + "://" + user + ":" + password + "@" + rest;
  const std::string other = scheme + "://" + user + ":" + shifted + "@" + rest;
  ReadAsItIs(url);

  Require(CheckError(url) == CheckError(other), "the HTTP check's error never shows the password",
          CheckError(url) + "\n  " + CheckError(other));

  bool plain = MaskablePassword(password) && MaskablePassword(shifted);
  for (char c : user) plain = plain && UserinfoChar(c);
  if (plain) {
    const std::string line = RedactUserinfo(Sprintf("%s => failed", url));
    Require(line == RedactUserinfo(Sprintf("%s => failed", other)),
            "the log redaction never shows the password", line);
  }
  return 0;
}
