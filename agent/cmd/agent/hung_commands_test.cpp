// The real agent with command checks that hang or leave processes behind, against a coordinator
// on 127.0.0.1: what they cost in threads, and what is left of them after the agent's stop.
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/time.hpp"
#include "testing/http_server.hpp"
#include "testing/net.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

namespace vantorel::agent::cmd {
namespace {

using namespace std::chrono_literals;
using ::vantorel::testing::ChildProcess;
using ::vantorel::testing::ExitStatus;
using ::vantorel::testing::HttpServer;
using ::vantorel::testing::TempDir;

// Bounds every polling loop in this file: the wait for check results and the wait for the pid file
// to fill.
constexpr std::chrono::milliseconds kWait = 15s;
// How long the agent gets to exit after SIGTERM before WaitExit gives up.
constexpr std::chrono::milliseconds kStopBound = 6s;
// VANTOREL_BIN_DIR must expand to a string literal, since it is joined to "/vantorel-agent" at
// compile time.
const std::string kAgent = VANTOREL_BIN_DIR "/vantorel-agent";
const char* kSubject = "00000000-0000-0000-0000-0000000000aa";

// Puts n, zero-padded to twelve digits, in the last group, so 100 gives
// "00000000-0000-0000-0000-000000000100"; the 40-byte buffer holds those 36 characters and the
// terminator.
std::string CheckID(int n) {
  char id[40];
  std::snprintf(id, sizeof id, "00000000-0000-0000-0000-%012d", n);
  return id;
}

// A check of Type 1, run every interval of 1, whose only parameter is the shell command to
// execute.
nlohmann::json CommandCheck(int n, const std::string& name, const std::string& command) {
  return {{"ID", CheckID(n)},
          {"Name", name},
          {"Type", 1},
          {"Interval", 1},
          {"Parameters", {{"command", command}}}};
}

// A check of Type 3 whose port parameter is passed as text.
nlohmann::json PortCheck(int n, const std::string& port) {
  return {{"ID", CheckID(n)},
          {"Name", "port"},
          {"Type", 3},
          {"Interval", 1},
          {"Parameters", {{"port", port}}}};
}

// Serves one configuration for good and takes the results.
class Coordinator {
 public:
  // The handler captures checks by value, so it keeps its own copy; every GET path gets the same
  // document, with an Expires header one hour past the time of that request.
  explicit Coordinator(std::vector<nlohmann::json> checks) {
    server_.Handle("GET", "*", [this, checks](const httplib::Request&, httplib::Response& res) {
      nlohmann::json doc = {{"ID", kSubject},
                            {"Name", "web01-cfg"},
                            {"Coordinators", {server_.Address()}},
                            {"Checks", checks},
                            {"Modified", "2016-09-01T12:00:00Z"}};
      res.set_header("Expires", platform::FormatHTTPDate(
                                    platform::Add(platform::Now(), std::chrono::hours(1))));
      res.set_content(doc.dump(), "application/json");
    });
    // Answers 201 and keeps nothing itself; results are counted later from the server's request
    // log.
    server_.Handle("POST", "/checkresults",
                   [](const httplib::Request&, httplib::Response& res) { res.status = 201; });
  }
  std::string Address() const { return server_.Address(); }

  // Waits until the check has n results.
  bool WaitResults(const std::string& id, size_t n) const {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    // seen starts at the current request count, and each pass waits for one more request than the
    // last, using only the time left. A timeout or an expired deadline ends the loop with one
    // final count.
    for (size_t seen = server_.RequestCount();; ++seen) {
      if (Results(id) >= n) return true;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms || !server_.WaitForRequest(seen + 1, left).has_value()) {
        return Results(id) >= n;
      }
    }
  }

 private:
  size_t Results(const std::string& id) const {
    size_t n = 0;
    for (const auto& r : server_.Requests()) {
      if (r.method != "POST") continue;
      // Parsing without exceptions turns a malformed body into a value that is not an object, so
      // it is skipped. Only a top-level object whose CheckID matches counts.
      nlohmann::json doc = nlohmann::json::parse(r.body, nullptr, false);
      if (doc.is_object() && doc.value("CheckID", "") == id) ++n;
    }
    return n;
  }

  HttpServer server_;
};

std::vector<pid_t> ReadPids(const std::string& path) {
  std::vector<pid_t> pids;
  std::ifstream in(path);
  // Reads whitespace-separated integers and stops at the first token that is not one; a missing
  // file yields an empty list.
  for (pid_t p; in >> p;) pids.push_back(p);
  return pids;
}

// Waits (bounded) until path lists n process ids.
std::vector<pid_t> AwaitPids(const std::string& path, size_t n, const ChildProcess& agent) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (ReadPids(path).size() < n && std::chrono::steady_clock::now() < deadline) {
    // The awaited text never appears, so each call is a 50 ms sleep that ends early if the agent
    // exits.
    agent.WaitForStderr("never written", 50ms);  // a bounded pause while the commands start
  }
  return ReadPids(path);
}

