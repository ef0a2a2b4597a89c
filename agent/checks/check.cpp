#include "agent/checks/check.hpp"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

#include "agent/checks/checkhandler.hpp"
#include "agent/checks/syschecks.hpp"
#include "platform/deadline.hpp"
#include "platform/log.hpp"
#include "shared/collections/stringset.hpp"
#include "shared/utils/repeater.hpp"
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

// What the tasks of one registry share: their dependencies and the bookkeeping of their threads.
struct Registry::Shared {
  explicit Shared(Deps d) : deps(std::move(d)) {}

  const Deps deps;

  platform::Mutex mu;
  platform::CondVar cv{&mu};
  uint64_t next_task GUARDED_BY(mu) = 1;
  std::map<uint64_t, std::thread> threads GUARDED_BY(mu);
  std::vector<uint64_t> ended GUARDED_BY(mu);  // tasks whose function returned
  // Tasks whose function is running, read without the lock by the tasks themselves.
  std::atomic<size_t> running{0};

  // Tasks started and not yet ended.
  size_t LiveLocked() const REQUIRES(mu) { return threads.size() - ended.size(); }
};

namespace {

// One run: dispatch, then hand the result to the poster without waiting for it. A run that was
// cancelled (the check is being stopped) reports nothing. Only the task changes its configuration,
// and never during a run, so the run reads it in place.
void doCheck(const checkConfig& snapshot, const Registry::Deps& deps,
             const platform::CancelToken& cancel) {
  platform::Logf("Executing check %s\n", snapshot.Check.Name);
  CheckOutcome outcome = deps.execute(snapshot, cancel);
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

// What the task does with a control message: false when it is to end.
bool takeControl(std::optional<checkConfig>& message, checkConfig& current,
                 const Registry::Deps& deps) {
  // The registry never closes a Control mailbox; a closed one can only mean the end.
  if (!message.has_value() || !message->Active) {
    if (message.has_value() && deps.on_control) deps.on_control(current.Check.Name, *message);
    platform::Logf("Check %s stopped.", current.Check.Name);
    return false;
  }
  if (deps.on_control) deps.on_control(current.Check.Name, *message);
  current = std::move(*message);
  return true;
}

// The ticks from a Repeater on deps.timers (tests drive them with a manual clock).
void repeatOnTimers(checkConfig& current, TaskControl& control, const Registry::Deps& deps) {
  const platform::CancelToken& cancel = control.Cancel;
  auto repeater = shared::utils::StartRepeater(checkInterval(current.Check.Interval), *deps.timers);
  struct StopOnExit {
    shared::utils::Repeater& r;
    ~StopOnExit() { r.Stop(); }
  } stop_on_exit{*repeater};

  for (;;) {
    std::optional<checkConfig> message;
    std::optional<shared::utils::Sentinel> tick;
    int taken = platform::Select(
        {platform::Recv(control.Control, message), platform::Recv(repeater->C, tick)});
    if (taken == 0) {
      if (!takeControl(message, current, deps)) return;
      repeater->UpdateInterval(checkInterval(current.Check.Interval));
    } else {
      if (!tick.has_value()) return;  // only Stop closes C, and only this task calls it
      // A stop that came with the tick wins: its message is taken at the next wait.
      if (!cancel.Cancelled()) doCheck(current, deps, cancel);
    }
  }
}

// Hands back to the kernel the pages of this thread's stack below the caller's frame, which a run
// (a name lookup, a file read, formatting) touched and a sleeping task does not need: a thousand
// tasks then hold one or two pages of stack each between runs, not the deepest their probes went.
// The next run faults in what it uses again. Handing pages back costs a flush of the other
// processors' address translations and the faults after it, so it is done only where it pays:
// between runs far apart, or when tasks are many (a thousand port checks at 1 s hold about
// 3.5 MiB more without it; three checks, a few pages). Does nothing where the stack's bounds
// cannot be read.
class StackTrimmer {
 public:
  // Runs at least this far apart, or of this many tasks, have their stack trimmed after each.
  static constexpr Duration kWorthwhileGap = std::chrono::seconds(10);
  static constexpr size_t kWorthwhileTasks = 64;

  StackTrimmer() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void* addr = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0) low_ = reinterpret_cast<uintptr_t>(addr);
    pthread_attr_destroy(&attr);
  }

