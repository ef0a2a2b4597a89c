#include "agent/checks/check.hpp"

#include <dirent.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/log.hpp"
#include "platform/timer.hpp"
#include "testing/events.hpp"
#include "testing/log_capture.hpp"
#include "testing/manual_alarm.hpp"

namespace vantorel::agent::checks {
namespace {

using shared::model::AgentConfig;
using shared::model::Check;
using shared::model::CheckStatus;
using shared::model::CheckType;
using namespace std::chrono_literals;
using ::vantorel::testing::Events;
using ::vantorel::testing::Gate;

constexpr auto kWait = 10s;

platform::Uuid Id(uint8_t n) {
  platform::Uuid u;
  u.bytes[15] = n;
  return u;
}

Check MakeCheck(uint8_t id, std::string name, int64_t interval, CheckType type = CheckType::Exec) {
  Check c;
  c.ID = Id(id);
  c.Name = std::move(name);
  c.Type = type;
  c.Interval = interval;
  return c;
}

AgentConfig MakeConfig(std::vector<Check> checks) {
  AgentConfig cfg;
  cfg.ID = Id(200);
  cfg.Name = "web01";
  cfg.Coordinators = {"127.0.0.1:1"};
  cfg.Checks = std::move(checks);
  return cfg;
}

// The position of the first log entry holding text, or -1.
int EntryIndex(const testing::LogCapture& log, std::string_view text) {
  const std::vector<std::string> entries = log.Entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].find(text) != std::string::npos) return static_cast<int>(i);
  }
  return -1;
}

class RegistryTest : public ::testing::Test {
 protected:
  RegistryTest()
      : poster_(
            [this](const ResultPost& p) {
              {
                std::lock_guard<std::mutex> lk(mu_);
                posts_.push_back(p);
              }
              events_.Add("post " + p.name + " " + std::to_string(static_cast<int>(p.status)));
              return platform::Error();
            },
            [] {
              ResultPoster::Options o;
              o.workers = 1;
              return o;
            }()) {}

  // The registry runs checks with run_, which tests may replace before Start.
  // manual_clock false: the tasks keep their own time on the steady clock, as in production.
  void Start(size_t max_checks = Registry::kDefaultMaxChecks, bool manual_clock = true) {
    Registry::Deps deps;
    deps.max_checks = max_checks;
    deps.execute = [this](const checkConfig& c, const platform::CancelToken& cancel) {
      return run_(c, cancel);
    };
    deps.poster = &poster_;
    deps.pool.alarm = manual_clock ? &alarm_ : nullptr;
    deps.pool.worker_idle = 20ms;  // spare workers leave soon, so tests can count threads
    deps.pool.release_memory = [this] {
      events_.Add("release with " + std::to_string(log_.Count(" stopped.")) + " stopped");
    };
    deps.on_control = [this](const std::string& running, const checkConfig& c) {
      events_.Add(c.Active ? "active " + c.Check.Name : "stop " + running);
    };
    registry_ = std::make_unique<Registry>(std::move(deps));
  }

  // Until done(): moves the manual clock kCallGrace whenever the pool's scheduler sleeps until
  // then, for runs queued behind held ones get another worker only so (bounded: about 10 s).
  void CallWorkersUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 50 && !done(); ++i) {
      if (alarm_.AwaitSleepUntil(alarm_.Now() + Pool::kCallGrace, 200ms)) {
        alarm_.Advance(Pool::kCallGrace);
      }
    }
  }

  std::vector<ResultPost> Posts() {
    std::lock_guard<std::mutex> lk(mu_);
    return posts_;
  }

  testing::LogCapture log_;
  Events events_;
  std::mutex mu_;
  std::vector<ResultPost> posts_;
  std::function<CheckOutcome(const checkConfig&, const platform::CancelToken&)> run_ =
      [this](const checkConfig& c, const platform::CancelToken&) {
        events_.Add("run " + c.Check.Name);
        return CheckOutcome{CheckStatus::OK, platform::Error()};
      };
  testing::ManualAlarm alarm_;
  ResultPoster poster_;
  std::unique_ptr<Registry> registry_;  // destroyed first: its tasks use the members above
};

