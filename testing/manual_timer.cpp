#include "testing/manual_timer.hpp"

#include <utility>

#include "platform/deadline.hpp"

namespace vantorel::testing {

TimerId ManualTimerService::Schedule(Duration delay, std::function<void()> callback) {
  std::lock_guard<std::mutex> lk(mu_);
  changed_.notify_all();
  return queue_.Add(platform::DeadlineAfter(now_, delay), std::move(callback));
}

bool ManualTimerService::Cancel(TimerId id) {
  std::function<void()> dropped;  // destroyed after the lock is released
  std::lock_guard<std::mutex> lk(mu_);
  changed_.notify_all();
  return queue_.Remove(id, &dropped);
}

SteadyTime ManualTimerService::Now() const {
  std::lock_guard<std::mutex> lk(mu_);
  return now_;
}

void ManualTimerService::Advance(Duration d) {
  std::unique_lock<std::mutex> lk(mu_);
  const SteadyTime target = platform::DeadlineAfter(now_, d);
  while (!queue_.empty() && queue_.EarliestDeadline() <= target) {
    now_ = queue_.EarliestDeadline();
    std::function<void()> callback = queue_.PopEarliest();
    changed_.notify_all();
    lk.unlock();
    platform::timer_internal::RunCallback(callback);
    callback = nullptr;
    lk.lock();
  }
  now_ = target;
}

bool ManualTimerService::WaitPending(size_t n, Duration timeout) const {
  std::unique_lock<std::mutex> lk(mu_);
  return changed_.wait_for(lk, timeout, [&] { return queue_.size() == n; });
}

size_t ManualTimerService::pending() const {
  std::lock_guard<std::mutex> lk(mu_);
  return queue_.size();
}

}  // namespace vantorel::testing