  // Keeps a margin below the caller for the frames of the wait that follows.
  __attribute__((noinline)) void Trim() const {
    if (low_ == 0) return;
    static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    char here = 0;
    const uintptr_t sp = reinterpret_cast<uintptr_t>(&here);
    const uintptr_t end = (sp - kKeep) & ~(page - 1);
    // The lowest page may be the guard page's neighbour; it is never touched unless needed.
    if (end <= low_ + page) return;
    ::madvise(reinterpret_cast<void*>(low_), end - low_, MADV_DONTNEED);
  }

 private:
  static constexpr uintptr_t kKeep = 1024;
  uintptr_t low_ = 0;
};

// The same ticks kept by the task itself: it sleeps on its mailbox until the next one falls due,
// so a tick wakes this thread and no other.
void repeatOnClock(checkConfig& current, TaskControl& control, const Registry::Deps& deps,
                   const std::atomic<size_t>& running_tasks) {
  using Clock = std::chrono::steady_clock;
  // Long sleeps go in steps, so no deadline handed to the wait ever nears the clock's end.
  constexpr Duration kLongestSleep = std::chrono::hours(24);
  const platform::CancelToken& cancel = control.Cancel;
  shared::utils::TickSchedule schedule(checkInterval(current.Check.Interval), Clock::now());
  const StackTrimmer trimmer;
  auto trim = [&] {
    if (checkInterval(current.Check.Interval) >= StackTrimmer::kWorthwhileGap ||
        running_tasks.load(std::memory_order_relaxed) >= StackTrimmer::kWorthwhileTasks) {
      trimmer.Trim();
    }
  };
  // The first run is over by now.
  trim();
  for (;;) {
    std::optional<checkConfig> message;
    const platform::SteadyTime now = Clock::now();
    // With a tick due, only a message already waiting is taken first.
    const platform::SteadyTime deadline =
        schedule.Due(now)
            ? now
            : std::min(schedule.NextDue(), platform::DeadlineAfter(now, kLongestSleep));
    if (platform::SelectUntil(deadline, {platform::Recv(control.Control, message)}) == 0) {
      if (!takeControl(message, current, deps)) return;
      schedule.UpdateInterval(checkInterval(current.Check.Interval), Clock::now());
      continue;
    }
    // A wait that ended before the tick (a step of a long sleep) just waits again.
    if (!schedule.Take(Clock::now())) continue;
    // A stop that came with the tick wins: its message is taken at the next wait.
    if (!cancel.Cancelled()) doCheck(current, deps, cancel);
    trim();
  }
}

// The check task: runs at once, then on every tick; takes control messages between runs.
void repeatCheck(checkConfig initialConfig, const std::shared_ptr<TaskControl>& control,
                 const Registry::Deps& deps, const std::atomic<size_t>& running_tasks) {
  checkConfig current = std::move(initialConfig);
  const platform::CancelToken& cancel = control->Cancel;
  platform::Logf("Executing check %s every %v", current.Check.Name,
                 checkInterval(current.Check.Interval));
  // A task stopped before it got going takes its stop message below without a run.
  if (!cancel.Cancelled()) doCheck(current, deps, cancel);
  if (deps.timers != nullptr) {
    repeatOnTimers(current, *control, deps);
  } else {
    repeatOnClock(current, *control, deps, running_tasks);
  }
}

// Hands the task its stop message and cuts its run in progress short; waits for neither.
void stopTask(TaskControl& control) {
  control.Control.Put(checkConfig{});
  control.Cancel.Cancel();
}

}  // namespace

Registry::Registry(Deps deps)
    : max_checks_(deps.max_checks), shared_(std::make_shared<Shared>(std::move(deps))) {}

Registry::~Registry() {
  StopAllChecks();
  joinStoppedTasks();
}

void Registry::UpdateChecks(AgentConfig agentConfig) {
  std::map<std::string, Check> allChecks;
  size_t beyond_limit = 0;
  for (Check& check : agentConfig.Checks) {
    std::string id = check.ID.String();
    // Each check has a thread of its own: a configuration far larger than a host can run is cut
    // short rather than allowed to exhaust it.
    if (allChecks.size() >= max_checks_ && allChecks.count(id) == 0) {
      ++beyond_limit;
      continue;
    }
    allChecks.insert_or_assign(std::move(id), std::move(check));
  }
  if (beyond_limit > 0) {
    platform::Logf(
        "The configuration lists %d more checks than the %d this agent runs; those are not run.",
        beyond_limit, max_checks_);
  }
  shared::collections::StringSet seenChecks;
  std::vector<std::string> removals;

  platform::MutexLock lk(&rcsLock);
  // After the shutdown's stop messages no task reads its queue any more.
  if (stopped_all_) return;
  reapEndedLocked();
  for (auto& [id, entry] : runningChecks) {
    auto it = allChecks.find(id);
    if (it != allChecks.end()) {
      checkConfig message{it->second, agentConfig.ID, agentConfig.Coordinators, true};
      entry.Control->Control.Put(std::move(message));
      seenChecks.Add(id);
    } else {
      stopTask(*entry.Control);
      removals.push_back(id);
    }
  }
  for (const std::string& id : removals) runningChecks.erase(id);
  for (const auto& [id, check] : allChecks) {
    if (!seenChecks.Contains(id)) addCheck(check, agentConfig);
  }
}

