/*
 * Keeps a virtual clock, a ring time and a count of waiters under one mutex; every change signals
 * one condition variable that Wait and AwaitSleepUntil watch.
 */
#include "testing/manual_alarm.hpp"

#include "platform/deadline.hpp"

namespace vantorel::testing {

using platform::SteadyTime;

SteadyTime ManualAlarm::Now() const {
  platform::MutexLock lk(&mu_);
  return now_;
}

void ManualAlarm::Set(SteadyTime at) {
  platform::MutexLock lk(&mu_);
  at_ = at;
  changed_.SignalAll();
}

void ManualAlarm::Wait() {
  platform::MutexLock lk(&mu_);
  // Counting and signalling before blocking lets AwaitSleepUntil see the sleeper even when it
  // rings at once.
  ++waiting_;
  changed_.SignalAll();
  while (now_ < at_) changed_.Wait();
  --waiting_;
  // A second Wait without a new Set then blocks until the clock reaches max.
  at_ = SteadyTime::max();  // it rang
  changed_.SignalAll();
}

void ManualAlarm::Advance(platform::Duration d) {
  platform::MutexLock lk(&mu_);
  now_ = platform::DeadlineAfter(now_, d);
  changed_.SignalAll();
}

bool ManualAlarm::AwaitSleepUntil(SteadyTime at, platform::Duration timeout) const {
  const SteadyTime deadline = platform::DeadlineIn(timeout);
  platform::MutexLock lk(&mu_);
  while (waiting_ == 0 || at_ != at) {
    if (!changed_.WaitUntil(deadline)) return waiting_ > 0 && at_ == at;
  }
  return true;
}

}  // namespace vantorel::testing
