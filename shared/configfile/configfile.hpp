// A configuration file: an agent's configuration (AgentConfig) in its JSON form, the way the
// development coordinator serves it and the trial tool tries it. Reading one, and filling in what
// it leaves out. Both tools go through here, so a file tried with the trial tool is the
// configuration an agent would be given.
//
// Thread-safety: stateless functions.
#ifndef VANTOREL_SHARED_CONFIGFILE_CONFIGFILE_HPP_
#define VANTOREL_SHARED_CONFIGFILE_CONFIGFILE_HPP_

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"
#include "shared/model/model.hpp"

namespace vantorel::shared::configfile {

// The largest file read: what an agent accepts as a configuration answer.
inline constexpr int64_t kMaxFileSize = int64_t{16} << 20;
// The Interval of a check that gives none, in seconds.
inline constexpr int64_t kDefaultInterval = 60;

// A stable identifier made from a name within a space ("subject", "check"): the same inputs give
// the same identifier in every run. Marked as a custom (version 8) UUID.
platform::Uuid NameUuid(std::string_view space, std::string_view name);

// Reads a regular file of at most kMaxFileSize bytes. The error names no path.
platform::Error ReadConfigFile(const std::string& path, std::string* text);

// Gives every check without an ID one derived from its name (distinct even for checks that share
// a name), every check without an Interval kDefaultInterval, and every Modified left zero the time
// modified.
void FillCheckDefaults(shared::model::AgentConfig* config, const platform::Time& modified);

}  // namespace vantorel::shared::configfile

#endif  // VANTOREL_SHARED_CONFIGFILE_CONFIGFILE_HPP_
