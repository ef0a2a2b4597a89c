// The real agent against a real coordinator on 127.0.0.1: configuration, refreshes, results, stop.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/fd.hpp"
#include "platform/time.hpp"
#include "testing/certs.hpp"
#include "testing/http_server.hpp"
#include "testing/net.hpp"
#include "testing/process.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace vantorel::agent::cmd {
namespace {

using namespace std::chrono_literals;
using ::vantorel::testing::ChildOptions;
using ::vantorel::testing::ChildProcess;
using ::vantorel::testing::ExitStatus;
using ::vantorel::testing::HttpServer;
using ::vantorel::testing::RecordedRequest;
using ::vantorel::testing::ScopedEnv;
using ::vantorel::testing::TempDir;
using ::vantorel::testing::TestCertificates;

constexpr std::chrono::milliseconds kWait = 15s;
const std::string kAgent = VANTOREL_BIN_DIR "/vantorel-agent";

const char* kSubject = "00000000-0000-0000-0000-0000000000aa";
const char* kCheckA = "00000000-0000-0000-0000-00000000000a";
const char* kCheckB = "00000000-0000-0000-0000-00000000000b";
const char* kCheckC = "00000000-0000-0000-0000-00000000000c";

std::string ExpiresIn(std::chrono::seconds s) {
  return platform::FormatHTTPDate(platform::Add(platform::Now(), s));
}

// A check of a type without a probe: every run posts status None.
nlohmann::json Check(const char* id, const char* name, int interval) {
  return {{"ID", id}, {"Name", name}, {"Type", 4}, {"Interval", interval}};
}

std::string Config(const std::string& coordinator, std::vector<nlohmann::json> checks) {
  nlohmann::json doc = {{"ID", kSubject},
                        {"Name", "web01-cfg"},
                        {"Coordinators", {coordinator}},
                        {"Checks", checks},
                        {"Modified", "2016-09-01T12:00:00Z"}};
  return doc.dump();
}

// Answers the n-th configuration request (counting from 1) with script(n, server, response); over
// TLS when given a certificate.
class ScriptedCoordinator {
 public:
  using Script = std::function<void(int n, const HttpServer& self, httplib::Response&)>;

  // client_ca: over TLS, only clients with a certificate signed by a CA in this file are served.
  explicit ScriptedCoordinator(Script script, const TestCertificates::Files* tls = nullptr,
                               const std::string& client_ca = "")
      : script_(std::move(script)),
        server_holder_(tls != nullptr ? std::make_unique<HttpServer>(tls->cert, tls->key, client_ca)
                                      : std::make_unique<HttpServer>()),
        server_(*server_holder_) {
    server_.Handle("GET", "*", [this](const httplib::Request&, httplib::Response& res) {
      int n;
      {
        std::lock_guard<std::mutex> lk(mu_);
        n = ++config_requests_;
      }
      script_(n, server_, res);
    });
    server_.Handle("POST", "/checkresults",
                   [](const httplib::Request&, httplib::Response& res) { res.status = 201; });
  }

  std::string Address() const { return server_.Address(); }
  HttpServer& server() { return server_; }

  // The configuration requests so far.
  std::vector<RecordedRequest> ConfigRequests() const {
    std::vector<RecordedRequest> out;
    for (RecordedRequest& r : server_.Requests()) {
      if (r.method == "GET") out.push_back(std::move(r));
    }
    return out;
  }
  // Waits until n configuration requests have been answered or are being answered.
  bool WaitConfigRequests(int n) const {
    return server_.WaitForRequest(1, kWait).has_value() &&
           WaitUntil([&] { return static_cast<int>(ConfigRequests().size()) >= n; });
  }
  // Result posts for a check so far.
  std::vector<nlohmann::json> Results(const std::string& check) const {
    std::vector<nlohmann::json> out;
    for (const RecordedRequest& r : server_.Requests()) {
      if (r.method != "POST") continue;
      nlohmann::json doc = nlohmann::json::parse(r.body, nullptr, false);
      if (doc.is_object() && doc.value("CheckID", "") == check) out.push_back(doc);
    }
    return out;
  }
  bool WaitResults(const std::string& check, size_t n) const {
    return WaitUntil([&] { return Results(check).size() >= n; });
  }

 private:
  // Waits on the server's request arrivals until pred holds.
  bool WaitUntil(const std::function<bool()>& pred) const {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    for (size_t seen = server_.RequestCount();; ++seen) {
      if (pred()) return true;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms || !server_.WaitForRequest(seen + 1, left).has_value()) return pred();
    }
  }

  Script script_;
  mutable std::mutex mu_;
  int config_requests_ = 0;
  std::unique_ptr<HttpServer> server_holder_;
  HttpServer& server_;
};

std::unique_ptr<ChildProcess> StartAgent(const std::vector<std::string>& args,
                                         const ChildOptions& options = {}) {
  auto [child, err] = ChildProcess::Start(kAgent, args, options);
  EXPECT_TRUE(err.ok()) << err.message();
  return std::move(child);
}

