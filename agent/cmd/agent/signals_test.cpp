// The real agent and the signals an operator or a terminal sends it, and what it tells the service
// manager (a datagram socket of the test's, named in NOTIFY_SOCKET) as it starts, fails and stops.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/fd.hpp"
#include "platform/time.hpp"
#include "testing/http_server.hpp"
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
using ::vantorel::testing::ScopedEnv;
using ::vantorel::testing::TempDir;

constexpr std::chrono::milliseconds kWait = 15s;
// How long a stop may take: the agent's own bound, and a second for a loaded test machine.
constexpr std::chrono::milliseconds kStopBound = 6s;
const std::string kAgent = VANTOREL_BIN_DIR "/vantorel-agent";

const char* kCheckA = "00000000-0000-0000-0000-00000000000a";
const char* kCheckB = "00000000-0000-0000-0000-00000000000b";

// A check of a type without a probe: every run posts status None.
nlohmann::json PlainCheck(const char* id, const char* name, int interval) {
  return {{"ID", id}, {"Name", name}, {"Type", 4}, {"Interval", interval}};
}

nlohmann::json CommandCheck(const char* id, const char* name, int interval,
                            const std::string& command) {
  return {{"ID", id},
          {"Name", name},
          {"Type", 1},
          {"Interval", interval},
          {"Parameters", {{"command", command}}}};
}

// A coordinator that answers every configuration request with checks (refresh an hour away) and
// takes every result.
class Coordinator {
 public:
  explicit Coordinator(std::vector<nlohmann::json> checks) {
    server_.Handle("GET", "*", [this, checks](const httplib::Request&, httplib::Response& res) {
      res.set_header("Expires", platform::FormatHTTPDate(
                                    platform::Add(platform::Now(), std::chrono::hours(1))));
      const nlohmann::json doc = {{"ID", "00000000-0000-0000-0000-0000000000aa"},
                                  {"Name", "web01"},
                                  {"Coordinators", {server_.Address()}},
                                  {"Checks", checks}};
      res.set_content(doc.dump(), "application/json");
    });
    server_.Handle("POST", "/checkresults",
                   [](const httplib::Request&, httplib::Response& res) { res.status = 201; });
  }
  std::string Address() const { return server_.Address(); }

  size_t Results() const {
    size_t n = 0;
    for (const auto& r : server_.Requests()) n += r.method == "POST" ? 1 : 0;
    return n;
  }
  // Waits until n results have come.
  bool WaitResults(size_t n) const {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    for (size_t seen = server_.RequestCount(); Results() < n; ++seen) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms || !server_.WaitForRequest(seen + 1, left).has_value()) return Results() >= n;
    }
    return true;
  }

 private:
  HttpServer server_;
};

// The service manager's end: a datagram socket on an abstract name of the test's own.
class Manager {
 public:
  Manager() {
    static std::atomic<int> count{0};
    address_ = "@vantorel-signals-test-" + std::to_string(::getpid()) + "-" +
               std::to_string(count.fetch_add(1));
    fd_ = platform::Fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    EXPECT_TRUE(fd_.valid());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, address_.data() + 1, address_.size() - 1);
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), size), 0) << address_;
  }
  const std::string& address() const { return address_; }

  // The next report, or nothing within the wait.
  std::optional<std::string> Next() {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(kWait.count())) != 1) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  std::string address_;
  platform::Fd fd_;
};

// Starts the agent with the manager's socket in its environment.
std::unique_ptr<ChildProcess> StartAgent(const Manager& manager, const std::string& coordinator,
                                         const ChildOptions& options = {}) {
  ScopedEnv env;
  env.Set("NOTIFY_SOCKET", manager.address().c_str());
  auto [child, err] = ChildProcess::Start(kAgent, {"-n", "web01", "-c", coordinator}, options);
  EXPECT_TRUE(err.ok()) << err.message();
  return std::move(child);
}

// The reports up to and including the one that says the agent is ready.
std::vector<std::string> ReportsUntilReady(Manager& manager) {
  std::vector<std::string> reports;
  while (std::optional<std::string> r = manager.Next()) {
    reports.push_back(*r);
    if (r->rfind("READY=1\n", 0) == 0) break;
  }
  return reports;
}

const std::regex kRunning2(
    R"(READY=1\nSTATUS=Running 2 checks; configuration fetched at \d{4}/\d\d/\d\d \d\d:\d\d:\d\d)");

// The messages of the log entries in err, without their date and time; a line without them
// continues the entry before it.
std::vector<std::string> LogMessages(const std::string& err) {
  static const std::regex kEntry(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$)");
  std::vector<std::string> messages;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, kEntry)) {
      messages.push_back(m[1]);
    } else if (!messages.empty()) {
      messages.back() += "\n" + line;
    }
  }
  return messages;
}

