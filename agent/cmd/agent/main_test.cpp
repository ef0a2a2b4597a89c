// The agent's command line, version text and stop sequence, run against the real binary.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/time.hpp"
#include "testing/http_server.hpp"
#include "testing/process.hpp"

namespace vantorel::agent::cmd {
namespace {

using namespace std::chrono_literals;
using ::vantorel::testing::ChildOptions;
using ::vantorel::testing::ChildProcess;
using ::vantorel::testing::ExitStatus;

constexpr std::chrono::milliseconds kWait = 10s;
const std::string kAgent = VANTOREL_BIN_DIR "/vantorel-agent";

const std::string kVersionText =
    "Vantorel Agent v0.4.1 (9b0b8469)\n"
    "Copyright (c) 2026 The Vantorel Authors\n" VANTOREL_TOOLCHAIN " linux/amd64\n";

std::string Usage(const std::string& header) {
  return header +
         "\n"
         "  -c, --coordinator string\n"
         "    \tAddress of a Coordinator node (default \"localhost:13100\")\n"
         "  -h, --help\n"
         "    \tPrint usage information\n"
         "  -n, --name string\n"
         "    \tSubject's unique name (default hostname)\n"
         "  -r, --roles string\n"
         "    \tComma-separated list of roles to bootstrap to (default \"default\")\n"
         "  -v, --version\n"
         "    \tPrint version information and exit\n";
}

// The messages of the log entries in err, after checking and removing each entry's date and
// time. A line without them continues the entry before it.
std::vector<std::string> LogMessages(const std::string& err) {
  static const std::regex kEntry(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$)");
  std::vector<std::string> messages;
  std::istringstream in(err);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, m, kEntry)) {
      messages.push_back(m[1]);
    } else if (!messages.empty()) {
      messages.back() += "\n" + line;
    } else {
      ADD_FAILURE() << "not a log entry: " << line;
    }
  }
  return messages;
}

// The messages from the first one that begins with prefix on.
std::vector<std::string> From(const std::vector<std::string>& messages, const std::string& prefix) {
  for (size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].rfind(prefix, 0) == 0)
      return {messages.begin() + static_cast<long>(i), messages.end()};
  }
  return {};
}

// A coordinator that answers every configuration request with an empty configuration whose
// refresh is an hour away.
class Coordinator {
 public:
  Coordinator() {
    server_.Handle("GET", "*", [this](const httplib::Request&, httplib::Response& res) {
      res.set_header("Expires", platform::FormatHTTPDate(
                                    platform::Add(platform::Now(), std::chrono::hours(1))));
      res.set_content("{\"Name\":\"web01\",\"Coordinators\":[\"" + server_.Address() + "\"]}",
                      "application/json");
    });
  }
  std::string Address() const { return server_.Address(); }
  const testing::HttpServer& server() const { return server_; }

 private:
  testing::HttpServer server_;
};

std::string Join(const std::vector<std::string>& args) {
  std::string s;
  for (const std::string& a : args) s += " [" + a + "]";
  return s.empty() ? " (none)" : s;
}

std::unique_ptr<ChildProcess> StartAgent(const std::vector<std::string>& args,
                                         const ChildOptions& options = {}) {
  auto [child, err] = ChildProcess::Start(kAgent, args, options);
  EXPECT_TRUE(err.ok()) << err.message() << " (build the vantorel-agent target first)";
  return std::move(child);
}

// Command lines on which the agent ends at once.

struct ExitCase {
  std::vector<std::string> args;
  int status;
  bool version = false;    // the version text and an empty line on stdout
  std::string error = "";  // the error line before the usage text
  bool usage = false;      // the usage text on stderr
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << "args:" << Join(c.args); }

class ExitingCommandLineTest : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ExitingCommandLineTest, WritesExactlyThisAndExits) {
  const ExitCase& c = GetParam();
  auto child = StartAgent(c.args);
  ASSERT_NE(child, nullptr);
  std::optional<ExitStatus> status = child->WaitExit(kWait);
  ASSERT_TRUE(status.has_value()) << "still running; stderr: " << child->Stderr();

