#include "agent/checks/check.hpp"

#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "agent/checks/checkhandler.hpp"
#include "agent/checks/syschecks.hpp"
#include "platform/error.hpp"
#include "platform/log.hpp"
#include "shared/collections/stringset.hpp"
#include "shared/utils/schedule.hpp"

namespace vantorel::agent::checks {

using platform::Duration;
using shared::model::AgentConfig;
using shared::model::Check;
using shared::model::CheckType;

namespace {

// The kinds by type. A type that is not listed has no kind.
struct KindEntry {
  CheckType type;
  CheckKind kind;
};
constexpr KindEntry kKinds[] = {
    {CheckType::Exec, executeCheck}, {CheckType::HTTP, httpCheck}, {CheckType::Port, portCheck},
    {CheckType::Memory, memCheck},   {CheckType::CPU, loadCheck},  {CheckType::Disk, diskCheck},
};

}  // namespace

Duration checkInterval(int64_t seconds) {
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000000000;
  if (seconds < 1) return platform::kSecond;
  if (seconds > kMaxSeconds) return Duration(std::numeric_limits<int64_t>::max());
  return Duration(seconds * 1000000000);
}

CheckOutcome Execute(const checkConfig& config, const platform::CancelToken& cancel) {
  for (const KindEntry& e : kKinds) {
    if (e.type == config.Check.Type && e.kind != nullptr) {
      return e.kind(config.SubjectID, config.Check.Parameters, cancel);
    }
  }
  return CheckOutcome{shared::model::CheckStatus::None, platform::Error()};
}

StartedRun StartRun(const checkConfig& config, const platform::CancelToken& cancel,
                    std::function<void()> onEnd) {
  if (config.Check.Type == CheckType::Exec) {
    shared::utils::ExecOptions options;
    options.cancel = cancel;
    return startExecuteCheck(config.Check.Parameters, options, std::move(onEnd));
  }
  return StartedRun{Execute(config, cancel), nullptr};
}

// One check's task. The worker running it owns its configuration and schedule; the registry
// reaches it only through its message slot and its cancel token.
struct Task final : Pool::Job {
  Task(checkConfig config, const Registry::Deps& d, Pool& p)
      : deps(d), pool(p), current(std::move(config)) {}

  std::optional<platform::SteadyTime> Step() override;

  const Registry::Deps& deps;
  Pool& pool;
  // Cancelled when the task is to stop: cuts its run in progress short.
  const platform::CancelToken cancel;

  // Only the worker running the task touches these.
  checkConfig current;
  std::optional<shared::utils::TickSchedule> schedule;  // from the end of the first run
  bool began = false;                                   // the first run has been started
  std::unique_ptr<PendingRun> inProgress;               // a run that goes on without the worker

