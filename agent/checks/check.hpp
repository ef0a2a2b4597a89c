// The check registry and the check tasks.
//
// The registry (runningChecks, guarded by rcsLock) knows every running check by its ID text and
// reaches its task only by handing it messages and cancelling its run. UpdateChecks brings the
// running tasks into line with a configuration: every check that stays is handed its new
// checkConfig (Active true), vanished checks are handed a stop message (Active false), their run
// in progress is cancelled, and they are forgotten; new checks get a task of their own
// (addCheck). StopAllChecks stops every task the same way and keeps the entries.
//
// No hand-over waits for a task: a message waits for the task until its run in progress is over,
// and the newest one counts. A stop cancels the run in progress, so a stopped task ends within
// the bound its kind puts on a cancellation (a command's group has two seconds between SIGTERM
// and SIGKILL; every other wait ends at once).
//
// A check task runs its check at once, then on every tick of its schedule (a TickSchedule on the
// pool's clock), and takes messages between runs. Each run dispatches on the check's type
// (StartRun, or Execute) and, unless the kind reported an error or the run was cancelled, hands a
// CheckResult to the ResultPoster without waiting. A command's run holds no worker: the task
// starts it and parks until the command watcher wakes it at the command's end, and the step after
// that finishes the run.
//
// Threads: tasks hold no thread between runs; the registry's Pool runs whatever is due on a few
// workers, so a hung run holds up only its own check, and idle workers end (see pool.hpp). Posts
// run on the poster's workers. No worker ever takes rcsLock, and rcsLock is never held across a
// wait for a task. docs/threads.md tells which thread waits on what.
//
// Ownership: the process has one registry (DefaultRegistry), made during start-up and never
// destroyed; UpdateChecks and StopAllChecks act on it. Tests make their own Registry with their
// own dependencies; destroying one stops its tasks and joins its workers.
//
// Thread-safety: UpdateChecks and StopAllChecks may be called from any thread; they exclude each
// other through rcsLock.
#ifndef VANTOREL_AGENT_CHECKS_CHECK_HPP_
#define VANTOREL_AGENT_CHECKS_CHECK_HPP_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/checks/kind.hpp"
#include "agent/checks/pool.hpp"
#include "agent/checks/poster.hpp"
#include "platform/cancel.hpp"
#include "platform/mutex.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"
#include "shared/model/model.hpp"

namespace vantorel::agent::checks {

// Everything a check task needs for one configuration; always handed over whole, by value.
struct checkConfig {
  shared::model::Check Check;
  platform::Uuid SubjectID;
  std::vector<std::string> Coordinators;
  bool Active = false;
};

// One check's task, a job of the registry's pool: its configuration, schedule, message slot and
// cancel token (defined with the registry).
struct Task;

// One registry entry: the only way to reach the check's task (by messages, see Registry).
struct runningCheck {
  std::shared_ptr<Task> Control;
};

// The span between two runs for an Interval of whole seconds. Below one second runs every second,
// and an interval too large for a Duration is clamped, so no configuration can make ticks fall due
// without pause.
platform::Duration checkInterval(int64_t seconds);

// Runs the kind of the check's type; a type without a kind gives None with no error. A cancelled
// run returns platform::ErrCancelled.
CheckOutcome Execute(const checkConfig& config,
                     const platform::CancelToken& cancel = platform::CancelToken::Never());

// What a configuration handed to UpdateChecks comes to: the checks that run (a repeated ID is one
// check) and those left out over the limit.
struct CheckCounts {
  size_t running = 0;
  size_t left_out = 0;
};

// Starts a run of the check: a command check's command runs on the command watcher and onEnd is
// called once it has ended; every other kind runs at once (Execute).
StartedRun StartRun(const checkConfig& config, const platform::CancelToken& cancel,
                    std::function<void()> onEnd);

class Registry {
 public:
  static constexpr size_t kDefaultMaxChecks = 10000;

  // What the tasks of one registry use.
  struct Deps {
    // Runs one check (Execute in production).
    std::function<CheckOutcome(const checkConfig&, const platform::CancelToken&)> execute = Execute;
    // Starts one run without holding the worker (StartRun in the process-wide registry); unset,
    // runs go through execute on the worker.
    std::function<StartedRun(const checkConfig&, const platform::CancelToken&,
                             std::function<void()> onEnd)>
        start;
    // Where results go.
    ResultPoster* poster = nullptr;
    // Observes every control message a task takes, with the name of the check the task was
    // running, before acting on it (tests). Messages replaced before the task took
    // them are not seen.
    std::function<void(const std::string& running, const checkConfig& message)> on_control;
    // The pool's clock, threads and delays; the tasks' ticks are on its clock.
    Pool::Options pool;
    // The most checks run at once; a configuration listing more runs the first ones.
    size_t max_checks = kDefaultMaxChecks;
  };

  explicit Registry(Deps deps);
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  CheckCounts UpdateChecks(shared::model::AgentConfig agentConfig);
  void StopAllChecks();

  // Waits up to timeout for every task that was handed a stop message to end; true when none is
  // left. Never joins, so the caller may leave the rest to the end of the process.
  bool AwaitTasksEnd(platform::Duration timeout);

  // The ID texts of the entries (tests).
  std::vector<std::string> EntryIDsForTest() const;
  // Waits for every task that was handed a stop message to end and joins it (tests).
  void JoinStoppedTasksForTest();
  // Check tasks that have not ended.
  size_t LiveTasksForTest() const;
  // Waits up to timeout until exactly n workers are left; true when they are (tests).
  bool AwaitWorkersForTest(size_t n, platform::Duration timeout) const;
  // Waits up to timeout until exactly n tasks wait for a tick and the pool sleeps until the
  // earliest; true when they do (tests, before they move a manual clock).
  bool AwaitParkedForTest(size_t n, platform::Duration timeout) const;

 private:
  void addCheck(const shared::model::Check& check, const shared::model::AgentConfig& config)
      REQUIRES(rcsLock);
  void joinStoppedTasks();
  // The number of tasks that have not been handed a stop message.
  size_t tasksKept();

  const Deps deps_;
  // Destroyed before deps_, which its tasks use, and after the entries: no task runs by then.
  Pool pool_;

  mutable platform::Mutex rcsLock;
  std::map<std::string, runningCheck> runningChecks GUARDED_BY(rcsLock);
  bool stopped_all_ GUARDED_BY(rcsLock) = false;
};

// The process-wide registry, with the real kinds and poster; its tasks keep their own time.
Registry& DefaultRegistry();

// Reconcile and stop the process-wide registry.
CheckCounts UpdateChecks(shared::model::AgentConfig agentConfig);
void StopAllChecks();

}  // namespace vantorel::agent::checks

#endif  // VANTOREL_AGENT_CHECKS_CHECK_HPP_
