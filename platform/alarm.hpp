// An alarm is what a scheduler thread sleeps on: one time at which it rings, which other threads
// may move while the sleeper waits, without waking it unless the new time has come. Now() is the
// alarm's clock, on which every time handed to Set is read, so that code which keeps all its time
// on its alarm can be driven by a manual one in tests (testing/manual_alarm.hpp).
//
// TimerAlarm is the production one: a timerfd on the steady clock. Should the kernel not give one,
// it looks every `look_every` instead (ok() says which).
//
// Ownership: the owner of the alarm keeps it alive while anyone may call it.
//
// Thread-safety: Now and Set may be called from any thread, also while one thread waits; Wait from
// one thread at a time.
#ifndef VANTOREL_PLATFORM_ALARM_HPP_
#define VANTOREL_PLATFORM_ALARM_HPP_

#include <atomic>

#include "platform/deadline.hpp"
#include "platform/fd.hpp"
#include "platform/time.hpp"

namespace vantorel::platform {

class Alarm {
 public:
  virtual ~Alarm() = default;

  // The alarm's clock.
  virtual SteadyTime Now() const = 0;

  // Has the alarm ring at `at` (a time that has passed: at once), in place of the time set before;
  // SteadyTime::max() unsets it.
  virtual void Set(SteadyTime at) = 0;

  // Returns once the alarm rings (at once when it rang since it was last set), after which it is
  // not set. It may also return early: the caller looks at the time itself.
  virtual void Wait() = 0;
};

class TimerAlarm final : public Alarm {
 public:
  explicit TimerAlarm(Duration look_every);
  TimerAlarm(const TimerAlarm&) = delete;
  TimerAlarm& operator=(const TimerAlarm&) = delete;

  // False when the kernel gave no timer: Wait then returns at least every look_every.
  bool ok() const { return fd_.valid(); }

  SteadyTime Now() const override;
  void Set(SteadyTime at) override;
  void Wait() override;

 private:
  const Fd fd_;
  const Duration look_every_;
  std::atomic<SteadyTime::rep> at_{SteadyTime::max().time_since_epoch().count()};  // without fd_
};

}  // namespace vantorel::platform

#endif  // VANTOREL_PLATFORM_ALARM_HPP_
