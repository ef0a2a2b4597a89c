#include "agent/cmd/try/trial.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "shared/configfile/configfile.hpp"
#include "shared/model/checkparams.hpp"
#include "testing/http_server.hpp"
#include "testing/net.hpp"
#include "testing/process.hpp"

namespace vantorel::agent::trial {
namespace {

using namespace std::chrono_literals;
using shared::model::AgentConfig;
using testing::ChildProcess;
using testing::ExitStatus;

const char* const kBinary = VANTOREL_BIN_DIR "/vantorel-try";
constexpr auto kWait = 30s;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "trial-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  // Writes text to a file of the directory and returns its path.
  std::string Write(const std::string& name, const std::string& text) const {
    std::string path = path_ + "/" + name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct TryRun {
  ExitStatus status;
  std::string out;
  std::string err;
};

TryRun RunTry(const std::vector<std::string>& args) {
  auto [child, err] = ChildProcess::Start(kBinary, args);
  EXPECT_TRUE(err.ok()) << err.message();
  if (!child) return {};
  std::optional<ExitStatus> status = child->WaitExit(kWait);
  EXPECT_TRUE(status.has_value()) << "vantorel-try still running: " << child->Stderr();
  return TryRun{status.value_or(ExitStatus{}), child->Stdout(), child->Stderr()};
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string ReadSource(const std::string& rel) {
  std::ifstream in(std::string(VANTOREL_SOURCE_DIR) + "/" + rel, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Checks(const std::string& list) { return R"({"Checks":[)" + list + "]}"; }

// One check of each outcome, from the real probes.
struct OutcomeCase {
  const char* label;
  const char* check;  // one check object
  const char* line;   // the whole result line, as a regular expression
  int exit_code;
};

class OutcomeTest : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(OutcomeTest, PrintsOneLineAndExitsWithItsCode) {
  const OutcomeCase& c = GetParam();
  TempDir dir;
  std::string file = dir.Write("c.json", Checks(c.check));
  TryRun run = RunTry({file});
  EXPECT_EQ(run.status, (ExitStatus{c.exit_code, 0})) << run.err;
  std::vector<std::string> lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 1u) << run.out;
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(c.line))) << lines[0];
  EXPECT_NE(run.err.find("Executing check "), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    EachStatus, OutcomeTest,
    ::testing::Values(
        OutcomeCase{"OK", R"({"Name":"ok","Type":1,"Parameters":{"command":"sh -c 'exit 0'"}})",
                    "ok  Exec  OK", 0},
        OutcomeCase{"Warning",
                    R"({"Name":"warn","Type":1,"Parameters":{"command":"sh -c 'exit 1'"}})",
                    "warn  Exec  Warning", 1},
        OutcomeCase{"Critical",
                    R"({"Name":"crit","Type":1,"Parameters":{"command":"sh -c 'exit 2'"}})",
                    "crit  Exec  Critical", 2},
        OutcomeCase{"Failed",
                    R"({"Name":"gone","Type":7,"Parameters":{"filesystem":"/no/such/dir",)"
                    R"("warning":"80","critical":"90"}})",
                    "gone  Disk  Failed  .*No such file or directory.*", 3},
        OutcomeCase{"NoneForATypeWithoutProbe", R"({"Name":"down","Type":4})",
                    "down  AgentDown  None", 3},
        OutcomeCase{"ProbeError", R"({"Name":"web","Type":2,"Parameters":{"url":"::nope"}})",
                    "web  HTTP  None  .+", 3}),
    [](const ::testing::TestParamInfo<OutcomeCase>& info) { return info.param.label; });

// Files and command lines that run nothing.
struct BrokenCase {
  const char* label;
  const char* file;  // content of the file given; nullptr: the path of a file that is not there
  std::vector<std::string> extra;  // arguments after the file
  const char* message;             // expected on standard error
};

class BrokenTest : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(BrokenTest, ExitsWith3AndSaysWhy) {
  const BrokenCase& c = GetParam();
  TempDir dir;
  std::string file = c.file ? dir.Write("c.json", c.file) : dir.path() + "/missing.json";
  std::vector<std::string> args{file};
  args.insert(args.end(), c.extra.begin(), c.extra.end());
  TryRun run = RunTry(args);
  EXPECT_EQ(run.status, (ExitStatus{3, 0}));
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("Executing check"), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Files, BrokenTest,
    ::testing::Values(
        BrokenCase{"Missing", nullptr, {}, "cannot read configuration file"},
        BrokenCase{"NotJson", "{\"Checks\": [", {}, "is not a valid configuration: "},
        BrokenCase{"WrongFieldType",
                   R"({"Checks":[{"Name":"a","Interval":"5"}]})",
                   {},
                   "json: cannot unmarshal string into AgentConfig.Checks[0].Interval"},
        BrokenCase{"BadCheckID",
                   R"({"Checks":[{"Name":"a","ID":"not-an-id"}]})",
                   {},
                   "is not a valid configuration: "},
        BrokenCase{"NoChecks", R"({"Checks":[]})", {}, "the configuration has no checks"},
        BrokenCase{"UnknownName",
                   R"({"Checks":[{"Name":"a","Type":1,"Parameters":{"command":"true"}}]})",
                   {"a", "b"},
                   "no check named \"b\""}),
    [](const ::testing::TestParamInfo<BrokenCase>& info) { return info.param.label; });

// --details: under a command check's line, why its run was not a clean exit 0 and the output as
// the agent collects it (lines joined without their ends), masked and escaped like a log line.
struct DetailCase {
  const char* label;
  const char* script;              // written to $DIR/plugin.sh; nullptr: none
  const char* check;               // one check object; $DIR stands for the directory
  std::vector<std::string> lines;  // the whole output, each line a regular expression
  int exit_code;
};

class DetailTest : public ::testing::TestWithParam<DetailCase> {};

TEST_P(DetailTest, ShowWhyUnderTheCheckLine) {
  const DetailCase& c = GetParam();
  TempDir dir;
  if (c.script != nullptr) dir.Write("plugin.sh", c.script);
  const std::string check = std::regex_replace(c.check, std::regex("\\$DIR"), dir.path());
  const std::string file = dir.Write("c.json", Checks(check));
  TryRun run = RunTry({"--details", file});
  EXPECT_EQ(run.status, (ExitStatus{c.exit_code, 0})) << run.out << run.err;
  std::vector<std::string> lines = Lines(run.out);
  ASSERT_EQ(lines.size(), c.lines.size()) << run.out;
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(c.lines[i]))) << lines[i];
  }
  EXPECT_EQ(run.out.find("s3cret"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << run.out;
  // Without the option, the check's line alone.
  TryRun plain = RunTry({file});
  EXPECT_EQ(plain.out, lines.empty() ? "" : lines[0] + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, DetailTest,
    ::testing::Values(
        DetailCase{"CriticalPlugin",
                   "echo 'CRITICAL - load 9.1 | load=9.1'\necho 'more'\nexit 2\n",
                   R"({"Name":"load","Type":1,"Parameters":{"command":"/bin/sh $DIR/plugin.sh"}})",
                   {"load  Exec  Critical", "  error: exit status 2",
                    R"(  output: CRITICAL - load 9\.1 \| load=9\.1more)"},
                   2},
        DetailCase{"QuietSuccess",
                   nullptr,
                   R"({"Name":"ok","Type":1,"Parameters":{"command":"true"}})",
                   {"ok  Exec  OK", "  output: none"},
                   0},
        DetailCase{"NotStarted",
                   nullptr,
                   R"({"Name":"gone","Type":1,"Parameters":{"command":"/no/such/plugin"}})",
                   {"gone  Exec  Critical", "  error: .*/no/such/plugin.*", "  output: none"},
                   2},
        DetailCase{"NoCommand",
                   nullptr,
                   R"({"Name":"empty","Type":1,"Parameters":{}})",
                   {"empty  Exec  Critical", "  error: no command to run", "  output: none"},
                   2},
        DetailCase{"SecretsAndEscapes",
                   "printf 'down: http://admin:s3cret@127.0.0.1:8080/ \\033[2Jx\\r\\n'\nexit 1\n",
                   R"({"Name":"web","Type":1,"Parameters":{"command":"/bin/sh $DIR/plugin.sh"}})",
                   {"web  Exec  Warning", "  error: exit status 1",
                    R"(  output: down: http://admin:xxxxx@127\.0\.0\.1:8080/ \\x1b\[2Jx)"},
                   1},
        DetailCase{"LongOutputIsCut",
                   "head -c 5000 /dev/zero | tr '\\000' a\n",
                   R"({"Name":"long","Type":1,"Parameters":{"command":"/bin/sh $DIR/plugin.sh"}})",
                   {"long  Exec  OK", "  output: a{2000} \\.\\.\\. \\(3000 more bytes\\)"},
                   0},
        // A probe's error is on the check's line already; it is masked and escaped there too.
        DetailCase{"OtherTypes",
                   nullptr,
                   R"({"Name":"port","Type":3,"Parameters":{"port":"u:s3cret@x\u001b[2J"}})",
                   {R"(port  Port  Critical  dial tcp localhost:xxxxx@x\\x1b\[2J: .+)"},
                   3}),
    [](const ::testing::TestParamInfo<DetailCase>& info) { return info.param.label; });

TEST(TrialTool, DemoConfigurationRunsEveryCheckOnce) {
  // The demo's HTTP and port checks look at the coordinator's port: give them a server.
  testing::HttpServer server;
  server.Handle("GET", "/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  std::string demo = ReadSource("examples/demo.json");
  ASSERT_NE(demo.find("13100"), std::string::npos);
  demo = std::regex_replace(demo, std::regex("13100"), std::to_string(server.port()));
  TempDir dir;
  TryRun run = RunTry({dir.Write("demo.json", demo)});

  // Memory, processor and disk depend on this host; each must still be judged without error.
  const std::map<std::string, std::string> expected = {
      {"shell-true", "Exec    OK"},
      {"coordinator-page", "HTTP    OK"},
      {"coordinator-port", "Port    OK"},
      {"memory", "Memory  (OK|Warning|Critical)"},
      {"cpu", "CPU     (OK|Warning|Critical)"},
      {"disk-root", "Disk    (OK|Warning|Critical)"}};
  std::vector<std::string> lines = Lines(run.out);
  ASSERT_EQ(lines.size(), expected.size()) << run.out << run.err;
  int worst = 0;
  const std::map<std::string, int> codes = {{"OK", 0}, {"Warning", 1}, {"Critical", 2}};
  for (const std::string& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, std::regex(R"((\S+) +(.*))"))) << line;
    auto it = expected.find(m[1].str());
    ASSERT_NE(it, expected.end()) << line;
    EXPECT_TRUE(std::regex_match(m[2].str(), std::regex(it->second))) << line;
    std::string status = line.substr(line.rfind(' ') + 1);
    if (codes.count(status)) worst = std::max(worst, codes.at(status));
  }
  EXPECT_EQ(run.status, (ExitStatus{worst, 0})) << run.out;
  // The probes' own log lines.
  EXPECT_NE(run.err.find("Memory: "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("CPU: "), std::string::npos) << run.err;
  EXPECT_GE(server.RequestCount(), 1u);
}

TEST(TrialTool, WorstStatusOfTheNamedChecksDecides) {
  TempDir dir;
  std::string file =
      dir.Write("c.json", Checks(R"({"Name":"ok","Type":1,"Parameters":{"command":"true"}},
                {"Name":"warn","Type":1,"Parameters":{"command":"sh -c 'exit 1'"}},
                {"Name":"crit","Type":1,"Parameters":{"command":"sh -c 'exit 3'"}},
                {"Name":"none","Type":99})"));
  struct {
    std::vector<std::string> names;
    int code;
    size_t lines;
  } cases[] = {
      {{"ok"}, 0, 1},
      {{"ok", "warn"}, 1, 2},
      {{"warn", "crit", "ok"}, 2, 3},
      {{"crit", "none"}, 3, 2},
      {{}, 3, 4},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{file};
    args.insert(args.end(), c.names.begin(), c.names.end());
    TryRun run = RunTry(args);
    EXPECT_EQ(run.status, (ExitStatus{c.code, 0})) << ::testing::PrintToString(c.names);
    std::vector<std::string> lines = Lines(run.out);
    ASSERT_EQ(lines.size(), c.lines) << run.out;
    // Lines come in the order the names were given.
    for (size_t i = 0; i < c.names.size(); i++) {
      EXPECT_EQ(lines[i].rfind(c.names[i] + " ", 0), 0u) << lines[i];
    }
  }
}

TEST(TrialTool, ListShowsEffectiveIntervalsAndRunsNothing) {
  TempDir dir;
  std::string file = dir.Write("c.json", Checks(R"({"Name":"default","Type":1},
      {"Name":"fast","Type":1,"Interval":-5,"Parameters":{"command":"touch )" +
                                                dir.path() + R"(/ran"}},
      {"Name":"daily","Type":7,"Interval":86400})"));
  TryRun run = RunTry({"--list", file});
  EXPECT_EQ(run.status, (ExitStatus{0, 0})) << run.err;
  EXPECT_EQ(run.out,
            "default  Exec  every 1m0s\n"
            "fast     Exec  every 1s\n"
            "daily    Disk  every 24h0m0s\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/ran"));
}

TEST(TrialTool, HelpVersionAndCommandLineErrors) {
  TryRun help = RunTry({"--help"});
  EXPECT_EQ(help.status, (ExitStatus{0, 0}));
  EXPECT_EQ(
      help.out.rfind(
          "Usage: vantorel-try [--list | [--details] [--sandbox]] CONFIG.json [CHECK-NAME...]\n",
          0),
      0u);

  TryRun version = RunTry({"-v"});
  EXPECT_EQ(version.status, (ExitStatus{0, 0}));
  EXPECT_TRUE(std::regex_search(version.out, std::regex(R"(^Vantorel Agent v\d+\.\d+\.\d+ )")))
      << version.out;
  EXPECT_EQ(version.out.substr(version.out.size() - 2), "\n\n");

  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"--verbose", "x.json"}, {""}, {"--list", "--sandbox", "x.json"}}) {
    TryRun bad = RunTry(args);
    EXPECT_EQ(bad.status, (ExitStatus{3, 0})) << ::testing::PrintToString(args);
    EXPECT_EQ(bad.out, "");
    EXPECT_NE(bad.err.find("Usage: vantorel-try"), std::string::npos) << bad.err;
  }
}

// A misspelt key is named under the check, listed or run, on standard error; the listing and
// the verdict stay what they were.
TEST(TrialTool, UnknownKeysAreNamedPerCheck) {
  TempDir dir;
  std::string file = dir.Write("c.json", Checks(R"(
      {"Name":"mem","Type":5,"Parameters":{"usedwarning":"0","usedcrit":"101"}},
      {"Name":"ok","Type":1,"Parameters":{"command":"true","timeout":"5"}},
      {"Name":"clean","Type":7,"Parameters":{"filesystem":"/","warning":"101","critical":"101"}})"));
  const std::string mem_note =
      "vantorel-try: Check \"mem\" has a parameter that a memory check does not know, which is "
      "ignored: \"usedwarning\" (known: usedcrit, usedwarn, swapcrit, swapwarn).\n";
  const std::string ok_note =
      "vantorel-try: Check \"ok\" has a parameter that a command check does not know, which is "
      "ignored: \"timeout\" (known: command).\n";

  TryRun list = RunTry({"--list", file});
  EXPECT_EQ(list.status, (ExitStatus{0, 0}));
  EXPECT_EQ(list.err, mem_note + ok_note);
  EXPECT_EQ(Lines(list.out).size(), 3u) << list.out;

  // A run of the named checks notes those only.
  TryRun run = RunTry({file, "mem", "clean"});
  EXPECT_EQ(run.status, (ExitStatus{0, 0})) << run.err;
  EXPECT_EQ(run.err.find(mem_note), 0u) << run.err;
  EXPECT_EQ(run.err.find("\"ok\""), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("\"clean\""), std::string::npos) << run.err;
}

// "systemctl cat vantorel-agent" as it shows the shipped unit with an operator's drop-in.
std::string UnitWithDropIn() {
  return "# /lib/systemd/system/vantorel-agent.service\n" +
         ReadSource("debian/vantorel-agent.service") +
         "\n# /etc/systemd/system/vantorel-agent.service.d/local.conf\n"
         "[Unit]\n"
         "Description=ignored\n"
         "[Service]\n"
         "ProtectHome=no\n"
         "Restart=no\n"
         "NoExecPaths=/\n"
         "ExecPaths=/usr/sbin/vantorel-agent \\\n"
         "  -/usr/lib/nagios/plugins\n"
         "; a comment\n";
}

TEST(Sandbox, PropertiesAreTheUnitsRestrictionsInOrder) {
  const std::vector<std::string> props = SandboxProperties(UnitWithDropIn());
  auto index = [&](const std::string& p) {
    auto it = std::find(props.begin(), props.end(), "--property=" + p);
    return it == props.end() ? -1 : static_cast<int>(it - props.begin());
  };
  for (const char* want :
       {"User=vantorel", "Group=vantorel", "EnvironmentFile=-/etc/default/vantorel-agent",
        "NoNewPrivileges=yes", "CapabilityBoundingSet=", "ProtectSystem=strict", "PrivateTmp=yes",
        "SystemCallFilter=@system-service", "SystemCallFilter=~@privileged @resources",
        "TasksMax=16384", "UMask=0077", "NoExecPaths=/",
        "ExecPaths=/usr/sbin/vantorel-agent  -/usr/lib/nagios/plugins"}) {
    EXPECT_GE(index(want), 0) << want << " in " << ::testing::PrintToString(props);
  }
  // The drop-in comes after the unit, as systemd reads them; settings repeat as they are written.
  EXPECT_LT(index("ProtectHome=read-only"), index("ProtectHome=no"));
  EXPECT_LT(index("SystemCallFilter=@system-service"),
            index("SystemCallFilter=~@privileged @resources"));
  for (const std::string& p : props) {
    for (const char* key :
         {"Type=", "NotifyAccess=", "ExecStart=", "Restart=", "RestartSec=", "TimeoutStartSec=",
          "TimeoutStopSec=", "KillMode=", "Description=", "WantedBy=", "Documentation="}) {
      EXPECT_NE(p.rfind(std::string("--property=") + key, 0), 0u) << p;
    }
  }
}

// The sandboxed run without systemd: systemctl and systemd-run are scripts on PATH. The second
// records its arguments and runs the command after its first "--" with the standard input it got,
// as systemd-run --pipe does.
TEST(Sandbox, RunsItselfWithTheFileOnStandardInput) {
  TempDir dir;
  const std::string bin = dir.path() + "/bin";
  std::filesystem::create_directory(bin);
  dir.Write("unit.txt", UnitWithDropIn());
  dir.Write("bin/systemctl",
            "#!/bin/sh\n[ \"$*\" = \"cat --no-pager -- vantorel-agent.service\" ] "
            "|| exit 1\nexec cat " +
                dir.path() + "/unit.txt\n");
  dir.Write("bin/systemd-run", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + dir.path() +
                                   "/args\nwhile [ \"$1\" != -- ]; do shift; done\nshift\n"
                                   "exec \"$@\"\n");
  for (const char* f : {"bin/systemctl", "bin/systemd-run"}) {
    std::filesystem::permissions(dir.path() + "/" + f, std::filesystem::perms::owner_all);
  }
  std::string file = dir.Write("c.json", Checks(R"(
      {"Name":"fails","Type":1,"Parameters":{"command":"sh -c 'echo plugin words; exit 2'"}},
      {"Name":"other","Type":1,"Parameters":{"command":"true"}})"));
  const std::string path = "PATH=" + bin + ":/usr/bin:/bin";

  auto [child, err] =
      ChildProcess::Start("/usr/bin/env", {path, kBinary, "-s", "--details", file, "fails"});
  ASSERT_TRUE(err.ok()) << err.message();
  std::optional<ExitStatus> status = child->WaitExit(kWait);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, (ExitStatus{2, 0})) << child->Stderr();
  EXPECT_EQ(child->Stdout(),
            "fails  Exec  Critical\n  error: exit status 2\n  output: plugin words\n");

  std::ifstream in(dir.path() + "/args");
  std::vector<std::string> args;
  for (std::string line; std::getline(in, line);) args.push_back(line);
  const std::string self = std::filesystem::canonical(kBinary).string();
  const std::vector<std::string> head = {"--pipe", "--wait", "--quiet", "--collect",
                                         "--service-type=exec"};
  ASSERT_GT(args.size(), head.size());
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + head.size()), head);
  const std::vector<std::string> tail = {
      "--property=ExecPaths=" + self, "--", self, "--details", "--", "-", "fails"};
  ASSERT_GT(args.size(), tail.size());
  EXPECT_EQ(std::vector<std::string>(args.end() - tail.size(), args.end()), tail);
  EXPECT_NE(std::find(args.begin(), args.end(), "--property=User=vantorel"), args.end());

  // Without the unit there is nothing to copy: the tool says so and runs nothing.
  std::filesystem::remove(dir.path() + "/unit.txt");
  dir.Write("bin/systemctl",
            "#!/bin/sh\necho 'No files found for vantorel-agent.service.' >&2\n"
            "exit 1\n");
  std::filesystem::permissions(bin + "/systemctl", std::filesystem::perms::owner_all);
  std::filesystem::remove(dir.path() + "/args");
  auto [missing, err2] = ChildProcess::Start("/usr/bin/env", {path, kBinary, "-s", file});
  ASSERT_TRUE(err2.ok()) << err2.message();
  status = missing->WaitExit(kWait);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, (ExitStatus{3, 0}));
  EXPECT_EQ(missing->Stdout(), "");
  EXPECT_NE(missing->Stderr().find("is vantorel-agent.service installed?"), std::string::npos)
      << missing->Stderr();
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/args"));
}

// The shared table against the agent's probes on this host: with every key of a type at a
// usable value, each key in turn given a value that must change the outcome does change it, so
// every key the table lists is one its probe reads.
TEST(CheckParamsTable, EveryListedKeyIsReadByItsProbe) {
  testing::LoopbackSocket listener(8);
  struct Values {
    std::string usable;
    std::string changing;
  };
  const std::map<std::string, Values> values = {
      {"command", {"true", "false"}},
      {"url", {"http://127.0.0.1:" + std::to_string(testing::ClosedPort()) + "/", "not a url"}},
      {"port", {listener.PortText(), std::to_string(testing::ClosedPort())}},
      {"usedcrit", {"1000", "x"}},
      {"usedwarn", {"1000", "x"}},
      {"swapcrit", {"1000", "x"}},
      {"swapwarn", {"1000", "x"}},
      {"critical", {"1000", "x"}},
      {"warning", {"1000", "x"}},
      {"filesystem", {"/", "/nonexistent/vantorel"}},
  };
  auto outcome = [](shared::model::CheckType type, const shared::model::ParamMap& params) {
    shared::model::Check check;
    check.Name = "c";
    check.Type = type;
    check.Parameters = params;
    checks::CheckOutcome o = Probe(checks::checkConfig{check, {}, {}, true});
    return shared::model::String(o.status) + " " + o.err.message();
  };
  for (const shared::model::CheckTypeParams& entry : shared::model::AllCheckParams()) {
    shared::model::ParamMap usable;
    for (const shared::model::ParamSpec& p : entry.params) {
      auto it = values.find(std::string(p.name));
      ASSERT_NE(it, values.end()) << "no test values for " << p.name;
      usable[std::string(p.name)] = it->second.usable;
    }
    const std::string base = outcome(entry.type, usable);
    for (const shared::model::ParamSpec& p : entry.params) {
      shared::model::ParamMap changed = usable;
      changed[std::string(p.name)] = values.at(std::string(p.name)).changing;
      EXPECT_NE(outcome(entry.type, changed), base)
          << shared::model::String(entry.type) << " does not read " << p.name;
    }
  }
}

// The rules that decide what an agent would run, on a configuration in memory.
TEST(RunnableChecks, OneCheckPerIDTheLaterReplacingTheEarlier) {
  AgentConfig config;
  ASSERT_TRUE(shared::model::DecodeAgentConfig(Checks(R"(
      {"Name":"a","ID":"0f4a3f1e-2b6c-4d8e-9a10-b1c2d3e4f5a6","Type":1},
      {"Name":"b","Type":1},
      {"Name":"a2","ID":"0f4a3f1e-2b6c-4d8e-9a10-b1c2d3e4f5a6","Type":5},
      {"Name":"b","Type":6})"),
                                               &config)
                  .ok());
  shared::configfile::FillCheckDefaults(&config, platform::Time());
  std::vector<std::string> notes;
  std::vector<shared::model::Check> checks = RunnableChecks(config, &notes);
  ASSERT_EQ(checks.size(), 3u);
  EXPECT_EQ(checks[0].Name, "a2");
  EXPECT_EQ(checks[0].Type, shared::model::CheckType::Memory);
  // Two checks named "b" without IDs are two checks.
  EXPECT_EQ(checks[1].Name, "b");
  EXPECT_EQ(checks[2].Name, "b");
  EXPECT_NE(checks[1].ID, checks[2].ID);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("\"a2\""), std::string::npos) << notes[0];
}

TEST(RunnableChecks, NoMoreThanTheRegistryRuns) {
  AgentConfig config;
  config.Checks.resize(checks::Registry::kDefaultMaxChecks + 3);
  for (size_t i = 0; i < config.Checks.size(); i++) config.Checks[i].Name = std::to_string(i);
  shared::configfile::FillCheckDefaults(&config, platform::Time());
  std::vector<std::string> notes;
  EXPECT_EQ(RunnableChecks(config, &notes).size(), checks::Registry::kDefaultMaxChecks);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("3 more checks"), std::string::npos) << notes[0];
}

}  // namespace
}  // namespace vantorel::agent::trial
