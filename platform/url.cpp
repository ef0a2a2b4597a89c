#include "platform/url.hpp"

#include <charconv>
#include <cstdint>
#include <string>

#include "platform/fmt.hpp"
#include "platform/redact.hpp"

namespace vantorel::platform {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// The reasons below quote the offending part of the text only when reveal is set: it is cleared
// for a text that holds a password, which a malformed URL may have cut into pieces (a "/" in the
// password ends the authority early and leaves part of it as the "port").
std::string quoted(bool reveal, const std::string& part) { return reveal ? " " + Quote(part) : ""; }

// Why the port of an authority is not one, or "" when it is (empty, or digits up to 65535).
std::string portProblem(std::string_view port, bool reveal) {
  int64_t value = 0;
  for (char c : port) {
    if (!isDigit(c) || (value = value * 10 + (c - '0')) > 65535) {
      return Sprintf("invalid port%s after host", quoted(reveal, ":" + std::string(port)));
    }
  }
  return "";
}

// Why host[:port] (without userinfo) is not an authority's host part, or "" when it is.
std::string hostProblem(std::string_view hostport, bool reveal) {
  if (!hostport.empty() && hostport[0] == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return "missing ']' in host";
    std::string_view literal = hostport.substr(1, close - 1);
    // An IPv6 literal, possibly with a zone after "%" (which may hold any unreserved text).
    std::string_view address = literal.substr(0, literal.find('%'));
    for (char c : address) {
      if (!isHex(c) && c != ':' && c != '.') {
        return Sprintf("invalid IPv6 address%s in host", quoted(reveal, std::string(literal)));
      }
    }
    std::string_view after = hostport.substr(close + 1);
    if (after.empty()) return "";
    if (after[0] != ':') {
      return Sprintf("invalid port%s after host", quoted(reveal, std::string(after)));
    }
    return portProblem(after.substr(1), reveal);
  }
  size_t colon = hostport.find(':');
  std::string_view host = hostport.substr(0, colon);
  for (char c : host) {
    // Bytes above 0x7f belong to international names, which stay as they are.
    if (!isUnreserved(c) && !isSubDelim(c) && c != '%' && static_cast<unsigned char>(c) < 0x80) {
      return Sprintf("invalid character%s in host name", quoted(reveal, std::string(1, c)));
    }
  }
  if (colon == std::string_view::npos) return "";
  return portProblem(hostport.substr(colon + 1), reveal);
}

// Why text does not read as a URL, or "" when it does. This is the reader's judgement only: a
// text that reads as a URL may still be one the client cannot send (no scheme, an unsupported one,
// an empty host), which is a failed send, not an unreadable URL.
std::string urlProblem(std::string_view url, bool reveal) {
  for (char c : url) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return "invalid control character in URL";
  }
  for (size_t i = 0; i < url.size(); ++i) {
    if (url[i] != '%') continue;
    if (i + 2 >= url.size() || !isHex(url[i + 1]) || !isHex(url[i + 2])) {
      return Sprintf("invalid URL escape%s", quoted(reveal, std::string(url.substr(i, 3))));
    }
  }

  std::string_view rest = url;
  size_t end = 0;
  if (!rest.empty() && isAlpha(rest[0])) {
    end = 1;
    while (end < rest.size() && (isAlpha(rest[end]) || isDigit(rest[end]) || rest[end] == '+' ||
                                 rest[end] == '-' || rest[end] == '.')) {
      ++end;
    }
  }
  if (end > 0 && end < rest.size() && rest[end] == ':') {
    rest = rest.substr(end + 1);
  } else if (!rest.empty() && rest[0] == ':') {
    return "missing protocol scheme";
  } else if (rest.substr(0, rest.find_first_of("/?#")).find(':') != std::string_view::npos) {
    // Without a scheme the text is a relative reference, whose first segment cannot hold a colon.
    return "first path segment in URL cannot contain colon";
  }

  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.substr(0, 2) != "//") return "";
  std::string_view authority = rest.substr(2);
  authority = authority.substr(0, authority.find('/'));
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    for (char c : authority.substr(0, at)) {
      if (!isUnreserved(c) && !isSubDelim(c) && c != ':' && c != '%') return "invalid userinfo";
    }
    authority = authority.substr(at + 1);
  }
  return hostProblem(authority, reveal);
}

}  // namespace

bool SplitHostPort(std::string_view text, std::string_view* host, std::string_view* port) {
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return false;
    }
    *host = text.substr(1, close - 1);
    *port = text.substr(close + 2);
    return true;
  }
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
    return false;
  }
  *host = text.substr(0, colon);
  *port = text.substr(colon + 1);
  return true;
}

bool ParsePortNumber(std::string_view text, int* port) {
  int value = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || text[0] == '-' || text[0] == '+' || ec != std::errc() ||
      end != text.data() + text.size() || value < 0 || value > 65535) {
    return false;
  }
  *port = value;
  return true;
}

Error ReadURL(std::string_view url) {
  const std::string masked = MaskPassword(url);
  std::string problem = urlProblem(url, masked == url);
  if (problem.empty()) return Error();
  return Error::New(RedactUserinfo(Sprintf("parse %s: %s", Quote(masked), problem)));
}

}  // namespace vantorel::platform