// The text of a file once it holds a whole line (bounded wait while a command writes it).
std::string WaitForLine(const ChildProcess& agent, const std::string& path) {
  for (auto deadline = std::chrono::steady_clock::now() + kWait;
       std::chrono::steady_clock::now() < deadline;) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!text.empty() && text.back() == '\n') return text;
    agent.WaitForStderr("never written", 50ms);  // a bounded pause while the command starts
  }
  return "";
}

// Whether pid has ended (gone, or a zombie nobody reaped yet), waiting up to 2 s for it.
bool EndedSoon(pid_t pid) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    pollfd p = {fd, POLLIN, 0};
    ::poll(&p, 1, 2000);
    ::close(fd);
  }
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  const size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

// Kills a command that a failed test would leave behind (its group is not the agent's).
struct KillAtEnd {
  pid_t pid = 0;
  ~KillAtEnd() {
    if (pid > 0 && !EndedSoon(pid)) ::kill(pid, SIGKILL);
  }
};

struct StopCase {
  int signo;
  const char* description;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.description; }

class StopSignalTest : public ::testing::TestWithParam<StopCase> {};

// Each stop signal runs the same stop: its lines, the manager told at once, no command left.
TEST_P(StopSignalTest, StopsInOrderAndLeavesNoCommand) {
  const StopCase& c = GetParam();
  TempDir dir("signals");
  const std::string pid_file = dir.File("pid");
  Coordinator coordinator(std::vector<nlohmann::json>{CommandCheck(
      kCheckA, "sleeper", 3600, "sh -c 'echo $$ > " + pid_file + "; exec sleep 3333'")});
  Manager manager;
  auto agent = StartAgent(manager, coordinator.Address());
  ASSERT_NE(agent, nullptr);
  ASSERT_FALSE(ReportsUntilReady(manager).empty());
  const std::string pid_text = WaitForLine(*agent, pid_file);
  ASSERT_FALSE(pid_text.empty()) << agent->Stderr();
  const pid_t sleeper = std::stoi(pid_text);
  KillAtEnd leftover{sleeper};
  ASSERT_TRUE(agent->WaitForSignalHandler(c.signo, kWait));

  ASSERT_TRUE(agent->Signal(c.signo).ok());
  EXPECT_EQ(manager.Next(),
            std::string("STOPPING=1\nSTATUS=Stopping: got signal ") + c.description);
  EXPECT_EQ(agent->WaitExit(kStopBound), (ExitStatus{0, 0})) << agent->Stderr();
  std::vector<std::string> messages = LogMessages(agent->Stderr());
  auto got =
      std::find(messages.begin(), messages.end(), std::string("Got signal:  ") + c.description);
  ASSERT_NE(got, messages.end()) << agent->Stderr();
  std::vector<std::string> stop(got, messages.end());
  const std::vector<std::string> want = {std::string("Got signal:  ") + c.description,
                                         "Stopping configuration loop.", "Reconfiguration stopped.",
                                         "Stopping checks."};
  ASSERT_GE(stop.size(), want.size()) << agent->Stderr();
  EXPECT_EQ(std::vector<std::string>(stop.begin(), stop.begin() + 4), want) << agent->Stderr();
  EXPECT_TRUE(EndedSoon(sleeper)) << "the command outlived the agent";
}

INSTANTIATE_TEST_SUITE_P(Agent, StopSignalTest,
                         ::testing::Values(StopCase{SIGHUP, "hangup"},
                                           StopCase{SIGINT, "interrupt"},
                                           StopCase{SIGTERM, "terminated"}),
                         [](const ::testing::TestParamInfo<StopCase>& info) {
                           return std::string(info.param.description);
                         });

// SIGUSR1 and SIGUSR2 change nothing, nor does a SIGALRM sent before any stop (the stop's bound
// uses that signal): the agent runs on and posts, and the commands it starts get the user signals
// at their default action.
TEST(SignalsTest, UserSignalsAreIgnoredAndCommandsDoNotInheritThat) {
  TempDir dir("signals");
  const std::string ignored_file = dir.File("ignored");
  Coordinator coordinator(
      {PlainCheck(kCheckA, "plain", 1),
       CommandCheck(kCheckB, "mask", 3600,
                    "sh -c 'grep ^SigIgn: /proc/self/status > " + ignored_file + "'")});
  Manager manager;
  auto agent = StartAgent(manager, coordinator.Address());
  ASSERT_NE(agent, nullptr);
  ASSERT_FALSE(ReportsUntilReady(manager).empty());
  ASSERT_TRUE(coordinator.WaitResults(1));
  ASSERT_TRUE(agent->WaitForSignalHandler(SIGTERM, kWait));

  ASSERT_TRUE(agent->Signal(SIGUSR1).ok());
  ASSERT_TRUE(agent->Signal(SIGUSR2).ok());
  ASSERT_TRUE(agent->Signal(SIGALRM).ok());
  const size_t before = coordinator.Results();
  EXPECT_TRUE(coordinator.WaitResults(before + 2)) << agent->Stderr();
  EXPECT_EQ(agent->WaitExit(0ms), std::nullopt) << "the agent ended";
  EXPECT_EQ(agent->Stderr().find("Got signal"), std::string::npos) << agent->Stderr();

  // The command's ignored set (hexadecimal, bit n-1 for signal n): neither user signal is in it.
  const std::string line = WaitForLine(*agent, ignored_file);
  ASSERT_EQ(line.rfind("SigIgn:", 0), 0u) << line;
  const unsigned long long ignored = std::stoull(line.substr(7), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGUSR1 - 1)), 0u) << line;
  EXPECT_EQ(ignored & (1ull << (SIGUSR2 - 1)), 0u) << line;

  ASSERT_TRUE(agent->Signal(SIGTERM).ok());
  EXPECT_EQ(agent->WaitExit(kStopBound), (ExitStatus{0, 0}));
}