TEST(EndToEnd, ConfigurationRefreshesReconcileTheChecks) {
  ScriptedCoordinator coordinator([](int n, const HttpServer& server, httplib::Response& res) {
    const std::string self = server.Address();
    switch (n) {
      case 1:  // the initial configuration: A every second, B every minute
        res.set_header("Expires", ExpiresIn(1s));
        res.set_content(Config(self, {Check(kCheckA, "check-a", 1), Check(kCheckB, "check-b", 60)}),
                        "application/json");
        return;
      case 2:  // nothing changed
        res.status = 304;
        res.set_header("Expires", ExpiresIn(1s));
        return;
      case 3:  // A goes, B now every second, C comes
        res.set_header("Expires", ExpiresIn(1s));
        res.set_content(Config(self, {Check(kCheckB, "check-b", 1), Check(kCheckC, "check-c", 1)}),
                        "application/json");
        return;
      case 4:  // an answer that does not decode changes nothing
        res.set_header("Expires", ExpiresIn(1s));
        res.set_content(R"({"Checks": 5})", "application/json");
        return;
      default:
        res.status = 304;
        res.set_header("Expires", ExpiresIn(3600s));
        return;
    }
  });
  const std::string self = coordinator.Address();

  auto agent = StartAgent({"-n", "web01", "-c", coordinator.Address(), "-r", "a,b"});
  ASSERT_NE(agent, nullptr);
  ASSERT_TRUE(agent->WaitForStderr("Configuration (updates in ", kWait)) << agent->Stderr();
  // The record line shows the configuration as the agent decoded it.
  EXPECT_NE(agent->Stderr().find(std::string("): {") + kSubject + " web01-cfg [" + self + "] [{" +
                                 kCheckA +
                                 " check-a AgentDown map[] 1 [] [] 0001-01-01 00:00:00 +0000 UTC}"),
            std::string::npos)
      << agent->Stderr();

  ASSERT_TRUE(coordinator.WaitConfigRequests(5)) << agent->Stderr();
  std::vector<RecordedRequest> requests = coordinator.ConfigRequests();
  EXPECT_EQ(requests[0].target, "/configuration/web01?roles=a,b");
  EXPECT_EQ(requests[0].Header("If-Modified-Since"), "");
  for (size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].target, "/configuration/web01-cfg") << i;
    EXPECT_NE(requests[i].Header("If-Modified-Since"), "") << i;
    EXPECT_NE(requests[i].Header("If-Modified-Since").find(" GMT"), std::string::npos) << i;
  }

  // C runs and posts; B runs every second now; A has stopped.
  ASSERT_TRUE(coordinator.WaitResults(kCheckC, 2)) << agent->Stderr();
  ASSERT_TRUE(coordinator.WaitResults(kCheckB, 3)) << agent->Stderr();
  ASSERT_TRUE(agent->WaitForStderr("Check check-a stopped.", kWait));
  const size_t a_results = coordinator.Results(kCheckA).size();
  nlohmann::json result = coordinator.Results(kCheckC).front();
  EXPECT_EQ(result["SubjectID"], kSubject);
  EXPECT_EQ(result["Status"], 0);
  EXPECT_EQ(result.size(), 5u);

  // The undecodable answer was logged as a failure and changed nothing.
  std::string err = agent->Stderr();
  EXPECT_NE(err.find("All endpoints failed. See log for individual errors."), std::string::npos);
  size_t adding = 0;
  for (size_t p = err.find("Adding check"); p != std::string::npos;
       p = err.find("Adding check", p + 1))
    ++adding;
  EXPECT_EQ(adding, 3u);  // A, B, then C; nothing for the 304s and the bad answer
  EXPECT_EQ(coordinator.Results(kCheckA).size(), a_results);

  ASSERT_TRUE(agent->Signal(SIGTERM).ok());
  EXPECT_EQ(agent->WaitExit(kWait), (ExitStatus{0, 0})) << agent->Stderr();
  // The tasks' own stop lines race the end of the process; the stop sequence's do not.
  EXPECT_NE(agent->Stderr().find("Stopping checks."), std::string::npos);
}

TEST(EndToEnd, WithoutExpiresRefreshesAboutOnceASecond) {
  ScriptedCoordinator coordinator([](int, const HttpServer&, httplib::Response& res) {
    res.set_content(R"({"Name":"web01"})", "application/json");
  });
  auto agent = StartAgent({"-n", "web01", "-c", coordinator.Address()});
  ASSERT_NE(agent, nullptr);
  ASSERT_TRUE(agent->WaitForStderr("Configuration (updates in -2562047h47m16.854775808s)", kWait))
      << agent->Stderr();
  // The configuration names no coordinators, so refreshes fail; still no busy loop.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(agent->WaitForStderr("No endpoints provided.", kWait));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  ASSERT_TRUE(agent->Signal(SIGINT).ok());
  EXPECT_EQ(agent->WaitExit(kWait), (ExitStatus{0, 0}));
}

