// Command checks run by a registry as in the agent: their commands run on the command watcher and
// hold no worker while they run.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "agent/checks/check.hpp"
#include "platform/log.hpp"
#include "testing/log_capture.hpp"
#include "testing/net.hpp"
#include "testing/temp_dir.hpp"

namespace vantorel::agent::checks {
namespace {

using shared::model::AgentConfig;
using shared::model::Check;
using shared::model::CheckStatus;
using shared::model::CheckType;
using namespace std::chrono_literals;
using ::vantorel::testing::TempDir;

constexpr auto kWait = 15s;

platform::Uuid Id(uint8_t n) {
  platform::Uuid u;
  u.bytes[15] = n;
  return u;
}

Check CommandCheck(uint8_t id, std::string name, int64_t interval, const std::string& command) {
  Check c;
  c.ID = Id(id);
  c.Name = std::move(name);
  c.Type = CheckType::Exec;
  c.Interval = interval;
  c.Parameters["command"] = command;
  return c;
}

Check PortCheck(uint8_t id, std::string name, const std::string& port) {
  Check c;
  c.ID = Id(id);
  c.Name = std::move(name);
  c.Type = CheckType::Port;
  c.Interval = 1;
  c.Parameters["port"] = port;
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

// Waits (bounded) until the process pid has ended; true when it has.
bool AwaitProcessEnd(pid_t pid, std::chrono::milliseconds timeout) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p = {fd, POLLIN, 0};
  const int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
  ::close(fd);
  return r == 1;
}

// The process id noted in path by a command, once it is there (0 when none comes in time).
pid_t AwaitPid(const std::string& path, const testing::LogCapture& log) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  for (;;) {
    std::ifstream in(path);
    pid_t p = 0;
    if (in >> p && p > 0) return p;
    if (std::chrono::steady_clock::now() >= deadline) return 0;
    log.WaitForText("never logged", 20ms);  // a bounded pause while the command starts
  }
}

// A registry as the agent has it (commands started on the watcher), on the steady clock, whose
// pool gets at most thread_budget threads when it is set.
class CommandsTest : public ::testing::Test {
 protected:
  CommandsTest()
      : poster_(
            [this](const ResultPost& p) {
              std::lock_guard<std::mutex> lk(mu_);
              posts_.push_back(p);
              cv_.notify_all();
              return platform::Error();
            },
            [] {
              ResultPoster::Options o;
              o.workers = 1;
              return o;
            }()) {}

  void Start(int thread_budget = -1) {
    Registry::Deps deps;
    deps.start = StartRun;
    deps.poster = &poster_;
    deps.on_control = [](const std::string& running, const checkConfig& c) {
      platform::Logf("control %s for %s", c.Active ? "active" : "stop", running);
    };
    if (thread_budget >= 0) {
      threads_left_ = thread_budget;
      deps.pool.start_thread = [this](std::function<void()> fn) {
        if (threads_left_.fetch_sub(1) <= 0) {
          throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        return std::thread(std::move(fn));
      };
    }
    registry_ = std::make_unique<Registry>(std::move(deps));
  }

  // Waits until check name has n posts; returns them.
  std::vector<ResultPost> AwaitPosts(const std::string& name, size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    std::vector<ResultPost> found;
    cv_.wait_for(lk, kWait, [&] {
      found.clear();
      for (const ResultPost& p : posts_) {
        if (p.name == name) found.push_back(p);
      }
      return found.size() >= n;
    });
    return found;
  }

  size_t PostsOf(const std::string& name) {
    std::lock_guard<std::mutex> lk(mu_);
    size_t n = 0;
    for (const ResultPost& p : posts_) n += p.name == name ? 1 : 0;
    return n;
  }

  testing::LogCapture log_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ResultPost> posts_;
  std::atomic<int> threads_left_{0};
  ResultPoster poster_;
  std::unique_ptr<Registry> registry_;  // destroyed first: its tasks use the members above
};

TEST_F(CommandsTest, HungCommandsDoNotStarveAPortCheckWhenThreadsAreScarce) {
  // The scheduler and one worker, and no thread more: two hung commands used to hold that worker
  // for their whole minute.
  TempDir dir("commands");
  testing::LoopbackSocket listener(64);
  Start(/*thread_budget=*/2);
  registry_->UpdateChecks(MakeConfig({
      CommandCheck(1, "hang-a", 1, "sh -c 'echo $$ > " + dir.File("a") + "; exec sleep 1000'"),
      CommandCheck(2, "hang-b", 1, "sh -c 'echo $$ > " + dir.File("b") + "; exec sleep 1000'"),
      PortCheck(3, "port", listener.PortText()),
  }));
  const pid_t a = AwaitPid(dir.File("a"), log_);
  const pid_t b = AwaitPid(dir.File("b"), log_);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  // The port check keeps its schedule while both commands run.
  const std::vector<ResultPost> port = AwaitPosts("port", 3);
  ASSERT_GE(port.size(), 3u) << ::testing::PrintToString(log_.Entries());
  for (const ResultPost& p : port) EXPECT_EQ(p.status, CheckStatus::OK);
  EXPECT_EQ(PostsOf("hang-a"), 0u);

  // The stop cancels both runs; their commands end.
  registry_->StopAllChecks();
  registry_->JoinStoppedTasksForTest();
  EXPECT_TRUE(log_.Contains("Run of check hang-a cancelled."));
  EXPECT_TRUE(log_.Contains("Run of check hang-b cancelled."));
  EXPECT_TRUE(AwaitProcessEnd(a, 5s));
  EXPECT_TRUE(AwaitProcessEnd(b, 5s));
}

// The position of the first log entry holding text, or -1.
int EntryIndex(const std::vector<std::string>& entries, std::string_view text) {
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].find(text) != std::string::npos) return static_cast<int>(i);
  }
  return -1;
}

