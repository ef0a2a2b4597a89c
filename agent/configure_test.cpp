#include "agent/configure.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/fd.hpp"
#include "platform/log.hpp"
#include "shared/client/client.hpp"
#include "testing/log_capture.hpp"

namespace vantorel::agent {
namespace {

using namespace std::chrono_literals;
using platform::Error;
using platform::Time;
using shared::model::AgentConfig;

constexpr auto kWait = 10s;

TEST(InitialEndpoint, EscapesAllButColons) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"localhost:13100", "localhost:13100"},
      {"[::1]:13100", "%5B::1%5D:13100"},
      {"host/x:1", "host%2Fx:1"},
      {"a b", "a+b"},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"user:pw@h:1", "user:pw%40h:1"},
      {"", ""},
      // The scheme is kept, and the "@" after a userinfo; the parts between are escaped.
      {"https://coord.example:13443", "https://coord.example:13443"},
      {"HTTPS://[::1]:13100", "https://%5B::1%5D:13100"},
      {"http://localhost:13100", "http://localhost:13100"},
      {"https://agent:p@ss w@h:1", "https://agent:p%40ss+w@h:1"},
      {"https://h/x:1", "https://h%2Fx:1"},
      {"ftp://h:1", "ftp:%2F%2Fh:1"},
  };
  for (const auto& c : cases) EXPECT_EQ(InitialEndpoint(c.in), c.want) << c.in;
  EXPECT_EQ(QueryEscape("a:b"), "a%3Ab");
}

// One call the configuration task made of the coordinator client.
struct Fetch {
  std::string path;
  shared::client::Headers headers;
  std::vector<std::string> endpoints;
};

// What the fake client does for one call: an error, or a document to merge and an Expires.
struct Answer {
  Error err;
  // Applied to the payload on success (nothing for a not-modified answer).
  std::function<void(AgentConfig*)> apply;
  Time expires;
};

// Drives the configuration task with a scripted coordinator client and a fixed clock.
class ConfigureTest : public ::testing::Test {
 protected:
  ConfigureTest() {
    now_ = platform::TimeFromUnixNano(1475323200000000000);  // 2016-10-01 12:00:00 UTC
    deps_.now = [this] {
      std::lock_guard<std::mutex> lk(mu_);
      return now_;
    };
    deps_.minWait = 5ms;
    deps_.getObject = [this](std::string_view path, const shared::client::Headers& headers,
                             const std::vector<std::string>& endpoints, AgentConfig* payload,
                             Time* expires, const platform::CancelToken& cancel) {
      // A cancellation wakes the wait below, as it cuts a real exchange short.
      auto wake = cancel.OnCancel([this] {
        std::lock_guard<std::mutex> lk(mu_);
        cv_.notify_all();
      });
      std::unique_lock<std::mutex> lk(mu_);
      fetches_.push_back({std::string(path), headers, endpoints});
      cv_.notify_all();
      // Calls beyond the script wait for more of it (or the end of the test).
      cv_.wait_for(lk, kWait, [&] { return !answers_.empty() || closing_ || cancel.Cancelled(); });
      if (cancel.Cancelled()) return platform::ErrCancelled;
      if (answers_.empty()) return Error::New("no more answers");
      Answer a = std::move(answers_.front());
      answers_.pop_front();
      lk.unlock();
      if (!a.err.ok()) return a.err;
      if (a.apply) a.apply(payload);
      *expires = a.expires;
      return Error();
    };
    deps_.updateChecks = [this](AgentConfig cfg) {
      std::lock_guard<std::mutex> lk(mu_);
      updates_.push_back(std::move(cfg));
      events_.push_back("update");
      cv_.notify_all();
      return counts_;
    };
    deps_.notify = [this](std::string_view report) {
      std::lock_guard<std::mutex> lk(mu_);
      reports_.emplace_back(report);
      events_.push_back("report");
      cv_.notify_all();
    };
  }

