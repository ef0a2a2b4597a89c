// ResultPoster posts check results to the coordinators beside the check tasks, so that a check
// task never waits for a post. A few worker threads take results from a bounded queue: the awake
// ones take it in turn, and another is called (the one that went idle last) or started only when
// the queue outgrows what they get through; each worker posts over a kept connection of its own,
// so a burst goes out over several connections at once. A worker left idle for
// Options::worker_idle ends, unless it is the only idle one.
//
// The queue's bound follows the checks that run (SetRunningChecks, told by the registry):
// kResultsPerRunningCheck results of each, and never less than Options::queue_limit, so that the
// results of checks that all fall due together wait their turn rather than push each other out.
// The queue takes memory only for what waits. Only when the coordinators fall that far behind is
// the oldest waiting result dropped. Drops are logged as they happen, the first at once and then
// at most one line per Options::drop_report_interval with the count since the last, whether or
// not a worker is free; the line says how many results were waiting and how long the oldest of
// them had waited.
//
// Ownership: the process has one (DefaultPoster), made during start-up and never destroyed. Tests
// make their own with a send function of their choosing; destroying one stops its workers after
// the posts in progress and drops what still waits.
//
// One worker is started with the poster, so results go out even when the host later runs short of
// threads (a task limit reached by the commands' children). A further worker that cannot be
// started leaves the result to the workers already running; with none, the result is dropped with
// a log line, and the next Post tries again.
//
// Thread-safety: Post may be called from any number of threads.
#ifndef VANTOREL_AGENT_CHECKS_POSTER_HPP_
#define VANTOREL_AGENT_CHECKS_POSTER_HPP_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "agent/checks/thread_starter.hpp"
#include "platform/error.hpp"
#include "platform/mutex.hpp"
#include "platform/time.hpp"
#include "platform/timer.hpp"
#include "shared/model/model.hpp"

namespace vantorel::agent::checks {

// One result on its way out, with what its log lines need.
struct ResultPost {
  shared::model::CheckResult result;
  std::vector<std::string> coordinators;
  std::string name;
  shared::model::CheckStatus status = shared::model::CheckStatus::None;
};

class ResultPoster {
 public:
  // Posts one result; no error means a coordinator accepted it.
  using SendFn = std::function<platform::Error(const ResultPost&)>;

  static constexpr size_t kDefaultWorkers = 8;
  static constexpr size_t kDefaultQueueLimit = 1024;
  // Results that may wait per running check: one interval's and the next's.
  static constexpr size_t kResultsPerRunningCheck = 2;
  // Results waiting per awake worker before another worker is called.
  static constexpr size_t kBacklogPerWorker = 4;

  struct Options {
    // The most workers; at least one.
    size_t workers = kDefaultWorkers;
    // The most results waiting while few checks run; at least one.
    size_t queue_limit = kDefaultQueueLimit;
    // Starts the workers; unset: std::thread.
    ThreadStarter start_thread;
    // How long a worker beyond the only idle one stays idle before it ends.
    platform::Duration worker_idle = std::chrono::minutes(1);
    // The least time between two lines about dropped results.
    platform::Duration drop_report_interval = std::chrono::seconds(10);
    // The clock of drop_report_interval and of the waits in the drop line; unset: the steady
    // clock.
    const platform::TimerService* clock = nullptr;
  };

  explicit ResultPoster(SendFn send) : ResultPoster(std::move(send), Options{}) {}
  ResultPoster(SendFn send, Options options);
  ~ResultPoster();
  ResultPoster(const ResultPoster&) = delete;
  ResultPoster& operator=(const ResultPoster&) = delete;

  // Queues one result and returns at once.
  void Post(ResultPost post);

  // Sets the queue's bound for n running checks (see above). A bound lowered below what waits
  // drops nothing at once; the next Post drops the oldest down to it.
  void SetRunningChecks(size_t n);

  // Results dropped so far because the queue was full.
  uint64_t dropped_total() const;

  // The most results that may wait now.
  size_t queue_limit() const;

  // Waits up to timeout until exactly n workers are left (tests).
  bool AwaitWorkersForTest(size_t n, platform::Duration timeout) const;

 private:
  // One worker thread and what it waits on while idle.
  struct Worker {
    explicit Worker(platform::Mutex* mu) : cv(mu) {}
    std::thread thread;  // under mu_
    platform::CondVar cv;
  };

  // A result in the queue, and when it came.
  struct Waiting {
    ResultPost post;
    platform::SteadyTime since;
  };
  // What a line about drops says.
  struct DropReport {
    uint64_t dropped = 0;         // since the last line; 0: no line is due
    size_t pending = 0;           // results waiting at the last drop
    platform::Duration waited{};  // how long the oldest of them had waited then
  };

  void work(Worker* self);
  platform::SteadyTime nowLocked() const REQUIRES(mu_);
  // Starts a worker; false when the host has none to give (*why says why).
  bool startWorkerLocked(std::string* why) REQUIRES(mu_);
  bool isIdleLocked(const Worker* w) const REQUIRES(mu_);
  // The drops to log now, if a line is due (taking them), or dropped == 0.
  DropReport takeDropReportLocked() REQUIRES(mu_);

  const SendFn send_;
  const Options options_;

  mutable platform::Mutex mu_;
  mutable platform::CondVar left_cv_{&mu_};  // a worker ended
  std::deque<Waiting> queue_ GUARDED_BY(mu_);
  size_t queue_limit_ GUARDED_BY(mu_);  // options_.queue_limit, or more for many checks
  uint64_t dropped_unlogged_ GUARDED_BY(mu_) = 0;
  size_t last_drop_pending_ GUARDED_BY(mu_) = 0;
  platform::Duration last_drop_waited_ GUARDED_BY(mu_){};
  uint64_t dropped_total_ GUARDED_BY(mu_) = 0;
  bool drop_reported_ GUARDED_BY(mu_) = false;  // a line was logged, at last_drop_report_
  platform::SteadyTime last_drop_report_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::list<Worker> workers_ GUARDED_BY(mu_);  // one from the start, more as needed
  std::vector<Worker*> idle_ GUARDED_BY(mu_);  // waiting to be called; the last went idle last
  std::thread retired_ GUARDED_BY(mu_);        // joined by the next worker to end, or at the end
};

// The process-wide poster, which sends through the coordinator client to "/checkresults"; made
// with the process-wide registry.
ResultPoster& DefaultPoster();

}  // namespace vantorel::agent::checks

#endif  // VANTOREL_AGENT_CHECKS_POSTER_HPP_
