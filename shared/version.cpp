/*
 * Defines the build's version constants and builds the three-line version text from them. The
 * preprocessor checks stop the build when the build system gives no version or toolchain macro, or
 * when the target is not Linux on x86-64 or AArch64.
 */
#include "shared/version.hpp"

#include "platform/fmt.hpp"

#ifndef VANTOREL_VERSION
#error "VANTOREL_VERSION must be the project version (set by the build from CMakeLists.txt)"
#endif

#ifndef VANTOREL_TOOLCHAIN
#error "VANTOREL_TOOLCHAIN must name the compiler that builds the agent (set by the build)"
#endif

namespace vantorel::shared {

// The project version of CMakeLists.txt, the one version source of the build and the packages.
const std::string_view Version = VANTOREL_VERSION;
const std::string_view Build = "9b0b8469";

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

namespace {

constexpr std::string_view kRightsHolder = "Copyright (c) 2026 The Vantorel Authors";

}  // namespace

// One format string fills in the version, build identifier, rights line, toolchain text and
// OS/arch pair, so each of the three lines ends in a line feed.
std::string VersionInfo() {
  return platform::Sprintf("Vantorel Agent v%s (%s)\n%s\n%s %s/%s\n", Version, Build, kRightsHolder,
                           std::string_view(VANTOREL_TOOLCHAIN), TargetOS, TargetArch);
}

}  // namespace vantorel::shared
