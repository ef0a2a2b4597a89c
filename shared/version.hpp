// The version of the shared code (model, client, collections, utils). It is the second field of
// the User-Agent text the coordinator client sends.
//
// Thread-safety: a constant, fixed at build time.
#ifndef VANTOREL_SHARED_VERSION_HPP_
#define VANTOREL_SHARED_VERSION_HPP_

#include <string_view>

namespace vantorel::shared {

extern const std::string_view Version;
// The system and architecture the binary was built for, in the words of the version text and the
// User-Agent: "linux", "amd64" or "arm64".
extern const std::string_view TargetOS;
extern const std::string_view TargetArch;

}  // namespace vantorel::shared

#endif  // VANTOREL_SHARED_VERSION_HPP_
