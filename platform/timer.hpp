// One-shot timers behind a small seam. A TimerService runs a callback once, a given delay after
// it was scheduled, and lets the caller cancel it before then. Now() is the service's clock (a
// steady clock, immune to changes of the wall clock), so code that measures time against its
// timers can be driven by a manual service in tests: the result poster takes one as its clock.
//
// ManualTimerService (testing/) is the one implementation: its clock stands still until Advance
// moves it, and Advance runs the callbacks that fall due, in deadline order (equal deadlines in
// the order they were scheduled), on the calling thread. TimerQueue is its deadline order.
//
// Ownership: the service owns each callback until it has run or been cancelled; a callback is
// destroyed on the thread that ran it (or on the thread that cancelled it), never while the
// service's lock is held. A service must outlive every user of it.
//
// Thread-safety: Schedule, Cancel and Now may be called from any thread, including from inside a
// callback (a callback may schedule further timers, cancel others, or cancel itself). Cancel
// never waits: when the callback is already running it returns false and the callback finishes.
// A callback that touches an object which may be destroyed meanwhile must keep that object alive
// itself (e.g. capture a weak_ptr and lock it).
#ifndef VANTOREL_PLATFORM_TIMER_HPP_
#define VANTOREL_PLATFORM_TIMER_HPP_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "platform/deadline.hpp"
#include "platform/time.hpp"

namespace vantorel::platform {

// Names one scheduled callback. Ids are never reused; 0 names none (cancelling it does nothing).
using TimerId = uint64_t;
inline constexpr TimerId kNoTimer = 0;

class TimerService {
 public:
  virtual ~TimerService() = default;

  // Runs callback once, delay after now. A negative delay counts as zero; a delay beyond the
  // clock's range waits for ever.
  virtual TimerId Schedule(Duration delay, std::function<void()> callback) = 0;

  // Makes sure the callback of id does not start. Returns true when it had not started (it now
  // never will), false when it has run, is running, was cancelled before, or id is unknown.
  virtual bool Cancel(TimerId id) = 0;

  // The service's clock.
  virtual SteadyTime Now() const = 0;
};

namespace timer_internal {

// Deadline-ordered callbacks for a service. Not thread-safe: the owner locks.
class TimerQueue {
 public:
  TimerId Add(SteadyTime deadline, std::function<void()> callback);
  // Removes the callback of id; false when there is none. The callback moves into *out so that
  // the caller can destroy it outside its lock.
  bool Remove(TimerId id, std::function<void()>* out);
  bool empty() const { return by_deadline_.empty(); }
  size_t size() const { return by_deadline_.size(); }
  // The earliest deadline; only when not empty.
  SteadyTime EarliestDeadline() const { return by_deadline_.begin()->first.first; }
  // Removes and returns the callback with the earliest deadline; only when not empty.
  std::function<void()> PopEarliest();

 private:
  using Key = std::pair<SteadyTime, TimerId>;  // ids grow, so ties keep scheduling order
  std::map<Key, std::function<void()>> by_deadline_;
  std::unordered_map<TimerId, SteadyTime> deadline_of_;
  TimerId next_id_ = 1;
};

// Runs a callback; an exception from the caller's code is logged, never passed on.
void RunCallback(const std::function<void()>& callback);

}  // namespace timer_internal

}  // namespace vantorel::platform

#endif  // VANTOREL_PLATFORM_TIMER_HPP_