TEST(EndToEnd, InitialFetchFailureExitsWithOne) {
  int closed_port;
  {
    HttpServer gone;
    closed_port = gone.port();
  }
  auto agent = StartAgent({"-n", "web01", "-c", "127.0.0.1:" + std::to_string(closed_port)});
  ASSERT_NE(agent, nullptr);
  EXPECT_EQ(agent->WaitExit(kWait), (ExitStatus{1, 0}));
  std::string err = agent->Stderr();
  EXPECT_NE(err.find("Received object from http://127.0.0.1:" + std::to_string(closed_port) +
                     "/configuration/web01?roles=default in "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Failed to get initial configuration: All endpoints failed. See log for "
                     "individual errors."),
            std::string::npos)
      << err;
}

// A command check: Type 1 with the command text.
nlohmann::json CommandCheck(const char* id, const char* name, int interval,
                            const std::string& command) {
  return {{"ID", id},
          {"Name", name},
          {"Type", 1},
          {"Interval", interval},
          {"Parameters", {{"command", command}}}};
}

// A command that never ends: it notes its own id and that of the process it starts in its group,
// one per line, in pids, then waits.
std::string HangingCommand(const std::string& pids) {
  return "sh -c 'echo $$ >> " + pids + "; sleep 1000 & echo $! >> " + pids + "; wait'";
}

std::vector<pid_t> ReadPids(const std::string& path) {
  std::vector<pid_t> pids;
  std::ifstream in(path);
  for (pid_t p; in >> p;) pids.push_back(p);
  return pids;
}

// Whether pid has ended: gone, or a zombie that nobody reaped yet. A process that was sent SIGKILL
// ends as soon as it is scheduled, so this waits (bounded) for that moment.
bool EndedSoon(pid_t pid);

bool Ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  const size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

bool EndedSoon(pid_t pid) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return Ended(pid);
  pollfd p = {fd, POLLIN, 0};
  ::poll(&p, 1, 2000);
  ::close(fd);
  return Ended(pid);
}

// The resident set of a process, in KiB; 0 when it cannot be read.
int64_t ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return 0;
}

// How long a stop may take: the agent's own bound, and a second for a loaded test machine.
constexpr std::chrono::milliseconds kStopBound = 6s;

TEST(EndToEnd, StopEndsHungCommandsPromptlyAndLeavesNoProcess) {
  TempDir dir("endtoend");
  const std::string pids = dir.File("pids");
  ScriptedCoordinator coordinator([&](int, const HttpServer& server, httplib::Response& res) {
    res.set_header("Expires", ExpiresIn(3600s));
    res.set_content(
        Config(server.Address(), {CommandCheck(kCheckA, "hang-a", 1, HangingCommand(pids)),
                                  CommandCheck(kCheckB, "hang-b", 1, HangingCommand(pids)),
                                  CommandCheck(kCheckC, "hang-c", 1, HangingCommand(pids))}),
        "application/json");
  });
  auto agent = StartAgent({"-n", "web01", "-c", coordinator.Address()});
  ASSERT_NE(agent, nullptr);
  ASSERT_TRUE(agent->WaitForSignalHandler(SIGTERM, kWait));
  // Each command notes two processes once it runs.
  ASSERT_TRUE(agent->WaitForStderr("Executing check hang-c every 1s", kWait)) << agent->Stderr();
  for (auto deadline = std::chrono::steady_clock::now() + kWait;
       ReadPids(pids).size() < 6 && std::chrono::steady_clock::now() < deadline;) {
    agent->WaitForStderr("never written", 50ms);  // a bounded pause while the commands start
  }
  const std::vector<pid_t> started = ReadPids(pids);
  ASSERT_EQ(started.size(), 6u) << agent->Stderr();

  ASSERT_TRUE(agent->Signal(SIGTERM).ok());
  EXPECT_EQ(agent->WaitExit(kStopBound), (ExitStatus{0, 0})) << agent->Stderr();
  const std::string err = agent->Stderr();
  const size_t got = err.find("Got signal:");
  const size_t loop = err.find("Stopping configuration loop.");
  const size_t stopped = err.find("Reconfiguration stopped.");
  const size_t checks = err.find("Stopping checks.");
  ASSERT_NE(checks, std::string::npos) << err;
  EXPECT_LT(got, loop);
  EXPECT_LT(loop, stopped);
  EXPECT_LT(stopped, checks);
  for (pid_t p : started) {
    EXPECT_TRUE(EndedSoon(p)) << "process " << p << " outlived the agent";
    if (!Ended(p)) ::kill(p, SIGKILL);
  }
}

