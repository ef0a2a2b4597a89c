// The build's version values and the version text that every program prints: the agent at every
// start and for --version, the development coordinator and the trial tool for --version. The
// version is also the second field of the User-Agent text the coordinator client sends.
//
// Thread-safety: constants and a function without state.
#ifndef VANTOREL_SHARED_VERSION_HPP_
#define VANTOREL_SHARED_VERSION_HPP_

#include <string>
#include <string_view>

namespace vantorel::shared {

// The version number, e.g. "0.4.1": the project version of CMakeLists.txt.
extern const std::string_view Version;
// The identifier of the build, e.g. "9b0b8469".
extern const std::string_view Build;
// The system and architecture the binary was built for, in the words of the version text and the
// User-Agent: "linux", "amd64" or "arm64".
extern const std::string_view TargetOS;
extern const std::string_view TargetArch;

// The three-line version text, each line ending in a line feed:
//   Vantorel Agent v0.4.1 (9b0b8469)
//   Copyright (c) 2026 The Vantorel Authors
//   gcc12.2.0 linux/amd64
// The last line names the toolchain that built the program and the target system/architecture.
std::string VersionInfo();

}  // namespace vantorel::shared

#endif  // VANTOREL_SHARED_VERSION_HPP_
