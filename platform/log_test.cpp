#include "platform/log.hpp"
#include "testing/log_capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vantorel::platform {
namespace {

// Sends standard error to a file while it lives, and reads it back.
class StderrToFile {
 public:
  StderrToFile() {
    char tmpl[] = "/tmp/vantorel-log-XXXXXX";
    fd_ = mkstemp(tmpl);
    path_ = tmpl;
    saved_ = dup(STDERR_FILENO);
    dup2(fd_, STDERR_FILENO);
  }
  ~StderrToFile() {
    Restore();
    close(fd_);
    unlink(path_.c_str());
  }
  void Restore() {
    if (saved_ >= 0) {
      dup2(saved_, STDERR_FILENO);
      close(saved_);
      saved_ = -1;
    }
  }
  std::string Text() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  int fd_;
  int saved_;
  std::string path_;
};

const std::regex kPrefix(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");

TEST(Logger, EntryForm) {
  StderrToFile err;
  Logf("Starting reconfig routine");
  Logf("Executing check %s\n", "disk");
  Logf("Configured and running.\nConfiguration (updates in %v): %v", kMinute, "{cfg}");
  Println("Got signal: ", "terminated");
  err.Restore();

  std::vector<std::string> lines;
  std::istringstream in(err.Text());
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 5u) << err.Text();
  const std::string expected_msgs[] = {"Starting reconfig routine", "Executing check disk",
                                       "Configured and running."};
  for (int i = 0; i < 3; ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(lines[i], m, kPrefix)) << lines[i];
    EXPECT_EQ(m.position(0), 0);
    EXPECT_EQ(lines[i].substr(20), expected_msgs[i]);
  }
  // A line feed inside a message starts a line without the prefix.
  EXPECT_EQ(lines[3], "Configuration (updates in 1m0s): {cfg}");
  EXPECT_EQ(lines[4].substr(20), "Got signal:  terminated");
  EXPECT_EQ(err.Text().back(), '\n');
}

// An entry made ahead of its time (the stop bound's) has the form of those the logger writes at
// that second.
TEST(Logger, EntryMadeAheadMatchesTheWrittenOnes) {
  StderrToFile err;
  const time_t now = time(nullptr);
  Logf("now");
  err.Restore();
  const std::string written = err.Text();
  const std::string made = FormatEntryAt(now, "now");
  // The second may have turned between the two readings of the clock.
  if (written.substr(0, 19) == made.substr(0, 19)) {
    EXPECT_EQ(made, written);
  }
  EXPECT_TRUE(std::regex_match(made, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d now\n)")))
      << made;
  EXPECT_EQ(FormatEntryAt(now, "two\n"), made.substr(0, 20) + "two\n");
}

// A record of the kind the configuration loop logs: a name and parameters from a coordinator.
struct Config {
  std::string name;
  std::map<std::string, std::string> parameters;
};
void FormatValue(std::string& out, const Config& c) {
  out.push_back('{');
  AppendValue(out, c.name);
  out.push_back(' ');
  AppendValue(out, c.parameters);
  out.push_back('}');
}

// Texts from outside (names, parameters, errors, command lines) reach the log with no password
// and no line, escape or carriage return of their own; the formats' line feeds stay.
TEST(Logger, ArgumentsCarryNoSecretAndNoLineOfTheirOwn) {
  testing::LogCapture cap;
  StderrToFile err;
  Logf("Executing check %s\n", "x\n2026/01/01 00:00:00 Recorded disk-root result 1");
  Logf("Adding check %s", "\x1b[2Jx\r");
  Println(Error::New("500 Internal Server Error: line one\nline two"));
  Logf("Executing %s with %d args: %v", "true", 1,
       std::vector<std::string>{"http://admin:s3cret@127.0.0.1:8080/health"});
  Logf("%s => %s\n", "http://agent:Zm9v/YmFy+c2VjcmV0@127.0.0.1:13100/checkresults",
       "Post \"http://agent:Zm9v/YmFy+c2VjcmV0@127.0.0.1:13100/checkresults\": refused");
  Logf("Configured and running.\nConfiguration (updates in %v): %v", kMinute,
       Config{"disk\nroot", {{"url", "http://u:Zm9v/YmFy@h/"}, {"x", "1\n2"}}});
  LogMessage("direct\nsecond line \r\x1b[0m");
  err.Restore();

  struct Line {
    bool prefixed;
    const char* text;
  };
  const Line want[] = {
      {true, "Executing check x\\n2026/01/01 00:00:00 Recorded disk-root result 1"},
      {true, "Adding check \\x1b[2Jx\\r"},
      {true, "500 Internal Server Error: line one\\nline two"},
      {true, "Executing true with 1 args: [http://admin:xxxxx@127.0.0.1:8080/health]"},
      {true,
       "http://agent:xxxxx@127.0.0.1:13100/checkresults => Post "
       "\"http://agent:xxxxx@127.0.0.1:13100/checkresults\": refused"},
      {true, "Configured and running."},
      {false, "Configuration (updates in 1m0s): {disk\\nroot map[url:http://u:xxxxx@h/ x:1\\n2]}"},
      {true, "direct"},
      {false, "second line \\r\\x1b[0m"},
  };
  std::vector<std::string> lines;
  std::istringstream in(err.Text());
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), std::size(want)) << err.Text();
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    const bool prefixed = std::regex_search(lines[i], m, kPrefix) && m.position(0) == 0;
    EXPECT_EQ(prefixed, want[i].prefixed) << lines[i];
    EXPECT_EQ(prefixed ? lines[i].substr(20) : lines[i], want[i].text);
  }
  EXPECT_EQ(err.Text().find("s3cret"), std::string::npos);
  EXPECT_EQ(err.Text().find("YmFy"), std::string::npos);
  // Observers see the entries as they were written.
  EXPECT_EQ(cap.Entries().at(1), "Adding check \\x1b[2Jx\\r");
  EXPECT_EQ(cap.Entries().at(6), "direct\nsecond line \\r\\x1b[0m");
}

TEST(Logger, ConcurrentEntriesNeverInterleave) {
  StderrToFile err;
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        std::string filler(200, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) Logf("thread %d line %d %s", t, i, filler);
      });
    }
  }
  err.Restore();
  std::istringstream in(err.Text());
  const std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d thread (\d) line \d+ ([a-h])\2{199})");
  int count = 0;
  for (std::string l; std::getline(in, l); ++count) {
    ASSERT_TRUE(std::regex_match(l, line)) << l;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(Logger, CaptureSeesEntriesFromOtherThreads) {
  testing::LogCapture cap;
  std::jthread t([] { Logf("Recorded %s result %d", "disk", 1); });
  EXPECT_TRUE(cap.WaitForText("Recorded disk result 1", std::chrono::seconds(5)));
  EXPECT_EQ(cap.Count("Recorded"), 1);
}

TEST(LoggerDeathTest, FatalFromAnyThreadExitsWithOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::thread t([] { Fatalf("Failed to get initial configuration: %s\n", "boom"); });
        t.join();
      },
      ::testing::ExitedWithCode(1), "Failed to get initial configuration: boom");
}

}  // namespace
}  // namespace vantorel::platform