  EXPECT_EQ(*status, (ExitStatus{c.status, 0}));
  EXPECT_EQ(child->Stdout(), c.version ? kVersionText + "\n" : "");
  std::string want_err = c.error.empty() ? "" : c.error + "\n";
  if (c.usage) want_err += Usage("Usage of " + kAgent + ":");
  EXPECT_EQ(child->Stderr(), want_err);
}

INSTANTIATE_TEST_SUITE_P(
    Agent, ExitingCommandLineTest,
    ::testing::Values(
        ExitCase{.args = {"--version"}, .status = 0, .version = true},
        ExitCase{.args = {"-v"}, .status = 0, .version = true},
        ExitCase{.args = {"pos", "--version=true", "-"}, .status = 0, .version = true},
        ExitCase{.args = {"-h"}, .status = 0, .usage = true},
        ExitCase{.args = {"--help"}, .status = 0, .usage = true},
        ExitCase{.args = {"-hv"}, .status = 0, .usage = true},
        ExitCase{.args = {"--version", "--help"}, .status = 0, .usage = true},
        ExitCase{.args = {"--help", "--version"}, .status = 0, .usage = true},
        ExitCase{.args = {"--coordinator", "host:13100"},
                 .status = 2,
                 .error = "flag needs an argument: --coordinator",
                 .usage = true},
        ExitCase{
            .args = {"--help=maybe"},
            .status = 2,
            .error = "invalid argument \"maybe\" for --help=maybe: invalid syntax for a boolean",
            .usage = true},
        ExitCase{.args = {"-x"},
                 .status = 2,
                 .error = "unknown shorthand flag: 'x' in -x",
                 .usage = true},
        ExitCase{
            .args = {"--verbose"}, .status = 2, .error = "unknown flag: --verbose", .usage = true},
        ExitCase{.args = {"---name=a"},
                 .status = 2,
                 .error = "bad flag syntax: ---name=a",
                 .usage = true},
        ExitCase{.args = {"-n", "web01", "-r"},
                 .status = 2,
                 .error = "flag needs an argument: 'r' in -r",
                 .usage = true},
        // An error ends parsing even when help comes later.
        ExitCase{.args = {"-x", "--help"},
                 .status = 2,
                 .error = "unknown shorthand flag: 'x' in -x",
                 .usage = true}));

TEST(UsageHeaderTest, NamesTheProgramAsInvoked) {
  for (const auto& [argv0, header] : std::vector<std::pair<std::string, std::string>>{
           {"vantorel-agent", "Usage of vantorel-agent:"}, {"", "Usage:"}}) {
    SCOPED_TRACE("argv[0] = \"" + argv0 + "\"");
    auto child = StartAgent({"--help"}, ChildOptions{.argv0 = argv0});
    ASSERT_NE(child, nullptr);
    ASSERT_EQ(child->WaitExit(kWait), (ExitStatus{0, 0}));
    EXPECT_EQ(child->Stderr(), Usage(header));
  }
}

// Command lines on which the agent starts and runs until it is stopped.

constexpr const char* kStarting = "Starting reconfig routine";
constexpr const char* kConfigured = "Configured and running.\nConfiguration (updates in ";

// Waits until the agent has installed its handlers for signals, so that they are not taken by
// the default action. They are installed after the start-up entry.
void WaitUntilReadyForStop(const ChildProcess& child, const std::vector<int>& signals) {
  ASSERT_TRUE(child.WaitForStderr(kStarting, kWait)) << "stderr: " << child.Stderr();
  ASSERT_TRUE(child.WaitForStderr("Configuration (updates in ", kWait))
      << "stderr: " << child.Stderr();
  for (int signo : signals) {
    ASSERT_TRUE(child.WaitForSignalHandler(signo, kWait)) << "no handler for " << signo;
  }
}