TEST_F(RegistryTest, FirstConfigurationStartsOneTaskPerCheckAndRunsAtOnce) {
  Start();
  registry_->UpdateChecks(
      MakeConfig({MakeCheck(1, "a", 60), MakeCheck(2, "b", 30), MakeCheck(3, "c", 10)}));
  for (const char* n : {"a", "b", "c"}) {
    EXPECT_TRUE(events_.WaitCount(std::string("post ") + n + " 1", 1)) << n;
    EXPECT_TRUE(log_.Contains(std::string("Adding check ") + n));
  }
  EXPECT_TRUE(log_.Contains("Executing check a every 1m0s"));
  EXPECT_TRUE(log_.Contains("Executing check b every 30s"));
  EXPECT_EQ(log_.Count("Adding check"), 3);
  // No control message: the registry was empty.
  for (const std::string& e : events_.All()) EXPECT_NE(e.rfind("active", 0), 0u) << e;

  auto posts = Posts();
  ASSERT_EQ(posts.size(), 3u);
  for (const auto& p : posts) {
    EXPECT_EQ(p.result.SubjectID, Id(200));
    EXPECT_EQ(p.coordinators, std::vector<std::string>{"127.0.0.1:1"});
    EXPECT_EQ(p.result.Status, CheckStatus::OK);
  }
  std::vector<std::string> ids = registry_->EntryIDsForTest();
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_NE(std::find(ids.begin(), ids.end(), Id(2).String()), ids.end());
}

TEST_F(RegistryTest, ReconciliationKeepsRetimesStopsAndStarts) {
  Start();
  registry_->UpdateChecks(
      MakeConfig({MakeCheck(1, "keep", 10), MakeCheck(2, "retime", 10), MakeCheck(3, "gone", 10)}));
  for (const char* n : {"keep", "retime", "gone"})
    ASSERT_TRUE(events_.WaitCount(std::string("run ") + n, 1));

  Check retimed = MakeCheck(2, "retime", 5);
  AgentConfig second = MakeConfig({MakeCheck(1, "keep", 10), retimed, MakeCheck(4, "new", 10)});
  registry_->UpdateChecks(second);
  EXPECT_TRUE(events_.WaitCount("active keep", 1));
  EXPECT_TRUE(events_.WaitCount("active retime", 1));
  EXPECT_TRUE(events_.WaitCount("stop gone", 1));
  EXPECT_TRUE(events_.WaitCount("run new", 1));
  EXPECT_TRUE(log_.WaitForText("Check gone stopped.", kWait));
  std::vector<std::string> ids = registry_->EntryIDsForTest();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{Id(1).String(), Id(2).String(), Id(4).String()}));

  // Every task waits for its tick, and the re-timed one has been parked for the new interval (it
  // reports the message before acting on it).
  ASSERT_TRUE(registry_->AwaitParkedForTest(3, kWait));
  ASSERT_TRUE(alarm_.AwaitSleepUntil(platform::SteadyTime{} + 5s, kWait));

  // The re-timed check ticks at its new interval from its last tick (the start): 5 s.
  alarm_.Advance(5s);
  EXPECT_TRUE(events_.WaitCount("run retime", 2));
  EXPECT_EQ(events_.Count("run keep"), 1);
  ASSERT_TRUE(registry_->AwaitParkedForTest(3, kWait));  // the re-timed one is back after its run
  alarm_.Advance(5s);
  EXPECT_TRUE(events_.WaitCount("run retime", 3));
  EXPECT_TRUE(events_.WaitCount("run keep", 2));
  EXPECT_TRUE(events_.WaitCount("run new", 2));
  EXPECT_EQ(events_.Count("run gone"), 1);

  // A check that comes back gets a new task that runs at once.
  registry_->UpdateChecks(MakeConfig({MakeCheck(3, "gone", 10)}));
  EXPECT_TRUE(events_.WaitCount("run gone", 2));
  EXPECT_EQ(log_.Count("Adding check gone"), 2);
}

