// ResultPoster posts check results to the coordinators beside the check tasks, so that a check
// task never waits for a post. A small, fixed set of worker threads takes results from a bounded
// queue (a worker is called or started when the queue outgrows what the awake ones get through);
// when coordinators are slow or down and the queue is full, the oldest waiting results are dropped.
// Drops are logged as they happen, the first at once and then at most one line per
// Options::drop_report_interval with the count since the last, whether or not a worker is free.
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

  static constexpr size_t kDefaultWorkers = 4;
  static constexpr size_t kDefaultQueueLimit = 1024;
  // Results waiting per awake worker before another worker is called.
  static constexpr size_t kBacklogPerWorker = 4;

  struct Options {
    // The most workers; at least one.
    size_t workers = kDefaultWorkers;
    // The most results waiting; at least one.
    size_t queue_limit = kDefaultQueueLimit;
    // Starts the workers; unset: std::thread.
    ThreadStarter start_thread;
    // The least time between two lines about dropped results.
    platform::Duration drop_report_interval = std::chrono::seconds(10);
    // The clock of drop_report_interval; unset: the steady clock.
    const platform::TimerService* clock = nullptr;
  };

  explicit ResultPoster(SendFn send) : ResultPoster(std::move(send), Options{}) {}
  ResultPoster(SendFn send, Options options);
  ~ResultPoster();
  ResultPoster(const ResultPoster&) = delete;
  ResultPoster& operator=(const ResultPoster&) = delete;

  // Queues one result and returns at once.
  void Post(ResultPost post);

  // Results dropped so far because the queue was full.
  uint64_t dropped_total() const;

 private:
  void work();
  // Starts a worker; false when the host has none to give (*why says why).
  bool startWorkerLocked(std::string* why) REQUIRES(mu_);
  // The count of drops to log now, if a line is due (taking them), or 0.
  uint64_t takeDropReportLocked() REQUIRES(mu_);

  const SendFn send_;
  const Options options_;

  mutable platform::Mutex mu_;
  platform::CondVar cv_{&mu_};
  std::deque<ResultPost> queue_ GUARDED_BY(mu_);
  uint64_t dropped_unlogged_ GUARDED_BY(mu_) = 0;
  uint64_t dropped_total_ GUARDED_BY(mu_) = 0;
  bool drop_reported_ GUARDED_BY(mu_) = false;  // a line was logged, at last_drop_report_
  platform::SteadyTime last_drop_report_ GUARDED_BY(mu_);
  size_t idle_ GUARDED_BY(mu_) = 0;   // workers waiting for work
  size_t calls_ GUARDED_BY(mu_) = 0;  // of those, called and not yet up
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> workers_ GUARDED_BY(mu_);  // one from the start, more as needed
};

// The process-wide poster, which sends through the coordinator client to "/checkresults"; made
// with the process-wide registry.
ResultPoster& DefaultPoster();

}  // namespace vantorel::agent::checks

#endif  // VANTOREL_AGENT_CHECKS_POSTER_HPP_
