#include "agent/checks/pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/events.hpp"
#include "testing/manual_alarm.hpp"

namespace vantorel::agent::checks {
namespace {

using namespace std::chrono_literals;
using platform::SteadyTime;
using ::vantorel::testing::Events;
using ::vantorel::testing::Gate;

constexpr auto kWait = 10s;

// A job whose steps a test writes: step(n) is its n-th step (from 1).
class ScriptJob final : public Pool::Job {
 public:
  explicit ScriptJob(std::function<std::optional<SteadyTime>(int)> step) : step_(std::move(step)) {}
  std::optional<SteadyTime> Step() override { return step_(++steps_); }

 private:
  const std::function<std::optional<SteadyTime>(int)> step_;
  int steps_ = 0;  // only the running step touches it
};

class PoolTest : public ::testing::Test {
 protected:
  // A step still held when a test ends (it failed) is let go before the pool joins its worker.
  ~PoolTest() override {
    gate_.Open();
    pool_.reset();
  }

  void Start(std::function<void()> release = [] {}) {
    Pool::Options o;
    o.alarm = &alarm_;
    o.worker_idle = 20ms;  // spare workers leave soon, so tests can count them
    o.release_memory = std::move(release);
    pool_ = std::make_unique<Pool>(std::move(o));
  }

  // Until done(): moves the clock kCallGrace whenever the scheduler sleeps until then, for on the
  // manual clock queued jobs get another worker only so (bounded: about 10 s).
  void CallWorkersUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 50 && !done(); ++i) {
      if (alarm_.AwaitSleepUntil(alarm_.Now() + Pool::kCallGrace, 200ms)) {
        alarm_.Advance(Pool::kCallGrace);
      }
    }
  }

  testing::ManualAlarm alarm_;
  Events events_;
  Gate gate_;                   // where a test holds a step
  std::unique_ptr<Pool> pool_;  // destroyed first: its jobs use the members above
};

// Jobs parked for different times run in the order of their times, each once its time has come
// and not before, one after another on the one worker.
TEST_F(PoolTest, ParkedJobsRunInDueOrder) {
  Start();
  const struct {
    const char* name;
    platform::Duration due;
  } jobs[] = {{"c", 30s}, {"a", 10s}, {"b", 20s}, {"b2", 20s}};
  for (const auto& j : jobs) {
    pool_->Add(std::make_shared<ScriptJob>([this, j](int step) -> std::optional<SteadyTime> {
      if (step == 1) return SteadyTime{} + j.due;
      events_.Add(std::string(j.name) + " at " +
                  std::to_string((alarm_.Now() - SteadyTime{}) / 1s));
      return std::nullopt;
    }));
  }
  ASSERT_TRUE(pool_->AwaitParkedForTest(4, kWait));
  alarm_.Advance(15s);
  ASSERT_TRUE(events_.WaitSize(1));
  ASSERT_TRUE(pool_->AwaitParkedForTest(3, kWait));
  EXPECT_EQ(events_.All(), std::vector<std::string>{"a at 15"});
  alarm_.Advance(20s);
  ASSERT_TRUE(pool_->AwaitJobs(0, kWait));
  EXPECT_EQ(events_.All(), (std::vector<std::string>{"a at 15", "b at 35", "b2 at 35", "c at 35"}));
}

// A job that hangs holds its own worker only: another that falls due meanwhile has a worker
// called kCallGrace after its time (the hung worker is waited for that long, no longer).
TEST_F(PoolTest, AHungJobDelaysAnotherByTheCallGraceOnly) {
  Start();
  pool_->Add(std::make_shared<ScriptJob>([&](int) -> std::optional<SteadyTime> {
    events_.Add("hung");
    gate_.Wait();
    return std::nullopt;
  }));
  ASSERT_TRUE(events_.WaitSize(1));
  std::vector<SteadyTime> ticks;  // written by the ticking job's steps, read once they are over
  auto ticking = std::make_shared<ScriptJob>([&](int step) -> std::optional<SteadyTime> {
    ticks.push_back(alarm_.Now());
    events_.Add("tick");
    if (step == 3) return std::nullopt;
    return ticks.front() + step * 10s;
  });
  pool_->Add(ticking);
  // Queued behind a running job: another worker is called at once, the only idle one being busy.
  CallWorkersUntil([&] { return events_.All().size() >= 2; });
  ASSERT_TRUE(events_.WaitSize(2));
  for (int step = 2; step <= 3; ++step) {
    ASSERT_TRUE(pool_->AwaitParkedForTest(1, kWait));
    const SteadyTime due = ticks.front() + (step - 1) * 10s;
    alarm_.Advance(due - alarm_.Now());
    ASSERT_TRUE(alarm_.AwaitSleepUntil(due + Pool::kCallGrace, kWait)) << step;
    alarm_.Advance(Pool::kCallGrace);
    ASSERT_TRUE(events_.WaitSize(static_cast<size_t>(step) + 1));
  }
  ASSERT_TRUE(pool_->AwaitJobs(1, kWait));
  EXPECT_EQ(ticks[1], ticks[0] + 10s + Pool::kCallGrace);
  EXPECT_EQ(ticks[2], ticks[0] + 20s + Pool::kCallGrace);
  gate_.Open();
  EXPECT_TRUE(pool_->AwaitJobs(0, kWait));
}

