/*
 * Defines the agent's version constants and builds the version text from them, the toolchain macro
 * and the shared target system and architecture. The preprocessor checks stop the build unless the
 * build defines both macros.
 */
#include "agent/version.hpp"

#include "platform/fmt.hpp"
#include "shared/version.hpp"

#ifndef VANTOREL_VERSION
#error "VANTOREL_VERSION must be the project version (set by the build from CMakeLists.txt)"
#endif

#ifndef VANTOREL_TOOLCHAIN
#error "VANTOREL_TOOLCHAIN must name the compiler that builds the agent (set by the build)"
#endif

namespace vantorel::agent {

// Constant-initialised from the build's one version source, as shared::Version is.
const std::string_view Version = VANTOREL_VERSION;
// A fixed literal here, unlike Version, which comes from the build's macro.
const std::string_view Build = "9b0b8469";

namespace {

constexpr std::string_view kRightsHolder = "Copyright (c) 2026 The Vantorel Authors";

}  // namespace

std::string VersionInfo() {
  return platform::Sprintf("Vantorel Agent v%s (%s)\n%s\n%s %s/%s\n", Version, Build, kRightsHolder,
                           std::string_view(VANTOREL_TOOLCHAIN), shared::TargetOS,
                           shared::TargetArch);
}

}  // namespace vantorel::agent