// On the steady clock (as in production) ticks come one interval apart, and a message or a stop
// reaches a task that waits for a tick an hour away at once.
TEST_F(RegistryTest, TasksOnTheirOwnClockTickAndTakeMessagesAtOnce) {
  Start(Registry::kDefaultMaxChecks, /*manual_clock=*/false);
  const auto start = std::chrono::steady_clock::now();
  registry_->UpdateChecks(MakeConfig({MakeCheck(1, "own", 1), MakeCheck(2, "slow", 3600)}));
  ASSERT_TRUE(events_.WaitCount("run own", 2));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(events_.Count("run slow"), 1);

  // The hour-long sleep of "slow" ends for its new configuration and for its stop.
  const auto handed = std::chrono::steady_clock::now();
  registry_->UpdateChecks(MakeConfig({MakeCheck(1, "own", 1), MakeCheck(2, "slow", 7200)}));
  ASSERT_TRUE(events_.WaitCount("active slow", 1));
  registry_->UpdateChecks(MakeConfig({MakeCheck(1, "own", 1)}));
  ASSERT_TRUE(log_.WaitForText("Check slow stopped.", kWait));
  EXPECT_LT(std::chrono::steady_clock::now() - handed, 1s);
  EXPECT_EQ(events_.Count("run slow"), 1);

  registry_->StopAllChecks();
  EXPECT_TRUE(registry_->AwaitTasksEnd(2s));
}

TEST_F(RegistryTest, DuplicateIDsRunTheLaterCheck) {
  Start();
  registry_->UpdateChecks(MakeConfig({MakeCheck(1, "first", 10), MakeCheck(1, "second", 10)}));
  EXPECT_TRUE(events_.WaitCount("run second", 1));
  EXPECT_EQ(registry_->EntryIDsForTest().size(), 1u);
  EXPECT_EQ(log_.Count("Adding check"), 1);
  EXPECT_EQ(events_.Count("run first"), 0);
}

TEST_F(RegistryTest, IdenticalConfigurationHandsEveryCheckItsConfig) {
  Start();
  AgentConfig cfg = MakeConfig({MakeCheck(1, "a", 10), MakeCheck(2, "b", 10)});
  registry_->UpdateChecks(cfg);
  registry_->UpdateChecks(cfg);
  EXPECT_TRUE(events_.WaitCount("active a", 1));
  EXPECT_TRUE(events_.WaitCount("active b", 1));
  EXPECT_EQ(log_.Count("Adding check"), 2);
  EXPECT_EQ(registry_->LiveTasksForTest(), 2u);
}

TEST_F(RegistryTest, NewDefinitionIsUsedByTheNextRunOnly) {
  std::mutex mu;
  std::vector<std::string> seen;
  run_ = [&](const checkConfig& c, const platform::CancelToken&) {
    std::lock_guard<std::mutex> lk(mu);
    seen.push_back(c.Check.Parameters.count("v") ? c.Check.Parameters.at("v") : "");
    events_.Add("run");
    return CheckOutcome{CheckStatus::OK, platform::Error()};
  };
  Start();
  Check c = MakeCheck(1, "a", 10);
  c.Parameters["v"] = "old";
  registry_->UpdateChecks(MakeConfig({c}));
  ASSERT_TRUE(events_.WaitCount("run", 1));
  c.Parameters["v"] = "new";
  registry_->UpdateChecks(MakeConfig({c}));
  ASSERT_TRUE(events_.WaitCount("active a", 1));
  ASSERT_TRUE(registry_->AwaitParkedForTest(1, kWait));
  EXPECT_EQ(events_.Count("run"), 1);  // not run on receipt
  alarm_.Advance(10s);                 // same interval: the schedule is unchanged
  ASSERT_TRUE(events_.WaitCount("run", 2));
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"old", "new"}));
}

