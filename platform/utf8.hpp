// UTF-8 decoding and encoding of single characters.
//
// Thread-safety: stateless.
#ifndef VANTOREL_PLATFORM_UTF8_HPP_
#define VANTOREL_PLATFORM_UTF8_HPP_

#include <cstddef>
#include <string>
#include <string_view>

namespace vantorel::platform {

// U+FFFD, which stands in for a byte that does not start a valid UTF-8 sequence.
inline constexpr char32_t kRuneError = 0xfffd;

// Decodes the character that starts at s[pos] into *r and returns its width in bytes. A byte that
// does not start a valid sequence (overlong forms, surrogates and values above U+10FFFF included)
// gives kRuneError with width 1.
size_t DecodeRune(std::string_view s, size_t pos, char32_t* r);

// Appends the UTF-8 encoding of r (kRuneError for a value that is not a character).
void AppendRune(std::string& out, char32_t r);

}  // namespace vantorel::platform

#endif  // VANTOREL_PLATFORM_UTF8_HPP_
