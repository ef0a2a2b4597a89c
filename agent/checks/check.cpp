#include "agent/checks/check.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

#include "agent/checks/checkhandler.hpp"
#include "agent/checks/syschecks.hpp"
#include "platform/deadline.hpp"
#include "platform/error.hpp"
#include "platform/fd.hpp"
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

// One check. The worker that holds it (state Running) owns its configuration and schedule; the
// rest is shared with the registry and the other workers under Shared::mu.
struct Task {
  Task(uint64_t task_id, checkConfig config) : id(task_id), current(std::move(config)) {}

  enum class State { Ready, Running, Parked, Ended };

  const uint64_t id;
  // Cancelled when the task is to stop: cuts its run in progress short.
  const platform::CancelToken cancel;

  // Only the holder touches these.
  checkConfig current;
  std::optional<shared::utils::TickSchedule> schedule;  // from the end of the first run

  // Under Shared::mu.
  State state = State::Ready;
  std::optional<checkConfig> pending;                         // the newest message not yet taken
  std::multimap<platform::SteadyTime, Task*>::iterator slot;  // parked on the clock
  platform::TimerId timer = platform::kNoTimer;               // parked on deps.timers
  uint64_t parkings = 0;  // tells a timer of an earlier parking from the one in force
};

namespace {

// One run: dispatch, then hand the result to the poster without waiting for it. A run that was
// cancelled (the check is being stopped) reports nothing. Only the holder of a task changes its
// configuration, and never during a run, so the run reads it in place.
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
bool takeControl(checkConfig& message, checkConfig& current, const Registry::Deps& deps) {
  if (deps.on_control) deps.on_control(current.Check.Name, message);
  if (!message.Active) {
    platform::Logf("Check %s stopped.", current.Check.Name);
    return false;
  }
  current = std::move(message);
  return true;
}

// Hands back to the kernel the pages of this thread's stack below the caller's frame, which runs
// (a name lookup, a file read, formatting) touched and a sleeping worker does not need. The next
// run faults in what it uses again. Handing pages back costs a flush of the other processors'
// address translations and the faults after it, so workers do it only where it pays: before they
// sleep after runs of checks far apart, or when checks are many. Does nothing where the stack's
// bounds cannot be read.
class StackTrimmer {
 public:
  // Runs at least this far apart, or this many checks, make a trim worthwhile.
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

}  // namespace

// The checks of one registry and the workers that run them.
//
// A task is Ready (in `ready`, to be taken by the next free worker), Running (held by one
// worker), Parked until its next tick (in `parked` by time, or on a timer of deps.timers), or
// Ended. Idle workers wait in two roles: at most one leader sleeps until the earliest parked
// tick (or until work is handed in); the others (followers) sleep until they are called, and a
// follower left idle for deps.worker_idle while a leader is there ends its thread.
//
// A worker that takes a task makes sure that the rest is looked after before it runs it. When a
// leader is idle, the leader is called for tasks that are waiting. When none is, the worker sets
// the watch: a timer (a timerfd, so setting it wakes nobody) that falls due kSupplyGrace after
// the earliest of the other tasks. A worker that comes back idle first takes the lead and clears
// the watch; if none has when it falls due, the supplier (a thread that sleeps on the timer)
// promotes a follower or, with none, starts a new worker. So most runs cost no thread hand-over
// (tasks due together are run one after another by the worker that woke), a run that hangs holds
// up the others by kSupplyGrace at most, a burst of short runs is worked through by the workers
// there are rather than a thread each, and the number of workers follows the number of runs in
// progress, not the number of checks.
struct Registry::Shared : std::enable_shared_from_this<Registry::Shared> {
  explicit Shared(Deps d) : deps(std::move(d)) {}

  const Deps deps;

  platform::Mutex mu;
  platform::CondVar ended_cv{&mu};  // a task ended or a worker left
  platform::CondVar leader_cv{&mu};
  platform::CondVar follower_cv{&mu};

  // How long tasks wait for a busy worker to come back before another takes them, and how long
  // after a failure to start a worker it is tried again.
  static constexpr Duration kSupplyGrace = std::chrono::milliseconds(5);
  static constexpr Duration kSupplyRetry = std::chrono::seconds(1);