void Registry::addCheck(const Check& check, const AgentConfig& config) {
  platform::Logf("Adding check %s", check.Name);
  checkConfig initialConfig{check, config.ID, config.Coordinators, true};
  auto control = std::make_shared<TaskControl>();

  platform::MutexLock lk(&shared_->mu);
  const uint64_t task = shared_->next_task++;
  std::shared_ptr<Shared> shared = shared_;
  std::thread thread;
  try {
    auto body = [shared, task, control, initialConfig = std::move(initialConfig)]() mutable {
      shared->running.fetch_add(1, std::memory_order_relaxed);
      repeatCheck(std::move(initialConfig), control, shared->deps, shared->running);
      shared->running.fetch_sub(1, std::memory_order_relaxed);
      platform::MutexLock lk(&shared->mu);
      shared->ended.push_back(task);
      shared->cv.SignalAll();
    };
    thread = shared_->deps.start_thread ? shared_->deps.start_thread(std::move(body))
                                        : std::thread(std::move(body));
  } catch (const std::system_error& e) {
    // Not entered: the next reconciliation tries again.
    platform::Logf("Cannot start check %s: %s", check.Name, e.what());
    return;
  }
  shared_->threads.emplace(task, std::move(thread));
  runningChecks[check.ID.String()] = runningCheck{control};
}

void Registry::StopAllChecks() {
  platform::MutexLock lk(&rcsLock);
  // Every task has had its stop message already.
  if (stopped_all_) return;
  for (auto& [id, entry] : runningChecks) stopTask(*entry.Control);
  // The entries stay; nothing is sent on these queues again.
  stopped_all_ = true;
}

void Registry::reapEndedLocked() {
  std::vector<std::thread> done;
  {
    platform::MutexLock lk(&shared_->mu);
    for (uint64_t task : shared_->ended) {
      auto it = shared_->threads.find(task);
      if (it != shared_->threads.end()) {
        done.push_back(std::move(it->second));
        shared_->threads.erase(it);
      }
    }
    shared_->ended.clear();
  }
  // Their functions have returned, so these joins do not wait long.
  for (auto& t : done) t.join();
}

void Registry::JoinStoppedTasksForTest() { joinStoppedTasks(); }

void Registry::joinStoppedTasks() {
  size_t expected = 0;
  {
    platform::MutexLock lk(&rcsLock);
    expected = stopped_all_ ? 0 : runningChecks.size();
  }
  {
    // Without rcsLock: the tasks' runs may take a while to end.
    platform::MutexLock tlk(&shared_->mu);
    while (shared_->LiveLocked() > expected) shared_->cv.Wait();
  }
  platform::MutexLock lk(&rcsLock);
  reapEndedLocked();
}

bool Registry::AwaitTasksEnd(Duration timeout) {
  size_t expected = 0;
  {
    platform::MutexLock lk(&rcsLock);
    expected = stopped_all_ ? 0 : runningChecks.size();
  }
  const auto deadline = platform::DeadlineIn(timeout);
  platform::MutexLock tlk(&shared_->mu);
  while (shared_->LiveLocked() > expected) {
    if (!shared_->cv.WaitUntil(deadline)) return shared_->LiveLocked() <= expected;
  }
  return true;
}

size_t Registry::LiveTasksForTest() const {
  platform::MutexLock lk(&shared_->mu);
  return shared_->LiveLocked();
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
    return deps;
  }());
  return registry;
}

void UpdateChecks(AgentConfig agentConfig) {
  DefaultRegistry().UpdateChecks(std::move(agentConfig));
}

void StopAllChecks() { DefaultRegistry().StopAllChecks(); }

}  // namespace vantorel::agent::checks