TEST(EndToEnd, ARefreshIsNotHeldUpByHungChecks) {
  TempDir dir("endtoend");
  const std::string pids = dir.File("pids");
  ScriptedCoordinator coordinator([&](int n, const HttpServer& server, httplib::Response& res) {
    if (n == 1) {
      res.set_header("Expires", ExpiresIn(1s));
      res.set_content(
          Config(server.Address(), {CommandCheck(kCheckA, "hang-a", 1, HangingCommand(pids)),
                                    CommandCheck(kCheckB, "hang-b", 1, HangingCommand(pids)),
                                    Check(kCheckC, "steady", 1)}),
          "application/json");
      return;
    }
    // The hung checks go; a new one comes.
    res.set_header("Expires", ExpiresIn(3600s));
    res.set_content(
        Config(server.Address(), {Check(kCheckC, "steady", 1),
                                  Check("00000000-0000-0000-0000-00000000000d", "new", 1)}),
        "application/json");
  });
  auto agent = StartAgent({"-n", "web01", "-c", coordinator.Address()});
  ASSERT_NE(agent, nullptr);
  ASSERT_TRUE(coordinator.WaitConfigRequests(2)) << agent->Stderr();
  // The removed checks' runs are cancelled at once; the new check runs without waiting for them.
  EXPECT_TRUE(agent->WaitForStderr("Check hang-a stopped.", 3s)) << agent->Stderr();
  EXPECT_TRUE(agent->WaitForStderr("Check hang-b stopped.", 3s)) << agent->Stderr();
  EXPECT_TRUE(coordinator.WaitResults("00000000-0000-0000-0000-00000000000d", 1))
      << agent->Stderr();
  EXPECT_TRUE(coordinator.Results(kCheckA).empty());
  EXPECT_NE(agent->Stderr().find("Run of check hang-a cancelled."), std::string::npos);
  for (pid_t p : ReadPids(pids)) {
    EXPECT_TRUE(EndedSoon(p)) << "process " << p << " of a removed check still runs";
  }
  ASSERT_TRUE(agent->Signal(SIGTERM).ok());
  EXPECT_EQ(agent->WaitExit(kStopBound), (ExitStatus{0, 0})) << agent->Stderr();
}

TEST(EndToEnd, AChattyCommandDoesNotGrowTheAgent) {
  ScriptedCoordinator coordinator([](int, const HttpServer& server, httplib::Response& res) {
    res.set_header("Expires", ExpiresIn(3600s));
    res.set_content(Config(server.Address(), {CommandCheck(kCheckA, "chatty", 60, "yes")}),
                    "application/json");
  });
  auto agent = StartAgent({"-n", "web01", "-c", coordinator.Address()});
  ASSERT_NE(agent, nullptr);
  ASSERT_TRUE(agent->WaitForStderr("Executing yes with 0 args", kWait)) << agent->Stderr();
  const int64_t before = ResidentKiB(agent->pid());
  // `yes` writes hundreds of MB a second; three seconds of it would be a gigabyte kept.
  EXPECT_FALSE(agent->WaitExit(3s).has_value());
  const int64_t after = ResidentKiB(agent->pid());
  ASSERT_GT(before, 0);
  EXPECT_LT(after - before, 16 * 1024) << "resident KiB went from " << before << " to " << after;
  ASSERT_TRUE(agent->Signal(SIGTERM).ok());
  EXPECT_EQ(agent->WaitExit(kStopBound), (ExitStatus{0, 0})) << agent->Stderr();
}

TEST(EndToEnd, StopCutsAConfigurationExchangeShort) {
  ScriptedCoordinator coordinator([&](int n, const HttpServer& server, httplib::Response& res) {
    if (n >= 2) {
      // The refresh never gets an answer while the agent lives.
      while (!server.WaitUntilStopping(1s)) {
      }
      return;
    }
    res.set_header("Expires", ExpiresIn(1s));
    res.set_content(Config(server.Address(), {}), "application/json");
  });
  auto agent = StartAgent({"-n", "web01", "-c", coordinator.Address()});
  ASSERT_NE(agent, nullptr);
  ASSERT_TRUE(coordinator.WaitConfigRequests(2));  // the refresh is under way
  ASSERT_TRUE(agent->WaitForSignalHandler(SIGTERM, kWait));
  ASSERT_TRUE(agent->Signal(SIGTERM).ok());
  EXPECT_EQ(agent->WaitExit(kStopBound), (ExitStatus{0, 0})) << agent->Stderr();
  const std::string err = agent->Stderr();
  EXPECT_LT(err.find("Stopping configuration loop."), err.find("Reconfiguration stopped."));
  EXPECT_LT(err.find("Reconfiguration stopped."), err.find("Stopping checks.")) << err;
}

TEST(EndToEnd, StopDuringTheInitialFetchEndsWithZero) {
  ScriptedCoordinator coordinator([&](int, const HttpServer& server, httplib::Response&) {
    while (!server.WaitUntilStopping(1s)) {
    }
  });
  auto agent = StartAgent({"-n", "web01", "-c", coordinator.Address()});
  ASSERT_NE(agent, nullptr);
  ASSERT_TRUE(coordinator.WaitConfigRequests(1));
  ASSERT_TRUE(agent->WaitForSignalHandler(SIGTERM, kWait));
  ASSERT_TRUE(agent->Signal(SIGTERM).ok());
  EXPECT_EQ(agent->WaitExit(kStopBound), (ExitStatus{0, 0})) << agent->Stderr();
  EXPECT_EQ(agent->Stderr().find("Failed to get initial configuration"), std::string::npos);
}