TEST_F(RegistryTest, HandOversDoNotWaitForARunAndAStopCancelsIt) {
  Gate first_run;
  int slow_runs = 0;  // only the slow check's task touches it
  run_ = [&](const checkConfig& c, const platform::CancelToken& cancel) {
    if (c.Check.Name != "slow") {
      events_.Add("run " + c.Check.Name);
      return CheckOutcome{CheckStatus::OK, platform::Error()};
    }
    auto v = c.Check.Parameters.find("v");
    events_.Add("slow run with v=" + (v == c.Check.Parameters.end() ? std::string() : v->second));
    if (++slow_runs == 1) {
      first_run.Wait();  // held until the test lets it go
      return CheckOutcome{CheckStatus::Warning, platform::Error()};
    }
    cancel.WaitFor(std::chrono::hours(1));  // a hung probe: ends only when cancelled
    return CheckOutcome{CheckStatus::None, platform::ErrCancelled};
  };
  Start();
  registry_->UpdateChecks(MakeConfig({MakeCheck(1, "slow", 10), MakeCheck(2, "other", 10)}));
  ASSERT_TRUE(events_.WaitCount("slow run with v=", 1));
  // The runs queued behind the held one get another worker kCallGrace later on the pool's clock.
  alarm_.Advance(Pool::kCallGrace);

  // Two updates while the run is held: both return at once, and only the newer reaches the task.
  Check v1 = MakeCheck(1, "slow", 10);
  v1.Parameters["v"] = "1";
  Check v2 = MakeCheck(1, "slow", 10);
  v2.Parameters["v"] = "2";
  registry_->UpdateChecks(MakeConfig({v1, MakeCheck(2, "other", 10)}));
  registry_->UpdateChecks(MakeConfig({v2, MakeCheck(2, "other", 10), MakeCheck(3, "added", 10)}));
  EXPECT_TRUE(events_.WaitCount("run added", 1)) << "a held run held up the reconciliation";
  first_run.Open();
  ASSERT_TRUE(events_.WaitCount("post slow 2", 1));
  ASSERT_TRUE(events_.WaitCount("active slow", 1));
  ASSERT_TRUE(registry_->AwaitParkedForTest(3, kWait));
  alarm_.Advance(10s);
  ASSERT_TRUE(events_.WaitCount("slow run with v=2", 1));
  EXPECT_EQ(events_.Count("active slow"), 1);
  EXPECT_EQ(events_.Count("slow run with v=1"), 0);

  // Removing the check cancels its hung run: the task stops at once and posts nothing for it.
  registry_->UpdateChecks(MakeConfig({MakeCheck(2, "other", 10), MakeCheck(3, "added", 10)}));
  EXPECT_TRUE(log_.WaitForText("Check slow stopped.", kWait));
  EXPECT_LT(EntryIndex(log_, "Run of check slow cancelled."),
            EntryIndex(log_, "Check slow stopped."));
  EXPECT_EQ(events_.Count("post slow 2"), 1);
  EXPECT_EQ(registry_->EntryIDsForTest().size(), 2u);
}

TEST_F(RegistryTest, StopAllChecksCancelsRunsAndNeverWaits) {
  run_ = [&](const checkConfig& c, const platform::CancelToken& cancel) {
    events_.Add("run " + c.Check.Name);
    cancel.WaitFor(std::chrono::hours(1));  // a probe that ends only when cancelled
    return CheckOutcome{CheckStatus::None, platform::ErrCancelled};
  };
  Start();
  registry_->UpdateChecks(
      MakeConfig({MakeCheck(1, "a", 1), MakeCheck(2, "b", 1), MakeCheck(3, "c", 1)}));
  CallWorkersUntil([this] {
    return events_.Count("run a") > 0 && events_.Count("run b") > 0 && events_.Count("run c") > 0;
  });
  for (const char* n : {"a", "b", "c"}) ASSERT_TRUE(events_.WaitCount(std::string("run ") + n, 1));
  registry_->StopAllChecks();
  EXPECT_TRUE(registry_->AwaitTasksEnd(kWait));
  for (const char* n : {"a", "b", "c"}) {
    EXPECT_TRUE(log_.Contains(std::string("Check ") + n + " stopped.")) << n;
    EXPECT_TRUE(log_.Contains(std::string("Run of check ") + n + " cancelled.")) << n;
  }
  EXPECT_TRUE(Posts().empty());
}