  ~ConfigureTest() override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      closing_ = true;
      cv_.notify_all();
    }
    if (task_.joinable()) {
      stop_.Cancel();
      task_.join();
    }
  }

  void Script(Answer a) {
    std::lock_guard<std::mutex> lk(mu_);
    answers_.push_back(std::move(a));
    cv_.notify_all();
  }

  void StartTask(std::string name = "web01", std::string coordinator = "localhost:13100",
                 std::string roles = "default") {
    task_ = std::thread([=, this] {
      Reconfigure(name, coordinator, roles, stop_, deps_);
      ended_.set_value();
    });
  }

  bool WaitFetches(size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, kWait, [&] { return fetches_.size() >= n; });
  }
  bool WaitUpdates(size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, kWait, [&] { return updates_.size() >= n; });
  }
  std::vector<Fetch> Fetches() {
    std::lock_guard<std::mutex> lk(mu_);
    return fetches_;
  }
  std::vector<AgentConfig> Updates() {
    std::lock_guard<std::mutex> lk(mu_);
    return updates_;
  }
  bool WaitReports(size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, kWait, [&] { return reports_.size() >= n; });
  }
  std::vector<std::string> Reports() {
    std::lock_guard<std::mutex> lk(mu_);
    return reports_;
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lk(mu_);
    return events_;
  }
  void SetCounts(checks::CheckCounts counts) {
    std::lock_guard<std::mutex> lk(mu_);
    counts_ = counts;
  }
  void SetNow(Time t) {
    std::lock_guard<std::mutex> lk(mu_);
    now_ = t;
  }

  testing::LogCapture log_;
  ConfigureDeps deps_;
  platform::CancelToken stop_;
  std::thread task_;
  std::promise<void> ended_;
  std::future<void> end_ = ended_.get_future();

  std::mutex mu_;
  std::condition_variable cv_;
  Time now_;
  std::deque<Answer> answers_;
  std::vector<Fetch> fetches_;
  std::vector<AgentConfig> updates_;
  std::vector<std::string> reports_;
  // What the registry says each configuration comes to.
  checks::CheckCounts counts_;
  // "update" and "report" in the order the task made them.
  std::vector<std::string> events_;
  bool closing_ = false;
};

Answer Config(std::string name, std::vector<std::string> coordinators, Time expires) {
  return Answer{Error(),
                [=](AgentConfig* c) {
                  c->Name = name;
                  c->Coordinators = coordinators;
                },
                expires};
}

TEST_F(ConfigureTest, InitialFetchHandsOverLogsAndRefreshes) {
  const Time t0 = now_;
  // Expires lies in the past: the interval shows it, and the refresh follows the shortest wait.
  Script(Config("web01-cfg", {"c1:13100", "c2:13100"}, platform::Add(t0, -1500ms)));
  StartTask("web01", "[::1]:13100", "a,b");
  ASSERT_TRUE(WaitUpdates(1));
  ASSERT_TRUE(
      log_.WaitForText("Configured and running.\nConfiguration (updates in -1.5s): {", kWait));

  // The refresh may have begun already: its wait is 5 ms.
  std::vector<Fetch> f = Fetches();
  ASSERT_GE(f.size(), 1u);
  EXPECT_EQ(f[0].path, "/configuration/web01?roles=a,b");
  EXPECT_TRUE(f[0].headers.empty());
  EXPECT_EQ(f[0].endpoints, std::vector<std::string>{"%5B::1%5D:13100"});
  EXPECT_EQ(Updates()[0].Name, "web01-cfg");

  // The refresh asks the configuration's own coordinators, for its own name, with the time the
  // loop started as If-Modified-Since; a not-modified answer hands the configuration over again.
  Script(Answer{Error(), nullptr, platform::Add(t0, 120s)});
  ASSERT_TRUE(WaitFetches(2));
  ASSERT_TRUE(WaitUpdates(2));
  f = Fetches();
  EXPECT_EQ(f[1].path, "/configuration/web01-cfg");
  EXPECT_EQ(f[1].endpoints, (std::vector<std::string>{"c1:13100", "c2:13100"}));
  EXPECT_EQ(f[1].headers.at("If-Modified-Since"), "Sat, 01 Oct 2016 12:00:00 GMT");
  EXPECT_EQ(Updates()[1].Coordinators, (std::vector<std::string>{"c1:13100", "c2:13100"}));
}

