// Pool runs repeating jobs (the check tasks) on a few worker threads: a job holds no thread
// between its runs, and there are about as many workers as runs in progress.
//
// A job is ready (queued for the next free worker), running (on one worker), parked until the
// time its last step asked for, or gone once a step said it has ended. One scheduler thread sleeps
// until the earliest parked job falls due, or until a job is added or woken; it then moves what is
// due to the ready queue and calls a worker: the one that went idle last, or a new one when none
// is idle. A worker takes the queued jobs, and the parked ones whose time has come, one after
// another, then waits to be called.
//
// When to call: a job added or woken has a worker called at once; a job that falls due while a
// worker runs waits kCallGrace for it first (that worker most often takes it next). While jobs
// stay queued, another worker is called kCallGrace after the last called one got going. So a run
// that hangs holds up the others by about kCallGrace, a burst of short runs is worked through by
// a few workers rather than a thread each, and a worker slow to wake on a busy host does not have
// others called.
//
// The scheduler sleeps on an alarm (platform::Alarm: a timerfd) that the others move without
// waking it: a worker that parks a job earlier brings it forward, one that takes the last queued
// job puts off the call that is then not needed. So jobs due together cost one wake of the
// scheduler and one of the worker, and an idle pool wakes nobody.
//
// Workers above what the load needs end: a worker left idle for Options::worker_idle ends, unless
// it is the only idle one (which stays for the next run). When the host has no thread to give,
// the jobs wait in the queue and the scheduler tries again every Options::start_retry, with one
// log line until a start succeeds again. The scheduler and one worker are started with the pool;
// should the scheduler itself not start, every Add and Wake tries again.
//
// Time: the alarm's clock is the pool's one clock: the times jobs ask for, the calls of workers,
// the start retries and the memory hand-back are all read on it, so a test that gives the pool a
// manual alarm (testing/manual_alarm.hpp) moves all of them. Only a worker's idle end is timed by
// its own wait, on the steady clock.
//
// Memory: once many jobs or workers have ended since their peak (a large configuration shrank,
// and then the workers its runs kept busy), the memory they freed goes back to the system
// (malloc_trim) a moment later. A worker does it, as a job of the pool's own that Jobs() does not
// count, so the scheduler never waits for it.
//
// Ownership: the pool owns its threads and shares its jobs with whoever added them (the
// registry). Destroying it ends its scheduler and workers and joins them; it does not wait for
// the jobs, so their runs must have ended (the registry stops its tasks first). An alarm given in
// the options must outlive the pool.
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
#include "platform/alarm.hpp"
#include "platform/deadline.hpp"
#include "platform/mutex.hpp"
#include "platform/time.hpp"

namespace vantorel::agent::checks {

class Pool {
 public:
  // One repeating piece of work.
  class Job {
   public:
    virtual ~Job() = default;
    // Does what is due (on a worker) and returns when it next wants to run, on the pool's clock,
    // or nullopt once the job has ended. A time that has passed runs it again at once;
    // SteadyTime::max() parks it until Wake (a check task whose command runs on the watcher).
    virtual std::optional<platform::SteadyTime> Step() = 0;
  };

  struct Options {
    // What the scheduler sleeps on, and the pool's clock; unset: a timerfd on the steady clock.
    platform::Alarm* alarm = nullptr;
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

  // The pool's clock (its alarm's).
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
  // earliest of them, so that moving a manual alarm's clock reaches them (tests).
  bool AwaitParkedForTest(size_t n, platform::Duration timeout) const;

 private:
  enum class State { Ready, Running, Parked };
  class ReleaseJob;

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
  void UnparkLocked(Slot* s) REQUIRES(mu_);
  // The next job for a worker: the queue's first, or a parked one whose time has come (so jobs
  // due together run one after another without a call); null for none.
  Slot* NextJobLocked() REQUIRES(mu_);
  // After s's step: parks it, queues it again, or forgets it when it has ended.
  void AfterStepLocked(Slot* s, std::optional<platform::SteadyTime> next) REQUIRES(mu_);
  // A worker called or started got going.
  void UpLocked() REQUIRES(mu_);
  // After a job or a worker ended: sets the time to hand memory back when the ends are many.
  void MaybeReleaseLocked() REQUIRES(mu_);
  // That time has come: queues release_ for a worker.
  void QueueReleaseLocked() REQUIRES(mu_);
  // Takes the idle worker to call (returned, to be signalled), or starts one; when none can be
  // started, the next call is due after Options::start_retry.
  Worker* CallWorkerLocked(platform::SteadyTime now) REQUIRES(mu_);
  // Starts the scheduler when it is not running; false when the host has no thread to give.
  bool EnsureSchedulerLocked() REQUIRES(mu_);
  bool StartWorkerLocked() REQUIRES(mu_);
  // One line per episode of threads the host would not give.
  void StartFailedLocked(const std::string& why) REQUIRES(mu_);

