#include "shared/utils/repeater.hpp"

#include <algorithm>

namespace vantorel::shared::utils {

namespace {

platform::Duration bounded(platform::Duration interval) {
  return std::max(interval, Repeater::kMinInterval);
}

}  // namespace

std::shared_ptr<Repeater> StartRepeater(platform::Duration interval) {
  return StartRepeater(interval, platform::SystemTimers());
}

std::shared_ptr<Repeater> StartRepeater(platform::Duration interval,
                                        platform::TimerService& timers) {
  auto r = std::make_shared<Repeater>(Repeater::Key{}, interval, timers);
  // Armed only now: the timer reaches the Repeater through a weak reference, which exists once
  // the shared owner does. Every field is in place before the timer can run.
  platform::MutexLock lk(&r->mu);
  r->timer = r->armLocked(r->Interval);
  return r;
}

Repeater::Repeater(Key, platform::Duration interval, platform::TimerService& timers)
    : timers_(timers), Interval(bounded(interval)), lastPop(timers.Now()) {}

Repeater::~Repeater() {
  // fire holds a strong reference while it runs, so none runs now; cancelling never waits, so
  // this is safe on the timer thread too (where the last reference may be dropped).
  Stop();
}

platform::TimerId Repeater::armLocked(platform::Duration delay) {
  return timers_.Schedule(delay, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->fire();
  });
}

void Repeater::fire() {
  platform::MutexLock lk(&mu);
  if (stopped) return;
  // Normally the timer that has just expired. When UpdateInterval re-armed while this expiry was
  // under way, it is the surplus timer, and cancelling it keeps a single chain of ticks.
  timers_.Cancel(timer);
  lastPop = timers_.Now();
  // Armed before the hand-over, so the schedule never shifts with the owner's pace.
  timer = armLocked(Interval);
  // Due ticks wait as a count on C; the owner takes them one by one. This does not wait for the
  // owner, so the lock is never held across a hand-over.
  C.Offer();
}

void Repeater::UpdateInterval(platform::Duration newInterval) {
  newInterval = bounded(newInterval);
  platform::MutexLock lk(&mu);
  if (stopped || newInterval == Interval) return;
  Interval = newInterval;
  const platform::Duration elapsed = timers_.Now() - lastPop;
  // The next tick one new interval after the last one, or at once when that has passed.
  const platform::Duration delay =
      elapsed < newInterval ? newInterval - elapsed : platform::Duration::zero();
  timers_.Cancel(timer);
  timer = armLocked(delay);
}

void Repeater::Stop() {
  platform::MutexLock lk(&mu);
  if (stopped) return;
  timers_.Cancel(timer);
  timer = platform::kNoTimer;
  // A fire that runs from now on finds this and hands nothing over.
  stopped = true;
  // Drops the waiting ticks; every receive returns at once from now on.
  C.Close();
}

platform::Duration Repeater::CurrentInterval() const {
  platform::MutexLock lk(&mu);
  return Interval;
}

}  // namespace vantorel::shared::utils
