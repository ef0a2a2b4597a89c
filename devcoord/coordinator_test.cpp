/*
 * Exercises the development coordinator both in process and as the built binary. Each fixture test
 * writes a JSON configuration with a chosen modification time into its own temporary directory,
 * starts a Coordinator on an ephemeral loopback port whose result lines are collected in Lines,
 * and talks to it over plain HTTP with an httplib client. The tests then check what the answers,
 * the log, the printed lines and the status page show as the file changes, goes bad or disappears.
 * The binary tests run the executable as a child process and check its exit status and output for
 * bad command lines, help, version, signals and a taken address.
 */
#include "devcoord/coordinator.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/log.hpp"
#include "platform/time.hpp"
#include "shared/model/model.hpp"
#include "testing/log_capture.hpp"
#include "testing/process.hpp"

namespace vantorel::devcoord {
namespace {

using namespace std::chrono_literals;
using platform::Time;
using platform::Uuid;
using shared::model::AgentConfig;
using shared::model::CheckType;
using testing::ChildProcess;
using testing::ExitStatus;

// Bounds every client timeout and every wait on a child process, so a server that hangs fails the
// test after ten seconds instead of blocking it.
constexpr auto kWait = 10s;
// VANTOREL_BIN_DIR is a string macro that the build must define; the literals join at compile time
// into the path of the built executable.
const char* const kBinary = VANTOREL_BIN_DIR "/vantorel-devcoord";

// Fixed identifiers in canonical text form, so tests can compare a decoded Uuid with them through
// String() and splice them into JSON bodies.
const char* const kCheckA = "0f4a3f1e-2b6c-4d8e-9a10-b1c2d3e4f5a6";
const char* const kCheckB = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
const char* const kSubject = "9a8b7c6d-5e4f-4a3b-2c1d-0e0f1a2b3c4d";

// A parse failure records a non-fatal failure and still returns t, so the calling test carries on
// and reports every later mismatch as well.
Time MustRFC3339(const std::string& text) {
  Time t;
  EXPECT_TRUE(platform::ParseRFC3339(text, &t).ok()) << text;
  return t;
}

// mkdtemp rewrites the trailing XXXXXX of tmpl in place, which is why it gets tmpl.data(); on
// failure path_ stays empty and SetUp stops the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "devcoord-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  // The error_code overload of remove_all keeps a failed removal from throwing out of a
  // destructor.
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Writes text and dates the file at unix second mtime, so tests choose modification times.
void WriteFile(const std::string& path, const std::string& text, int64_t mtime) {
  {
    // The inner scope closes and flushes the stream before utimensat runs, so no late write can
    // move the modification time after it was set.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // ASSERT inside a void helper returns from WriteFile only; the calling test keeps running,
    // with the failure recorded.
    ASSERT_TRUE(out.good()) << path;
  }
  // UTIME_OMIT leaves the access time alone; the modification time gets whole seconds and zero
  // nanoseconds, so the Last-Modified header can equal mtime exactly.
  struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(mtime), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Result lines handed over by the coordinator.
class Lines {
 public:
  // The lock is needed because Options::result_line may be called from several serving threads at
  // once.
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(line);
  }
  // Returns a copy taken under the lock, so callers can compare it while the coordinator keeps
  // adding lines.
  std::vector<std::string> All() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  // mutable lets the const All() lock it.
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// With an empty argument this yields {"Checks":[]}, a valid configuration with no checks.
std::string ConfigWithChecks(const std::string& checks) { return R"({"Checks":[)" + checks + "]}"; }

class CoordinatorTest : public ::testing::Test {
 protected:
  // Only the path is chosen here; the file is not written, because one test starts the coordinator
  // before any file exists.
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    path_ = dir_.path() + "/config.json";
  }

  // A time well in the past, so that every stamp the tests give is unambiguous.
  int64_t Base() const { return base_; }

  void Write(const std::string& text, int64_t mtime) { WriteFile(path_, text, mtime); }

  // Resetting client_ and then coordinator_ lets a test call Start twice: the old Coordinator is
  // destroyed and stops before the new one binds a fresh ephemeral port, and the client is rebuilt
  // for that new port.
  void Start(int64_t expires = 60) {
    Options options;
    options.config_path = path_;
    options.listen_port = 0;
    options.expires_seconds = expires;
    // The callback captures this; it stays valid because lines_ is destroyed after coordinator_.
    options.result_line = [this](const std::string& line) { lines_.Add(line); };
    client_.reset();
    coordinator_.reset();
    platform::Error err = Coordinator::Start(options, &coordinator_);
    ASSERT_TRUE(err.ok()) << err.message();
    client_ = std::make_unique<httplib::Client>("127.0.0.1", coordinator_->port());
    client_->set_connection_timeout(kWait);
    client_->set_read_timeout(kWait);
  }

  httplib::Result Get(const std::string& path, const httplib::Headers& headers = {}) {
    return client_->Get(path.c_str(), headers);
  }

  // The configuration as the agent would decode it.
  AgentConfig FetchConfig(const std::string& name) {
    // On a failed request or a non-200 answer the failure is recorded and an empty AgentConfig
    // comes back, so a later Checks.at(0) throws and the framework reports it as a failure.
    AgentConfig config;
    auto res = Get("/configuration/" + name + "?roles=default");
    EXPECT_TRUE(res) << httplib::to_string(res.error());
    if (!res) return config;
    EXPECT_EQ(res->status, 200) << res->body;
    platform::Error err = shared::model::DecodeAgentConfig(res->body, &config);
    EXPECT_TRUE(err.ok()) << err.message() << "\n" << res->body;
    return config;
  }

  // Returns -1 when no response arrived, so comparisons with 204 fail instead of dereferencing an
  // empty result.
  int PostResult(const std::string& body) {
    auto res = client_->Post("/checkresults", body, "application/json");
    EXPECT_TRUE(res) << httplib::to_string(res.error());
    return res ? res->status : -1;
  }

  // Subject and result ID are fixed; time is inserted as raw text and status as a bare number, so
  // tests can turn either into invalid input with a text replacement.
  static std::string ResultJSON(const std::string& check, const std::string& time, int status) {
    return std::string(R"({"SubjectID":")") + kSubject + R"(","CheckID":")" + check +
           R"(","ID":"5b0e1a2c-3d4e-11ef-8a9b-0c1d2e3f4a5b","Time":")" + time + R"(","Status":)" +
           std::to_string(status) + "}";
  }