// A stop held up by a standard error nobody reads ends at its bound, and the service manager hears
// why although no log line can be written.
TEST(SignalsTest, AForcedEndTellsTheManager) {
  TempDir dir("signals");
  const std::string pid_file = dir.File("pid");
  Coordinator coordinator(std::vector<nlohmann::json>{CommandCheck(
      kCheckA, "sleeper", 3600, "sh -c 'echo $$ > " + pid_file + "; exec sleep 3333'")});
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  platform::Fd log_read(p[0]), log_write(p[1]);
  Manager manager;
  auto agent =
      StartAgent(manager, coordinator.Address(), ChildOptions{.stderr_to = log_write.get()});
  ASSERT_NE(agent, nullptr);
  ASSERT_FALSE(ReportsUntilReady(manager).empty());
  const std::string pid_text = WaitForLine(*agent, pid_file);
  ASSERT_FALSE(pid_text.empty());
  const pid_t sleeper = std::stoi(pid_text);
  KillAtEnd leftover{sleeper};
  ASSERT_TRUE(agent->WaitForSignalHandler(SIGTERM, kWait));

  // Fill the pipe to the last byte, so that the agent's next log write blocks. The filler opens
  // the pipe anew: non-blocking on a description of its own, the agent's stays blocking.
  platform::Fd filler(::open(("/proc/self/fd/" + std::to_string(log_write.get())).c_str(),
                             O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(filler.valid());
  const std::string bytes(4096, 'x');
  while (::write(filler.get(), bytes.data(), bytes.size()) > 0) {
  }
  while (::write(filler.get(), bytes.data(), 1) > 0) {
  }
  ASSERT_EQ(errno, EAGAIN);

  ASSERT_TRUE(agent->Signal(SIGTERM).ok());
  EXPECT_EQ(manager.Next(), "STOPPING=1\nSTATUS=Stopping: got signal terminated");
  EXPECT_EQ(manager.Next(), "STATUS=The stop did not end in 4.5s; ending the process now.");
  EXPECT_EQ(agent->WaitExit(kStopBound), (ExitStatus{0, 0}));
  EXPECT_TRUE(EndedSoon(sleeper)) << "the command outlived the agent";
}

// READY's status counts the checks that run: a repeated ID is one check.
TEST(ManagerTest, ReadyCountsTheChecksThatRun) {
  Coordinator coordinator({PlainCheck(kCheckA, "first", 3600), PlainCheck(kCheckA, "again", 3600),
                           PlainCheck(kCheckB, "other", 3600)});
  Manager manager;
  auto agent = StartAgent(manager, coordinator.Address());
  ASSERT_NE(agent, nullptr);
  const std::vector<std::string> reports = ReportsUntilReady(manager);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0], "STATUS=Fetching the first configuration from " + coordinator.Address());
  EXPECT_TRUE(std::regex_match(reports[1], kRunning2)) << reports[1];
  ASSERT_TRUE(agent->Signal(SIGTERM).ok());
  EXPECT_EQ(agent->WaitExit(kStopBound), (ExitStatus{0, 0}));
}

// A start that fails leaves the failure, not the fetch, as the status the manager shows.
TEST(ManagerTest, AFailedStartSaysWhy) {
  int closed_port;
  {
    HttpServer gone;
    closed_port = gone.port();
  }
  const std::string address = "127.0.0.1:" + std::to_string(closed_port);
  Manager manager;
  auto agent = StartAgent(manager, address);
  ASSERT_NE(agent, nullptr);
  EXPECT_EQ(agent->WaitExit(kWait), (ExitStatus{1, 0}));
  EXPECT_EQ(manager.Next(), "STATUS=Fetching the first configuration from " + address);
  EXPECT_EQ(manager.Next(),
            "STATUS=Failed to get initial configuration: All endpoints failed. See log for "
            "individual errors.");
}

}  // namespace
}  // namespace vantorel::agent::cmd