// What a process holds open on descriptor fd; "" when nothing.
std::string DescriptorTarget(pid_t pid, int fd) {
  std::error_code ec;
  const auto target = std::filesystem::read_symlink(
      "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec);
  return ec ? "" : target.string();
}

// A pipe made by the test for a child's standard error; O_CLOEXEC, so only the child's copy of
// the writing end is passed on.
struct TestPipe {
  TestPipe() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) == 0) {
      read_end = platform::Fd(p[0]);
      write_end = platform::Fd(p[1]);
    }
  }
  platform::Fd read_end;
  platform::Fd write_end;
};

// The wire value of status OK.
constexpr int kStatusOK = 1;

// Whoever starts the agent may leave it in a state it must not take as it is; started so, it still
// runs its commands, logs and stops as usual.
struct InheritedCase {
  const char* name;
  ChildOptions options;
  bool stderr_reader_gone = false;  // standard error a pipe whose reader has closed it
};

void PrintTo(const InheritedCase& c, std::ostream* os) { *os << c.name; }

class InheritedStateTest : public ::testing::TestWithParam<InheritedCase> {};

TEST_P(InheritedStateTest, CommandsRunAndTheAgentStops) {
  const InheritedCase& c = GetParam();
  ScriptedCoordinator coordinator([](int, const HttpServer& server, httplib::Response& res) {
    res.set_header("Expires", ExpiresIn(3600s));
    res.set_content(Config(server.Address(), {CommandCheck(kCheckA, "true", 1, "true")}),
                    "application/json");
  });
  ChildOptions options = c.options;
  TestPipe gone;
  if (c.stderr_reader_gone) {
    ASSERT_TRUE(gone.write_end.valid());
    gone.read_end.Reset();
    options.stderr_to = gone.write_end.get();
  }
  auto agent = StartAgent({"-n", "web01", "-c", coordinator.Address()}, options);
  ASSERT_NE(agent, nullptr);
  gone.write_end.Reset();

  // A command check posts OK: its command was reaped by the agent, not by the kernel.
  ASSERT_TRUE(coordinator.WaitResults(kCheckA, 2)) << agent->Stderr();
  for (const nlohmann::json& result : coordinator.Results(kCheckA)) {
    EXPECT_EQ(result["Status"], kStatusOK) << result.dump() << "\n" << agent->Stderr();
  }
  // Standard descriptors it was started without are the null device, not one of its own.
  for (int fd : c.options.closed) {
    EXPECT_EQ(DescriptorTarget(agent->pid(), fd), "/dev/null") << "descriptor " << fd;
  }
  const bool logs = !c.stderr_reader_gone &&
                    std::find(c.options.closed.begin(), c.options.closed.end(), STDERR_FILENO) ==
                        c.options.closed.end();
  if (logs) {
    EXPECT_TRUE(agent->WaitForStderr("Exit Status: 0", kWait)) << agent->Stderr();
    EXPECT_EQ(agent->Stderr().find("Got signal:"), std::string::npos) << agent->Stderr();
  }

  ASSERT_TRUE(agent->WaitForSignalHandler(SIGTERM, kWait));
  ASSERT_TRUE(agent->Signal(SIGTERM).ok());
  EXPECT_EQ(agent->WaitExit(kStopBound), (ExitStatus{0, 0})) << agent->Stderr();
  if (logs) {
    EXPECT_NE(agent->Stderr().find("Got signal:  terminated"), std::string::npos)
        << agent->Stderr();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Agent, InheritedStateTest,
    ::testing::Values(
        InheritedCase{"SIGCHLD ignored", ChildOptions{.ignored = {SIGCHLD}}},
        InheritedCase{"a dead log pipe", ChildOptions{}, true},
        InheritedCase{"stop signals blocked", ChildOptions{.blocked = {SIGINT, SIGTERM}}},
        InheritedCase{"stop signals ignored", ChildOptions{.ignored = {SIGINT, SIGTERM}}},
        InheritedCase{"input and output closed", ChildOptions{.closed = {0, 1}}},
        InheritedCase{"every standard descriptor closed", ChildOptions{.closed = {0, 1, 2}}}),
    [](const ::testing::TestParamInfo<InheritedCase>& info) {
      std::string name = info.param.name;
      std::replace_if(
          name.begin(), name.end(), [](char ch) { return !std::isalnum(ch); }, '_');
      return name;
    });

TEST(EndToEnd, StopEndsTheProcessWhenStandardErrorBlocks) {
  // Standard error is a pipe that nobody reads once the agent runs: a stalled journal, a dead
  // `| tee` that did not close its end. A hung command runs too: the stop never gets to end it
  // in its own steps, and it must not outlive the agent all the same.
  TempDir dir("endtoend");
  const std::string pids = dir.File("pids");
  ScriptedCoordinator coordinator([&](int, const HttpServer& server, httplib::Response& res) {
    res.set_header("Expires", ExpiresIn(3600s));
    res.set_content(
        Config(server.Address(), {CommandCheck(kCheckA, "true", 1, "true"),
                                  CommandCheck(kCheckB, "hang", 1, HangingCommand(pids))}),
        "application/json");
  });
  TestPipe log;
  ASSERT_TRUE(log.write_end.valid());
  auto agent = StartAgent({"-n", "web01", "-c", coordinator.Address()},
                          ChildOptions{.stderr_to = log.write_end.get()});
  ASSERT_NE(agent, nullptr);
  ASSERT_TRUE(coordinator.WaitResults(kCheckA, 1));
  ASSERT_TRUE(agent->WaitForSignalHandler(SIGTERM, kWait));
  for (auto deadline = std::chrono::steady_clock::now() + kWait;
       ReadPids(pids).size() < 2 && std::chrono::steady_clock::now() < deadline;) {
    agent->WaitExit(50ms);  // a bounded pause while the command starts
  }
  const std::vector<pid_t> started = ReadPids(pids);
  ASSERT_EQ(started.size(), 2u);

  // Fill the pipe, so that the agent's next log write blocks. The filler opens the pipe anew:
  // non-blocking on a description of its own, the agent's stays blocking.
  platform::Fd filler(::open(("/proc/self/fd/" + std::to_string(log.write_end.get())).c_str(),
                             O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(filler.valid());
  const std::string bytes(4096, 'x');
  while (::write(filler.get(), bytes.data(), bytes.size()) > 0) {
  }
  ASSERT_EQ(errno, EAGAIN);
  // Room for no line at all.
  while (::write(filler.get(), bytes.data(), 1) > 0) {
  }
  ASSERT_TRUE(agent->Signal(SIGTERM).ok());
  EXPECT_EQ(agent->WaitExit(kStopBound), (ExitStatus{0, 0}));
  for (pid_t p : started) {
    EXPECT_TRUE(EndedSoon(p)) << "process " << p << " outlived the agent";
    if (!Ended(p)) ::kill(p, SIGKILL);
  }
}

const TestCertificates& Certs() {
  static const TestCertificates certs;
  return certs;
}

// Whether the process maps a library whose file name holds name.
bool Maps(pid_t pid, const std::string& name) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    const size_t slash = line.rfind('/');
    if (slash != std::string::npos && line.find(name, slash) != std::string::npos) return true;
  }
  return false;
}

std::set<int> PostPorts(const HttpServer& server) {
  std::set<int> ports;
  for (const RecordedRequest& r : server.Requests()) {
    if (r.method == "POST") ports.insert(r.remote_port);
  }
  return ports;
}

// Started with an https coordinator and the test CA as its trust, the agent fetches, refreshes and
// posts over TLS, on kept connections; it never uses the plain coordinator its configuration
// lists, and says so once.
TEST(EndToEnd, AnHttpsCoordinatorConfiguresAndTakesTheResultsOverTls) {
  ScopedEnv env;
  env.Set("SSL_CERT_FILE", Certs().ca_file().c_str());
  env.Set("SSL_CERT_DIR", nullptr);
  HttpServer plain;
  plain.Handle("*", "*", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  ScriptedCoordinator coordinator(
      [&](int n, const HttpServer& server, httplib::Response& res) {
        res.set_header("Expires", ExpiresIn(n == 1 ? 1s : 3600s));
        nlohmann::json doc = nlohmann::json::parse(
            Config(server.Address(), {Check(kCheckA, "check-a", 1), Check(kCheckB, "check-b", 1)}));
        doc["Coordinators"] = {"http://" + plain.Address(), server.Address()};
        res.set_content(doc.dump(), "application/json");
      },
      &Certs().good);
  auto agent = StartAgent({"-n", "web01", "-c", "https://" + coordinator.Address()});
  ASSERT_NE(agent, nullptr);
  ASSERT_TRUE(coordinator.WaitConfigRequests(2)) << agent->Stderr();
  ASSERT_TRUE(coordinator.WaitResults(kCheckA, 4)) << agent->Stderr();
  ASSERT_TRUE(coordinator.WaitResults(kCheckB, 4)) << agent->Stderr();
  EXPECT_EQ(coordinator.ConfigRequests()[0].target, "/configuration/web01?roles=default");
  EXPECT_EQ(plain.RequestCount(), 0u);
  const std::string err = agent->Stderr();
  const std::string url = "https://" + coordinator.Address();
  EXPECT_NE(err.find("Received object from " + url + "/configuration/web01?roles=default in "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Saved object to " + url + "/checkresults in "), std::string::npos) << err;
  const std::string not_used = "Coordinator http://" + plain.Address() + " is not used";
  EXPECT_NE(err.find(not_used), std::string::npos) << err;
  EXPECT_EQ(err.find(not_used), err.rfind(not_used)) << "the refresh gave the same list";
  // Results posted together share a connection.
  EXPECT_LT(PostPorts(coordinator.server()).size(),
            coordinator.Results(kCheckA).size() + coordinator.Results(kCheckB).size());
  EXPECT_TRUE(Maps(agent->pid(), "libssl.so")) << "the check below would prove nothing";
  ASSERT_TRUE(agent->Signal(SIGTERM).ok());
  EXPECT_EQ(agent->WaitExit(kStopBound), (ExitStatus{0, 0})) << agent->Stderr();
}

TEST(EndToEnd, APlainAgentLoadsNoTlsLibrary) {
  ScriptedCoordinator coordinator([](int, const HttpServer& server, httplib::Response& res) {
    res.set_header("Expires", ExpiresIn(3600s));
    res.set_content(Config(server.Address(), {Check(kCheckA, "check-a", 1)}), "application/json");
  });
  auto agent = StartAgent({"-n", "web01", "-c", coordinator.Address()});
  ASSERT_NE(agent, nullptr);
  ASSERT_TRUE(coordinator.WaitResults(kCheckA, 2)) << agent->Stderr();
  for (const char* lib : {"libssl.so", "libcrypto.so", "libcurl.so"}) {
    EXPECT_FALSE(Maps(agent->pid(), lib)) << lib;
  }
  ASSERT_TRUE(agent->Signal(SIGTERM).ok());
  EXPECT_EQ(agent->WaitExit(kStopBound), (ExitStatus{0, 0})) << agent->Stderr();
}

// An initial fetch that fails over TLS ends the agent with status 1, the cause in its line.
TEST(EndToEnd, AnInitialFetchThatFailsVerificationExitsWithOne) {
  const TestCertificates& certs = Certs();
  struct Case {
    const char* name;
    const TestCertificates::Files* files;  // nullptr: a plain server
    const char* trust;                     // SSL_CERT_FILE, or the system's store
    std::string cause;
  };
  const Case cases[] = {
      {"the system's store", &certs.good, nullptr, "certificate signed by an unknown issuer"},
      {"expired", &certs.expired, certs.ca_file().c_str(), "certificate expired"},
      {"another name", &certs.wrong_name, certs.ca_file().c_str(),
       "certificate not valid for 127.0.0.1"},
      {"plain", nullptr, certs.ca_file().c_str(), "the server does not speak TLS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    env.Set("SSL_CERT_FILE", c.trust);
    env.Set("SSL_CERT_DIR", nullptr);
    ScriptedCoordinator coordinator(
        [](int, const HttpServer& server, httplib::Response& res) {
          res.set_content(Config(server.Address(), {}), "application/json");
        },
        c.files);
    const std::string url =
        "https://" + coordinator.Address() + "/configuration/web01?roles=default";
    auto agent = StartAgent({"-n", "web01", "-c", "https://" + coordinator.Address()});
    ASSERT_NE(agent, nullptr);
    EXPECT_EQ(agent->WaitExit(kWait), (ExitStatus{1, 0}));
    const std::string err = agent->Stderr();
    EXPECT_NE(err.find(url + " => Get \"" + url + "\": TLS handshake: " + c.cause),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("Failed to get initial configuration: All endpoints failed."),
              std::string::npos)
        << err;
    EXPECT_TRUE(coordinator.ConfigRequests().empty());
  }
}

// ---- The agent's client certificate -------------------------------------------------------------

// A pair in CREDENTIALS_DIRECTORY is presented to a coordinator that requires one, and no command
// the agent runs sees the variable.
TEST(EndToEnd, TheClientCertificateOfTheCredentialsIsPresentedToTheCoordinator) {
  const TestCertificates& certs = Certs();
  TempDir credentials("endtoend");
  TempDir out("endtoend");
  ASSERT_TRUE(certs.MakeClient({.serial = 42}, credentials.File("")));
  ScopedEnv env;
  env.Set("SSL_CERT_FILE", certs.ca_file().c_str());
  env.Set("SSL_CERT_DIR", nullptr);
  env.Set("CREDENTIALS_DIRECTORY", credentials.Path().c_str());
  const std::string seen = out.File("seen");
  ScriptedCoordinator coordinator(
      [&](int, const HttpServer& server, httplib::Response& res) {
        res.set_header("Expires", ExpiresIn(3600s));
        res.set_content(Config(server.Address(),
                               {Check(kCheckA, "check-a", 1),
                                CommandCheck(kCheckB, "check-b", 1,
                                             "sh -c 'echo \"[${CREDENTIALS_DIRECTORY-unset}]\" > " +
                                                 seen + "'")}),
                        "application/json");
      },
      &certs.good, certs.ca_file());
  auto agent = StartAgent({"-n", "web01", "-c", "https://" + coordinator.Address()});
  ASSERT_NE(agent, nullptr);
  ASSERT_TRUE(coordinator.WaitResults(kCheckA, 2)) << agent->Stderr();
  ASSERT_TRUE(coordinator.WaitResults(kCheckB, 1)) << agent->Stderr();
  for (const RecordedRequest& r : coordinator.server().Requests()) {
    EXPECT_EQ(r.client_serial, "42") << r.method << " " << r.target;
  }
  std::ifstream in(seen);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "[unset]");
  EXPECT_NE(agent->Stderr().find("Presenting the client certificate " +
                                 credentials.File("tls-client.pem") + " to coordinators"),
            std::string::npos);
  ASSERT_TRUE(agent->Signal(SIGTERM).ok());
  EXPECT_EQ(agent->WaitExit(kStopBound), (ExitStatus{0, 0})) << agent->Stderr();
}

// A pair that cannot be used ends the agent at start, whatever the coordinator's scheme, before
// any request; a coordinator that refuses the agent's certificate names the cause.
TEST(EndToEnd, AClientCertificateThatCannotBeUsedFailsTheStart) {
  const TestCertificates& certs = Certs();
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> make;
    std::string want;  // the line after "Cannot use the client certificate: <dir>/"
  };
  const Case cases[] = {
      {"the certificate alone",
       [&](const TempDir& dir) {
         ASSERT_TRUE(certs.MakeClient({}, dir.File("")));
         std::filesystem::remove(dir.File("tls-client.key"));
       },
       "tls-client.key: missing, while the certificate tls-client.pem is there"},
      {"the key of another pair",
       [&](const TempDir& dir) {
         TempDir other("endtoend");
         ASSERT_TRUE(certs.MakeClient({}, other.File("")));
         ASSERT_TRUE(certs.MakeClient({}, dir.File("")));
         std::filesystem::rename(other.File("tls-client.key"), dir.File("tls-client.key"));
       },
       "tls-client.key: the private key does not match the certificate in DIR/tls-client.pem"},
      {"expired",
       [&](const TempDir& dir) { ASSERT_TRUE(certs.MakeClient({.expired = true}, dir.File(""))); },
       "tls-client.pem: the certificate has expired"},
  };
  for (const Case& c : cases) {
    for (bool https : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (https ? " over https" : " over http"));
      TempDir credentials("endtoend");
      c.make(credentials);
      ScopedEnv env;
      env.Set("SSL_CERT_FILE", certs.ca_file().c_str());
      env.Set("CREDENTIALS_DIRECTORY", credentials.File("").c_str());
      ScriptedCoordinator coordinator(
          [](int, const HttpServer& server, httplib::Response& res) {
            res.set_content(Config(server.Address(), {}), "application/json");
          },
          https ? &certs.good : nullptr);
      auto agent = StartAgent(
          {"-n", "web01", "-c", (https ? "https://" : "http://") + coordinator.Address()});
      ASSERT_NE(agent, nullptr);
      EXPECT_EQ(agent->WaitExit(kWait), (ExitStatus{1, 0}));
      std::string want = c.want;
      if (size_t at = want.find("DIR"); at != std::string::npos) {
        want.replace(at, 3, credentials.Path());
      }
      const std::string err = agent->Stderr();
      EXPECT_NE(err.find("Cannot use the client certificate: " + credentials.File(want)),
                std::string::npos)
          << err;
      EXPECT_EQ(coordinator.server().RequestCount(), 0u);
      // The options come first: --version does not depend on the pair.
      auto version = StartAgent({"--version"});
      ASSERT_NE(version, nullptr);
      EXPECT_EQ(version->WaitExit(kWait), (ExitStatus{0, 0}));
    }
  }

  // Refused by the coordinator: no certificate at all.
  ScopedEnv env;
  env.Set("SSL_CERT_FILE", certs.ca_file().c_str());
  env.Set("CREDENTIALS_DIRECTORY", nullptr);
  ScriptedCoordinator coordinator(
      [](int, const HttpServer& server, httplib::Response& res) {
        res.set_content(Config(server.Address(), {}), "application/json");
      },
      &certs.good, certs.ca_file());
  auto agent = StartAgent({"-n", "web01", "-c", "https://" + coordinator.Address()});
  ASSERT_NE(agent, nullptr);
  EXPECT_EQ(agent->WaitExit(kWait), (ExitStatus{1, 0}));
  const std::string err = agent->Stderr();
  EXPECT_NE(err.find("the server requires a client certificate and none was presented"),
            std::string::npos)
      << err;
}

// A server that takes the connection and never answers the ClientHello holds neither the initial
// fetch nor the stop.
TEST(EndToEnd, AStopDuringAStuckHandshakeEndsWithZero) {
  ScopedEnv env;
  env.Set("SSL_CERT_FILE", Certs().ca_file().c_str());
  testing::LoopbackSocket listener(16);
  auto agent = StartAgent({"-n", "web01", "-c", "https://127.0.0.1:" + listener.PortText()});
  ASSERT_NE(agent, nullptr);
  std::optional<testing::LoopbackSocket> conn = listener.Accept(kWait);
  ASSERT_TRUE(conn.has_value()) << agent->Stderr();
  // The ClientHello has come: the agent waits inside the handshake.
  pollfd p{conn->fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, static_cast<int>(kWait.count())), 1);
  unsigned char first = 0;
  ASSERT_EQ(::recv(conn->fd(), &first, 1, 0), 1);
  EXPECT_EQ(first, 0x16) << "a TLS handshake record";
  ASSERT_TRUE(agent->WaitForSignalHandler(SIGTERM, kWait));
  ASSERT_TRUE(agent->Signal(SIGTERM).ok());
  EXPECT_EQ(agent->WaitExit(kStopBound), (ExitStatus{0, 0})) << agent->Stderr();
  EXPECT_EQ(agent->Stderr().find("Failed to get initial configuration"), std::string::npos);
}

}  // namespace
}  // namespace vantorel::agent::cmd
