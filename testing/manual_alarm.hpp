// ManualAlarm is an alarm whose clock moves only when a test says so: it rings once Advance has
// moved the clock to the time it was set for.
//
// Thread-safety: every member may be called from any thread.
#ifndef VANTOREL_TESTING_MANUAL_ALARM_HPP_
#define VANTOREL_TESTING_MANUAL_ALARM_HPP_

#include "platform/alarm.hpp"
#include "platform/deadline.hpp"
#include "platform/mutex.hpp"
#include "platform/time.hpp"

namespace vantorel::testing {

// Time starts at the clock's zero.
class ManualAlarm final : public platform::Alarm {
 public:
  ManualAlarm() = default;
  ManualAlarm(const ManualAlarm&) = delete;
  ManualAlarm& operator=(const ManualAlarm&) = delete;

  platform::SteadyTime Now() const override;
  void Set(platform::SteadyTime at) override;
  void Wait() override;

  // Moves the clock forward by d (nothing for a negative d).
  void Advance(platform::Duration d);

  // Waits up to timeout until someone waits on the alarm and it is set for `at`; true when so.
  // Tests use it to know what the sleeper will next wake for.
  bool AwaitSleepUntil(platform::SteadyTime at, platform::Duration timeout) const;

 private:
  mutable platform::Mutex mu_;
  mutable platform::CondVar changed_{&mu_};
  platform::SteadyTime now_ GUARDED_BY(mu_){};
  platform::SteadyTime at_ GUARDED_BY(mu_) = platform::SteadyTime::max();
  int waiting_ GUARDED_BY(mu_) = 0;
};

}  // namespace vantorel::testing

#endif  // VANTOREL_TESTING_MANUAL_ALARM_HPP_