// Whether pid has ended: gone, or a zombie that nobody reaped yet; waits (bounded) for that.
bool EndedSoon(pid_t pid) {
  // A pidfd becomes readable once the process terminates, zombies included. If it cannot be
  // opened, for example because the process is already gone, the process counts as ended.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return true;
  pollfd p = {fd, POLLIN, 0};
  const int r = ::poll(&p, 1, 5000);
  ::close(fd);
  // poll returns 1 when the fd is readable within 5 s; 0 means a timeout and -1 an error, and both
  // report the process as still running.
  return r == 1;
}

int Threads(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // stoi skips the whitespace after "Threads:". If the file or the line is missing, the result
    // is -1.
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

std::unique_ptr<ChildProcess> StartAgent(const Coordinator& coordinator) {
  auto [child, err] = ChildProcess::Start(kAgent, {"-n", "web01", "-c", coordinator.Address()});
  EXPECT_TRUE(err.ok()) << err.message();
  // On a start failure, EXPECT records it and the child may be null, which the caller asserts on.
  return std::move(child);
}

TEST(HungCommands, CostNoThreadAndLeaveAPortCheckOnSchedule) {
  constexpr int kHung = 20;
  TempDir dir("hung");
  const std::string pids = dir.File("pids");
  testing::LoopbackSocket listener(128);
  std::vector<nlohmann::json> checks;
  for (int i = 1; i <= kHung; ++i) {
    checks.push_back(CommandCheck(i, "hang-" + std::to_string(i),
                                  "sh -c 'echo $$ >> " + pids + "; exec sleep 1000'"));
  }
  checks.push_back(PortCheck(100, listener.PortText()));
  Coordinator coordinator(checks);
  auto agent = StartAgent(coordinator);
  ASSERT_NE(agent, nullptr);
  const std::vector<pid_t> started = AwaitPids(pids, kHung, *agent);
  ASSERT_EQ(started.size(), static_cast<size_t>(kHung)) << agent->Stderr();
  // Three results from the port check show it stays on schedule while all 20 commands hang.
  ASSERT_TRUE(coordinator.WaitResults(CheckID(100), 3)) << agent->Stderr();
  // A thread per hung command would be more than 20; the agent's own threads are a handful.
  EXPECT_LT(Threads(agent->pid()), kHung) << agent->Stderr();

  ASSERT_TRUE(agent->Signal(SIGTERM).ok());
  EXPECT_EQ(agent->WaitExit(kStopBound), (ExitStatus{0, 0})) << agent->Stderr();
  for (pid_t p : started) {
    const bool ended = EndedSoon(p);
    // Survivors are killed before the expectation, so a failed run leaves no sleep behind.
    if (!ended) ::kill(p, SIGKILL);
    EXPECT_TRUE(ended) << "process " << p << " outlived the agent";
  }
}

TEST(HungCommands, WhatACommandStartedInASessionOfItsOwnEndsWithTheAgent) {
  struct Case {
    const char* name;
    const char* after;  // what the command does once its child has left
  } cases[] = {
      {"the command ends at once", "exit 0"},
      {"the command hangs", "exec sleep 1000"},
  };
  for (const Case& c : cases) {
    TempDir dir("hung");
    const std::string pids = dir.File("pids");
    // The escaped process notes its own id once it has left the command's group.
    Coordinator coordinator(std::vector<nlohmann::json>{CommandCheck(
        1, "escape",
        "sh -c \"setsid sh -c 'echo \\$\\$ >> " + pids + "; exec sleep 3333' & while [ ! -s " +
            pids + " ]; do sleep 0.01; done; " + c.after + "\"")});
    auto agent = StartAgent(coordinator);
    ASSERT_NE(agent, nullptr);
    const std::vector<pid_t> escaped = AwaitPids(pids, 1, *agent);
    ASSERT_FALSE(escaped.empty()) << c.name << ": " << agent->Stderr();
    ASSERT_TRUE(agent->Signal(SIGTERM).ok());
    EXPECT_EQ(agent->WaitExit(kStopBound), (ExitStatus{0, 0})) << agent->Stderr();
    // Rereads the file so every pid written by the time the agent stopped is checked, not only the
    // first one awaited.
    for (pid_t p : ReadPids(pids)) {
      const bool ended = EndedSoon(p);
      if (!ended) ::kill(p, SIGKILL);
      EXPECT_TRUE(ended) << c.name << ": sleep 3333 (" << p << ") outlived the agent";
    }
  }
}

}  // namespace
}  // namespace vantorel::agent::cmd
