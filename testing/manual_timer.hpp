// ManualTimerService is a timer service whose clock moves only when a test says so.
//
// Thread-safety: every member may be called from any thread; Advance from one at a time.
#ifndef VANTOREL_TESTING_MANUAL_TIMER_HPP_
#define VANTOREL_TESTING_MANUAL_TIMER_HPP_

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

#include "platform/mutex.hpp"
#include "platform/timer.hpp"

namespace vantorel::testing {

using platform::Duration;
using platform::SteadyTime;
using platform::TimerId;

// Time starts at the clock's zero.
class ManualTimerService final : public platform::TimerService {
 public:
  ManualTimerService() = default;
  ManualTimerService(const ManualTimerService&) = delete;
  ManualTimerService& operator=(const ManualTimerService&) = delete;

  TimerId Schedule(Duration delay, std::function<void()> callback) override;
  bool Cancel(TimerId id) override;
  SteadyTime Now() const override;

  // Moves the clock forward by d (nothing for a negative d), running each callback whose deadline
  // is reached, in deadline order, with the clock set to that deadline while it runs. Callbacks
  // scheduled meanwhile run too when they fall due within d. Call from one thread at a time.
  void Advance(Duration d);

  // The callbacks scheduled and neither run nor cancelled.
  size_t pending() const;

  // Waits up to timeout until exactly n callbacks are pending; true when they are. Tests use it to
  // know that every task they started has scheduled its timer.
  bool WaitPending(size_t n, Duration timeout) const;

  // Waits up to timeout until the earliest pending callback is due at deadline; true when it is.
  // Tests use it to know that a task has re-armed its timer.
  bool WaitEarliestDeadline(SteadyTime deadline, Duration timeout) const;

 private:
  mutable platform::Mutex mu_;
  mutable platform::CondVar changed_{&mu_};
  SteadyTime now_ GUARDED_BY(mu_){};
  platform::timer_internal::TimerQueue queue_ GUARDED_BY(mu_);
};

}  // namespace vantorel::testing

#endif  // VANTOREL_TESTING_MANUAL_TIMER_HPP_