TEST_F(RegistryTest, KindErrorPostsNothingAndRunsAgain) {
  run_ = [this](const checkConfig&, const platform::CancelToken&) {
    events_.Add("run");
    return CheckOutcome{CheckStatus::Failed, platform::Error::New("connect: connection refused")};
  };
  Start();
  registry_->UpdateChecks(MakeConfig({MakeCheck(1, "port", 10)}));
  ASSERT_TRUE(registry_->AwaitParkedForTest(1, kWait));  // the schedule is in place
  ASSERT_TRUE(events_.WaitCount("run", 1));
  EXPECT_TRUE(log_.WaitForText("connect: connection refused", kWait));
  alarm_.Advance(10s);
  EXPECT_TRUE(events_.WaitCount("run", 2));
  EXPECT_TRUE(Posts().empty());
  EXPECT_TRUE(log_.Contains("Executing check port"));
}

TEST_F(RegistryTest, StopAllChecksKeepsEntries) {
  Start();
  registry_->UpdateChecks(MakeConfig({MakeCheck(1, "a", 10), MakeCheck(2, "b", 10)}));
  ASSERT_TRUE(events_.WaitCount("post a 1", 1));
  ASSERT_TRUE(events_.WaitCount("post b 1", 1));
  registry_->StopAllChecks();
  EXPECT_TRUE(events_.WaitCount("stop a", 1));
  EXPECT_TRUE(events_.WaitCount("stop b", 1));
  EXPECT_EQ(registry_->EntryIDsForTest().size(), 2u);
  registry_->JoinStoppedTasksForTest();
  EXPECT_EQ(registry_->LiveTasksForTest(), 0u);
  EXPECT_TRUE(log_.Contains("Check a stopped."));
}

TEST_F(RegistryTest, AConfigurationLargerThanTheLimitRunsTheFirstChecks) {
  Start(/*max_checks=*/2);
  const CheckCounts counts = registry_->UpdateChecks(
      MakeConfig({MakeCheck(1, "a", 10), MakeCheck(2, "b", 10), MakeCheck(1, "a2", 10),
                  MakeCheck(3, "c", 10), MakeCheck(4, "d", 10)}));
  // What runs, and what is left out: the repeated ID is neither a second check nor left out.
  EXPECT_EQ(counts.running, 2u);
  EXPECT_EQ(counts.left_out, 2u);
  EXPECT_TRUE(events_.WaitCount("run a2", 1));  // a later check with a known ID still counts
  EXPECT_TRUE(events_.WaitCount("run b", 1));
  EXPECT_EQ(registry_->EntryIDsForTest().size(), 2u);
  EXPECT_TRUE(log_.Contains("The configuration lists 2 more checks than the 2 this agent runs"));
  EXPECT_EQ(log_.Count("Adding check"), 2);
}

// A host without a thread to give: the check is entered and waits, another start is tried every
// start_retry with one line for the whole episode, and the check runs as soon as a start succeeds,
// without another refresh.
TEST_F(RegistryTest, ACheckWithoutAWorkerRunsOnceAThreadCanStart) {
  std::atomic<bool> limited{true};
  std::atomic<int> starts{0};
  Registry::Deps deps;
  deps.execute = [this](const checkConfig& c, const platform::CancelToken& cancel) {
    return run_(c, cancel);
  };
  deps.poster = &poster_;
  deps.pool.start_retry = 10ms;
  // The first start (the pool's scheduler) succeeds; the workers' do not while limited.
  deps.pool.start_thread = [&](std::function<void()> fn) {
    if (starts++ > 0 && limited) {
      events_.Add("refused");
      throw std::system_error(EAGAIN, std::generic_category());
    }
    return std::thread(std::move(fn));
  };
  registry_ = std::make_unique<Registry>(std::move(deps));
  registry_->UpdateChecks(MakeConfig({MakeCheck(1, "a", 10)}));
  ASSERT_TRUE(events_.WaitCount("refused", 4));
  EXPECT_EQ(log_.Count("Cannot start a thread for check runs (Resource temporarily unavailable)"),
            1);
  EXPECT_EQ(registry_->EntryIDsForTest().size(), 1u);
  EXPECT_EQ(events_.Count("run a"), 0);
  limited = false;
  EXPECT_TRUE(events_.WaitCount("post a 1", 1));
  EXPECT_EQ(log_.Count("Cannot start a thread for check runs"), 1);
}