class StartingCommandLineTest : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(StartingCommandLineTest, PrintsTheVersionTextAndRuns) {
  Coordinator coordinator;
  // Every case gets the test's coordinator; a later -c in the case itself wins.
  std::vector<std::string> args = {"--coordinator=" + coordinator.Address()};
  for (const std::string& a : GetParam()) {
    args.push_back(a == "-cCOORDINATOR" ? "-c" + coordinator.Address() : a);
  }
  auto child = StartAgent(args);
  ASSERT_NE(child, nullptr);
  WaitUntilReadyForStop(*child, {SIGTERM});
  // Each output has its own reader, so stdout may still be on its way.
  EXPECT_TRUE(child->WaitForStdout(kVersionText + "\n", kWait));
  EXPECT_EQ(child->Stdout(), kVersionText + "\n");
  std::vector<std::string> messages = LogMessages(child->Stderr());
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages[0], kStarting);
  EXPECT_FALSE(From(messages, kConfigured).empty()) << child->Stderr();

  ASSERT_TRUE(child->Signal(SIGTERM).ok());
  EXPECT_EQ(child->WaitExit(kWait), (ExitStatus{0, 0}));
}

INSTANTIATE_TEST_SUITE_P(Agent, StartingCommandLineTest,
                         ::testing::Values(std::vector<std::string>{},
                                           std::vector<std::string>{"--name="},
                                           std::vector<std::string>{"--version=false"},
                                           std::vector<std::string>{"-n", "-v"},
                                           std::vector<std::string>{"foo", "-n", "web01", "bar"},
                                           std::vector<std::string>{"-cCOORDINATOR", "--roles=a,b"},
                                           std::vector<std::string>{"--", "--version", "--bogus"}),
                         [](const ::testing::TestParamInfo<std::vector<std::string>>& info) {
                           return "Case" + std::to_string(info.index);
                         });

// The stop sequence.

std::string Description(int signo) {
  return signo == SIGINT ? "interrupt" : signo == SIGTERM ? "terminated" : "?";
}

class StopSignalTest : public ::testing::TestWithParam<std::vector<int>> {};

TEST_P(StopSignalTest, LogsTheStopSequenceOnceAndExitsZero) {
  const std::vector<int>& signals = GetParam();
  Coordinator coordinator;
  auto child = StartAgent({"-n", "web01", "-c", coordinator.Address()});
  ASSERT_NE(child, nullptr);
  WaitUntilReadyForStop(*child, signals);
  std::optional<testing::RecordedRequest> first = coordinator.server().WaitForRequest(1, kWait);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->target, "/configuration/web01?roles=default");

  // Signals sent back to back may be taken in either order (the kernel hands out pending
  // signals lowest number first), but only the first one taken counts and none kills the agent;
  // the later ones find it stopping or already gone.
  ASSERT_TRUE(child->Signal(signals[0]).ok());
  for (size_t i = 1; i < signals.size(); ++i) (void)child->Signal(signals[i]);

  EXPECT_EQ(child->WaitExit(kWait), (ExitStatus{0, 0})) << "stderr: " << child->Stderr();
  EXPECT_EQ(child->Stdout(), kVersionText + "\n");
  // The configuration loop's last line may or may not be written before the process ends.
  std::vector<std::string> stop = From(LogMessages(child->Stderr()), "Got signal:");
  std::erase(stop, "Reconfiguration stopped.");
  std::vector<std::vector<std::string>> sequences;
  for (int signo : signals) {
    sequences.push_back(
        {"Got signal:  " + Description(signo), "Stopping configuration loop.", "Stopping checks."});
  }
  EXPECT_THAT(stop, ::testing::AnyOfArray(sequences)) << child->Stderr();
}

INSTANTIATE_TEST_SUITE_P(Agent, StopSignalTest,
                         ::testing::Values(std::vector<int>{SIGINT}, std::vector<int>{SIGTERM},
                                           std::vector<int>{SIGTERM, SIGINT, SIGTERM},
                                           std::vector<int>{SIGINT, SIGINT}));

}  // namespace
}  // namespace vantorel::agent::cmd