  std::string Page() {
    auto res = Get("/");
    EXPECT_TRUE(res);
    if (!res) return "";
    EXPECT_EQ(res->status, 200);
    return res->body;
  }

  TempDir dir_;
  std::string path_;
  // Taken when the fixture is built: 100000 seconds (about 27.8 hours) before then, so Base() - 50
  // and Base() + 100 both still lie in the past.
  int64_t base_ = platform::Now().unix_sec - 100000;
  // Members are destroyed in reverse order: client_ first, then coordinator_, then lines_, so the
  // callback never writes to a destroyed Lines.
  Lines lines_;  // outlives the coordinator that writes to it
  std::unique_ptr<Coordinator> coordinator_;
  std::unique_ptr<httplib::Client> client_;
};

// The "<tr ...>...</tr>" row of the status page that holds text.
std::string RowWith(const std::string& page, const std::string& text) {
  // Only the first occurrence of text counts; the row runs from the nearest "<tr" before it up to,
  // but not including, the next "</tr>", and is empty when the text or either tag is missing.
  auto at = page.find(text);
  if (at == std::string::npos) return "";
  auto begin = page.rfind("<tr", at);
  auto end = page.find("</tr>", at);
  if (begin == std::string::npos || end == std::string::npos) return "";
  return page.substr(begin, end - begin);
}

TEST_F(CoordinatorTest, ServesTheFileWithWhatItLeavesOutFilledIn) {
  // Four checks: one with neither ID nor Interval, one with both given, and two that share a name,
  // to show that identical names still get distinct IDs.
  Write(ConfigWithChecks(
            std::string(R"({"Name":"disk-root","Type":7,"Parameters":{"filesystem":"/"}},)"
                        R"({"ID":")") +
            kCheckA +
            R"(","Name":"web","Type":2,"Interval":10},)"
            R"({"Name":"twin","Type":1},{"Name":"twin","Type":1})"),
        Base());
  Start();
  Time before = platform::Now();
  auto res = Get("/configuration/web01?roles=default");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  Time expires;
  ASSERT_TRUE(platform::ParseHTTPDate(res->get_header_value("Expires"), &expires).ok());
  // HTTP dates carry whole seconds, so an Expires of 60 seconds may land just under 60 seconds
  // after before; 59 s allows for that.
  EXPECT_GE(platform::Sub(expires, before), 59s);
  // With no Modified in the file, Last-Modified is the file's modification time, which WriteFile
  // set to exactly Base() seconds.
  EXPECT_EQ(res->get_header_value("Last-Modified"),
            platform::FormatHTTPDate(platform::TimeFromUnixNano(Base() * 1000000000)));

  AgentConfig config;
  ASSERT_TRUE(shared::model::DecodeAgentConfig(res->body, &config).ok()) << res->body;
  EXPECT_EQ(config.Name, "web01");
  EXPECT_NE(config.ID, Uuid{});
  EXPECT_EQ(config.Coordinators, std::vector<std::string>{coordinator_->address()});
  EXPECT_EQ(coordinator_->address(), "127.0.0.1:" + std::to_string(coordinator_->port()));
  EXPECT_EQ(config.Modified.unix_sec, Base());
  ASSERT_EQ(config.Checks.size(), 4u);
  EXPECT_NE(config.Checks[0].ID, Uuid{});
  EXPECT_EQ(config.Checks[0].Interval, 60);
  EXPECT_EQ(config.Checks[0].Type, CheckType::Disk);
  EXPECT_EQ(config.Checks[0].Parameters.at("filesystem"), "/");
  EXPECT_EQ(config.Checks[1].ID.String(), kCheckA);
  EXPECT_EQ(config.Checks[1].Interval, 10);
  EXPECT_NE(config.Checks[2].ID, config.Checks[3].ID) << "two checks named twin";

  // Another subject gets its own ID; identifiers do not change from one run to the next.
  AgentConfig other = FetchConfig("web02");
  EXPECT_EQ(other.Name, "web02");
  EXPECT_NE(other.ID, config.ID);
  // A second Start reads the same file in a new Coordinator; equal IDs afterwards show they are
  // derived the same way each time rather than drawn at random.
  Start();
  AgentConfig again = FetchConfig("web01");
  EXPECT_EQ(again.ID, config.ID);
  ASSERT_EQ(again.Checks.size(), 4u);
  for (size_t i = 0; i < 4; i++) EXPECT_EQ(again.Checks[i].ID, config.Checks[i].ID) << i;
}

