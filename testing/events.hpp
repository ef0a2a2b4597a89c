// Events is an ordered record of what happened in a test, written from any thread, that the test
// reads and waits on; Gate is a one-shot gate a step or a run is held at until the test opens it.
// Every wait is bounded by kEventWait: a test that waits in vain fails instead of hanging.
//
// Thread-safety: every member may be called from any thread.
#ifndef VANTOREL_TESTING_EVENTS_HPP_
#define VANTOREL_TESTING_EVENTS_HPP_

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vantorel::testing {

inline constexpr std::chrono::seconds kEventWait{10};

class Events {
 public:
  void Add(std::string e) {
    std::lock_guard<std::mutex> lk(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  std::vector<std::string> All() const {
    std::lock_guard<std::mutex> lk(mu_);
    return events_;
  }
  int Count(const std::string& e) const {
    std::lock_guard<std::mutex> lk(mu_);
    return static_cast<int>(std::count(events_.begin(), events_.end(), e));
  }
  // Waits until e has happened n times; false when it has not within kEventWait.
  bool WaitCount(const std::string& e, int n) const {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, kEventWait,
                        [&] { return std::count(events_.begin(), events_.end(), e) >= n; });
  }
  // Waits until n events have happened; false when they have not within kEventWait.
  bool WaitSize(size_t n) const {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, kEventWait, [&] { return events_.size() >= n; });
  }
  // Index of the first occurrence, or -1.
  int IndexOf(const std::string& e) const {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = std::find(events_.begin(), events_.end(), e);
    return it == events_.end() ? -1 : static_cast<int>(it - events_.begin());
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> events_;
};

class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits until the gate is open, or kEventWait.
  void Wait() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, kEventWait, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace vantorel::testing

#endif  // VANTOREL_TESTING_EVENTS_HPP_
