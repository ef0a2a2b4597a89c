// Build information of the agent and the version text it prints at every start and for
// --version.
//
// Thread-safety: constants and a function without state.
#ifndef VANTOREL_AGENT_VERSION_HPP_
#define VANTOREL_AGENT_VERSION_HPP_

#include <string>
#include <string_view>

namespace vantorel::agent {

// The agent's version number, e.g. "0.4.1".
extern const std::string_view Version;
// The identifier of the build, e.g. "9b0b8469".
extern const std::string_view Build;

// The three-line version text, each line ending in a line feed:
//   Vantorel Agent v0.4.1 (9b0b8469)
//   Copyright (c) 2026 The Vantorel Authors
//   gcc12.2.0 linux/amd64
// The last line names the toolchain that built the program and the target system/architecture.
std::string VersionInfo();

}  // namespace vantorel::agent

#endif  // VANTOREL_AGENT_VERSION_HPP_
