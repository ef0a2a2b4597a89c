// Tells the operator about check parameters that a check's type does not read (a misspelt
// threshold never fires, and nothing else would say so). The configuration task keeps one
// reporter and gives it every configuration it hands over; the reporter logs one line per check
// whose unknown keys are new or changed since the configuration before, so an unchanged
// configuration fetched again says nothing, and a check mended and broken again is reported again.
// The line is shared::model::UnknownParamsNote's.
//
// Thread-safety: none; the configuration task owns its reporter.
#ifndef VANTOREL_AGENT_UNKNOWN_PARAMS_HPP_
#define VANTOREL_AGENT_UNKNOWN_PARAMS_HPP_

#include <map>
#include <string>

#include "platform/uuid.hpp"
#include "shared/model/model.hpp"

namespace vantorel::agent {

class UnknownParamsReporter {
 public:
  UnknownParamsReporter() = default;
  // Takes config as reported already (the configuration task reported it before its loop).
  explicit UnknownParamsReporter(const shared::model::AgentConfig& config);

  // Logs the checks of config whose note is new and remembers config's notes.
  void Report(const shared::model::AgentConfig& config);

 private:
  // The notes of the checks that have one, by check ID.
  static std::map<platform::Uuid, std::string> Notes(const shared::model::AgentConfig& config);

  std::map<platform::Uuid, std::string> reported_;
};

}  // namespace vantorel::agent

#endif  // VANTOREL_AGENT_UNKNOWN_PARAMS_HPP_