  uint64_t next_task GUARDED_BY(mu) = 1;
  std::map<uint64_t, std::shared_ptr<Task>> tasks GUARDED_BY(mu);  // not Ended
  std::deque<Task*> ready GUARDED_BY(mu);
  std::multimap<platform::SteadyTime, Task*> parked GUARDED_BY(mu);

  uint64_t next_worker GUARDED_BY(mu) = 1;
  std::map<uint64_t, std::thread> workers GUARDED_BY(mu);
  std::thread last_retired GUARDED_BY(mu);  // joined by the next worker to leave, or at the end
  size_t starting GUARDED_BY(mu) = 0;       // started, not yet in their loop
  size_t followers GUARDED_BY(mu) = 0;
  bool leading GUARDED_BY(mu) = false;
  platform::SteadyTime leader_until GUARDED_BY(mu) = platform::SteadyTime::max();
  std::string spawn_error GUARDED_BY(mu);  // why the last worker could not start
  bool spawn_failure_reported GUARDED_BY(mu) = false;
  std::thread supplier GUARDED_BY(mu);  // started with the first worker
  platform::Fd watch GUARDED_BY(mu);    // the supplier's timer, made with it
  bool watch_set GUARDED_BY(mu) = false;
  platform::SteadyTime watch_at GUARDED_BY(mu);
  bool quit GUARDED_BY(mu) = false;

  platform::SteadyTime Now() const {
    return deps.timers != nullptr ? deps.timers->Now() : std::chrono::steady_clock::now();
  }

  // Makes t Ready and calls a worker for it. False when no worker is there or on its way and
  // none could be started (spawn_error says why).
  bool MakeReadyLocked(Task* t) REQUIRES(mu);
  // MakeReadyLocked, with a line when no worker could be started for it.
  void CallForLocked(Task* t) REQUIRES(mu);
  // Says, once until a worker starts again, that runs wait for busy workers.
  void ReportSpawnFailureLocked() REQUIRES(mu);
  // After a worker took a task: somebody is left for the rest.
  void HandOnLocked() REQUIRES(mu);
  // Starts a worker (and the supplier with the first); false when the host has no thread to give.
  bool SpawnLocked() REQUIRES(mu);
  // Has the supplier look at the pool at `at` (steady clock), unless it will earlier.
  void SetWatchLocked(platform::SteadyTime at) REQUIRES(mu);
  void ClearWatchLocked() REQUIRES(mu);
  // The earliest time a task other than those held is due (max() for none).
  platform::SteadyTime NextWorkLocked() const REQUIRES(mu);
  void SupplierLoop();
  // Puts t aside until its next tick, or makes it Ready when that has come.
  void ParkLocked(Task* t) REQUIRES(mu);
  void UnparkLocked(Task* t) REQUIRES(mu);
  // The check task, on the worker that holds t: the first run (once), then the messages handed
  // in (the newest) and the ticks that have fallen due, until neither is left; false once t is
  // to end.
  bool repeatCheck(Task& t);
  // A timer of deps.timers for the given parking of task id fell due.
  void TimerFired(uint64_t id, uint64_t parking);
  // A message for t: it takes it at its next wait.
  void Deliver(Task* t, checkConfig message);
  void WorkerLoop(uint64_t self);
  // Ends every worker (tasks are all Ended by then).
  void StopWorkers();
  // Hands the task its stop message and cuts its run in progress short; waits for neither.
  void Stop(Task& t) {
    Deliver(&t, checkConfig{});
    t.cancel.Cancel();
  }

