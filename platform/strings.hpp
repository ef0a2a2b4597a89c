// Small text helpers shared by the readers of outside text.
//
// Thread-safety: stateless.
#ifndef VANTOREL_PLATFORM_STRINGS_HPP_
#define VANTOREL_PLATFORM_STRINGS_HPP_

#include <string_view>

namespace vantorel::platform {

// s without the spaces, tabs, carriage returns and line feeds at either end.
std::string_view TrimSpace(std::string_view s);

}  // namespace vantorel::platform

#endif  // VANTOREL_PLATFORM_STRINGS_HPP_
