/*
 * Holds a virtual clock and a TimerQueue under one mutex; Schedule and Cancel change the queue,
 * Advance pops due callbacks and runs them with the lock released, and the Wait methods block on
 * the condition variable signalled at each change.
 */
#include "testing/manual_timer.hpp"

#include <utility>

#include "platform/deadline.hpp"

namespace vantorel::testing {

TimerId ManualTimerService::Schedule(Duration delay, std::function<void()> callback) {
  platform::MutexLock lk(&mu_);
  changed_.SignalAll();
  return queue_.Add(platform::DeadlineAfter(now_, delay), std::move(callback));
}

bool ManualTimerService::Cancel(TimerId id) {
  std::function<void()> dropped;  // destroyed after the lock is released
  platform::MutexLock lk(&mu_);
  changed_.SignalAll();
  return queue_.Remove(id, &dropped);
}

SteadyTime ManualTimerService::Now() const {
  platform::MutexLock lk(&mu_);
  return now_;
}

void ManualTimerService::Advance(Duration d) {
  mu_.Lock();
  const SteadyTime target = platform::DeadlineAfter(now_, d);
  // The queue is checked again after each callback, so a callback that schedules another for 5ms
  // later during Advance(10ms) sees it run in the same call.
  while (!queue_.empty() && queue_.EarliestDeadline() <= target) {
    now_ = queue_.EarliestDeadline();
    std::function<void()> callback = queue_.PopEarliest();
    changed_.SignalAll();
    // Unlocking lets the callback call Schedule, Cancel or Now without deadlock; clearing callback
    // before relocking destroys its captures outside the lock.
    mu_.Unlock();
    platform::timer_internal::RunCallback(callback);
    callback = nullptr;
    mu_.Lock();
  }
  now_ = target;
  mu_.Unlock();
}

bool ManualTimerService::WaitPending(size_t n, Duration timeout) const {
  const SteadyTime deadline = platform::DeadlineIn(timeout);
  platform::MutexLock lk(&mu_);
  while (queue_.size() != n) {
    if (!changed_.WaitUntil(deadline)) return queue_.size() == n;
  }
  return true;
}

bool ManualTimerService::WaitEarliestDeadline(SteadyTime at, Duration timeout) const {
  const SteadyTime deadline = platform::DeadlineIn(timeout);
  platform::MutexLock lk(&mu_);
  while (queue_.empty() || queue_.EarliestDeadline() != at) {
    if (!changed_.WaitUntil(deadline)) return !queue_.empty() && queue_.EarliestDeadline() == at;
  }
  return true;
}

size_t ManualTimerService::pending() const {
  platform::MutexLock lk(&mu_);
  return queue_.size();
}

}  // namespace vantorel::testing