TEST_F(ConfigureTest, FailedRefreshKeepsEverythingAndIsLoggedAlone) {
  const Time t0 = now_;
  Script(Config("web01", {"c1:1"}, t0));  // Expires now: refresh after the shortest wait
  StartTask();
  ASSERT_TRUE(WaitUpdates(1));
  SetNow(platform::Add(t0, 5s));
  Script(Answer{shared::client::ErrAllEndpointsFailed, nullptr, Time()});
  Script(Config("web01", {"c9:1"}, platform::Add(t0, 3600s)));
  ASSERT_TRUE(WaitUpdates(2));
  EXPECT_TRUE(log_.Contains("All endpoints failed. See log for individual errors."));
  std::vector<Fetch> f = Fetches();
  ASSERT_GE(f.size(), 3u);
  // The failed fetch changed neither lastUpdate nor the coordinators.
  EXPECT_EQ(f[1].headers.at("If-Modified-Since"), f[2].headers.at("If-Modified-Since"));
  EXPECT_EQ(f[2].endpoints, std::vector<std::string>{"c1:1"});
  EXPECT_EQ(Updates().size(), 2u);
  EXPECT_EQ(Updates()[1].Coordinators, std::vector<std::string>{"c9:1"});
}

// The service manager hears that the agent is ready once the first configuration is in force,
// and after each refresh how it stands, on one line whatever the error text holds.
TEST_F(ConfigureTest, ReportsReadinessOnceInForceAndStatusAfterEachRefresh) {
  const Time t0 = now_;
  Answer first = Config("web01", {"c1:1"}, t0);  // Expires now: refresh after the shortest wait
  first.apply = [inner = first.apply](AgentConfig* c) {
    inner(c);
    c->Checks.resize(2);
  };
  SetCounts({2, 0});
  StartTask("web01", "user:secret@c0:13100");
  ASSERT_TRUE(WaitReports(1));
  EXPECT_EQ(Reports()[0], "STATUS=Fetching the first configuration from user:xxxxx@c0:13100");
  Script(first);
  ASSERT_TRUE(WaitReports(2));
  EXPECT_EQ(Reports()[1],
            "READY=1\nSTATUS=Running 2 checks; configuration fetched at 2016/10/01 12:00:00");
  EXPECT_EQ(Events(), (std::vector<std::string>{"report", "update", "report"}));

  ASSERT_TRUE(WaitFetches(2));  // the loop has taken its start time: the clock may move
  SetNow(platform::Add(t0, 5s));
  Script(Answer{Error::New("GET http://u:secret@c1:1/x: broken\nREADY=1"), nullptr, Time()});
  ASSERT_TRUE(WaitReports(3));
  EXPECT_EQ(Reports()[2],
            "STATUS=Running 2 checks; configuration fetched at 2016/10/01 12:00:00; the last "
            "refresh failed at 2016/10/01 12:00:05: GET http://u:xxxxx@c1:1/x: broken READY=1");

  SetNow(platform::Add(t0, 10s));
  // Expires now: the next refresh follows after the shortest wait.
  Answer shrunk = Config("web01", {"c1:1"}, platform::Add(t0, 10s));
  shrunk.apply = [inner = shrunk.apply](AgentConfig* c) {
    inner(c);
    c->Checks.resize(1);
  };
  SetCounts({1, 0});
  Script(shrunk);
  ASSERT_TRUE(WaitReports(4));
  EXPECT_EQ(Reports()[3], "STATUS=Running 1 check; configuration fetched at 2016/10/01 12:00:10");

  // What runs is what the registry took: checks over its limit are counted apart.
  SetNow(platform::Add(t0, 15s));
  SetCounts({10000, 55});
  Script(Config("web01", {"c1:1"}, platform::Add(t0, 3600s)));
  ASSERT_TRUE(WaitReports(5));
  EXPECT_EQ(Reports()[4],
            "STATUS=Running 10000 checks, 55 left out over the limit; configuration fetched at "
            "2016/10/01 12:00:15");
  EXPECT_EQ(Updates().size(), 3u);
}

TEST_F(ConfigureTest, MissingExpiresLogsTheSaturatedIntervalButWaitsTheShortestWait) {
  deps_.minWait = 200ms;
  Script(Config("web01", {"c1:1"}, Time()));  // the zero time: no usable Expires
  StartTask();
  ASSERT_TRUE(log_.WaitForText("Configuration (updates in -2562047h47m16.854775808s)", kWait));
  // The next fetch follows after the shortest wait, not at once.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitFetches(2));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
}