  // The scheduler's sleep. While it sleeps, the others change sleep_due_ and sleep_by_ and call
  // RearmLocked, which moves the alarm without waking it.
  void SleepLocked(Worker* call) REQUIRES(mu_);
  // The scheduler, asleep, wakes by `by` at the latest.
  void WakeByLocked(platform::SteadyTime by) REQUIRES(mu_);
  // The earliest parked job's time changed to `due` while the scheduler sleeps.
  void DueChangedLocked(platform::SteadyTime due) REQUIRES(mu_);
  // The steady deadline of a sleep without a call to make.
  platform::SteadyTime StandByLocked() const REQUIRES(mu_);
  void RearmLocked() REQUIRES(mu_);
  // Workers running a job (or about to look for one).
  size_t RunningLocked() const REQUIRES(mu_);

  bool IsIdleLocked(const Worker* w) const REQUIRES(mu_);
  void SchedulerLoop();
  void WorkerLoop(Worker* self);

  const Options options_;
  // What the scheduler sleeps on: Options::alarm, or own_alarm_ without one.
  const std::unique_ptr<platform::Alarm> own_alarm_;
  platform::Alarm& alarm_;

  mutable platform::Mutex mu_;
  // A job parked or ended, a worker left, the scheduler fell asleep.
  mutable platform::CondVar changed_cv_{&mu_};

  std::map<const Job*, Slot> jobs_ GUARDED_BY(mu_);
  std::deque<Slot*> ready_ GUARDED_BY(mu_);
  std::multimap<platform::SteadyTime, Slot*> parked_ GUARDED_BY(mu_);
  // The most jobs and workers since memory was last handed back.
  size_t peak_jobs_ GUARDED_BY(mu_) = 0;
  size_t peak_workers_ GUARDED_BY(mu_) = 0;
  platform::SteadyTime release_at_ GUARDED_BY(mu_) = platform::SteadyTime::max();
  Slot release_ GUARDED_BY(mu_);            // the hand-back's job, not in jobs_
  bool releasing_ GUARDED_BY(mu_) = false;  // release_ is queued or running

  std::thread scheduler_ GUARDED_BY(mu_);
  bool awake_ GUARDED_BY(mu_) = true;  // the scheduler is not in SleepLocked
  // While it sleeps: the earliest parked job it wakes for, and its deadline (the next call, the
  // memory release, a day at most).
  platform::SteadyTime sleep_due_ GUARDED_BY(mu_) = platform::SteadyTime::max();
  platform::SteadyTime sleep_by_ GUARDED_BY(mu_) = platform::SteadyTime::max();
  // When the alarm rings; max() while it is not set.
  platform::SteadyTime alarm_at_ GUARDED_BY(mu_) = platform::SteadyTime::max();
  // When another worker may be called while jobs stay queued.
  platform::SteadyTime next_call_ GUARDED_BY(mu_) = platform::SteadyTime::min();
  size_t coming_ GUARDED_BY(mu_) = 0;  // workers called or started and not yet going

  std::list<Worker> workers_ GUARDED_BY(mu_);
  std::vector<Worker*> idle_ GUARDED_BY(mu_);  // the last one went idle last
  std::thread retired_ GUARDED_BY(mu_);        // joined by the next worker to end, or at the end
  bool start_failing_ GUARDED_BY(mu_) = false;
  bool quit_ GUARDED_BY(mu_) = false;
};

}  // namespace vantorel::agent::checks

#endif  // VANTOREL_AGENT_CHECKS_POOL_HPP_
