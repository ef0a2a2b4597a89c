#include "platform/redact.hpp"

#include <cstdint>

#include "platform/utf8.hpp"

namespace vantorel::platform {
namespace {

constexpr std::string_view kMask = "xxxxx";

// Characters that end a word. Only characters that a URL's userinfo cannot hold unescaped are
// used, so a password is never split into pieces that escape the mask; "/" also separates the
// scheme's "//" from the authority and the authority from the path.
bool IsWordEnd(char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\r':
    case '\v':
    case '\f':
    case '"':
    case '/':
      return true;
    default:
      return false;
  }
}

// Appends word with the password of its userinfo (if any) masked. The userinfo runs up to the
// last "@" as a URL parser reads it; the user name ends at its first ":".
void AppendWord(std::string& out, std::string_view word) {
  size_t at = word.rfind('@');
  if (at == std::string_view::npos) {
    out.append(word);
    return;
  }
  size_t colon = word.find(':');
  if (colon == std::string_view::npos || colon > at) {
    out.append(word);
    return;
  }
  out.append(word.substr(0, colon + 1));
  out.append(kMask);
  out.append(word.substr(at));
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
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && !IsWordEnd(text[i])) continue;
    AppendWord(out, text.substr(start, i - start));
    if (i < text.size()) out.push_back(text[i]);
    start = i + 1;
  }
  return out;
}

}  // namespace vantorel::platform