// Runs that hang (until cancelled) each hold a worker; every other check still ticks on time,
// because queued runs get another worker after a few milliseconds. On the manual clock the test
// moves time; on the steady clock (as in production) the ticking check runs every second.
class HungRunsTest : public RegistryTest, public ::testing::WithParamInterface<bool> {};

TEST_P(HungRunsTest, HoldUpOnlyTheirOwnChecks) {
  const bool manual_clock = GetParam();
  run_ = [this](const checkConfig& c, const platform::CancelToken& cancel) {
    events_.Add("run " + c.Check.Name);
    if (c.Check.Name.rfind("hung", 0) == 0) {
      cancel.WaitFor(std::chrono::hours(1));
      return CheckOutcome{CheckStatus::None, platform::ErrCancelled};
    }
    return CheckOutcome{CheckStatus::OK, platform::Error()};
  };
  Start(Registry::kDefaultMaxChecks, manual_clock);
  const int64_t interval = manual_clock ? 10 : 1;
  std::vector<Check> checks;
  for (uint8_t i = 1; i <= 5; ++i) {
    checks.push_back(MakeCheck(i, "hung" + std::to_string(i), interval));
  }
  checks.push_back(MakeCheck(9, "ticking", interval));
  registry_->UpdateChecks(MakeConfig(checks));
  auto all_ran = [this] {
    for (uint8_t i = 1; i <= 5; ++i) {
      if (events_.Count("run hung" + std::to_string(i)) == 0) return false;
    }
    return events_.Count("run ticking") > 0;
  };
  if (manual_clock) CallWorkersUntil(all_ran);
  for (uint8_t i = 1; i <= 5; ++i)
    ASSERT_TRUE(events_.WaitCount("run hung" + std::to_string(i), 1));
  ASSERT_TRUE(events_.WaitCount("run ticking", 1));
  for (int tick = 2; tick <= 4; ++tick) {
    if (manual_clock) {
      // Only the ticking check waits for a tick; falling due while the others hang, it gets a
      // worker kCallGrace after its time.
      ASSERT_TRUE(registry_->AwaitParkedForTest(1, kWait));
      alarm_.Advance(10s + Pool::kCallGrace);
    }
    ASSERT_TRUE(events_.WaitCount("run ticking", tick)) << tick;
  }
  registry_->StopAllChecks();
  EXPECT_TRUE(registry_->AwaitTasksEnd(kWait));
  for (uint8_t i = 1; i <= 5; ++i) {
    EXPECT_TRUE(log_.Contains("Run of check hung" + std::to_string(i) + " cancelled.")) << i;
  }
  EXPECT_EQ(events_.Count("run hung1"), 1);
}

INSTANTIATE_TEST_SUITE_P(Clocks, HungRunsTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "ManualClock" : "SteadyClock";
                         });

// Checks between their runs hold no thread: a thousand of them leave one worker waiting for
// the next tick once the bursts of their first runs are over.
TEST_F(RegistryTest, IdleChecksHoldNoThreads) {
  Start(Registry::kDefaultMaxChecks, /*manual_clock=*/false);
  std::vector<Check> checks;
  for (int i = 0; i < 1000; ++i) {
    Check c = MakeCheck(0, "c" + std::to_string(i), 3600);
    c.ID.bytes[0] = static_cast<uint8_t>(i >> 8);
    c.ID.bytes[1] = static_cast<uint8_t>(i);
    checks.push_back(std::move(c));
  }
  registry_->UpdateChecks(MakeConfig(checks));
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(events_.WaitCount("run c" + std::to_string(i), 1)) << i;
  }
  EXPECT_EQ(registry_->LiveTasksForTest(), 1000u);
  EXPECT_TRUE(registry_->AwaitWorkersForTest(1, kWait));
}

TEST(CheckInterval, BoundsEveryConfiguration) {
  struct Case {
    int64_t seconds;
    platform::Duration want;
  } cases[] = {
      {60, platform::kMinute},
      {1, platform::kSecond},
      {0, platform::kSecond},
      {-5, platform::kSecond},
      {std::numeric_limits<int64_t>::min(), platform::kSecond},
      {9223372036, platform::Duration(9223372036000000000)},
      {9223372037, platform::Duration(std::numeric_limits<int64_t>::max())},
      {std::numeric_limits<int64_t>::max(),
       platform::Duration(std::numeric_limits<int64_t>::max())},
  };
  for (const auto& c : cases) EXPECT_EQ(checkInterval(c.seconds), c.want) << c.seconds;
}

