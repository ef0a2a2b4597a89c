// TickSchedule is the rule of a repeating schedule: when the ticks of a repeating task fall due.
// It keeps no timer and no thread. Its owner waits for NextDue in its own way: the check pool parks
// a task until it.
//
// The first tick falls due one interval after start, each later one one interval after the
// previous. Ticks that fell due while the owner was busy are counted and taken one after another,
// in order, none dropped. UpdateInterval re-times the schedule from the last tick: the next one
// falls due one new interval after it, or at once when that moment has passed. Intervals below
// kMinInterval run every kMinInterval.
//
// Times are passed in by the caller (a steady clock's), so the schedule is plain arithmetic; a
// schedule whose next tick lies beyond the clock's range never ticks again.
//
// Thread-safety: none; one owner uses it at a time (a check task, agent/checks/check.cpp).
#ifndef VANTOREL_SHARED_UTILS_SCHEDULE_HPP_
#define VANTOREL_SHARED_UTILS_SCHEDULE_HPP_

#include <cstdint>

#include "platform/deadline.hpp"
#include "platform/time.hpp"

namespace vantorel::shared::utils {

class TickSchedule {
 public:
  static constexpr platform::Duration kMinInterval = platform::kMillisecond;

  TickSchedule(platform::Duration interval, platform::SteadyTime start);

  // Whether a tick has fallen due by now and waits to be taken.
  bool Due(platform::SteadyTime now);

  // Takes the oldest tick that has fallen due by now; false when none has.
  bool Take(platform::SteadyTime now);

  // Takes every tick that has fallen due by now at once; how many there were.
  uint64_t TakeAll(platform::SteadyTime now);

  // When the next tick that has not fallen due yet will (SteadyTime::max() for never).
  platform::SteadyTime NextDue() const { return next_; }

  // Re-times the ticks that have not fallen due by now for newInterval; the same interval as now
  // changes nothing.
  void UpdateInterval(platform::Duration newInterval, platform::SteadyTime now);

  // The interval in force (after bounding).
  platform::Duration CurrentInterval() const { return interval_; }

 private:
  // Counts every tick due by now.
  void advance(platform::SteadyTime now);

  platform::Duration interval_;
  platform::SteadyTime last_;  // when the last counted tick fell due (the start before the first)
  platform::SteadyTime next_;  // when the next uncounted one falls due
  uint64_t pending_ = 0;       // due and not yet taken
};

}  // namespace vantorel::shared::utils

#endif  // VANTOREL_SHARED_UTILS_SCHEDULE_HPP_