// An Expires too far away for the clock: the wait saturates, and the stop still ends it at once.
TEST_F(ConfigureTest, StopEndsAWaitBeyondTheClocksRange) {
  Time far;
  ASSERT_TRUE(platform::ParseHTTPDate("Fri, 31 Dec 9999 23:59:59 GMT", &far).ok());
  Script(Config("web01", {"c1:1"}, far));
  StartTask();
  ASSERT_TRUE(log_.WaitForText("Configuration (updates in 2562047h47m16.854775807s)", kWait));
  stop_.Cancel();
  ASSERT_EQ(end_.wait_for(kWait), std::future_status::ready);
  task_.join();
  EXPECT_EQ(Fetches().size(), 1u);
  EXPECT_TRUE(log_.Contains("Reconfiguration stopped."));
}

TEST_F(ConfigureTest, RecordLineMasksPasswords) {
  Answer a = Config("web01", {"user:secret@c1:13100"}, platform::Add(now_, 60s));
  a.apply = [inner = a.apply](AgentConfig* c) {
    inner(c);
    shared::model::Check check;
    check.Name = "site";
    // Spaces, quotes and slashes split the text into words, which a word-based pass cannot see
    // whole.
    check.Parameters["url"] = "http://u:se cr\"et/x@h/";
    c->Checks.push_back(check);
  };
  Script(a);
  StartTask();
  ASSERT_TRUE(log_.WaitForText("Configured and running.", kWait));
  EXPECT_TRUE(log_.Contains("[user:xxxxx@c1:13100]"));
  EXPECT_TRUE(log_.Contains("http://u:xxxxx@h/"));
  for (const char* part : {"secret", "se cr", "et/x"}) EXPECT_FALSE(log_.Contains(part)) << part;
}

TEST_F(ConfigureTest, StopCutsTheFetchInProgressShort) {
  Script(Config("web01", {"c1:1"}, now_));
  StartTask();
  ASSERT_TRUE(WaitFetches(2));  // the refresh is waiting for an answer that never comes
  stop_.Cancel();
  // The task ends although the fetch never got its answer.
  ASSERT_EQ(end_.wait_for(kWait), std::future_status::ready);
  task_.join();
  EXPECT_EQ(Updates().size(), 1u);  // the cut fetch hands nothing over
  EXPECT_TRUE(log_.Contains("Reconfiguration stopped."));
  EXPECT_FALSE(log_.Contains("cancelled")) << "a cut fetch is no failure to report";
}

TEST_F(ConfigureTest, StopDuringTheInitialFetchIsNoFailure) {
  StartTask();
  ASSERT_TRUE(WaitFetches(1));
  stop_.Cancel();
  ASSERT_EQ(end_.wait_for(kWait), std::future_status::ready);
  task_.join();  // a fatal line would have ended the test process instead
  EXPECT_TRUE(Updates().empty());
  EXPECT_EQ(
      Reports(),
      std::vector<std::string>{"STATUS=Fetching the first configuration from localhost:13100"})
      << "never ready";
  EXPECT_TRUE(log_.Contains("Reconfiguration stopped."));
  EXPECT_FALSE(log_.Contains("Failed to get initial configuration"));
}

// Sets how the agent was started for one test, and puts the setting back.
class ScopedStart {
 public:
  explicit ScopedStart(bool https) : previous_(shared::client::StartedWithHttps()) {
    shared::client::SetStartedWithHttps(https);
  }
  ~ScopedStart() { shared::client::SetStartedWithHttps(previous_); }

 private:
  const bool previous_;
};

const char kNotUsed[] =
    " is not used: this agent was started with an https coordinator and does not fall back to "
    "plain http.";

// An agent started with an https coordinator says which coordinators it leaves unused, once for
// each list that holds them.
TEST_F(ConfigureTest, PlainCoordinatorsOfAnHttpsAgentAreLoggedOncePerList) {
  ScopedStart start(true);
  Script(Config("web01", {"http://c1:1", "c2:1"}, now_));
  Script(Answer{Error(), nullptr, now_});                          // not modified: the same list
  Script(Config("web01", {"http://c1:1", "c2:1"}, now_));          // the same list again
  Script(Config("web01", {"https://c2:1", "http://c3:1"}, now_));  // another list
  Script(Config("web01", {"http://c1:1", "c2:1"}, platform::Add(now_, 3600s)));  // the first again
  StartTask("web01", "https://c0:1");
  ASSERT_TRUE(WaitUpdates(5));
  EXPECT_EQ(log_.Count(std::string("Coordinator http://c1:1") + kNotUsed), 2);
  EXPECT_EQ(log_.Count(std::string("Coordinator http://c3:1") + kNotUsed), 1);
  EXPECT_EQ(log_.Count(kNotUsed), 3);
}

