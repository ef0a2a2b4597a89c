#include "shared/version.hpp"

namespace vantorel::shared {

#ifndef VANTOREL_VERSION
#error "VANTOREL_VERSION must be the project version (set by the build from CMakeLists.txt)"
#endif

// The project version of CMakeLists.txt, the one version source of the build and the packages.
const std::string_view Version = VANTOREL_VERSION;

#if defined(__linux__)
const std::string_view TargetOS = "linux";
#else
#error "the agent is built for Linux only"
#endif

#if defined(__x86_64__)
const std::string_view TargetArch = "amd64";
#elif defined(__aarch64__)
const std::string_view TargetArch = "arm64";
#else
#error "unknown target architecture: add its name here"
#endif

}  // namespace vantorel::shared
