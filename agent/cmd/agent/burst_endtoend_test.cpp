// The real agent with many checks that fall due together, against a coordinator on 127.0.0.1 that
// takes a while over each result: every result gets there.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/time.hpp"
#include "testing/http_server.hpp"
#include "testing/process.hpp"

namespace vantorel::agent::cmd {
namespace {

using namespace std::chrono_literals;
using ::vantorel::testing::ChildProcess;
using ::vantorel::testing::ExitStatus;
using ::vantorel::testing::HttpServer;

const std::string kAgent = VANTOREL_BIN_DIR "/vantorel-agent";

// A coordinator that hands out n memory checks every interval seconds, all added at once, and
// takes post_time over each result it is sent, one result after another.
class SlowCoordinator {
 public:
  SlowCoordinator(int n, int interval, std::chrono::milliseconds post_time)
      : post_time_(post_time) {
    nlohmann::json checks = nlohmann::json::array();
    for (int i = 0; i < n; ++i) {
      char id[40];
      std::snprintf(id, sizeof id, "00000000-0000-0000-0000-%012d", i + 1);
      checks.push_back({{"ID", id},
                        {"Name", "memory-" + std::to_string(i + 1)},
                        {"Type", 5},
                        {"Interval", interval}});
    }
    config_ = nlohmann::json{{"ID", "00000000-0000-0000-0000-0000000000aa"},
                             {"Name", "burst"},
                             {"Coordinators", {server_.Address()}},
                             {"Checks", checks},
                             {"Modified", "2016-09-01T12:00:00Z"}}
                  .dump();
    server_.Handle("GET", "*", [this](const httplib::Request&, httplib::Response& res) {
      res.set_header("Expires", platform::FormatHTTPDate(platform::Add(platform::Now(), 3600s)));
      res.set_content(config_, "application/json");
    });
    server_.Handle("POST", "/checkresults",
                   [this](const httplib::Request& req, httplib::Response& res) {
                     const nlohmann::json doc = nlohmann::json::parse(req.body, nullptr, false);
                     {
                       // One post at a time, each taking post_time: the coordinator's pace, not a
                       // wait for an event.
                       std::lock_guard<std::mutex> busy(busy_);
                       std::this_thread::sleep_for(post_time_);
                     }
                     res.status = 201;
                     std::lock_guard<std::mutex> lk(mu_);
                     if (doc.is_object()) checks_posted_.insert(doc.value("CheckID", ""));
                     ++posts_;
                     cv_.notify_all();
                   });
  }

  std::string Address() const { return server_.Address(); }

  // Waits up to timeout until results of n distinct checks have arrived.
  bool WaitChecksPosted(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return checks_posted_.size() >= n; });
  }
  size_t checks_posted() {
    std::lock_guard<std::mutex> lk(mu_);
    return checks_posted_.size();
  }
  size_t posts() {
    std::lock_guard<std::mutex> lk(mu_);
    return posts_;
  }

 private:
  const std::chrono::milliseconds post_time_;
  std::string config_;
  std::mutex busy_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> checks_posted_;
  size_t posts_ = 0;
  HttpServer server_;
};

// 3,000 checks fall due together; the coordinator takes 2 ms over each result, so the first
// interval's results take at least 6 s to go out (much longer under a sanitizer on a busy host).
// They wait their turn: each arrives and none is dropped. The interval is long enough that no
// second burst comes within the test's bounds, so every post counted is one of the first.
TEST(BurstEndToEnd, EveryResultOfABurstArrives) {
  constexpr int kChecks = 3000;
  SlowCoordinator coordinator(kChecks, /*interval=*/600, /*post_time=*/2ms);
  auto [agent, err] = ChildProcess::Start(kAgent, {"-n", "burst", "-c", coordinator.Address()});
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_TRUE(agent->WaitForStderr("Adding check memory-3000", 30s)) << agent->Stderr();

  EXPECT_TRUE(coordinator.WaitChecksPosted(kChecks, 60s))
      << coordinator.checks_posted() << " of " << kChecks << " checks posted";
  EXPECT_EQ(coordinator.posts(), static_cast<size_t>(kChecks));
  const std::string log = agent->Stderr();
  const size_t dropped = log.find("Dropped");
  EXPECT_EQ(dropped, std::string::npos) << log.substr(dropped, log.find('\n', dropped) - dropped);

  ASSERT_TRUE(agent->Signal(SIGTERM).ok());
  EXPECT_EQ(agent->WaitExit(15s), (ExitStatus{0, 0}));
}

}  // namespace
}  // namespace vantorel::agent::cmd
