/*
 * Checks TickSchedule as plain arithmetic on chosen instants, with no clock or thread: each test
 * builds a fresh schedule at kStart, feeds it times made by At and compares the ticks taken and
 * NextDue with the expected ones.
 */
#include "shared/utils/schedule.hpp"

#include <vector>

#include "gtest/gtest.h"

namespace vantorel::shared::utils {
namespace {

using namespace std::chrono_literals;
using platform::Duration;
using platform::SteadyTime;

const SteadyTime kStart = SteadyTime() + 1000s;

SteadyTime At(Duration d) { return platform::DeadlineAfter(kStart, d); }

// Takes every tick due at now; how many there were.
int TakeAll(TickSchedule& s, SteadyTime now) {
  int n = 0;
  while (s.Take(now)) ++n;
  return n;
}

TEST(TickScheduleTest, TicksFallDueOneIntervalApartFromTheStart) {
  TickSchedule s(10s, kStart);
  EXPECT_EQ(s.NextDue(), At(10s));
  EXPECT_FALSE(s.Take(At(9999ms)));
  EXPECT_TRUE(s.Due(At(10s)));
  EXPECT_TRUE(s.Take(At(10s)));
  EXPECT_FALSE(s.Take(At(10s)));
  EXPECT_EQ(s.NextDue(), At(20s));
  // Taken late, the schedule does not shift.
  EXPECT_TRUE(s.Take(At(27s)));
  // At 27 s advance counts the 20 s tick (late = (27 − 20) / 10 = 0), so last is 20 s and next is
  // 30 s, not 37 s.
  EXPECT_EQ(s.NextDue(), At(30s));
}

TEST(TickScheduleTest, TicksDueWhileBusyAreAllTakenInTurn) {
  struct Case {
    Duration busy_until;
    int due;
    Duration next;
  };
  const Case cases[] = {
      {5s, 0, 10s}, {10s, 1, 20s}, {35s, 3, 40s}, {40s, 4, 50s}, {3600s, 360, 3610s},
  };
  // Traced for 35 s: late = (35 − 10) / 10 = 2, so 3 ticks are due, last becomes 30 s and next 40
  // s; at 3600 s, late = 359 gives 360 ticks and next 3610 s.
  for (const Case& c : cases) {
    TickSchedule s(10s, kStart);
    EXPECT_EQ(TakeAll(s, At(c.busy_until)), c.due) << c.busy_until.count();
    EXPECT_EQ(s.NextDue(), At(c.next)) << c.busy_until.count();
    // Taken in one step, the same ticks, and none left.
    TickSchedule at_once(10s, kStart);
    EXPECT_EQ(at_once.TakeAll(At(c.busy_until)), static_cast<uint64_t>(c.due));
    EXPECT_FALSE(at_once.Due(At(c.busy_until)));
    EXPECT_EQ(at_once.NextDue(), At(c.next));
  }
}

TEST(TickScheduleTest, UpdateIntervalRetimesFromTheLastTick) {
  struct Case {
    const char* what;
    Duration update_at;
    Duration new_interval;
    Duration next;
  };
  // The last tick fell due at 10 s (interval 10 s).
  const Case cases[] = {
      {"shorter, still ahead", 12s, 5s, 15s},
      {"shorter, already passed: at once", 17s, 5s, 17s},
      {"longer", 12s, 30s, 40s},
      {"same: unchanged", 12s, 10s, 20s},
      {"below the minimum", 12s, Duration::zero(), 12s},
  };
  for (const Case& c : cases) {
    TickSchedule s(10s, kStart);
    ASSERT_TRUE(s.Take(At(10s)));
    // From last = 10 s: an interval of 5 s at 17 s gives max(15 s, 17 s) = 17 s; zero is bounded
    // to 1 ms, and max(10.001 s, 12 s) = 12 s.
    s.UpdateInterval(c.new_interval, At(c.update_at));
    EXPECT_EQ(s.NextDue(), At(c.next)) << c.what;
    EXPECT_FALSE(s.Take(At(c.next) - 1ns)) << c.what;
    EXPECT_TRUE(s.Take(At(c.next))) << c.what;
  }
}

TEST(TickScheduleTest, TicksDueBeforeAnUpdateStayDue) {
  TickSchedule s(10s, kStart);
  // advance at 25 s counts the 10 s and 20 s ticks and sets last to 20 s, so next is max(20 + 60,
  // 25) = 80 s.
  s.UpdateInterval(60s, At(25s));  // ticks at 10 s and 20 s have fallen due
  EXPECT_EQ(TakeAll(s, At(25s)), 2);
  EXPECT_EQ(s.NextDue(), At(80s));
}

TEST(TickScheduleTest, IntervalsAreBoundedBelowAndSaturateAbove) {
  TickSchedule fast(-5s, kStart);
  EXPECT_EQ(fast.CurrentInterval(), TickSchedule::kMinInterval);
  // −5 s is bounded to 1 ms, so one second holds 1000 ticks.
  EXPECT_EQ(TakeAll(fast, At(1s)), 1000);

  TickSchedule never(Duration::max(), kStart);
  // The deadline saturates at SteadyTime::max(), which advance treats as never.
  EXPECT_EQ(never.NextDue(), SteadyTime::max());
  EXPECT_FALSE(never.Take(SteadyTime::max() - 1ns));
}

}  // namespace
}  // namespace vantorel::shared::utils