  platform::Mutex mu;
  std::optional<checkConfig> pending GUARDED_BY(mu);  // the newest message not yet taken
};

namespace {

// The end of one run: the outcome goes to the poster without waiting for it. A run that was
// cancelled (the check is being stopped) reports nothing. Only the worker running a task changes
// its configuration, and never during a run, so the run reads it in place.
void endCheck(const checkConfig& snapshot, const Registry::Deps& deps,
              const platform::CancelToken& cancel, const CheckOutcome& outcome) {
  if (outcome.err == platform::ErrCancelled || cancel.Cancelled()) {
    platform::Logf("Run of check %s cancelled.", snapshot.Check.Name);
    return;
  }
  if (!outcome.err.ok()) {
    platform::Println(outcome.err);
    return;
  }
  ResultPost post;
  post.result = shared::model::NewCheckResult(snapshot.SubjectID, snapshot.Check.ID,
                                              platform::Now(), outcome.status);
  post.coordinators = snapshot.Coordinators;
  post.name = snapshot.Check.Name;
  post.status = outcome.status;
  deps.poster->Post(std::move(post));
}

// Starts one run and ends it when it is over at once; true when it goes on without the worker
// (the task is woken when it has ended, and the step after that ends it).
bool beginCheck(Task& t) {
  platform::Logf("Executing check %s\n", t.current.Check.Name);
  if (!t.deps.start) {
    endCheck(t.current, t.deps, t.cancel, t.deps.execute(t.current, t.cancel));
    return false;
  }
  Pool* pool = &t.pool;
  Task* self = &t;
  // Called by the watcher before the end can be seen through Ended, so the task is still there.
  StartedRun started = t.deps.start(t.current, t.cancel, [pool, self] { pool->Wake(self); });
  if (started.pending != nullptr) {
    t.inProgress = std::move(started.pending);
    return true;
  }
  endCheck(t.current, t.deps, t.cancel, started.outcome);
  return false;
}

// What the task does with a control message: false when it is to end.
bool takeControl(checkConfig& message, checkConfig& current, const Registry::Deps& deps) {
  if (deps.on_control) deps.on_control(current.Check.Name, message);
  if (!message.Active) {
    platform::Logf("Check %s stopped.", current.Check.Name);
    return false;
  }
  current = std::move(message);
  return true;
}

// What a step of the task comes to.
enum class StepEnd {
  kDue,      // waits for its next tick
  kRunning,  // a run goes on without the worker: parked until woken
  kEnded,
};

// The check task, on the worker that runs it: the end of a run that went on without the worker,
// the first run (once), then the messages handed in (the newest) and the ticks that have fallen
// due, until neither is left or a run goes on without the worker.
StepEnd repeatCheck(Task& t) {
  if (t.inProgress != nullptr) {
    // Woken by something else than the run's end (a message): the message waits for the run.
    if (!t.inProgress->Ended()) return StepEnd::kRunning;
    std::unique_ptr<PendingRun> run = std::move(t.inProgress);
    endCheck(t.current, t.deps, t.cancel, run->Finish());
  }
  if (!t.schedule.has_value()) {
    if (!t.began) {
      t.began = true;
      platform::Logf("Executing check %s every %v", t.current.Check.Name,
                     checkInterval(t.current.Check.Interval));
      // A task stopped before it got going takes its stop message below without a run.
      if (!t.cancel.Cancelled() && beginCheck(t)) return StepEnd::kRunning;
    }
    t.schedule.emplace(checkInterval(t.current.Check.Interval), t.pool.Now());
  }
  for (;;) {
    std::optional<checkConfig> message;
    {
      platform::MutexLock lk(&t.mu);
      message.swap(t.pending);
    }
    // A message waiting when a tick falls due is taken first.
    if (message.has_value()) {
      if (!takeControl(*message, t.current, t.deps)) return StepEnd::kEnded;
      t.schedule->UpdateInterval(checkInterval(t.current.Check.Interval), t.pool.Now());
      continue;
    }
    if (!t.schedule->Take(t.pool.Now())) return StepEnd::kDue;
    // A stop that came with the tick wins: its message is taken next.
    if (!t.cancel.Cancelled() && beginCheck(t)) return StepEnd::kRunning;
  }
}

// Hands t a message, which it takes before its next run; the newest counts.
void deliver(Pool& pool, Task& t, checkConfig message) {
  {
    platform::MutexLock lk(&t.mu);
    t.pending = std::move(message);
  }
  pool.Wake(&t);
}

// Hands t its stop message and cuts its run in progress short; waits for neither.
void stop(Pool& pool, Task& t) {
  deliver(pool, t, checkConfig{});
  t.cancel.Cancel();
}

}  // namespace

std::optional<platform::SteadyTime> Task::Step() {
  switch (repeatCheck(*this)) {
    case StepEnd::kEnded:
      return std::nullopt;
    case StepEnd::kRunning:
      // Parked until the run's end wakes it.
      return platform::SteadyTime::max();
    case StepEnd::kDue:
      break;
  }
  return schedule->NextDue();
}

Registry::Registry(Deps deps) : deps_(std::move(deps)), pool_(deps_.pool) {}

Registry::~Registry() {
  StopAllChecks();
  joinStoppedTasks();
}

CheckCounts Registry::UpdateChecks(AgentConfig agentConfig) {
  std::map<std::string, Check> allChecks;
  size_t beyond_limit = 0;
  for (Check& check : agentConfig.Checks) {
    std::string id = check.ID.String();
    // A configuration far larger than a host can run is cut short rather than allowed to
    // exhaust it.
    if (allChecks.size() >= deps_.max_checks && allChecks.count(id) == 0) {
      ++beyond_limit;
      continue;
    }
    allChecks.insert_or_assign(std::move(id), std::move(check));
  }
  if (beyond_limit > 0) {
    platform::Logf(
        "The configuration lists %d more checks than the %d this agent runs; those are not run.",
        beyond_limit, deps_.max_checks);
  }
  const CheckCounts counts{allChecks.size(), beyond_limit};
  shared::collections::StringSet seenChecks;
  std::vector<std::string> removals;

  platform::MutexLock lk(&rcsLock);
  // After the shutdown's stop messages no task takes a message any more.
  if (stopped_all_) return counts;
  // Before the new checks run: their first results come at once, all together.
  if (deps_.poster != nullptr) deps_.poster->SetRunningChecks(allChecks.size());
  for (auto& [id, entry] : runningChecks) {
    auto it = allChecks.find(id);
    if (it != allChecks.end()) {
      deliver(pool_, *entry.Control,
              checkConfig{it->second, agentConfig.ID, agentConfig.Coordinators, true});
      seenChecks.Add(id);
    } else {
      stop(pool_, *entry.Control);
      removals.push_back(id);
    }
  }
  for (const std::string& id : removals) runningChecks.erase(id);
  for (const auto& [id, check] : allChecks) {
    if (!seenChecks.Contains(id)) addCheck(check, agentConfig);
  }
  return counts;
}

void Registry::addCheck(const Check& check, const AgentConfig& config) {
  platform::Logf("Adding check %s", check.Name);
  auto task = std::make_shared<Task>(checkConfig{check, config.ID, config.Coordinators, true},
                                     deps_, pool_);
  // Runs at once, or as soon as the pool has a worker for it.
  pool_.Add(task);
  runningChecks[check.ID.String()] = runningCheck{std::move(task)};
}

void Registry::StopAllChecks() {
  platform::MutexLock lk(&rcsLock);
  // Every task has had its stop message already.
  if (stopped_all_) return;
  for (auto& [id, entry] : runningChecks) stop(pool_, *entry.Control);
  // The entries stay; nothing is sent to these tasks again.
  stopped_all_ = true;
}

size_t Registry::tasksKept() {
  platform::MutexLock lk(&rcsLock);
  return stopped_all_ ? 0 : runningChecks.size();
}

void Registry::JoinStoppedTasksForTest() { joinStoppedTasks(); }

void Registry::joinStoppedTasks() {
  // Without rcsLock: the tasks' runs may take a while to end.
  pool_.AwaitJobs(tasksKept(), Duration::max());
}

bool Registry::AwaitTasksEnd(Duration timeout) { return pool_.AwaitJobs(tasksKept(), timeout); }

size_t Registry::LiveTasksForTest() const { return pool_.Jobs(); }

bool Registry::AwaitWorkersForTest(size_t n, Duration timeout) const {
  return pool_.AwaitWorkersForTest(n, timeout);
}

bool Registry::AwaitParkedForTest(size_t n, Duration timeout) const {
  return pool_.AwaitParkedForTest(n, timeout);
}

std::vector<std::string> Registry::EntryIDsForTest() const {
  platform::MutexLock lk(&rcsLock);
  std::vector<std::string> ids;
  for (const auto& [id, entry] : runningChecks) ids.push_back(id);
  return ids;
}

Registry& DefaultRegistry() {
  static Registry registry([] {
    Registry::Deps deps;
    deps.poster = &DefaultPoster();
    deps.start = StartRun;
    return deps;
  }());
  return registry;
}

CheckCounts UpdateChecks(AgentConfig agentConfig) {
  return DefaultRegistry().UpdateChecks(std::move(agentConfig));
}

void StopAllChecks() { DefaultRegistry().StopAllChecks(); }

}  // namespace vantorel::agent::checks
