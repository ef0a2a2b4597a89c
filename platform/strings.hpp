// Small text helpers shared by the readers of outside text.
//
// Thread-safety: stateless.
#ifndef VANTOREL_PLATFORM_STRINGS_HPP_
#define VANTOREL_PLATFORM_STRINGS_HPP_

#include <string_view>

namespace vantorel::platform {

// s without the spaces, tabs, carriage returns and line feeds at either end.
std::string_view TrimSpace(std::string_view s);

// Whether a and b are the same text with ASCII letters compared without regard to case (as header
// field names and tokens are).
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace vantorel::platform

#endif  // VANTOREL_PLATFORM_STRINGS_HPP_
