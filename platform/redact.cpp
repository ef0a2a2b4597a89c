#include "platform/redact.hpp"

#include <cstdint>

#include "platform/utf8.hpp"

namespace vantorel::platform {
namespace {

constexpr std::string_view kMask = "xxxxx";

// Whether text[i] ends a word: white space, or a double quote that no backslash escapes (the quotes
// around a URL in an error text; a quote inside a quoted text is written \"). A URL holds none of
// them unescaped.
bool IsWordEnd(std::string_view text, size_t i) {
  switch (text[i]) {
    case ' ':
    case '\t':
    case '\n':
    case '\r':
    case '\v':
    case '\f':
      return true;
    case '"':
      return i == 0 || text[i - 1] != '\\';
    default:
      return false;
  }
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The characters of an IPv6 zone ("%25eth0").
bool IsZoneChar(char c) {
  return IsHex(c) || (c >= 'g' && c <= 'z') || (c >= 'G' && c <= 'Z') || c == '%' || c == '.' ||
         c == '_' || c == '~' || c == '-';
}

// The colon at w[c] ends a scheme: "//" follows.
bool IsSchemeColon(std::string_view w, size_t c) {
  return c + 2 < w.size() && w[c + 1] == '/' && w[c + 2] == '/';
}

// The colon at w[c] starts a port: digits follow, then a "/", "?" or "#" before end, so what
// follows is a path, query or fragment ("host:8080/users/@me").
bool IsPortColon(std::string_view w, size_t c, size_t end) {
  size_t i = c + 1;
  while (i < end && IsDigit(w[i])) ++i;
  return i > c + 1 && i < end && (w[i] == '/' || w[i] == '?' || w[i] == '#');
}

// The longest IPv6 literal, brackets and zone included, that is read as one.
constexpr size_t kMaxIPv6Literal = 64;

// The colon at w[c] lies inside an IPv6 literal ("[fe80::1%25eth0]") that closes before end.
// Bounding the literal's length keeps the scan short and gives every colon of one literal the
// same answer.
bool IsIPv6Colon(std::string_view w, size_t c, size_t end) {
  size_t i = c;
  for (;;) {
    if (i == 0 || c - i >= kMaxIPv6Literal) return false;
    --i;
    if (w[i] == '[') break;
    if (!IsHex(w[i]) && w[i] != ':' && w[i] != '.') return false;
  }
  const size_t open = i;
  bool zone = false;
  for (i = c + 1; i < end && i - open < kMaxIPv6Literal; ++i) {
    const char ch = w[i];
    if (ch == ']') return true;
    if (zone) {
      if (!IsZoneChar(ch)) return false;
    } else if (ch == '%') {
      zone = true;
    } else if (!IsHex(ch) && ch != ':' && ch != '.') {
      return false;
    }
  }
  return false;
}

// Where the password begins in the word w whose last "@" is w[at] (the position after the colon
// that starts it), or npos when the "@" ends no userinfo with a password.
size_t PasswordStart(std::string_view w, size_t at) {
  // The authority after a "scheme://": its userinfo runs to the "@", and the user name ends at
  // its first colon. A "://" after an "@" is no authority's start: it lies in a password or after
  // a host, and the first colon below masks more.
  const size_t first_at = w.find('@');
  for (size_t k = w.find("://"); k != std::string_view::npos && k < first_at;
       k = w.find("://", k + 1)) {
    const size_t user = k + 3;
    if (user < at && w[user] == '[') continue;  // an IPv6 host: no userinfo
    for (size_t i = user; i < at; ++i) {
      const char ch = w[i];
      if (ch == '/' || ch == '?' || ch == '#') break;  // the authority ended before the "@"
      if (ch != ':') continue;
      if (IsSchemeColon(w, i) || IsPortColon(w, i, at)) break;
      return i + 1;
    }
  }
  // A bare "user:password@host:port" (in a list, a map or after "key=" as well), or an "@" in a
  // URL's path: the first colon that ends no scheme, starts no port and sits in no IPv6 literal.
  for (size_t i = 0; i < at; ++i) {
    if (w[i] == ':' && !IsSchemeColon(w, i) && !IsPortColon(w, i, at) && !IsIPv6Colon(w, i, at)) {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// Appends the word w with its password (if any) masked.
void AppendWord(std::string& out, std::string_view w) {
  const size_t at = w.rfind('@');
  const size_t from = at == std::string_view::npos ? at : PasswordStart(w, at);
  if (from == std::string_view::npos) {
    out.append(w);
    return;
  }
  out.append(w.substr(0, from));
  out.append(kMask);
  out.append(w.substr(at));
}

// Reads the JSON string literal that starts at s[pos] (a quote) into *value and returns the
// position after its closing quote, or s.size() when it is not closed. Escapes that do not read
// are kept as they stand.
size_t ReadJSONString(std::string_view s, size_t pos, std::string* value) {
  auto hex4 = [&](size_t at, uint32_t* out) {
    if (at + 4 > s.size()) return false;
    uint32_t v = 0;
    for (size_t k = at; k < at + 4; ++k) {
      const char c = s[k];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= static_cast<uint32_t>(c - 'A' + 10);
      else
        return false;
    }
    *out = v;
    return true;
  };
  size_t i = pos + 1;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"') return i + 1;
    if (c != '\\' || i + 1 >= s.size()) {
      value->push_back(c);
      ++i;
      continue;
    }
    const char e = s[i + 1];
    i += 2;
    switch (e) {
      case 'b':
        value->push_back('\b');
        break;
      case 'f':
        value->push_back('\f');
        break;
      case 'n':
        value->push_back('\n');
        break;
      case 'r':
        value->push_back('\r');
        break;
      case 't':
        value->push_back('\t');
        break;
      case 'u': {
        uint32_t unit = 0;
        if (!hex4(i, &unit)) {
          value->append("\\u");
          break;
        }
        i += 4;
        char32_t r = unit;
        uint32_t low = 0;
        if (unit >= 0xd800 && unit < 0xdc00 && i + 1 < s.size() && s[i] == '\\' &&
            s[i + 1] == 'u' && hex4(i + 2, &low) && low >= 0xdc00 && low < 0xe000) {
          r = 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00);
          i += 6;
        }
        AppendRune(*value, r);
        break;
      }
      default:  // '"', '\\', '/' and anything a sloppy writer put there stand for themselves
        value->push_back(e);
    }
  }
  return s.size();
}

// value as a JSON string literal.
void AppendJSONString(std::string& out, std::string_view value) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (u < 0x20) {
      out.append("\\u00");
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0xf]);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

}  // namespace

std::string MaskPassword(std::string_view url) {
  size_t at = url.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t slashes = url.find("//");
  size_t from = (slashes != std::string_view::npos && slashes < at) ? slashes + 2 : 0;
  size_t colon = url.find(':', from);
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  std::string out(url.substr(0, colon + 1));
  out.append(kMask);
  out.append(url.substr(at));
  return out;
}

std::string RedactArgument(std::string_view arg) {
  if (arg.find('@') == std::string_view::npos) return std::string(arg);
  for (size_t i = 0; i < arg.size(); ++i) {
    if (IsWordEnd(arg, i)) return RedactUserinfo(MaskPassword(arg));
  }
  return RedactUserinfo(arg);
}

std::string RedactJSONUserinfo(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  size_t i = 0;
  while (i < json.size()) {
    if (json[i] != '"') {
      out.push_back(json[i++]);
      continue;
    }
    std::string value;
    const size_t end = ReadJSONString(json, i, &value);
    std::string masked = MaskPassword(value);
    if (masked == value) {
      out.append(json.substr(i, end - i));  // kept as it was spelt
    } else {
      AppendJSONString(out, masked);
    }
    i = end;
  }
  return RedactUserinfo(out);
}

std::string RedactUserinfo(std::string_view text) {
  size_t at = text.find('@');
  if (at == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  // Only the words that hold an "@" can hold a password; the rest is copied as it stands.
  size_t copied = 0;
  while (at != std::string_view::npos) {
    size_t begin = at;
    while (begin > copied && !IsWordEnd(text, begin - 1)) --begin;
    size_t end = at + 1;
    while (end < text.size() && !IsWordEnd(text, end)) ++end;
    out.append(text.substr(copied, begin - copied));
    AppendWord(out, text.substr(begin, end - begin));
    copied = end;
    at = text.find('@', end);
  }
  out.append(text.substr(copied));
  return out;
}

void RedactUserinfoFrom(std::string& text, size_t from) {
  if (from >= text.size() || text.find('@', from) == std::string::npos) return;
  text.replace(from, std::string::npos, RedactUserinfo(std::string_view(text).substr(from)));
}

}  // namespace vantorel::platform
