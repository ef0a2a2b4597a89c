// ResultPoster posts check results to the coordinators beside the check tasks, so that a check
// task never waits for a post. A small, fixed set of worker threads takes results from a bounded
// queue (a worker is called or started when the queue outgrows what the awake ones get through);
// when coordinators are slow or down and the queue is full, the oldest waiting results are dropped,
// and the next worker to pick one up logs how many were lost.
//
// Ownership: the process has one (DefaultPoster), made on first use and never destroyed. Tests
// make their own with a send function of their choosing; destroying one stops its workers after
// the posts in progress and drops what still waits.
//
// A worker that cannot be started (the host's task limit) leaves the result to the workers already
// running; with none, the result is dropped with a log line, and the next Post tries again.
//
// Thread-safety: Post may be called from any number of threads.
#ifndef VANTOREL_AGENT_CHECKS_POSTER_HPP_
#define VANTOREL_AGENT_CHECKS_POSTER_HPP_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/checks/thread_starter.hpp"
#include "platform/error.hpp"
#include "platform/mutex.hpp"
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

  explicit ResultPoster(SendFn send, size_t workers = kDefaultWorkers,
                        size_t queue_limit = kDefaultQueueLimit, ThreadStarter start = nullptr);
  ~ResultPoster();
  ResultPoster(const ResultPoster&) = delete;
  ResultPoster& operator=(const ResultPoster&) = delete;

  // Queues one result and returns at once.
  void Post(ResultPost post);

  // Results dropped so far because the queue was full.
  uint64_t dropped_total() const;

 private:
  void work();

  const SendFn send_;
  const ThreadStarter start_;
  const size_t worker_limit_;
  const size_t queue_limit_;

  mutable platform::Mutex mu_;
  platform::CondVar cv_{&mu_};
  std::deque<ResultPost> queue_ GUARDED_BY(mu_);
  uint64_t dropped_unlogged_ GUARDED_BY(mu_) = 0;
  uint64_t dropped_total_ GUARDED_BY(mu_) = 0;
  size_t idle_ GUARDED_BY(mu_) = 0;   // workers waiting for work
  size_t calls_ GUARDED_BY(mu_) = 0;  // of those, called and not yet up
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> workers_ GUARDED_BY(mu_);  // started as the load needs them
};

// The process-wide poster, which sends through the coordinator client to "/checkresults".
ResultPoster& DefaultPoster();

}  // namespace vantorel::agent::checks

#endif  // VANTOREL_AGENT_CHECKS_POSTER_HPP_