TEST_F(CommandsTest, ARunEndsWithTheSameLinesAndTakesMessagesOnlyAfterIt) {
  TempDir dir("commands");
  const std::string fifo = dir.File("gate");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Start();
  // The command waits until the test writes to the gate, then exits 1 (Warning).
  const Check gated = CommandCheck(1, "gated", 60, "sh -c 'read x < " + fifo + "; exit 1'");
  registry_->UpdateChecks(MakeConfig({gated}));
  ASSERT_TRUE(log_.WaitForText("Executing sh with 2 args", kWait));
  // A refresh while the command runs waits for the run's end.
  Check changed = gated;
  changed.Interval = 30;
  registry_->UpdateChecks(MakeConfig({changed}));
  {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "go\n", 3), 3);
    ::close(fd);
  }
  const std::vector<ResultPost> posts = AwaitPosts("gated", 1);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].status, CheckStatus::Warning);
  ASSERT_TRUE(log_.WaitForText("control active for gated", kWait));

  const std::vector<std::string> entries = log_.Entries();
  const int every = EntryIndex(entries, "Executing check gated every 1m0s");
  int run = -1;  // the run's own line: the name alone
  for (size_t i = 0; i < entries.size() && run < 0; ++i) {
    if (entries[i].rfind("Executing check gated", 0) == 0 &&
        entries[i].find("every") == std::string::npos) {
      run = static_cast<int>(i);
    }
  }
  const int started = EntryIndex(entries, "Executing sh with 2 args: [-c read x < " + fifo);
  const int exit = EntryIndex(entries, "Exit Status: 1");
  const int control = EntryIndex(entries, "control active for gated");
  EXPECT_GE(every, 0) << ::testing::PrintToString(entries);
  EXPECT_LT(every, run);
  EXPECT_LT(run, started);
  EXPECT_LT(started, exit);
  EXPECT_LT(exit, control) << "a message was taken during the run";
}

TEST_F(CommandsTest, ARemovedCheckCancelsItsRunAndEndsWhatLeftTheGroup) {
  TempDir dir("commands");
  Start();
  // The command starts a process in a session of its own and notes its id once it has left.
  const std::string pids = dir.File("pids");
  registry_->UpdateChecks(MakeConfig({CommandCheck(
      1, "hung", 1,
      "sh -c \"setsid sh -c 'echo \\$\\$ > " + pids + "; exec sleep 1000' & exec sleep 1000\"")}));
  const pid_t escaped = AwaitPid(pids, log_);
  ASSERT_GT(escaped, 0) << ::testing::PrintToString(log_.Entries());
  registry_->UpdateChecks(MakeConfig({}));
  registry_->JoinStoppedTasksForTest();
  const std::vector<std::string> entries = log_.Entries();
  const int cancelled = EntryIndex(entries, "Run of check hung cancelled.");
  const int stopped = EntryIndex(entries, "Check hung stopped.");
  EXPECT_GE(cancelled, 0) << ::testing::PrintToString(entries);
  EXPECT_LT(cancelled, stopped);
  EXPECT_EQ(EntryIndex(entries, "Exit Status"), -1);
  EXPECT_EQ(PostsOf("hung"), 0u);
  const bool ended = AwaitProcessEnd(escaped, 5s);
  if (!ended) ::kill(escaped, SIGKILL);
  EXPECT_TRUE(ended) << "a process that left the command's group outlived the cancellation";
}

}  // namespace
}  // namespace vantorel::agent::checks
