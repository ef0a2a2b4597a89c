// Pool runs repeating jobs (the check tasks) on a few worker threads: a job holds no thread
// between its runs, and there are about as many workers as runs in progress.
//
// A job is ready (queued for the next free worker), running (on one worker), parked until the
// time its last step asked for, or gone once a step said it has ended. One scheduler thread sleeps
// until the earliest parked job falls due, or until a job is added or woken; it then moves what is
// due to the ready queue and calls a worker: the one that went idle last, or a new one when none
// is idle. A worker takes ready jobs one after another until none is left, then waits to be
// called. While jobs stay queued the scheduler calls another worker every kCallGrace, so a run
// that hangs holds up the others by that much at most, and a burst of short runs is worked
// through by a few workers rather than a thread each.
//
// Workers above what the load needs end: a worker left idle for Options::worker_idle ends, unless
// it is the only idle one (which stays for the next run). When the host has no thread to give,
// the jobs wait in the queue and the scheduler tries again every Options::start_retry, with one
// log line until a start succeeds again. The scheduler and one worker are started with the pool;
// should the scheduler itself not start, every Add and Wake tries again.
//
// Time: the times jobs ask for are on the clock of Options::timers when it is set (tests drive
// the pool with a manual clock that way) and on the steady clock otherwise; the pool's own delays
// (calling workers, retries, idle ends) are always on the steady clock. The parking, the calls
// and the workers are the same with either clock: only the scheduler's sleep until a job's time
// differs (a timer of the clock instead of a timed wait).
//
// Memory: once many jobs or workers have ended since their peak (a large configuration shrank,
// and then the workers its runs kept busy), the scheduler hands the memory they freed back to the
// system (malloc_trim) a moment later, off the workers.
//
// Ownership: the pool owns its threads and shares its jobs with whoever added them (the
// registry). Destroying it ends its scheduler and workers and joins them; it does not wait for
// the jobs, so their runs must have ended (the registry stops its tasks first). A manual clock
// must outlive the pool and not run its callbacks while the pool is destroyed.
//
// Thread-safety: every member may be called from any thread. A job's Step runs on one worker at
// a time, never under the pool's lock.
#ifndef VANTOREL_AGENT_CHECKS_POOL_HPP_
#define VANTOREL_AGENT_CHECKS_POOL_HPP_

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/checks/thread_starter.hpp"
#include "platform/mutex.hpp"
#include "platform/time.hpp"
#include "platform/timer.hpp"

namespace vantorel::agent::checks {

class Pool {
 public:
  // One repeating piece of work.
  class Job {
   public:
    virtual ~Job() = default;
    // Does what is due (on a worker) and returns when it next wants to run, on the pool's clock,
    // or nullopt once the job has ended. A time that has passed runs it again at once.
    virtual std::optional<platform::SteadyTime> Step() = 0;
  };

  struct Options {
    // The clock of job times; unset: the steady clock.
    platform::TimerService* timers = nullptr;
    // Starts the scheduler and the workers; unset: std::thread.
    ThreadStarter start_thread;
    // How long a worker beyond the last idle one stays idle before it ends.
    platform::Duration worker_idle = std::chrono::minutes(1);
    // How soon another start is tried after the host had no thread to give.
    platform::Duration start_retry = std::chrono::seconds(1);
    // Hands freed memory back to the system; unset: malloc_trim.
    std::function<void()> release_memory;
  };

  // How long queued jobs wait for a busy worker before another is called.
  static constexpr platform::Duration kCallGrace = std::chrono::milliseconds(5);
  // Memory goes back to the system once this many jobs, or this many workers, have ended since
  // their peak and at most half of the peak is left, kReleaseDelay after the last of the ends
  // that came together.
  static constexpr size_t kReleaseAfterJobs = 256;
  static constexpr size_t kReleaseAfterWorkers = 16;
  static constexpr platform::Duration kReleaseDelay = std::chrono::seconds(1);

  explicit Pool(Options options);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The clock of job times.
  platform::SteadyTime Now() const;

  // Takes job in, ready to run at once.
  void Add(std::shared_ptr<Job> job);

  // Has job run at once: a parked job is queued, a running one runs again after its step. Does
  // nothing for a job that has ended.
  void Wake(Job* job);

  // The jobs that have not ended.
  size_t Jobs() const;

