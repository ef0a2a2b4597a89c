#include "shared/version.hpp"

namespace vantorel::shared {

#ifndef VANTOREL_VERSION
#error "VANTOREL_VERSION must be the project version (set by the build from CMakeLists.txt)"
#endif

// The project version of CMakeLists.txt, the one version source of the build and the packages.
const std::string_view Version = VANTOREL_VERSION;

}  // namespace vantorel::shared
