#include "agent/checks/poster.hpp"

#include <system_error>
#include <utility>

#include "platform/log.hpp"
#include "shared/client/client.hpp"

namespace vantorel::agent::checks {

namespace {

void logDropped(uint64_t dropped) {
  platform::Logf(
      "Dropped %d check results that waited to be posted: coordinators are slow or down.", dropped);
}

}  // namespace

ResultPoster::ResultPoster(SendFn send, Options options)
    : send_(std::move(send)), options_([&options] {
        options.workers = options.workers == 0 ? 1 : options.workers;
        options.queue_limit = options.queue_limit == 0 ? 1 : options.queue_limit;
        return std::move(options);
      }()) {
  platform::MutexLock lk(&mu_);
  // Should the host have no thread now, the first Post tries again.
  std::string why;
  startWorkerLocked(&why);
}

ResultPoster::~ResultPoster() {
  std::vector<std::thread> workers;
  {
    platform::MutexLock lk(&mu_);
    stopping_ = true;
    queue_.clear();
    workers.swap(workers_);
  }
  cv_.SignalAll();
  for (auto& t : workers) t.join();
}

bool ResultPoster::startWorkerLocked(std::string* why) {
  try {
    workers_.push_back(StartThread(options_.start_thread, [this] { work(); }));
  } catch (const std::system_error& e) {
    *why = e.what();
    return false;
  }
  return true;
}

uint64_t ResultPoster::takeDropReportLocked() {
  if (dropped_unlogged_ == 0) return 0;
  const platform::SteadyTime now =
      options_.clock != nullptr ? options_.clock->Now() : std::chrono::steady_clock::now();
  if (drop_reported_ && now - last_drop_report_ < options_.drop_report_interval) return 0;
  drop_reported_ = true;
  last_drop_report_ = now;
  return std::exchange(dropped_unlogged_, 0);
}

void ResultPoster::Post(ResultPost post) {
  uint64_t dropped = 0;
  {
    platform::MutexLock lk(&mu_);
    if (stopping_) return;
    if (queue_.size() >= options_.queue_limit) {
      queue_.pop_front();
      ++dropped_unlogged_;
      ++dropped_total_;
      // Said here, not by a worker: every worker may be inside an exchange that hangs.
      dropped = takeDropReportLocked();
    }
    queue_.push_back(std::move(post));
    // Workers awake (posting, or called and not yet up) take the queue in turn; another is
    // called only when the queue grows beyond what they will soon get through (or is full), so
    // results made together go out one after another from one worker, without hand-overs.
    const size_t coming = workers_.size() - idle_ + calls_;
    if (queue_.size() > coming * kBacklogPerWorker || queue_.size() >= options_.queue_limit) {
      if (idle_ > calls_) {
        ++calls_;
        cv_.Signal();
      } else if (workers_.size() < options_.workers) {
        std::string why;
        // The host is out of threads. Workers already running take the result in turn; with
        // none, it is dropped. A later post tries again, so posting resumes when the limit lifts.
        if (!startWorkerLocked(&why) && workers_.empty()) {
          platform::Logf("Cannot start a thread to post results (%s): the result of %s is dropped.",
                         why, queue_.back().name);
          queue_.pop_back();
          ++dropped_total_;
        }
      }
    }
  }
  if (dropped > 0) logDropped(dropped);
}

uint64_t ResultPoster::dropped_total() const {
  platform::MutexLock lk(&mu_);
  return dropped_total_;
}

void ResultPoster::work() {
  mu_.Lock();
  for (;;) {
    ++idle_;
    while (!stopping_ && queue_.empty()) {
      cv_.Wait();
      // Counted down at every wake, so the count can fall short (another call) but never over.
      if (calls_ > 0) --calls_;
    }
    --idle_;
    if (stopping_) {
      mu_.Unlock();
      return;
    }
    ResultPost post = std::move(queue_.front());
    queue_.pop_front();
    const uint64_t dropped = takeDropReportLocked();
    mu_.Unlock();

    if (dropped > 0) logDropped(dropped);
    platform::Error err = send_(post);
    if (!err.ok()) {
      platform::Println(err);
    } else {
      platform::Logf("Recorded %s result %d", post.name, post.status);
    }
    mu_.Lock();
  }
}

ResultPoster& DefaultPoster() {
  static ResultPoster poster([](const ResultPost& post) {
    return shared::client::SendObject("POST", "/checkresults", post.coordinators, post.result);
  });
  return poster;
}

}  // namespace vantorel::agent::checks