  // Waits up to timeout until at most n jobs are left; true when they are.
  bool AwaitJobs(size_t n, platform::Duration timeout) const;

  // Waits up to timeout until exactly n workers are left (tests).
  bool AwaitWorkersForTest(size_t n, platform::Duration timeout) const;

  // Waits up to timeout until exactly n jobs are parked and the scheduler sleeps until the
  // earliest of them, so that moving a manual clock reaches them (tests).
  bool AwaitParkedForTest(size_t n, platform::Duration timeout) const;

 private:
  enum class State { Ready, Running, Parked };

  // The pool's record of one job.
  struct Slot {
    std::shared_ptr<Job> job;
    State state = State::Ready;
    bool again = false;  // woken while running: runs again after its step
    std::multimap<platform::SteadyTime, Slot*>::iterator parked;  // while Parked
  };

  // One worker thread and what it waits on while idle.
  struct Worker {
    explicit Worker(platform::Mutex* mu) : cv(mu) {}
    std::thread thread;  // under mu_
    platform::CondVar cv;
  };

  // Queues s; wakes the scheduler when told to (a worker that queues a job takes it itself).
  void ReadyLocked(Slot* s, bool wake_scheduler) REQUIRES(mu_);
  void ParkLocked(Slot* s, platform::SteadyTime due) REQUIRES(mu_);
  // After s's step: parks it, queues it again, or forgets it when it has ended.
  void AfterStepLocked(Slot* s, std::optional<platform::SteadyTime> next) REQUIRES(mu_);
  // After a job or a worker ended: sets the time to hand memory back when the ends are many.
  void MaybeReleaseLocked() REQUIRES(mu_);
  // Calls an idle worker or starts one; next_call_ says when another may be called.
  void CallWorkerLocked(platform::SteadyTime now) REQUIRES(mu_);
  // Starts the scheduler when it is not running; false when the host has no thread to give.
  bool EnsureSchedulerLocked() REQUIRES(mu_);
  bool StartWorkerLocked() REQUIRES(mu_);
  // One line per episode of threads the host would not give.
  void StartFailedLocked(const std::string& why) REQUIRES(mu_);
  // Sleeps until signalled, until due on the job clock or until by on the steady clock.
  void SleepLocked(platform::SteadyTime due, platform::SteadyTime by) REQUIRES(mu_);
  bool IsIdleLocked(const Worker* w) const REQUIRES(mu_);
  void SchedulerLoop();
  void WorkerLoop(Worker* self);

  const Options options_;

  mutable platform::Mutex mu_;
  platform::CondVar scheduler_cv_{&mu_};
  mutable platform::CondVar changed_cv_{&mu_};  // a job ended, a worker left, the scheduler slept

  std::map<const Job*, Slot> jobs_ GUARDED_BY(mu_);
  std::deque<Slot*> ready_ GUARDED_BY(mu_);
  std::multimap<platform::SteadyTime, Slot*> parked_ GUARDED_BY(mu_);
  // The most jobs and workers since memory was last handed back.
  size_t peak_jobs_ GUARDED_BY(mu_) = 0;
  size_t peak_workers_ GUARDED_BY(mu_) = 0;

  std::thread scheduler_ GUARDED_BY(mu_);
  // Until when the scheduler sleeps (job clock); min() while it is awake.
  platform::SteadyTime asleep_until_ GUARDED_BY(mu_) = platform::SteadyTime::min();
  // Awake, or asleep until the next call: a job queued now is seen without a signal.
  bool scheduler_watching_ GUARDED_BY(mu_) = true;
  platform::SteadyTime next_call_ GUARDED_BY(mu_) = platform::SteadyTime::min();
  platform::SteadyTime release_at_ GUARDED_BY(mu_) = platform::SteadyTime::max();

  std::list<Worker> workers_ GUARDED_BY(mu_);
  std::vector<Worker*> idle_ GUARDED_BY(mu_);  // the last one went idle last
  std::thread retired_ GUARDED_BY(mu_);        // joined by the next worker to end, or at the end
  bool start_failing_ GUARDED_BY(mu_) = false;
  bool quit_ GUARDED_BY(mu_) = false;
};

}  // namespace vantorel::agent::checks

#endif  // VANTOREL_AGENT_CHECKS_POOL_HPP_
