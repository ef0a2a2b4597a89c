// What the development coordinator reads and writes on the wire: the configuration in the JSON
// form agents read, and the check results agents post.
//
// Thread-safety: stateless functions.
#ifndef VANTOREL_DEVCOORD_WIRE_HPP_
#define VANTOREL_DEVCOORD_WIRE_HPP_

#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "shared/model/model.hpp"

namespace vantorel::devcoord {

// The configuration as agents read it: every field, in declaration order. Texts that are not
// UTF-8 (a file may hold anything) carry U+FFFD in place of their bad bytes.
platform::Error EncodeConfig(const shared::model::AgentConfig& config, std::string* out);

// Reads a posted check result: SubjectID, CheckID, ID, Time and Status, each required. Other
// fields are ignored. The error says which field is missing or wrong.
platform::Error ParseResult(std::string_view body, shared::model::CheckResult* result);

}  // namespace vantorel::devcoord

#endif  // VANTOREL_DEVCOORD_WIRE_HPP_
