#include "shared/utils/repeater.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/chan.hpp"
#include "platform/timer.hpp"
#include "testing/manual_timer.hpp"

namespace vantorel::shared::utils {
namespace {

using namespace std::chrono_literals;
using platform::Duration;
using platform::kSelectTimedOut;
using platform::Recv;
using platform::SelectUntil;
using testing::ManualTimerService;

// What a receive on C gave.
enum class Got { kTick, kClosed, kNothing };

// Receives from C, waiting at most wait (zero: only what is ready now).
Got Receive(Repeater& r, Duration wait) {
  std::optional<Sentinel> tick;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  if (SelectUntil(deadline, {Recv(r.C, tick)}) == kSelectTimedOut) return Got::kNothing;
  return tick ? Got::kTick : Got::kClosed;
}

// Takes every tick that waits on C now, without waiting for more.
int TakeWaiting(Repeater& r) {
  int n = 0;
  while (Receive(r, 0s) == Got::kTick) ++n;
  return n;
}

Duration Elapsed(const ManualTimerService& clock) { return clock.Now() - platform::SteadyTime{}; }

// The owner waits at every step (1 s) until `until` on the manual clock and takes what waits:
// the clock's time (since its zero, when the Repeater started) for each tick it took. Whatever is
// already due is taken first.
std::vector<Duration> TicksUntil(ManualTimerService& clock, Repeater& r, Duration until) {
  std::vector<Duration> got;
  clock.Advance(0s);
  for (;;) {
    for (int n = TakeWaiting(r); n > 0; --n) got.push_back(Elapsed(clock));
    if (Elapsed(clock) >= until) return got;
    clock.Advance(1s);
  }
}

class ManualRepeaterTest : public ::testing::Test {
 protected:
  ManualTimerService timers;  // first: outlives the Repeaters
};

TEST_F(ManualRepeaterTest, FirstTickOneIntervalAfterStartThenEveryInterval) {
  auto r = StartRepeater(10s, timers);
  EXPECT_EQ(TakeWaiting(*r), 0);
  EXPECT_EQ(TicksUntil(timers, *r, 35s), (std::vector<Duration>{10s, 20s, 30s}));
  EXPECT_EQ(timers.pending(), 1u);  // exactly one timer armed
}

TEST_F(ManualRepeaterTest, BusyOwnerTakesTheWaitingTicksAtOnceAndTheScheduleStays) {
  auto r = StartRepeater(10s, timers);
  EXPECT_EQ(TicksUntil(timers, *r, 10s), (std::vector<Duration>{10s}));
  timers.Advance(35s);  // busy with a long run: the ticks of 20, 30 and 40 s wait
  EXPECT_EQ(r->C.offeredForTest(), 3u);
  EXPECT_EQ(TicksUntil(timers, *r, 70s), (std::vector<Duration>{45s, 45s, 45s, 50s, 60s, 70s}));
}

TEST(RepeaterTest, UpdateIntervalRetimesFromTheLastTick) {
  struct Case {
    const char* what;
    Duration from, after, to;
    Duration until;
    std::vector<Duration> want;  // tick times after the change, on the clock since start
  };
  const Case cases[] = {
      {"shorter, not yet passed", 60s, 10s, 30s, 150s, {90s, 120s, 150s}},
      {"shorter, already passed: at once", 60s, 40s, 10s, 120s, {100s, 110s, 120s}},
      {"longer", 10s, 5s, 60s, 130s, {70s, 130s}},
      {"the same: nothing changes", 10s, 5s, 10s, 30s, {20s, 30s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ManualTimerService clock;
    auto r = StartRepeater(c.from, clock);
    clock.Advance(c.from);
    ASSERT_EQ(TakeWaiting(*r), 1);
    clock.Advance(c.after);
    r->UpdateInterval(c.to);
    EXPECT_EQ(r->CurrentInterval(), c.to);
    EXPECT_EQ(TicksUntil(clock, *r, c.until), c.want);
    EXPECT_EQ(clock.pending(), 1u);
  }
}

// Holds back the callbacks that fall due while hold is set, so that a test can run one after
// something else has happened: an expiry that was already under way.
class HoldingTimers final : public platform::TimerService {
 public:
  platform::TimerId Schedule(Duration delay, std::function<void()> callback) override {
    return inner.Schedule(delay, [this, callback] {
      if (hold) {
        held.push_back(callback);
      } else {
        callback();
      }
    });
  }
  bool Cancel(platform::TimerId id) override { return inner.Cancel(id); }
  platform::SteadyTime Now() const override { return inner.Now(); }

  ManualTimerService inner;
  bool hold = false;
  std::vector<std::function<void()>> held;
};

TEST(RepeaterTest, ChangeDuringAnExpiryUnderWayKeepsOneChainOfTicks) {
  HoldingTimers timers;
  auto r = StartRepeater(60s, timers);
  timers.hold = true;
  timers.inner.Advance(60s);  // the timer expires; its fire has not got the lock yet
  ASSERT_EQ(timers.held.size(), 1u);
  r->UpdateInterval(10s);  // 60 s since the last tick: re-armed to expire at once
  timers.hold = false;
  timers.held[0]();  // the expiry under way goes on: it cancels the surplus timer
  EXPECT_EQ(TakeWaiting(*r), 1);
  timers.inner.Advance(0s);
  EXPECT_EQ(TakeWaiting(*r), 0);
  EXPECT_EQ(timers.inner.pending(), 1u);
  timers.inner.Advance(10s);
  EXPECT_EQ(TakeWaiting(*r), 1);
  timers.inner.Advance(10s);
  EXPECT_EQ(TakeWaiting(*r), 1);
}

TEST(RepeaterTest, ALateExpiryHandsOverEveryTickDueSinceTheLastAndTheScheduleStays) {
  HoldingTimers timers;
  auto r = StartRepeater(10s, timers);
  timers.hold = true;
  timers.inner.Advance(35s);  // the expiry of 10 s runs only at 35 s: 20 and 30 s are due too
  ASSERT_EQ(timers.held.size(), 1u);
  timers.hold = false;
  timers.held[0]();
  EXPECT_EQ(TakeWaiting(*r), 3);
  timers.inner.Advance(5s - 1ns);
  EXPECT_EQ(TakeWaiting(*r), 0);
  timers.inner.Advance(1ns);  // 40 s
  EXPECT_EQ(TakeWaiting(*r), 1);
  EXPECT_EQ(timers.inner.pending(), 1u);
}

TEST(RepeaterTest, DestroyingDuringAnExpiryUnderWayIsSafe) {
  for (bool stop_first : {true, false}) {
    SCOPED_TRACE(stop_first ? "stopped, then destroyed" : "destroyed without Stop");
    HoldingTimers timers;
    auto r = StartRepeater(10s, timers);
    timers.hold = true;
    timers.inner.Advance(10s);
    ASSERT_EQ(timers.held.size(), 1u);
    if (stop_first) r->Stop();
    r.reset();
    timers.hold = false;
    timers.held[0]();  // the expiry goes on after its Repeater is gone: it must do nothing
    EXPECT_EQ(timers.inner.pending(), 0u);
  }
}

TEST_F(ManualRepeaterTest, StopDropsWaitingTicksAndEveryLaterReceiveReturnsAtOnce) {
  auto r = StartRepeater(10s, timers);
  timers.Advance(30s);
  ASSERT_EQ(r->C.offeredForTest(), 3u);
  r->Stop();
  EXPECT_EQ(timers.pending(), 0u);
  EXPECT_EQ(r->C.offeredForTest(), 0u);
  EXPECT_EQ(Receive(*r, 10s), Got::kClosed);
  EXPECT_EQ(Receive(*r, 10s), Got::kClosed);

  r->UpdateInterval(1s);  // a stopped Repeater stays stopped
  r->Stop();
  timers.Advance(100s);
  EXPECT_EQ(timers.pending(), 0u);
  EXPECT_EQ(Receive(*r, 0s), Got::kClosed);
}

TEST_F(ManualRepeaterTest, DestroyingWithoutStopCancelsTheTimer) {
  auto r = StartRepeater(10s, timers);
  timers.Advance(10s);
  ASSERT_EQ(timers.pending(), 1u);
  r.reset();
  EXPECT_EQ(timers.pending(), 0u);
  timers.Advance(100s);  // nothing left to run
}

TEST_F(ManualRepeaterTest, IntervalsBelowOneMillisecondRunEveryMillisecond) {
  const Duration cases[] = {0s, -5s, Duration::min(), 1ns, 999us};
  for (Duration interval : cases) {
    SCOPED_TRACE(interval.count());
    ManualTimerService clock;
    auto r = StartRepeater(interval, clock);
    EXPECT_EQ(r->CurrentInterval(), 1ms);
    clock.Advance(1ms - 1ns);
    EXPECT_EQ(TakeWaiting(*r), 0);
    clock.Advance(1ns);
    EXPECT_EQ(TakeWaiting(*r), 1);
    clock.Advance(10ms);
    EXPECT_EQ(TakeWaiting(*r), 10);
    r->UpdateInterval(0s);  // bounded to the same 1 ms: nothing changes
    clock.Advance(1ms);
    EXPECT_EQ(TakeWaiting(*r), 1);
  }
}

// With the process-wide timer thread and short intervals.

TEST(SystemRepeaterTest, TicksReachAnOwnerThatAlsoWaitsForOtherMessages) {
  auto r = StartRepeater(10ms);
  platform::Chan<int> control;
  std::thread sender([&] {
    for (int i = 1; i <= 3; ++i) control.SendUntil(i, std::chrono::steady_clock::now() + 10s);
  });
  int ticks = 0;
  std::vector<int> messages;
  while (ticks < 5 || messages.size() < 3) {
    std::optional<Sentinel> tick;
    std::optional<int> msg;
    int got =
        SelectUntil(std::chrono::steady_clock::now() + 10s, {Recv(r->C, tick), Recv(control, msg)});
    ASSERT_NE(got, kSelectTimedOut);
    if (got == 0) {
      ASSERT_TRUE(tick.has_value());
      ++ticks;
    } else {
      ASSERT_TRUE(msg.has_value());
      messages.push_back(*msg);
    }
  }
  sender.join();
  EXPECT_EQ(messages, (std::vector<int>{1, 2, 3}));
  r->Stop();
  EXPECT_EQ(Receive(*r, 10s), Got::kClosed);
}

TEST(SystemRepeaterTest, ShorterIntervalThanElapsedHandsATickOverFromTheTimerThread) {
  auto r = StartRepeater(1h);
  // Usually more than the new interval has passed by then (a tick at once); otherwise the rest of
  // it. Either way the tick comes from the timer thread.
  std::this_thread::sleep_for(2ms);
  r->UpdateInterval(1ms);
  EXPECT_EQ(Receive(*r, 10s), Got::kTick);
  EXPECT_EQ(Receive(*r, 10s), Got::kTick);  // and on every new interval after it
  r->Stop();
}

TEST(SystemRepeaterTest, NoTickAfterStopReturnsEvenWhenATimerExpiresAtTheSameMoment) {
  // Stop lands at varying points around the expiries of a 1 ms timer; half the Repeaters are
  // destroyed without Stop, possibly while the timer thread runs their fire.
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE(i);
    auto r = StartRepeater(1ms);
    ASSERT_EQ(Receive(*r, 10s), Got::kTick);
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(i % 20 * 100);
    while (std::chrono::steady_clock::now() < until) {
    }
    if (i % 2 == 0) {
      r.reset();
      continue;
    }
    r->Stop();
    EXPECT_EQ(r->C.offeredForTest(), 0u);
    EXPECT_EQ(Receive(*r, 0s), Got::kClosed);
    EXPECT_EQ(Receive(*r, 5ms), Got::kClosed);
  }
}

TEST(SystemRepeaterTest, ManyRepeatersStopAndRetimeWhileTheTimerThreadFires) {
  constexpr int kOwners = 4;
  std::atomic<int> failures{0};
  std::vector<std::thread> owners;
  for (int o = 0; o < kOwners; ++o) {
    owners.emplace_back([&, o] {
      auto r = StartRepeater(1ms);
      for (int i = 0; i < 50; ++i) {
        if (Receive(*r, 10s) != Got::kTick) ++failures;
        r->UpdateInterval(i % 2 == 0 ? 2ms : 1ms);
      }
      if (o % 2 == 0) r->Stop();
    });
  }
  for (std::thread& t : owners) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace vantorel::shared::utils
