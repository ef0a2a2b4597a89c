#include "platform/redact.hpp"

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

}  // namespace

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
