#include "agent/checks/poster.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "platform/deadline.hpp"
#include "platform/log.hpp"
#include "shared/client/client.hpp"

namespace vantorel::agent::checks {

namespace {

// What was measured at the last drop, to the millisecond.
void logDropped(uint64_t dropped, size_t pending, platform::Duration waited) {
  const platform::Duration rounded = std::chrono::round<std::chrono::milliseconds>(waited);
  platform::Logf(
      "Dropped %d check results: %d results were waiting to be posted, the oldest for %v.", dropped,
      pending, rounded);
}

}  // namespace

ResultPoster::ResultPoster(SendFn send, Options options)
    : send_(std::move(send)), options_([&options] {
        options.workers = options.workers == 0 ? 1 : options.workers;
        options.queue_limit = options.queue_limit == 0 ? 1 : options.queue_limit;
        return std::move(options);
      }()) {
  platform::MutexLock lk(&mu_);
  queue_limit_ = options_.queue_limit;
  // Should the host have no thread now, the first Post tries again.
  std::string why;
  startWorkerLocked(&why);
}

ResultPoster::~ResultPoster() {
  std::vector<std::thread> threads;
  {
    platform::MutexLock lk(&mu_);
    stopping_ = true;
    queue_.clear();
    for (Worker& w : workers_) {
      w.cv.Signal();
      threads.push_back(std::move(w.thread));
    }
    threads.push_back(std::move(retired_));
  }
  for (std::thread& t : threads) {
    if (t.joinable()) t.join();
  }
}

bool ResultPoster::startWorkerLocked(std::string* why) {
  Worker& w = workers_.emplace_back(&mu_);
  try {
    // The thread waits for mu_ before it looks at w.thread.
    w.thread = StartThread(options_.start_thread, [this, &w] { work(&w); });
  } catch (const std::system_error& e) {
    workers_.pop_back();
    *why = e.what();
    return false;
  }
  return true;
}

bool ResultPoster::isIdleLocked(const Worker* w) const {
  return std::find(idle_.begin(), idle_.end(), w) != idle_.end();
}

platform::SteadyTime ResultPoster::nowLocked() const {
  return options_.clock != nullptr ? options_.clock->Now() : std::chrono::steady_clock::now();
}

ResultPoster::DropReport ResultPoster::takeDropReportLocked() {
  if (dropped_unlogged_ == 0) return {};
  const platform::SteadyTime now = nowLocked();
  if (drop_reported_ && now - last_drop_report_ < options_.drop_report_interval) return {};
  drop_reported_ = true;
  last_drop_report_ = now;
  return {std::exchange(dropped_unlogged_, 0), last_drop_pending_, last_drop_waited_};
}

void ResultPoster::SetRunningChecks(size_t n) {
  platform::MutexLock lk(&mu_);
  queue_limit_ = std::max(options_.queue_limit, n * kResultsPerRunningCheck);
}

size_t ResultPoster::queue_limit() const {
  platform::MutexLock lk(&mu_);
  return queue_limit_;
}

void ResultPoster::Post(ResultPost post) {
  DropReport report;
  {
    platform::MutexLock lk(&mu_);
    if (stopping_) return;
    const platform::SteadyTime now = nowLocked();
    // A bound lowered by a smaller configuration may leave more waiting than it allows.
    while (queue_.size() >= queue_limit_) {
      last_drop_pending_ = queue_.size();
      last_drop_waited_ = now - queue_.front().since;
      queue_.pop_front();
      ++dropped_unlogged_;
      ++dropped_total_;
    }
    // Said here, not by a worker: every worker may be inside an exchange that hangs.
    report = takeDropReportLocked();
    queue_.push_back(Waiting{std::move(post), now});
    // Workers awake (posting, or called and not yet up) take the queue in turn; another is
    // called only when the queue grows beyond what they will soon get through (or is full), so
    // results made together go out one after another from one worker, without hand-overs.
    const size_t awake = workers_.size() - idle_.size();
    if (queue_.size() > awake * kBacklogPerWorker || queue_.size() >= queue_limit_) {
      if (!idle_.empty()) {
        Worker* w = idle_.back();
        idle_.pop_back();
        w->cv.Signal();
      } else if (workers_.size() < options_.workers) {
        std::string why;
        // The host is out of threads. Workers already running take the result in turn; with
        // none, it is dropped. A later post tries again, so posting resumes when the limit lifts.
        if (!startWorkerLocked(&why) && workers_.empty()) {
          platform::Logf("Cannot start a thread to post results (%s): the result of %s is dropped.",
                         why, queue_.back().post.name);
          queue_.pop_back();
          ++dropped_total_;
        }
      }
    }
  }
  if (report.dropped > 0) logDropped(report.dropped, report.pending, report.waited);
}

uint64_t ResultPoster::dropped_total() const {
  platform::MutexLock lk(&mu_);
  return dropped_total_;
}

bool ResultPoster::AwaitWorkersForTest(size_t n, platform::Duration timeout) const {
  const platform::SteadyTime deadline = platform::DeadlineIn(timeout);
  platform::MutexLock lk(&mu_);
  while (workers_.size() != n) {
    if (!left_cv_.WaitUntil(deadline)) return workers_.size() == n;
  }
  return true;
}

void ResultPoster::work(Worker* self) {
  mu_.Lock();
  while (!stopping_) {
    if (!queue_.empty()) {
      ResultPost post = std::move(queue_.front().post);
      queue_.pop_front();
      const DropReport report = takeDropReportLocked();
      mu_.Unlock();

      if (report.dropped > 0) logDropped(report.dropped, report.pending, report.waited);
      platform::Error err = send_(post);
      if (!err.ok()) {
        platform::Println(err);
      } else {
        platform::Logf("Recorded %s result %d", post.name, post.status);
      }
      mu_.Lock();
      continue;
    }
    idle_.push_back(self);
    const platform::SteadyTime deadline = platform::DeadlineIn(options_.worker_idle);
    bool expired = false;
    while (!stopping_ && !expired && isIdleLocked(self)) {
      // The only idle worker stays for the next result; the others end once idle for long.
      if (idle_.size() == 1) {
        self->cv.Wait();
      } else {
        expired = !self->cv.WaitUntil(deadline);
      }
    }
    if (!isIdleLocked(self)) continue;  // called
    std::erase(idle_, self);
    if (stopping_ || idle_.empty()) continue;
    // The one that ended before is joined here, so at most one ended thread is left unjoined.
    auto it = std::find_if(workers_.begin(), workers_.end(),
                           [self](const Worker& w) { return &w == self; });
    std::thread previous = std::exchange(retired_, std::move(it->thread));
    workers_.erase(it);
    left_cv_.SignalAll();
    mu_.Unlock();
    if (previous.joinable()) previous.join();
    return;
  }
  mu_.Unlock();
}

ResultPoster& DefaultPoster() {
  static ResultPoster poster([](const ResultPost& post) {
    return shared::client::SendObject("POST", "/checkresults", post.coordinators, post.result);
  });
  return poster;
}

}  // namespace vantorel::agent::checks
