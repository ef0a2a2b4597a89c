#include "platform/timer.hpp"
#include "testing/manual_timer.hpp"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace vantorel::platform {
namespace {

using namespace std::chrono_literals;
using testing::ManualTimerService;

// What ran, in order, with the manual clock at that moment (seconds since the clock's zero).
struct Ran {
  std::string name;
  Duration at;
  friend bool operator==(const Ran&, const Ran&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Ran& r) {
    return os << r.name << "@"
              << std::chrono::duration_cast<std::chrono::milliseconds>(r.at).count() << "ms";
  }
};

class ManualTimersTest : public ::testing::Test {
 protected:
  std::function<void()> Record(const std::string& name) {
    return [this, name] { runs.push_back({name, timers.Now() - SteadyTime{}}); };
  }
  ManualTimerService timers;
  std::vector<Ran> runs;
};

TEST_F(ManualTimersTest, AdvanceRunsDueCallbacksInDeadlineOrderAtTheirDeadlines) {
  struct Case {
    Duration delay;
    const char* name;
  };
  const Case cases[] = {{30s, "c"}, {10s, "a"}, {20s, "b"}, {10s, "a2"}, {45s, "d"}};
  for (const Case& c : cases) timers.Schedule(c.delay, Record(c.name));

  timers.Advance(25s);
  EXPECT_EQ(runs, (std::vector<Ran>{{"a", 10s}, {"a2", 10s}, {"b", 20s}}));
  EXPECT_EQ(timers.Now() - SteadyTime{}, 25s);

  timers.Advance(-5s);  // the clock never goes back
  EXPECT_EQ(timers.Now() - SteadyTime{}, 25s);

  timers.Advance(10s);
  EXPECT_EQ(runs.back(), (Ran{"c", 30s}));
  EXPECT_EQ(runs.size(), 4u);
  EXPECT_EQ(timers.pending(), 1u);  // d, due at 45 s
}

TEST_F(ManualTimersTest, CancelStopsACallbackThatHasNotRun) {
  TimerId gone = timers.Schedule(5s, Record("gone"));
  TimerId kept = timers.Schedule(5s, Record("kept"));
  EXPECT_TRUE(timers.Cancel(gone));
  EXPECT_FALSE(timers.Cancel(gone));
  EXPECT_FALSE(timers.Cancel(kNoTimer));
  timers.Advance(10s);
  EXPECT_EQ(runs, (std::vector<Ran>{{"kept", 5s}}));
  EXPECT_FALSE(timers.Cancel(kept));  // it has run
  EXPECT_EQ(timers.pending(), 0u);
}

TEST_F(ManualTimersTest, CallbacksMayScheduleAndCancelDuringAdvance) {
  TimerId doomed = timers.Schedule(12s, Record("doomed"));
  TimerId self = kNoTimer;
  bool self_cancel = true;
  self = timers.Schedule(10s, [&] {
    Record("a")();
    timers.Schedule(0s, Record("b"));   // due at once: runs in this Advance, after a
    timers.Schedule(5s, Record("c"));   // due at 15 s
    timers.Schedule(15s, Record("d"));  // due at 25 s: after this Advance
    EXPECT_TRUE(timers.Cancel(doomed));
    self_cancel = timers.Cancel(self);
  });
  timers.Advance(20s);
  EXPECT_FALSE(self_cancel);
  EXPECT_EQ(runs, (std::vector<Ran>{{"a", 10s}, {"b", 10s}, {"c", 15s}}));
  EXPECT_EQ(timers.pending(), 1u);
}

TEST_F(ManualTimersTest, DelaysOutOfRangeAreBounded) {
  timers.Schedule(-3s, Record("negative"));
  timers.Schedule(Duration::max(), Record("never"));
  timers.Advance(0s);
  EXPECT_EQ(runs, (std::vector<Ran>{{"negative", 0s}}));
  timers.Advance(24h * 365 * 100);
  EXPECT_EQ(runs.size(), 1u);
  EXPECT_EQ(timers.pending(), 1u);
}

}  // namespace
}  // namespace vantorel::platform