TEST(Execute, TypesWithoutAKindGiveNone) {
  for (int64_t t : {0, 4, 8, -1, 1000}) {
    checkConfig c;
    c.Check.Type = static_cast<CheckType>(t);
    CheckOutcome out = Execute(c);
    EXPECT_EQ(out.status, CheckStatus::None) << t;
    EXPECT_TRUE(out.err.ok()) << t;
  }
}

size_t CountEntries(const char* dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n;
}

// The number of this process's threads once none is between being joined and being gone: a
// joined thread can still be listed for a moment while the kernel finishes its exit, and nothing
// signals when it is gone, so the count is read until two readings 10 ms apart agree (at most 2 s).
size_t SettledThreadCount() {
  size_t last = CountEntries("/proc/self/task");
  for (int i = 0; i < 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    size_t now = CountEntries("/proc/self/task");
    if (now == last) return now;
    last = now;
  }
  return last;
}

TEST_F(RegistryTest, ThousandReconciliationsLeaveNoThreadsOrDescriptors) {
  Start();
  // Warm up: the poster starts its workers on first use.
  registry_->UpdateChecks(MakeConfig({MakeCheck(1, "a", 1)}));
  ASSERT_TRUE(events_.WaitCount("post a 1", 1));
  registry_->UpdateChecks(MakeConfig({}));
  registry_->JoinStoppedTasksForTest();
  ASSERT_TRUE(registry_->AwaitWorkersForTest(1, kWait));
  const size_t threads_before = SettledThreadCount();
  const size_t fds_before = CountEntries("/proc/self/fd");

  for (int i = 0; i < 1000; ++i) {
    registry_->UpdateChecks(MakeConfig({MakeCheck(1, "a", 1), MakeCheck(2, "b", 1)}));
    registry_->UpdateChecks(MakeConfig({}));
  }
  registry_->JoinStoppedTasksForTest();
  EXPECT_EQ(registry_->LiveTasksForTest(), 0u);
  // The workers the bursts called for leave once idle; one stays for the next tick.
  ASSERT_TRUE(registry_->AwaitWorkersForTest(1, kWait));
  EXPECT_EQ(SettledThreadCount(), threads_before);
  EXPECT_EQ(CountEntries("/proc/self/fd"), fds_before);
  EXPECT_TRUE(registry_->AwaitParkedForTest(0, kWait));  // nothing waits for a tick
  EXPECT_EQ(events_.Count("release"), 0);  // two checks at most: nothing worth handing back
}

// After a configuration shrinks to a small part of what it was, the memory the ended tasks freed
// goes back to the system once they have all ended.
TEST_F(RegistryTest, MemoryGoesBackAfterALargeConfigurationShrinks) {
  Start();
  std::vector<Check> checks;
  for (int i = 0; i < 600; ++i) {
    Check c = MakeCheck(0, "c" + std::to_string(i), 3600);
    c.ID.bytes[0] = static_cast<uint8_t>(i >> 8);
    c.ID.bytes[1] = static_cast<uint8_t>(i);
    checks.push_back(std::move(c));
  }
  registry_->UpdateChecks(MakeConfig(checks));
  ASSERT_TRUE(registry_->AwaitParkedForTest(600, kWait));
  checks.resize(10);
  registry_->UpdateChecks(MakeConfig(checks));
  ASSERT_TRUE(registry_->AwaitTasksEnd(kWait));
  EXPECT_EQ(events_.Count("release"), 0);  // not before kReleaseDelay on the pool's clock
  alarm_.Advance(Pool::kReleaseDelay);
  EXPECT_TRUE(events_.WaitCount("release with 590 stopped", 1));
  EXPECT_EQ(registry_->LiveTasksForTest(), 10u);
}

}  // namespace
}  // namespace vantorel::agent::checks
