/*
 * Decodes and encodes single UTF-8 characters. DecodeRune reports each character's width so a
 * caller can step through a string by it, and AppendRune writes a code point back, so a valid
 * character decoded and appended again gives the same bytes.
 */
#include "platform/utf8.hpp"

namespace vantorel::platform {

size_t DecodeRune(std::string_view s, size_t pos, char32_t* r) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // pos must be below s.size(), since s[pos] is read unchecked.
  const size_t left = s.size() - pos;
  const unsigned char b0 = byte(pos);
  *r = kRuneError;
  if (b0 < 0x80) {
    *r = b0;
    return 1;
  }
  size_t width;
  char32_t min;
  char32_t v;
  // Lead bytes 0xc0 and 0xc1 could only start overlong forms, and bytes above 0xf4 only values
  // beyond U+10FFFF, so they are not accepted as leads.
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    width = 2, min = 0x80, v = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    width = 3, min = 0x800, v = b0 & 0x0f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    width = 4, min = 0x10000, v = b0 & 0x07;
  } else {
    return 1;
  }
  // A sequence cut short by the end of s yields kRuneError with width 1.
  if (left < width) return 1;
  for (size_t k = 1; k < width; ++k) {
    unsigned char b = byte(pos + k);
    if ((b & 0xc0) != 0x80) return 1;
    v = (v << 6) | (b & 0x3f);
  }
  // For example, 0xe0 0x80 0x80 builds 0, below the minimum of 0x800, so it counts as overlong.
  // 0xf4 0x90 0x80 0x80 builds 0x110000.
  if (v < min || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return 1;
  *r = v;
  return width;
}

void AppendRune(std::string& out, char32_t r) {
  // Replacing invalid values here guarantees the output is always valid UTF-8.
  if (r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
  }
}

}  // namespace vantorel::platform