TEST_F(ConfigureTest, APlainAgentUsesEveryCoordinatorAndSaysNothing) {
  ScopedStart start(false);
  Script(Config("web01", {"http://c1:1", "https://c2:1"}, now_));
  Script(Config("web01", {"http://c3:1"}, platform::Add(now_, 3600s)));
  StartTask();
  // Lists are looked at before they are handed over: both have been by now.
  ASSERT_TRUE(WaitUpdates(2));
  EXPECT_EQ(log_.Count(kNotUsed), 0);
}

// A key a check's type does not read is logged once for each change of that check, not at every
// fetch: the first configuration, a not-modified answer, the same list again, another check
// changed, the key mended, the key back, and a second unknown key.
TEST_F(ConfigureTest, UnknownParametersAreLoggedOncePerChange) {
  auto checks = [](std::vector<shared::model::ParamMap> memParams) {
    return [=](AgentConfig* c) {
      c->Name = "web01";
      c->Checks.clear();
      for (size_t i = 0; i < memParams.size(); ++i) {
        shared::model::Check check;
        check.ID.bytes[15] = static_cast<uint8_t>(i + 1);
        check.Name = "mem" + std::to_string(i + 1);
        check.Type = shared::model::CheckType::Memory;
        check.Parameters = memParams[i];
        c->Checks.push_back(check);
      }
    };
  };
  const shared::model::ParamMap bad = {{"usedwarning", "80"}};
  const shared::model::ParamMap good = {{"usedwarn", "80"}};
  const shared::model::ParamMap worse = {{"usedwarning", "80"}, {"swapwarning", "80"}};
  Script(Answer{Error(), checks({bad, good}), now_});
  Script(Answer{Error(), nullptr, now_});  // not modified
  Script(Answer{Error(), checks({bad, good}), now_});
  Script(Answer{Error(), checks({bad, {{"usedwarn", "90"}}}), now_});
  Script(Answer{Error(), checks({good, good}), now_});
  Script(Answer{Error(), checks({bad, good}), now_});
  Script(Answer{Error(), checks({worse, good}), platform::Add(now_, 3600s)});
  StartTask();
  ASSERT_TRUE(WaitUpdates(7));
  const std::string one =
      "Check \"mem1\" has a parameter that a memory check does not know, which is ignored: "
      "\"usedwarning\" (known: usedcrit, usedwarn, swapcrit, swapwarn).";
  const std::string two =
      "Check \"mem1\" has parameters that a memory check does not know, which are ignored: "
      "\"swapwarning\", \"usedwarning\" (known: usedcrit, usedwarn, swapcrit, swapwarn).";
  EXPECT_EQ(log_.Count(one), 2);
  EXPECT_EQ(log_.Count(two), 1);
  EXPECT_EQ(log_.Count("does not know"), 3);
  EXPECT_EQ(log_.Count("Check \"mem2\""), 0);
}

TEST(ConfigureDeathTest, InitialFetchFailureIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ConfigureDeps deps = ConfigureDeps::Production();
  deps.getObject = [](std::string_view, const shared::client::Headers&,
                      const std::vector<std::string>&, AgentConfig*, Time*,
                      const platform::CancelToken&) {
    return shared::client::ErrAllEndpointsFailed;
  };
  // The service manager's reports go to standard error, where the test can see them.
  deps.notify = [](std::string_view report) {
    platform::WriteAll(STDERR_FILENO, "report: " + std::string(report) + "\n");
  };
  platform::CancelToken stop;
  // The status says why the start failed before the fatal line ends the process.
  EXPECT_EXIT(Reconfigure("web01", "user:secret@localhost:1", "default", stop, deps),
              ::testing::ExitedWithCode(1),
              ::testing::AllOf(
                  ::testing::HasSubstr("report: STATUS=Failed to get initial configuration: All "
                                       "endpoints failed. See log for individual errors.\n"),
                  ::testing::HasSubstr("Failed to get initial configuration: All endpoints "
                                       "failed. See log for individual errors.\n")));
}

}  // namespace
}  // namespace vantorel::agent