TEST_F(CoordinatorTest, KeepsWhatTheFileGives) {
  Write(std::string(R"({"ID":")") + kSubject +
            R"(","Name":"fixed","Coordinators":["a.example:1","b.example:2"],)"
            R"("Modified":"2020-01-02T03:04:05Z","Checks":[{"ID":")" +
            kCheckA + R"(","Name":"x","Type":3,"Interval":7,"Roles":["r"],"Tags":["t"]}]})",
        Base());
  Start();
  AgentConfig config = FetchConfig("web01");
  EXPECT_EQ(config.ID.String(), kSubject);
  EXPECT_EQ(config.Name, "fixed");
  EXPECT_EQ(config.Coordinators, (std::vector<std::string>{"a.example:1", "b.example:2"}));
  EXPECT_EQ(config.Modified, MustRFC3339("2020-01-02T03:04:05Z"));
  ASSERT_EQ(config.Checks.size(), 1u);
  EXPECT_EQ(config.Checks[0].Interval, 7);
  EXPECT_EQ(config.Checks[0].Roles, std::vector<std::string>{"r"});
  EXPECT_EQ(config.Checks[0].Tags, std::vector<std::string>{"t"});
}

TEST_F(CoordinatorTest, AnswersNotModifiedUntilTheFileChanges) {
  Write(ConfigWithChecks(R"({"Name":"first","Type":1})"), Base());
  Start();
  auto first = Get("/configuration/web01");
  ASSERT_TRUE(first);
  const std::string last_modified = first->get_header_value("Last-Modified");
  Time lm;
  ASSERT_TRUE(platform::ParseHTTPDate(last_modified, &lm).ok()) << last_modified;

  struct Case {
    std::string if_modified_since;
    int status;
  };
  // Tracing against Last-Modified lm: lm itself and lm + 1 h get 304; lm - 1 s, an unparsable date
  // and no header get the full body.
  const Case cases[] = {
      {last_modified, 304},
      {platform::FormatHTTPDate(platform::Add(lm, 1h)), 304},
      {platform::FormatHTTPDate(platform::Add(lm, -1s)), 200},
      {"yesterday", 200},
      {"", 200},
  };
  for (const Case& c : cases) {
    httplib::Headers headers;
    if (!c.if_modified_since.empty()) headers.emplace("If-Modified-Since", c.if_modified_since);
    auto res = Get("/configuration/web01", headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << "If-Modified-Since: " << c.if_modified_since;
    // Expires is checked on 304 answers too, so an agent keeps getting a fresh expiry even when
    // nothing changed.
    EXPECT_FALSE(res->get_header_value("Expires").empty());
    if (c.status == 304) {
      EXPECT_EQ(res->body, "");
    } else {
      EXPECT_NE(res->body.find("first"), std::string::npos);
    }
  }

  // A change: the same If-Modified-Since now gets the new file.
  Write(ConfigWithChecks(R"({"Name":"second","Type":1})"), Base() + 100);
  auto res = Get("/configuration/web01", {{"If-Modified-Since", last_modified}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find("second"), std::string::npos) << res->body;
}

// An agent's If-Modified-Since is the time it took its answer; an edit in that same second, or
// one that dates the file back, must not be answered 304.
TEST_F(CoordinatorTest, ChangesThatOldOrSameSecondDatesWouldHideAreServed) {
  Write(ConfigWithChecks(R"({"Name":"v1","Type":1})"), Base());
  Start();
  Time asked = platform::Now();
  auto v1 = Get("/configuration/web01");
  ASSERT_TRUE(v1);
  ASSERT_EQ(v1->status, 200);

  // v2 is dated to the very second in which v1 was asked for, so an If-Modified-Since of asked is
  // not older than the file, yet a 200 with v2 is expected.
  Write(ConfigWithChecks(R"({"Name":"v2","Type":1})"), asked.unix_sec);
  auto v2 = Get("/configuration/web01", {{"If-Modified-Since", platform::FormatHTTPDate(asked)}});
  ASSERT_TRUE(v2);
  EXPECT_EQ(v2->status, 200);
  EXPECT_NE(v2->body.find("v2"), std::string::npos) << v2->body;

  // v3 is dated 50 seconds before v1, earlier than any Last-Modified served so far; the change
  // must still be served.
  Write(ConfigWithChecks(R"({"Name":"v3","Type":1})"), Base() - 50);
  auto v3 =
      Get("/configuration/web01", {{"If-Modified-Since", v2->get_header_value("Last-Modified")}});
  ASSERT_TRUE(v3);
  EXPECT_EQ(v3->status, 200);
  EXPECT_NE(v3->body.find("v3"), std::string::npos) << v3->body;
}

TEST_F(CoordinatorTest, RereadsTheFileWhenOnlyItsSizeChanges) {
  Write(ConfigWithChecks(R"({"Name":"short","Type":1})"), Base());
  Start();
  EXPECT_EQ(FetchConfig("web01").Checks.at(0).Name, "short");
  // The modification time stays at Base(); only the length of the name, and so the file size,
  // differs, which alone must trigger a reread.
  Write(ConfigWithChecks(R"({"Name":"much-longer","Type":1})"), Base());
  EXPECT_EQ(FetchConfig("web01").Checks.at(0).Name, "much-longer");
}

TEST_F(CoordinatorTest, BadFileKeepsTheLastGoodConfigurationAndIsReportedOnce) {
  Write(ConfigWithChecks(R"({"Name":"good","Type":1})"), Base());
  Start();
  ASSERT_EQ(FetchConfig("web01").Checks.at(0).Name, "good");

  struct Case {
    std::string name;
    std::optional<std::string> text;  // nullopt: the file is removed
    std::string error;
  };
  const Case cases[] = {
      {"broken JSON", R"({"Checks":[)", "is not a valid configuration"},
      {"wrong type", R"({"Checks":5})", "is not a valid configuration"},
      {"bad identifier", R"({"ID":"not-a-uuid"})", "uuid: UUID string too short"},
      {"missing", std::nullopt, "No such file or directory"},
  };
  // Each case writes with a larger mtime than the last, so every bad file counts as a new change
  // even where sizes match.
  int64_t mtime = Base();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture per case, so the counts below cover only that case's change.
    testing::LogCapture log;
    if (c.text) {
      Write(*c.text, ++mtime);
    } else {
      std::filesystem::remove(path_);
    }
    // Every kind of request looks at the file; the fault is reported once.
    EXPECT_EQ(FetchConfig("web01").Checks.at(0).Name, "good");
    EXPECT_NE(RowWith(Page(), "good"), "");
    EXPECT_EQ(PostResult(ResultJSON(kCheckA, "2026-01-01T00:00:00Z", 1)), 204);
    EXPECT_EQ(FetchConfig("web01").Checks.at(0).Name, "good");
    EXPECT_EQ(log.Count("still serving the last good configuration"), 1);
    EXPECT_EQ(log.Count(c.error), 1);
    EXPECT_NE(Page().find(c.error), std::string::npos) << "the page shows the fault";
  }

  // The file may have been removed in the last case; writing recreates it with a newer mtime, and
  // the next fetch serves it.
  Write(ConfigWithChecks(R"({"Name":"mended","Type":1})"), ++mtime);
  EXPECT_EQ(FetchConfig("web01").Checks.at(0).Name, "mended");
}

// A check's unknown keys are named once per load of the file, not per request.
TEST_F(CoordinatorTest, NamesUnknownKeysOncePerLoad) {
  // Capturing starts before Start, because Start reads the file once and logs the unknown key at
  // that moment.
  testing::LogCapture log;
  Write(ConfigWithChecks(R"({"Name":"mem","Type":5,"Parameters":{"usedwarning":"80"}},
      {"Name":"port","Type":3,"Parameters":{"port":"22"}})"),
        Base());
  Start();
  const std::string note =
      "Check \"mem\" has a parameter that a memory check does not know, which is ignored: "
      "\"usedwarning\" (known: usedcrit, usedwarn, swapcrit, swapwarn).";
  ASSERT_EQ(FetchConfig("web01").Checks.size(), 2u);
  // A second subject's fetch makes no new note, and the count of "does not know" being 1 shows the
  // port check with its port parameter is not named.
  FetchConfig("web02");
  EXPECT_EQ(log.Count(note), 1);
  EXPECT_EQ(log.Count("does not know"), 1);

  // Same key, new value and a newer mtime: a new load, so the same note appears a second time.
  Write(ConfigWithChecks(R"({"Name":"mem","Type":5,"Parameters":{"usedwarning":"90"}})"),
        Base() + 1);
  FetchConfig("web01");
  EXPECT_EQ(log.Count(note), 2);

  // Now the key is one the memory check knows, so this load adds no note and the count stays at 2.
  Write(ConfigWithChecks(R"({"Name":"mem","Type":5,"Parameters":{"usedwarn":"90"}})"), Base() + 2);
  FetchConfig("web01");
  EXPECT_EQ(log.Count("does not know"), 2);
}

TEST_F(CoordinatorTest, FileThatWasNeverGoodGives500UntilItIs) {
  // Capture starts before Start so its first failed read is counted.
  testing::LogCapture log;
  Start();  // no file yet
  auto res = Get("/configuration/web01");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_NE(res->body.find("No such file or directory"), std::string::npos) << res->body;
  EXPECT_NE(res->body.find(path_), std::string::npos) << res->body;

  Write("[1, 2", Base());
  res = Get("/configuration/web01");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_NE(res->body.find("is not a valid configuration"), std::string::npos) << res->body;
  // Two reports: the missing file, logged when Start read it, and the broken file after it was
  // written; the first GET saw the same missing file and added none.
  EXPECT_EQ(log.Count("no configuration to serve yet"), 2);

  Write(ConfigWithChecks(R"({"Name":"finally","Type":1})"), Base() + 1);
  EXPECT_EQ(FetchConfig("web01").Checks.at(0).Name, "finally");
}

// Turns an RFC 3339 stamp into the local wall-clock text the result lines and page use, so the
// expectations hold in any time zone; only whole seconds are printed.
std::string LocalClock(const std::string& rfc3339) {
  platform::CivilTime c = platform::Civil(MustRFC3339(rfc3339).Local());
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", static_cast<int>(c.year), c.month,
                c.day, c.hour, c.minute, c.second);
  return buf;
}