// A burst of runs that hold their workers has workers called for it; once the runs end, the idle
// ones end too, but for one that stays for the next run.
TEST_F(PoolTest, IdleWorkersEndButOne) {
  Start();
  std::mutex mu;
  int running = 0;
  for (int i = 0; i < 4; ++i) {
    pool_->Add(std::make_shared<ScriptJob>([&](int) -> std::optional<SteadyTime> {
      {
        std::lock_guard<std::mutex> lk(mu);
        ++running;
      }
      events_.Add("run");
      gate_.Wait();
      return std::nullopt;
    }));
  }
  CallWorkersUntil([&] { return events_.All().size() >= 4; });
  ASSERT_TRUE(events_.WaitSize(4));
  {
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_EQ(running, 4);  // all at once, each on its own worker
  }
  EXPECT_TRUE(pool_->AwaitWorkersForTest(4, kWait));
  gate_.Open();
  ASSERT_TRUE(pool_->AwaitJobs(0, kWait));
  EXPECT_TRUE(pool_->AwaitWorkersForTest(1, kWait));

  // The one left runs the next job at once.
  pool_->Add(std::make_shared<ScriptJob>([&](int) -> std::optional<SteadyTime> {
    events_.Add("next");
    return std::nullopt;
  }));
  EXPECT_TRUE(events_.WaitSize(5));
  EXPECT_TRUE(pool_->AwaitJobs(0, kWait));
}

// A job woken while its step runs runs again right after it, whatever time the step asked for;
// once a step says the job has ended, the pool lets go of it and a later Wake does nothing.
TEST_F(PoolTest, AJobWokenWhileRunningRunsAgainAndIsDroppedOnceEnded) {
  Start();
  std::atomic<bool> in_first{false};
  auto job = std::make_shared<ScriptJob>([&](int step) -> std::optional<SteadyTime> {
    events_.Add("step " + std::to_string(step));
    if (step == 1) {
      in_first = true;
      gate_.Wait();
      return alarm_.Now() + 1h;  // woken meanwhile: not parked for this
    }
    return std::nullopt;  // ended (as a stopped task says)
  });
  std::weak_ptr<ScriptJob> watch = job;
  pool_->Add(job);
  ASSERT_TRUE(events_.WaitSize(1));
  pool_->Wake(job.get());
  gate_.Open();
  ASSERT_TRUE(pool_->AwaitJobs(0, kWait));
  EXPECT_EQ(events_.All(), (std::vector<std::string>{"step 1", "step 2"}));
  Pool::Job* gone = job.get();
  job.reset();
  EXPECT_TRUE(watch.expired());  // the pool keeps no reference
  pool_->Wake(gone);             // nothing: the pool no longer knows it
  EXPECT_EQ(pool_->Jobs(), 0u);
  EXPECT_TRUE(in_first);
}

// Once many jobs have ended, the memory goes back kReleaseDelay later, on a worker: a hand-back
// that takes long does not keep a due job from running.
TEST_F(PoolTest, MemoryGoesBackOnAWorkerWithoutHoldingUpJobs) {
  Start([&] {
    events_.Add("release");
    gate_.Wait();
  });
  auto ticking = std::make_shared<ScriptJob>([&](int step) -> std::optional<SteadyTime> {
    if (step == 1) return SteadyTime{} + 10s;
    events_.Add("tick");
    return std::nullopt;
  });
  pool_->Add(ticking);
  // Jobs that all wait for 5 s and then end: their peak is reached before the first ends.
  for (size_t i = 0; i < Pool::kReleaseAfterJobs; ++i) {
    pool_->Add(std::make_shared<ScriptJob>([](int step) -> std::optional<SteadyTime> {
      if (step == 1) return SteadyTime{} + 5s;
      return std::nullopt;
    }));
  }
  ASSERT_TRUE(pool_->AwaitParkedForTest(Pool::kReleaseAfterJobs + 1, kWait));
  alarm_.Advance(5s);
  ASSERT_TRUE(pool_->AwaitJobs(1, kWait));
  EXPECT_EQ(events_.All().size(), 0u);  // not before kReleaseDelay
  ASSERT_TRUE(alarm_.AwaitSleepUntil(SteadyTime{} + 5s + Pool::kReleaseDelay, kWait));
  alarm_.Advance(Pool::kReleaseDelay);
  ASSERT_TRUE(events_.WaitSize(1));
  EXPECT_EQ(pool_->Jobs(), 1u);  // the hand-back is not one of the jobs
  // The scheduler is free: the due job has a worker called while the hand-back runs.
  ASSERT_TRUE(pool_->AwaitParkedForTest(1, kWait));
  alarm_.Advance(4s);
  CallWorkersUntil([&] { return events_.All().size() >= 2; });
  ASSERT_TRUE(events_.WaitSize(2));
  EXPECT_EQ(events_.All(), (std::vector<std::string>{"release", "tick"}));
  gate_.Open();
  EXPECT_TRUE(pool_->AwaitJobs(0, kWait));
}

}  // namespace
}  // namespace vantorel::agent::checks
