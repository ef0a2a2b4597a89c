#include "agent/checks/poster.hpp"

#include <system_error>
#include <utility>

#include "platform/log.hpp"
#include "shared/client/client.hpp"

namespace vantorel::agent::checks {

ResultPoster::ResultPoster(SendFn send, size_t workers, size_t queue_limit, ThreadStarter start)
    : send_(std::move(send)),
      start_(std::move(start)),
      worker_limit_(workers == 0 ? 1 : workers),
      queue_limit_(queue_limit == 0 ? 1 : queue_limit) {}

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

void ResultPoster::Post(ResultPost post) {
  {
    platform::MutexLock lk(&mu_);
    if (stopping_) return;
    if (queue_.size() >= queue_limit_) {
      queue_.pop_front();
      ++dropped_unlogged_;
      ++dropped_total_;
    }
    queue_.push_back(std::move(post));
    // Workers awake (posting, or called and not yet up) take the queue in turn; another is
    // called only when the queue grows beyond what they will soon get through (or is full), so
    // results made together go out one after another from one worker, without hand-overs.
    const size_t coming = workers_.size() - idle_ + calls_;
    if (queue_.size() <= coming * kBacklogPerWorker && queue_.size() < queue_limit_) return;
    if (idle_ > calls_) {
      ++calls_;
      cv_.Signal();
      return;
    }
    if (workers_.size() < worker_limit_) {
      try {
        workers_.push_back(start_ ? start_([this] { work(); }) : std::thread([this] { work(); }));
        return;
      } catch (const std::system_error& e) {
        // The host is out of threads. Workers already running take the result in turn; with none,
        // it is dropped. A later post tries again, so posting resumes when the limit lifts.
        if (workers_.empty()) {
          platform::Logf("Cannot start a thread to post results (%s): the result of %s is dropped.",
                         e.what(), queue_.back().name);
          queue_.pop_back();
          ++dropped_total_;
        }
      }
    }
  }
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
    uint64_t dropped = std::exchange(dropped_unlogged_, 0);
    mu_.Unlock();

    if (dropped > 0) {
      platform::Logf(
          "Dropped %d check results that waited to be posted: coordinators are slow or down.",
          dropped);
    }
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