TEST_F(CoordinatorTest, PrintsOneLinePerResult) {
  Write(ConfigWithChecks(std::string(R"({"ID":")") + kCheckA + R"(","Name":"disk-root","Type":7})"),
        Base());
  Start();
  struct Case {
    std::string check;
    std::string time;
    int status;
    std::string line;  // after the time
  };
  // Status numbers map to OK, Warning, Critical, Failed and None, and a number outside them, such
  // as 9, also shows as None; a check not in the configuration is shown by its ID.
  const Case cases[] = {
      {kCheckA, "2026-12-17T01:02:03Z", 1, "  disk-root  OK"},
      {kCheckA, "2026-12-17T01:02:04.5+01:00", 2, "  disk-root  Warning"},
      {kCheckA, "2026-12-17T01:02:05Z", 3, "  disk-root  Critical"},
      {kCheckA, "2026-12-17T01:02:06Z", -1, "  disk-root  Failed"},
      {kCheckA, "2026-12-17T01:02:07Z", 0, "  disk-root  None"},
      {kCheckA, "2026-12-17T01:02:08Z", 9, "  disk-root  None"},
      {kCheckB, "2026-12-17T01:02:09Z", 1, std::string("  ") + kCheckB + "  OK"},
  };
  std::vector<std::string> want;
  for (const Case& c : cases) {
    EXPECT_EQ(PostResult(ResultJSON(c.check, c.time, c.status)), 204) << c.line;
    want.push_back(LocalClock(c.time) + c.line);
  }
  EXPECT_EQ(lines_.All(), want);
}

TEST_F(CoordinatorTest, RejectsBadResultsWith400) {
  Write(ConfigWithChecks(std::string(R"({"ID":")") + kCheckA + R"(","Name":"x","Type":1})"),
        Base());
  Start();
  const std::string good = ResultJSON(kCheckA, "2026-12-17T01:02:03Z", 1);
  // Replaces only the first occurrence of from, enough because each chosen fragment appears once
  // in good.
  auto replace = [&good](const std::string& from, const std::string& to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Case {
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {"", "not valid JSON"},
      {"{\"CheckID\":", "not valid JSON"},
      {"[1,2]", "not a JSON object"},
      {replace(R"("SubjectID")", R"("Subject")"), "has no SubjectID"},
      {replace(kCheckA, "1234"), "CheckID: uuid: UUID string too short"},
      {replace(R"("ID":"5b0e)", R"("ID":5, "x":"5b0e)"), "ID is not a string"},
      {replace("2026-12-17T01:02:03Z", "yesterday"), "Time"},
      {replace(R"("Status":1)", R"("Status":"OK")"), "Status is not an integer"},
      {replace(R"("Status":1)", R"("Status":1.5)"), "Status is not an integer"},
      {replace(R"("Status":1)", R"("Status":18446744073709551615)"), "Status is not an integer"},
      {replace(R"(,"Status":1)", ""), "has no Status"},
  };
  for (const Case& c : cases) {
    auto res = client_->Post("/checkresults", c.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << c.body;
    EXPECT_NE(res->body.find(c.message), std::string::npos) << c.body << " -> " << res->body;
  }
  // No rejected body printed a line; the one good post afterwards prints exactly one.
  EXPECT_TRUE(lines_.All().empty());
  EXPECT_EQ(PostResult(good), 204);
  EXPECT_EQ(lines_.All().size(), 1u);
}

TEST_F(CoordinatorTest, StatusPageShowsTheLatestStatusAndEscapesTexts) {
  Write(ConfigWithChecks(std::string(R"({"ID":")") + kCheckA +
                         R"(","Name":"<b>&\"x\"</b>","Type":2,"Interval":12},)"
                         R"({"Name":"idle","Type":5})"),
        Base());
  Start();
  // A subject that asked for its configuration is shown by its name, another by its ID.
  std::string web01 = FetchConfig("web01").ID.String();
  auto from = [](const std::string& subject, std::string json) {
    // kSubject holds only hex digits and dashes, so as a regex it matches itself literally.
    return std::regex_replace(json, std::regex(kSubject), subject);
  };
  // The first result comes from kSubject, which never asked for a configuration, so the page shows
  // it by its ID.
  EXPECT_EQ(PostResult(ResultJSON(kCheckA, "2026-12-17T01:02:03Z", 2)), 204);
  EXPECT_EQ(PostResult(from(web01, ResultJSON(kCheckA, "2026-12-17T01:02:13Z", 1))), 204);

  std::string page = Page();
  // It follows the results with a script, not by reloading itself.
  EXPECT_EQ(page.find("http-equiv=\"refresh\""), std::string::npos);
  EXPECT_NE(page.find("<main id=\"status\">"), std::string::npos);
  EXPECT_NE(page.find("<script>"), std::string::npos);
  EXPECT_EQ(page.find(R"(<b>&"x"</b>)"), std::string::npos) << page;
  std::string row = RowWith(page, "&lt;b&gt;&amp;&quot;x&quot;&lt;/b&gt;");
  ASSERT_NE(row, "") << page;
  EXPECT_NE(row.find(">HTTP<"), std::string::npos) << row;
  EXPECT_NE(row.find(">12 s<"), std::string::npos) << row;
  // The status cell shows the latest result, OK at 01:02:13, not the earlier Warning.
  EXPECT_NE(row.find(R"(<td class="status OK"><span class="badge">OK</span>)"), std::string::npos)
      << row;
  EXPECT_NE(row.find(R"(<td class="subject">web01</td>)"), std::string::npos) << row;
  // The strip: oldest first, each mark with its time, status and subject on hover.
  std::string first = "title=\"" + LocalClock("2026-12-17T01:02:03Z") + " Warning from " + kSubject;
  std::string second = "title=\"" + LocalClock("2026-12-17T01:02:13Z") + " OK from web01\"";
  ASSERT_NE(row.find(first), std::string::npos) << row;
  ASSERT_NE(row.find(second), std::string::npos) << row;
  EXPECT_LT(row.find(first), row.find(second));
  // The summary counts checks by latest status: only the first check has a result, and it is OK.
  EXPECT_NE(page.find(R"(<span class="badge">1 OK</span>)"), std::string::npos) << page;
  std::string idle = RowWith(page, ">idle<");
  EXPECT_NE(idle.find("no result yet"), std::string::npos) << idle;
  EXPECT_NE(idle.find(">Memory<"), std::string::npos) << idle;
}

TEST_F(CoordinatorTest, StatusPageKeepsTheLastResultsOfEachCheck) {
  Write(ConfigWithChecks(std::string(R"({"ID":")") + kCheckA + R"(","Name":"flap","Type":1})"),
        Base());
  Start();
  // Forty results at minutes 00 to 39, even minutes OK and odd ones Critical; only the last 30,
  // minutes 10 to 39, should stay.
  for (int i = 0; i < 40; i++) {
    char time[32];
    std::snprintf(time, sizeof time, "2026-12-17T01:%02d:00Z", i);
    ASSERT_EQ(PostResult(ResultJSON(kCheckA, time, i % 2 ? 3 : 1)), 204);
  }
  std::string row = RowWith(Page(), ">flap<");
  size_t marks = 0;
  // at++ steps past each hit so the next find cannot return the same position.
  for (size_t at = 0; (at = row.find("class=\"mark ", at)) != std::string::npos; at++) marks++;
  EXPECT_EQ(marks, 30u) << row;
  EXPECT_EQ(row.find(LocalClock("2026-12-17T01:09:00Z")), std::string::npos) << "the oldest go";
  EXPECT_NE(row.find(LocalClock("2026-12-17T01:10:00Z")), std::string::npos) << row;
  // Minute 39 is odd, so the latest status, and so the status cell, is Critical.
  EXPECT_NE(row.find(R"(<td class="status Critical">)"), std::string::npos) << row;
}

TEST_F(CoordinatorTest, RemembersABoundedNumberOfUnknownChecks) {
  Write(ConfigWithChecks(std::string(R"({"ID":")") + kCheckA + R"(","Name":"known","Type":1})"),
        Base());
  Start();
  EXPECT_EQ(PostResult(ResultJSON(kCheckA, "2026-12-17T01:02:03Z", 3)), 204);
  auto unknown = [](size_t i) {
    char buf[64];
    // Twelve zero-padded decimal digits form a valid UUID text, one distinct ID per i.
    std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012zu", i);
    return std::string(buf);
  };
  // 105 unknown checks, five more than kept: unknown(0) to unknown(4) are dropped and 5 to 104
  // remain.
  const size_t n = kMaxUnknownChecks + 5;
  for (size_t i = 0; i < n; i++) {
    ASSERT_EQ(PostResult(ResultJSON(unknown(i), "2026-12-17T01:02:03Z", 1)), 204);
  }
  std::string page = Page();
  size_t rows = 0;
  for (size_t at = 0; (at = page.find(R"(<tr class="unknown">)", at)) != std::string::npos; at++) {
    rows++;
  }
  EXPECT_EQ(rows, kMaxUnknownChecks);
  EXPECT_EQ(page.find(unknown(4)), std::string::npos) << "the oldest are forgotten";
  EXPECT_NE(page.find(unknown(5)), std::string::npos);
  EXPECT_NE(page.find(unknown(n - 1)), std::string::npos);
  // Unknown checks do not push out known ones; the known check still shows its Critical result.
  EXPECT_NE(RowWith(page, ">known<").find("Critical"), std::string::npos);
}

TEST_F(CoordinatorTest, EverythingElseIsNotFound) {
  Write(ConfigWithChecks(""), Base());
  Start();
  struct Case {
    std::string method;
    std::string path;
  };
  // Unknown paths, a path without a subject name, and known paths asked with the wrong method all
  // get 404.
  const Case cases[] = {
      {"GET", "/nothing"}, {"GET", "/configuration"}, {"GET", "/checkresults"},
      {"POST", "/"},       {"PUT", "/checkresults"},  {"POST", "/configuration/web01"},
  };
  for (const Case& c : cases) {
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    auto res = client_->send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404) << c.method << " " << c.path;
  }
}

TEST_F(CoordinatorTest, ServesConcurrentRequestsWhileTheFileChanges) {
  Write(ConfigWithChecks(std::string(R"({"ID":")") + kCheckA + R"(","Name":"a","Type":1})"),
        Base());
  Start();
  constexpr int kThreads = 4;
  constexpr int kRounds = 15;
  std::vector<std::thread> threads;
  // One vector per thread, so threads record failures without sharing a container or a lock.
  std::vector<std::string> failures[kThreads];
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([this, t, &failures] {
      // Each thread has its own client, so requests from different threads share no connection.
      httplib::Client client("127.0.0.1", coordinator_->port());
      client.set_read_timeout(kWait);
      for (int i = 0; i < kRounds; i++) {
        auto config = client.Get("/configuration/web01");
        auto post = client.Post("/checkresults", ResultJSON(kCheckA, "2026-12-17T01:02:03Z", 1),
                                "application/json");
        auto page = client.Get("/");
        if (!config || config->status != 200) failures[t].push_back("configuration");
        if (!post || post->status != 204) failures[t].push_back("result");
        if (!page || page->status != 200) failures[t].push_back("page");
      }
    });
  }
  // The main thread rewrites the file ten times while the threads run, each with a larger mtime
  // and a longer name, ending with a and nine x.
  for (int i = 0; i < 10; i++) {
    Write(ConfigWithChecks(std::string(R"({"ID":")") + kCheckA + R"(","Name":"a)" +
                           std::string(i, 'x') + R"(","Type":1})"),
          Base() + i + 1);
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; t++) EXPECT_TRUE(failures[t].empty()) << failures[t].size();
  // Every one of the 4 × 15 posts must have produced exactly one result line despite the reloads.
  EXPECT_EQ(lines_.All().size(), static_cast<size_t>(kThreads * kRounds));
  EXPECT_EQ(FetchConfig("web01").Checks.at(0).Name, "axxxxxxxxx");
}

TEST(DemoConfiguration, UsesEveryProbeTypeAtShortIntervals) {
  // Checks the demo configuration shipped with the sources, not the coordinator itself.
  std::ifstream in(VANTOREL_SOURCE_DIR "/examples/demo.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  AgentConfig config;
  ASSERT_TRUE(shared::model::DecodeAgentConfig(text, &config).ok());
  std::set<CheckType> types;
  for (const auto& check : config.Checks) {
    types.insert(check.Type);
    EXPECT_GE(check.Interval, 5) << check.Name;
    EXPECT_LE(check.Interval, 15) << check.Name;
    EXPECT_FALSE(check.Name.empty());
  }
  // Set equality: the demo uses each of these six types and no other.
  EXPECT_EQ(types, (std::set<CheckType>{CheckType::Exec, CheckType::HTTP, CheckType::Port,
                                        CheckType::Memory, CheckType::CPU, CheckType::Disk}));
}

// The real binary.

struct CommandLineCase {
  // Arguments after the program name, and a text that standard error must contain.
  std::vector<std::string> args;
  std::string error;
};

class DevcoordCommandLineTest : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(DevcoordCommandLineTest, ExitsWithStatus2AndTheUsage) {
  // Each case starts the real binary; it must exit with ExitStatus{2, 0}, the given error and the
  // usage text.
  auto [child, err] = ChildProcess::Start(kBinary, GetParam().args);
  ASSERT_TRUE(err.ok()) << err.message();
  std::optional<ExitStatus> status = child->WaitExit(kWait);
  ASSERT_TRUE(status.has_value()) << child->Stderr();
  EXPECT_EQ(*status, (ExitStatus{2, 0})) << child->Stderr();
  EXPECT_NE(child->Stderr().find(GetParam().error), std::string::npos) << child->Stderr();
  EXPECT_NE(child->Stderr().find("Usage: vantorel-devcoord"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    BadCommandLines, DevcoordCommandLineTest,
    ::testing::Values(CommandLineCase{{}, "no configuration file given"},
                      CommandLineCase{{"a.json", "b.json"}, "one configuration file expected"},
                      CommandLineCase{{"--bogus", "a.json"}, "unknown option \"--bogus\""},
                      CommandLineCase{{"a.json", "--listen"}, "option --listen needs a value"},
                      CommandLineCase{{"--listen", "nonsense", "a.json"}, "is not HOST:PORT"},
                      CommandLineCase{{"--listen=127.0.0.1:70000", "a.json"}, "from 0 to 65535"},
                      CommandLineCase{{"--listen", ":13100", "a.json"}, "has no host"},
                      CommandLineCase{{"--listen", "::1:13100", "a.json"}, "in brackets"},
                      CommandLineCase{{"--expires", "-1", "a.json"}, "whole number of seconds"},
                      CommandLineCase{{"--expires=1.5", "a.json"}, "whole number of seconds"},
                      CommandLineCase{{"--tls-cert", "c.pem", "a.json"},
                                      "--tls-cert and --tls-key go together: --tls-key is missing"},
                      CommandLineCase{
                          {"--tls-key=k.pem", "a.json"},
                          "--tls-cert and --tls-key go together: --tls-cert is missing"},
                      CommandLineCase{{"--tls-cert=", "--tls-key=k.pem", "a.json"},
                                      "--tls-cert: the file name is empty"},
                      CommandLineCase{{"--tls-cert", "/nonexistent/c.pem", "--tls-key",
                                       "/nonexistent/k.pem", "a.json"},
                                      "--tls-cert \"/nonexistent/c.pem\": No such file"},
                      CommandLineCase{{"--tls-client-ca", "ca.pem", "a.json"},
                                      "--tls-client-ca needs --tls-cert and --tls-key"}));

TEST(DevcoordBinary, HelpExits0) {
  auto [child, err] = ChildProcess::Start(kBinary, {"--help"});
  ASSERT_TRUE(err.ok()) << err.message();
  std::optional<ExitStatus> status = child->WaitExit(kWait);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, (ExitStatus{0, 0}));
  EXPECT_NE(child->Stdout().find("--expires SECONDS"), std::string::npos) << child->Stdout();
}

TEST(DevcoordBinary, VersionExits0) {
  auto [child, err] = ChildProcess::Start(kBinary, {"--version"});
  ASSERT_TRUE(err.ok()) << err.message();
  std::optional<ExitStatus> status = child->WaitExit(kWait);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, (ExitStatus{0, 0}));
  EXPECT_TRUE(
      std::regex_search(child->Stdout(), std::regex(R"(^Vantorel Agent v\d+\.\d+\.\d+ \()")))
      << child->Stdout();
  EXPECT_EQ(child->Stderr(), "");
}

// Starts the binary on an ephemeral port and returns the port it reports, or -1.
int StartServing(ChildProcess& child) {
  if (!child.WaitForStderr("Listening on http://", kWait)) return -1;
  std::smatch m;
  std::string err = child.Stderr();
  if (!std::regex_search(err, m, std::regex(R"(Listening on http://127\.0\.0\.1:(\d+)/)"))) {
    return -1;
  }
  return std::stoi(m[1].str());
}

TEST(DevcoordBinary, ServesPrintsResultsAndStopsCleanlyOnSignal) {
  TempDir dir;
  const std::string path = dir.path() + "/c.json";
  WriteFile(
      path,
      ConfigWithChecks(std::string(R"({"ID":")") + kCheckA + R"(","Name":"disk-root","Type":7})"),
      platform::Now().unix_sec - 1000);
  // A fresh child per signal, so SIGTERM and SIGINT are each shown to end the process with status
  // 0.
  for (int signo : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signo);
    auto [child, err] =
        ChildProcess::Start(kBinary, {"--listen", "127.0.0.1:0", "--expires", "5", path});
    ASSERT_TRUE(err.ok()) << err.message();
    int port = StartServing(*child);
    ASSERT_GT(port, 0) << child->Stderr();
    {
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(kWait);
      Time before = platform::Now();
      auto res = client.Get("/configuration/web01");
      ASSERT_TRUE(res);
      ASSERT_EQ(res->status, 200);
      Time expires;
      ASSERT_TRUE(platform::ParseHTTPDate(res->get_header_value("Expires"), &expires).ok());
      // With --expires 5 the Expires header must lie at least 4 seconds after before, one second
      // allowed for whole-second dates, and at most 5 seconds after now.
      EXPECT_GE(platform::Sub(expires, before), 4s);
      EXPECT_LE(platform::Sub(expires, platform::Now()), 5s);
      auto post = client.Post("/checkresults",
                              std::string(R"({"SubjectID":")") + kSubject + R"(","CheckID":")" +
                                  kCheckA + R"(","ID":")" + kSubject +
                                  R"(","Time":"2026-12-17T01:02:03Z","Status":2})",
                              "application/json");
      ASSERT_TRUE(post);
      EXPECT_EQ(post->status, 204);
      EXPECT_TRUE(child->WaitForStdout("  disk-root  Warning\n", kWait)) << child->Stdout();
    }
    ASSERT_TRUE(child->Signal(signo).ok());
    std::optional<ExitStatus> status = child->WaitExit(kWait);
    ASSERT_TRUE(status.has_value()) << child->Stderr();
    EXPECT_EQ(*status, (ExitStatus{0, 0})) << child->Stderr();
  }
}

TEST(DevcoordBinary, AddressInUseExits1) {
  TempDir dir;
  Options options;
  // The file does not exist; Start logs that and still succeeds, since only a failed bind makes it
  // fail.
  options.config_path = dir.path() + "/none.json";
  options.listen_port = 0;
  std::unique_ptr<Coordinator> taken;
  ASSERT_TRUE(Coordinator::Start(options, &taken).ok());
  // The binary is told to listen on the address the in-process coordinator already holds, so its
  // bind fails and it must exit with status 1 and say which address it could not use.
  auto [child, err] =
      ChildProcess::Start(kBinary, {"--listen", taken->address(), options.config_path});
  ASSERT_TRUE(err.ok()) << err.message();
  std::optional<ExitStatus> status = child->WaitExit(kWait);
  ASSERT_TRUE(status.has_value()) << child->Stderr();
  EXPECT_EQ(*status, (ExitStatus{1, 0}));
  EXPECT_NE(child->Stderr().find("cannot listen on " + taken->address()), std::string::npos)
      << child->Stderr();
}

}  // namespace
}  // namespace vantorel::devcoord