  size_t LiveLocked() const REQUIRES(mu) { return tasks.size(); }
};

bool Registry::Shared::MakeReadyLocked(Task* t) {
  t->state = Task::State::Ready;
  ready.push_back(t);
  if (leading) {
    leader_cv.Signal();
    return true;
  }
  if (followers > 0) {
    follower_cv.Signal();
    return true;
  }
  if (starting > 0) return true;
  // The first worker is started at once; later ones by the supplier, when the busy ones do not
  // come back in time.
  if (workers.empty()) return SpawnLocked();
  SetWatchLocked(std::chrono::steady_clock::now() + kSupplyGrace);
  return true;
}

void Registry::Shared::CallForLocked(Task* t) {
  if (!MakeReadyLocked(t)) ReportSpawnFailureLocked();
}

void Registry::Shared::ReportSpawnFailureLocked() {
  if (spawn_failure_reported) return;
  spawn_failure_reported = true;
  platform::Logf("Cannot start a thread for check runs (%s); runs wait for a busy one.",
                 spawn_error);
}

void Registry::Shared::HandOnLocked() {
  if (leading) {
    if (!ready.empty()) leader_cv.Signal();
    return;
  }
  const platform::SteadyTime next = NextWorkLocked();
  if (next != platform::SteadyTime::max())
    SetWatchLocked(platform::DeadlineAfter(next, kSupplyGrace));
}

platform::SteadyTime Registry::Shared::NextWorkLocked() const {
  if (!ready.empty()) return std::chrono::steady_clock::now();
  if (!parked.empty()) return parked.begin()->first;
  return platform::SteadyTime::max();
}

void Registry::Shared::SetWatchLocked(platform::SteadyTime at) {
  if (watch_set && watch_at <= at) return;
  watch_set = true;
  watch_at = at;
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  itimerspec when{};
  // Zero would clear the timer; a time in the past fires at once.
  when.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
  when.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
  if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
  ::timerfd_settime(watch.get(), TFD_TIMER_ABSTIME, &when, nullptr);
}

void Registry::Shared::ClearWatchLocked() {
  if (!watch_set) return;
  watch_set = false;
  const itimerspec off{};
  ::timerfd_settime(watch.get(), 0, &off, nullptr);
}

bool Registry::Shared::SpawnLocked() {
  const uint64_t id = next_worker;
  std::thread thread;
  try {
    if (!supplier.joinable()) {
      platform::Fd timer(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
      if (!timer.valid()) {
        spawn_error = platform::ErrnoText(errno);
        return false;
      }
      auto loop = [this] { SupplierLoop(); };
      supplier = deps.start_thread ? deps.start_thread(loop) : std::thread(loop);
      watch = std::move(timer);
    }
    auto body = [this, id] { WorkerLoop(id); };
    thread = deps.start_thread ? deps.start_thread(std::move(body)) : std::thread(std::move(body));
  } catch (const std::system_error& e) {
    spawn_error = e.what();
    return false;
  }
  spawn_failure_reported = false;
  ++next_worker;
  ++starting;
  workers.emplace(id, std::move(thread));
  return true;
}

void Registry::Shared::ParkLocked(Task* t) {
  const platform::SteadyTime now = Now();
  if (t->schedule->Due(now)) {
    CallForLocked(t);
    return;
  }
  const platform::SteadyTime due = t->schedule->NextDue();
  t->state = Task::State::Parked;
  if (deps.timers != nullptr) {
    std::weak_ptr<Shared> self = weak_from_this();
    const uint64_t id = t->id;
    const uint64_t parking = ++t->parkings;
    t->timer = deps.timers->Schedule(due - now, [self, id, parking] {
      if (auto s = self.lock()) s->TimerFired(id, parking);
    });
    return;
  }
  t->slot = parked.emplace(due, t);
  if (leading && due < leader_until) leader_cv.Signal();
}

void Registry::Shared::UnparkLocked(Task* t) {
  if (deps.timers != nullptr) {
    deps.timers->Cancel(t->timer);
    t->timer = platform::kNoTimer;
  } else {
    parked.erase(t->slot);
  }
}

void Registry::Shared::TimerFired(uint64_t id, uint64_t parking) {
  platform::MutexLock lk(&mu);
  auto it = tasks.find(id);
  // A timer cancelled too late to stop its callback finds its task moved on.
  if (it == tasks.end() || it->second->state != Task::State::Parked ||
      it->second->parkings != parking) {
    return;
  }
  it->second->timer = platform::kNoTimer;
  CallForLocked(it->second.get());
}

void Registry::Shared::Deliver(Task* t, checkConfig message) {
  platform::MutexLock lk(&mu);
  if (t->state == Task::State::Ended) return;
  t->pending = std::move(message);
  if (t->state == Task::State::Parked) {
    UnparkLocked(t);
    CallForLocked(t);
  }
}

bool Registry::Shared::repeatCheck(Task& t) {
  if (!t.schedule.has_value()) {
    platform::Logf("Executing check %s every %v", t.current.Check.Name,
                   checkInterval(t.current.Check.Interval));
    // A task stopped before it got going takes its stop message below without a run.
    if (!t.cancel.Cancelled()) doCheck(t.current, deps, t.cancel);
    t.schedule.emplace(checkInterval(t.current.Check.Interval), Now());
  }
  for (;;) {
    std::optional<checkConfig> message;
    {
      platform::MutexLock lk(&mu);
      message.swap(t.pending);
    }
    // A message waiting when a tick falls due is taken first.
    if (message.has_value()) {
      if (!takeControl(*message, t.current, deps)) return false;
      t.schedule->UpdateInterval(checkInterval(t.current.Check.Interval), Now());
      continue;
    }
    if (!t.schedule->Take(Now())) return true;
    // A stop that came with the tick wins: its message is taken next.
    if (!t.cancel.Cancelled()) doCheck(t.current, deps, t.cancel);
  }
}

void Registry::Shared::WorkerLoop(uint64_t self) {
  // Long sleeps go in steps, so no deadline handed to a wait ever nears the clock's end.
  constexpr Duration kLongestSleep = std::chrono::hours(24);
  const StackTrimmer trimmer;
  bool trim = false;
  mu.Lock();
  --starting;
  while (!quit) {
    Task* t = nullptr;
    if (!ready.empty()) {
      t = ready.front();
      ready.pop_front();
    } else if (!parked.empty() && parked.begin()->first <= Now()) {
      t = parked.begin()->second;
      parked.erase(parked.begin());
    }
    if (t != nullptr) {
      t->state = Task::State::Running;
      HandOnLocked();
      mu.Unlock();
      const bool alive = repeatCheck(*t);
      mu.Lock();
      if (!alive) {
        t->state = Task::State::Ended;
        const uint64_t id = t->id;
        tasks.erase(id);  // t may be gone now
        ended_cv.SignalAll();
      } else {
        trim = trim || checkInterval(t->current.Check.Interval) >= StackTrimmer::kWorthwhileGap;
        if (t->pending.has_value()) {
          CallForLocked(t);
        } else {
          ParkLocked(t);
        }
      }
      trim = trim || tasks.size() >= StackTrimmer::kWorthwhileTasks;
      continue;
    }
    if (trim) {
      trim = false;
      mu.Unlock();
      trimmer.Trim();
      mu.Lock();
      continue;
    }
    if (!leading) {
      leading = true;
      // An idle leader looks after what falls due; the watch is not needed.
      ClearWatchLocked();
      if (parked.empty()) {
        leader_until = platform::SteadyTime::max();
        leader_cv.Wait();
      } else {
        leader_until =
            std::min(parked.begin()->first,
                     platform::DeadlineAfter(std::chrono::steady_clock::now(), kLongestSleep));
        leader_cv.WaitUntil(leader_until);
      }
      leading = false;
      continue;
    }
    ++followers;
    const bool called = follower_cv.WaitUntil(
        platform::DeadlineAfter(std::chrono::steady_clock::now(), deps.worker_idle));
    --followers;
    if (called || quit || !leading || !ready.empty()) continue;
    // Idle while a leader waits: this thread is not needed. The one that left before is joined
    // here, so at most one ended thread is ever left unjoined.
    std::thread previous = std::move(last_retired);
    auto it = workers.find(self);
    last_retired = std::move(it->second);
    workers.erase(it);
    ended_cv.SignalAll();
    mu.Unlock();
    if (previous.joinable()) previous.join();
    return;
  }
  mu.Unlock();
}

void Registry::Shared::SupplierLoop() {
  mu.Lock();
  const int fd = watch.get();  // the descriptor lives as long as the supplier
  while (!quit) {
    mu.Unlock();
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, -1);
    uint64_t expirations = 0;
    [[maybe_unused]] ssize_t n = ::read(fd, &expirations, sizeof expirations);
    mu.Lock();
    if (quit) break;
    // Cleared or moved later since it was set: nothing to do yet.
    if (!watch_set || std::chrono::steady_clock::now() < watch_at) continue;
    watch_set = false;
    if (leading || NextWorkLocked() == platform::SteadyTime::max() || starting > 0) continue;
    if (followers > 0) {
      follower_cv.Signal();
      continue;
    }
    if (!SpawnLocked()) {
      // The tasks wait for the busy workers; another start is tried in a while.
      ReportSpawnFailureLocked();
      SetWatchLocked(std::chrono::steady_clock::now() + kSupplyRetry);
    }
  }
  mu.Unlock();
}

void Registry::Shared::StopWorkers() {
  std::vector<std::thread> all;
  {
    platform::MutexLock lk(&mu);
    quit = true;
    leader_cv.SignalAll();
    follower_cv.SignalAll();
    if (watch.valid()) {
      watch_set = false;
      SetWatchLocked(platform::SteadyTime{});  // at once: the supplier sees quit
    }
    all.push_back(std::move(supplier));
    for (auto& [id, thread] : workers) all.push_back(std::move(thread));
    workers.clear();
    all.push_back(std::move(last_retired));
  }
  for (std::thread& thread : all) {
    if (thread.joinable()) thread.join();
  }
}

Registry::Registry(Deps deps)
    : max_checks_(deps.max_checks), shared_(std::make_shared<Shared>(std::move(deps))) {}

Registry::~Registry() {
  StopAllChecks();
  joinStoppedTasks();
  shared_->StopWorkers();
}

void Registry::UpdateChecks(AgentConfig agentConfig) {
  std::map<std::string, Check> allChecks;
  size_t beyond_limit = 0;
  for (Check& check : agentConfig.Checks) {
    std::string id = check.ID.String();
    // A configuration far larger than a host can run is cut short rather than allowed to
    // exhaust it.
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
  // After the shutdown's stop messages no task takes a message any more.
  if (stopped_all_) return;
  for (auto& [id, entry] : runningChecks) {
    auto it = allChecks.find(id);
    if (it != allChecks.end()) {
      shared_->Deliver(entry.Control.get(),
                       checkConfig{it->second, agentConfig.ID, agentConfig.Coordinators, true});
      seenChecks.Add(id);
    } else {
      shared_->Stop(*entry.Control);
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
  platform::MutexLock lk(&shared_->mu);
  const uint64_t id = shared_->next_task++;
  auto task = std::make_shared<Task>(id, checkConfig{check, config.ID, config.Coordinators, true});
  shared_->tasks.emplace(id, task);
  if (!shared_->MakeReadyLocked(task.get())) {
    // Not entered: the next reconciliation tries again.
    shared_->ready.pop_back();
    shared_->tasks.erase(id);
    platform::Logf("Cannot start check %s: %s", check.Name, shared_->spawn_error);
    return;
  }
  runningChecks[check.ID.String()] = runningCheck{std::move(task)};
}

void Registry::StopAllChecks() {
  platform::MutexLock lk(&rcsLock);
  // Every task has had its stop message already.
  if (stopped_all_) return;
  for (auto& [id, entry] : runningChecks) shared_->Stop(*entry.Control);
  // The entries stay; nothing is sent to these tasks again.
  stopped_all_ = true;
}

void Registry::JoinStoppedTasksForTest() { joinStoppedTasks(); }

void Registry::joinStoppedTasks() {
  size_t expected = 0;
  {
    platform::MutexLock lk(&rcsLock);
    expected = stopped_all_ ? 0 : runningChecks.size();
  }
  // Without rcsLock: the tasks' runs may take a while to end.
  platform::MutexLock lk(&shared_->mu);
  while (shared_->LiveLocked() > expected) shared_->ended_cv.Wait();
}

bool Registry::AwaitTasksEnd(Duration timeout) {
  size_t expected = 0;
  {
    platform::MutexLock lk(&rcsLock);
    expected = stopped_all_ ? 0 : runningChecks.size();
  }
  const auto deadline = platform::DeadlineIn(timeout);
  platform::MutexLock lk(&shared_->mu);
  while (shared_->LiveLocked() > expected) {
    if (!shared_->ended_cv.WaitUntil(deadline)) return shared_->LiveLocked() <= expected;
  }
  return true;
}

size_t Registry::LiveTasksForTest() const {
  platform::MutexLock lk(&shared_->mu);
  return shared_->LiveLocked();
}

bool Registry::AwaitWorkersForTest(size_t n, Duration timeout) const {
  const auto deadline = platform::DeadlineIn(timeout);
  platform::MutexLock lk(&shared_->mu);
  while (shared_->workers.size() != n) {
    if (!shared_->ended_cv.WaitUntil(deadline)) return shared_->workers.size() == n;
  }
  return true;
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
