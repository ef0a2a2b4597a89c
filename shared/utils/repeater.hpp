// Repeater hands one tick to its owner once per interval on the queue C, and lets the owner change
// the interval while it runs and stop it. The ticks fall due by the rule of a TickSchedule started
// with the Repeater: the first one interval after StartRepeater, each later one one interval after
// the previous, whatever time the owner takes to receive (the next timer is armed before a tick is
// handed over).
//
// Ticks that fall due while the owner is busy wait as a count on C and are received one after
// another, in order, as soon as the owner waits again; none is dropped while the Repeater runs.
// UpdateInterval re-times the schedule from the last tick. Stop drops the waiting ticks and
// closes C: from then on a receive on C returns at once, with no tick.
//
// Intervals below kMinInterval (zero and negative ones included) run every kMinInterval, so no
// interval makes ticks fall due without pause. Times are read from the timer service's steady
// clock, so a step of the wall clock does not shift the schedule.
//
// Ownership: StartRepeater returns the owner's reference. Each expiry of the armed timer runs fire
// on the timer service's thread; it reaches the Repeater through a weak reference, so destroying
// the Repeater (stopped or not) is safe at any time, even while fire runs. The timer service must
// outlive the Repeater.
//
// Thread-safety: one owner calls UpdateInterval and Stop and receives from C; fire runs on the
// timer thread meanwhile. A lock private to the Repeater guards the schedule and the timer; it is
// never held while waiting for the owner.
#ifndef VANTOREL_SHARED_UTILS_REPEATER_HPP_
#define VANTOREL_SHARED_UTILS_REPEATER_HPP_

#include <memory>
#include <mutex>

#include "platform/mutex.hpp"
#include "platform/time.hpp"
#include "platform/timer.hpp"
#include "shared/utils/schedule.hpp"
#include "shared/utils/utils.hpp"

namespace vantorel::shared::utils {

class Repeater;

// A new, running Repeater on the process-wide timer service.
std::shared_ptr<Repeater> StartRepeater(platform::Duration interval);
// The same on the given timer service (tests pass a manual one).
std::shared_ptr<Repeater> StartRepeater(platform::Duration interval,
                                        platform::TimerService& timers);

class Repeater : public std::enable_shared_from_this<Repeater> {
 public:
  static constexpr platform::Duration kMinInterval = TickSchedule::kMinInterval;

  // Use StartRepeater; the key keeps the constructor to it.
  struct Key {
   private:
    Key() = default;
    friend std::shared_ptr<Repeater> StartRepeater(platform::Duration, platform::TimerService&);
  };
  Repeater(Key, platform::Duration interval, platform::TimerService& timers);
  ~Repeater();

  Repeater(const Repeater&) = delete;
  Repeater& operator=(const Repeater&) = delete;

  // Re-times the ticks for newInterval: the next tick falls due one new interval after the last
  // one, at once when that moment has passed (handed over on the timer thread; this returns
  // without waiting for it). The same interval as now changes nothing. Nothing after Stop.
  void UpdateInterval(platform::Duration newInterval);

  // Stops the timer, drops waiting ticks and closes C. No tick is handed over once it returns.
  // Further calls do nothing.
  void Stop();

  // The interval in force (after bounding).
  platform::Duration CurrentInterval() const;

  // The ticks, one Nothing each. Only the owner receives.
  SentinelChannel C;

 private:
  friend std::shared_ptr<Repeater> StartRepeater(platform::Duration, platform::TimerService&);

  // Arms the timer for the next tick of the schedule: at once when one is due already.
  void armLocked(platform::SteadyTime now) REQUIRES(mu_);
  // Runs on the timer thread at each expiry: re-arms for the next tick, then hands over the due
  // ones.
  void fire();

  platform::TimerService& timers_;
  mutable platform::Mutex mu_;
  TickSchedule schedule_ GUARDED_BY(mu_);
  platform::TimerId timer_ GUARDED_BY(mu_) = platform::kNoTimer;  // armed for the next tick
  bool stopped_ GUARDED_BY(mu_) = false;
};

}  // namespace vantorel::shared::utils

#endif  // VANTOREL_SHARED_UTILS_REPEATER_HPP_
