#include "shared/utils/repeater.hpp"

#include <algorithm>

namespace vantorel::shared::utils {

std::shared_ptr<Repeater> StartRepeater(platform::Duration interval) {
  return StartRepeater(interval, platform::SystemTimers());
}

std::shared_ptr<Repeater> StartRepeater(platform::Duration interval,
                                        platform::TimerService& timers) {
  auto r = std::make_shared<Repeater>(Repeater::Key{}, interval, timers);
  // Armed only now: the timer reaches the Repeater through a weak reference, which exists once
  // the shared owner does. Every field is in place before the timer can run.
  platform::MutexLock lk(&r->mu_);
  r->armLocked(timers.Now());
  return r;
}

Repeater::Repeater(Key, platform::Duration interval, platform::TimerService& timers)
    : timers_(timers), schedule_(interval, timers.Now()) {}

Repeater::~Repeater() {
  // fire holds a strong reference while it runs, so none runs now; cancelling never waits, so
  // this is safe on the timer thread too (where the last reference may be dropped).
  Stop();
}

void Repeater::armLocked(platform::SteadyTime now) {
  // A tick that is due already is handed over by fire too, so it always comes from the timer
  // thread and never from a caller of UpdateInterval.
  const platform::Duration delay =
      schedule_.Due(now) ? platform::Duration::zero() : schedule_.NextDue() - now;
  timer_ = timers_.Schedule(delay, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->fire();
  });
}

void Repeater::fire() {
  platform::MutexLock lk(&mu_);
  if (stopped_) return;
  // Normally the timer that has just expired. When UpdateInterval re-armed while this expiry was
  // under way, it is the surplus timer, and cancelling it keeps a single chain of ticks.
  timers_.Cancel(timer_);
  const platform::SteadyTime now = timers_.Now();
  const uint64_t due = schedule_.TakeAll(now);
  // Armed before the hand-over, so the schedule never shifts with the owner's pace.
  armLocked(now);
  // Due ticks wait as a count on C; the owner takes them one by one. This does not wait for the
  // owner, so the lock is never held across a hand-over.
  C.Offer(due);
}

void Repeater::UpdateInterval(platform::Duration newInterval) {
  newInterval = std::max(newInterval, kMinInterval);
  platform::MutexLock lk(&mu_);
  if (stopped_ || newInterval == schedule_.CurrentInterval()) return;
  const platform::SteadyTime now = timers_.Now();
  schedule_.UpdateInterval(newInterval, now);
  timers_.Cancel(timer_);
  armLocked(now);
}

void Repeater::Stop() {
  platform::MutexLock lk(&mu_);
  if (stopped_) return;
  timers_.Cancel(timer_);
  timer_ = platform::kNoTimer;
  // A fire that runs from now on finds this and hands nothing over.
  stopped_ = true;
  // Drops the waiting ticks; every receive returns at once from now on.
  C.Close();
}

platform::Duration Repeater::CurrentInterval() const {
  platform::MutexLock lk(&mu_);
  return schedule_.CurrentInterval();
}

}  // namespace vantorel::shared::utils
