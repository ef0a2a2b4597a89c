// A check kind is the probe that one CheckType runs: given the subject and the check's parameters
// it measures and returns a status, or an error when the check could not be judged (then no
// result is reported for that run). Every wait inside a kind ends soon after its cancel token is
// cancelled; the kind then returns platform::ErrCancelled.
//
// A kind may also run without holding its task's thread (the command kind): it starts the run and
// returns a PendingRun, and the function it was handed is called, from another thread, once the
// run can be finished; the task then calls Finish on its own thread.
//
// Thread-safety: kinds keep no state between runs and run on their check's task.
#ifndef VANTOREL_AGENT_CHECKS_KIND_HPP_
#define VANTOREL_AGENT_CHECKS_KIND_HPP_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "platform/cancel.hpp"
#include "platform/error.hpp"
#include "platform/uuid.hpp"
#include "shared/model/model.hpp"

namespace vantorel::agent::checks {

using Params = std::map<std::string, std::string>;

struct CheckOutcome {
  CheckOutcome() = default;
  CheckOutcome(shared::model::CheckStatus s, platform::Error e) : status(s), err(std::move(e)) {}

  shared::model::CheckStatus status = shared::model::CheckStatus::None;
  platform::Error err;
  // For a person trying the check (vantorel-try); the agent neither posts nor logs them. The
  // command kind fills them in: the command's output as collected, and why its run was not a
  // clean exit 0 (exit status, signal, time bound, a start that failed), which the verdict alone
  // does not tell.
  std::string output;
  platform::Error command_err;
};

// A run started and not finished. Owned by the task that started it.
class PendingRun {
 public:
  virtual ~PendingRun() = default;
  // Whether Finish would not wait.
  virtual bool Ended() const = 0;
  // The outcome, once ended (waits otherwise). Called once.
  virtual CheckOutcome Finish() = 0;
};

// What starting a run gives: a run that goes on (pending), or the outcome of one that is over.
struct StartedRun {
  CheckOutcome outcome;
  std::unique_ptr<PendingRun> pending;
};

using CheckKind = CheckOutcome (*)(const platform::Uuid& subjectID, const Params& params,
                                   const platform::CancelToken& cancel);

}  // namespace vantorel::agent::checks

#endif  // VANTOREL_AGENT_CHECKS_KIND_HPP_
