#include "shared/utils/exec.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/log.hpp"
#include "testing/log_capture.hpp"

namespace vantorel::shared::utils {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;
namespace fs = std::filesystem;

// Bounds every run in these tests, so a fault shows as a failure, never as a hang.
const ExecOptions kBounded{20s};

ExecResult run(const Args& args) { return Execute(args, kBounded); }

std::string repeat(char c, size_t n) { return std::string(n, c); }

// A command that prints n copies of x and then the text tail (printf escapes allowed).
Args printLine(size_t n, const std::string& tail) {
  return {"sh", "-c",
          "head -c " + std::to_string(n) + " /dev/zero | tr '\\0' x; printf '" + tail + "'"};
}

// A directory that is removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "exec_test.XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

  fs::path WriteFile(const std::string& name, const std::string& content, fs::perms perms) {
    fs::path p = path_ / name;
    std::ofstream(p) << content;
    fs::permissions(p, perms);
    return p;
  }

 private:
  fs::path path_;
};

// Sets an environment variable for the length of a test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ExecuteTest, ExitStatusIsReturnedAndLogged) {
  testing::LogCapture log;
  ExecResult r = run({"sh", "-c", "exit 3"});
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(r.err.message(), "exit status 3");
  std::vector<std::string> entries = log.Entries();
  std::vector<std::string> want = {"Executing sh with 2 args: [-c exit 3]", "Exit Status: 3"};
  EXPECT_EQ(entries, want);
}

TEST(ExecuteTest, SuccessHasNoError) {
  testing::LogCapture log;
  ExecResult r = run({"true"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(log.Entries(),
            (std::vector<std::string>{"Executing true with 0 args: []", "Exit Status: 0"}));
}

TEST(ExecuteTest, SignalEndIsMinusOne) {
  testing::LogCapture log;
  ExecResult r = run({"sh", "-c", "echo before; kill -KILL $$"});
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.output, "before");
  EXPECT_EQ(r.err.message(), "signal: killed");
  EXPECT_TRUE(log.Contains("Exit Status: -1"));
}

TEST(ExecuteTest, ProgramsThatCannotStartAreLoggedWithTheReason) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const fs::path plain = dir.WriteFile("plain", "#!/bin/sh\nexit 0\n", fs::perms::owner_read);
  const std::string missing = (dir.path() / "missing").string();
  struct Case {
    const char* what;
    Args args;
    std::string line;  // the one line after "Executing ..."
  };
  const Case cases[] = {
      {"not on PATH",
       {"vantorel-no-such-program", "-x"},
       "\"vantorel-no-such-program\": executable file not found in PATH"},
      {"no such path", {missing}, "starting " + missing + ": No such file or directory"},
      {"not executable", {plain.string()}, "starting " + plain.string() + ": Permission denied"},
      {"a directory",
       {dir.path().string()},
       "starting " + dir.path().string() + ": Permission denied"},
      {"empty name", {""}, "\"\": executable file not found in PATH"},
      {"NUL in an argument",
       {"echo", std::string("a\0b", 3)},
       "starting echo: argument \"a\\x00b\" holds a NUL byte"},
  };
  for (const Case& c : cases) {
    testing::LogCapture log;
    ExecResult r = run(c.args);
    EXPECT_EQ(r.exitCode, -1) << c.what;
    EXPECT_EQ(r.output, "") << c.what;
    EXPECT_EQ(r.err.message(), c.line) << c.what;
    const std::vector<std::string> entries = log.Entries();
    ASSERT_EQ(entries.size(), 2u) << c.what << ": " << ::testing::PrintToString(entries);
    EXPECT_EQ(entries[0].rfind("Executing ", 0), 0u) << c.what;
    EXPECT_EQ(entries[1], "Cannot start a command: " + c.line) << c.what;
  }
}

TEST(ExecuteTest, AProgramOnPathThatMayNotRunIsRefusedNotMissing) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  dir.WriteFile("vantorel-refused", "#!/bin/sh\nexit 0\n", fs::perms::owner_read);
  ScopedEnv path("PATH", dir.path().string());
  struct Case {
    const char* name;
    std::string line;
  } cases[] = {
      {"vantorel-refused", "starting vantorel-refused: Permission denied"},
      {"vantorel-absent", "\"vantorel-absent\": executable file not found in PATH"},
  };
  for (const Case& c : cases) {
    testing::LogCapture log;
    ExecResult r = run({c.name});
    EXPECT_EQ(r.exitCode, -1) << c.name;
    EXPECT_EQ(r.err.message(), c.line) << c.name;
    EXPECT_TRUE(log.Contains("Cannot start a command: " + c.line))
        << ::testing::PrintToString(log.Entries());
  }
}

TEST(ExecuteTest, EachArgumentIsMaskedBeforeTheLineIsJoined) {
  struct Case {
    Args args;
    std::string logged;  // after "Executing true with N args: "
    const char* secret;
  } cases[] = {
      {{"true", "http://u:SEC 2x@h/"}, "[http://u:xxxxx@h/]", "SEC"},
      {{"true", "http://u:SE\"C@h/"}, "[http://u:xxxxx@h/]", "SE"},
      {{"true", "-u", "user:pa ss@host:13100"}, "[-u user:xxxxx@host:13100]", "pa"},
      {{"true", "-c", "curl -s http://u:p w@h/x"}, "[-c curl -s http://u:xxxxx@h/x]", "p w"},
      {{"true", "http://u:plain@h/", "next"}, "[http://u:xxxxx@h/ next]", "plain"},
      {{"true", "a:b", "c@d"}, "[a:b c@d]", nullptr},
      {{"true", "no secret here"}, "[no secret here]", nullptr},
  };
  for (const Case& c : cases) {
    testing::LogCapture log;
    EXPECT_EQ(run(c.args).exitCode, 0);
    const std::string want =
        "Executing true with " + std::to_string(c.args.size() - 1) + " args: " + c.logged;
    EXPECT_TRUE(log.Contains(want)) << ::testing::PrintToString(log.Entries());
    if (c.secret != nullptr) {
      for (const std::string& e : log.Entries()) {
        EXPECT_EQ(e.find(c.secret), std::string::npos) << e;
      }
    }
  }
}

TEST(ExecuteTest, EmptyArgumentListRunsNothing) {
  testing::LogCapture log;
  ExecResult r = Execute({});
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_FALSE(r.err.ok());
  EXPECT_TRUE(log.Entries().empty());
}

TEST(ExecuteTest, PathLookupTakesTheFirstExecutableAndKeepsArgvZero) {
  TempDir first;
  TempDir second;
  ASSERT_FALSE(first.path().empty());
  ASSERT_FALSE(second.path().empty());
  // Not executable in the first directory, so the second one's is taken.
  first.WriteFile("vantorel-probe", "#!/bin/sh\necho first\n", fs::perms::owner_read);
  second.WriteFile("vantorel-probe", "#!/bin/sh\necho second\n", fs::perms::owner_all);
  ScopedEnv path("PATH", first.path().string() + ":" + second.path().string() + ":/usr/bin:/bin");

  EXPECT_EQ(run({"vantorel-probe"}).output, "second");
  // The child's own argument vector, NUL-separated in /proc: argv[0] as written.
  ExecResult r = run({"sh", "-c", "tr '\\0' , < /proc/$$/cmdline", "a b"});
  EXPECT_EQ(r.output, "sh,-c,tr '\\0' , < /proc/$$/cmdline,a b,");
}

TEST(ExecuteTest, OutputLineRules) {
  struct Case {
    const char* printed;  // printf format
    std::string want;
  };
  const Case cases[] = {
      {"x\\r\\ny\\nz", "xyz"},
      {"", ""},
      {"\\n\\n\\n", ""},
      {"a\\r", "a"},
      {"a\\r\\r\\n", "a\\r"},
      {"a\\rb\\nc",
       "a\\rb"
       "c"},
      {"line1\\nline2\\n", "line1line2"},
  };
  for (const Case& c : cases) {
    ExecResult r = run({"printf", c.printed});
    std::string want = c.want;
    // The wanted texts above spell a kept carriage return as \r.
    for (size_t p; (p = want.find("\\r")) != std::string::npos;) want.replace(p, 2, "\r");
    EXPECT_EQ(r.output, want) << "printf '" << c.printed << "'";
    EXPECT_EQ(r.exitCode, 0);
  }
}

TEST(ExecuteTest, StandardStreamsOtherThanOutputAreTheNullDevice) {
  testing::LogCapture log;
  // The text written to standard error is made by the shell, so the logged command line does
  // not hold it.
  ExecResult r = run({"sh", "-c",
                      "echo on-stderr-$((6*7)) >&2; cat; "
                      "readlink /proc/self/fd/0; readlink /proc/$$/fd/2"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, "/dev/null/dev/null");
  EXPECT_EQ(log.Count("on-stderr-42"), 0) << ::testing::PrintToString(log.Entries());
  EXPECT_EQ(log.Count("Executing sh with 2 args"), 1);
}

TEST(ExecuteTest, NoDescriptorOfTheCallerIsPassedOn) {
  // A descriptor without close-on-exec, at a number no child would use on its own.
  const int plain = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(plain, 0);
  const int leaked = ::fcntl(plain, F_DUPFD, 200);
  ::close(plain);
  ASSERT_GE(leaked, 200);

  ExecResult r = run({"sh", "-c", "ls /proc/self/fd | tr '\\n' ,"});
  ::close(leaked);
  ASSERT_EQ(r.exitCode, 0) << r.err.message();

  std::set<int> fds;
  std::string list = r.output;
  for (size_t start = 0, comma; (comma = list.find(',', start)) != std::string::npos;
       start = comma + 1) {
    fds.insert(std::stoi(list.substr(start, comma - start)));
  }
  EXPECT_EQ(fds.count(leaked), 0u) << list;
  // ls has its three standard streams and the directory it reads, nothing else.
  EXPECT_TRUE(fds.count(0) && fds.count(1) && fds.count(2)) << list;
  EXPECT_LE(fds.size(), 4u) << list;
  EXPECT_LE(*fds.rbegin(), 3) << list;
}

TEST(ExecuteTest, LineLengthLimit) {
  // xs times 'x' then tail is printed; the output is want_xs times 'x' then want_tail.
  struct Case {
    size_t xs;
    const char* tail;
    size_t want_xs;
    const char* want_tail;
  };
  const Case cases[] = {
      {65535, "\\nb", 65535, "b"},     // the longest line taken
      {65534, "\\r\\nb", 65534, "b"},  // 65535 with its carriage return
      {65535, "\\r\\nb", 0, ""},       // 65536 with its carriage return
      {65536, "\\nb", 0, ""},
      {65535, "", 65535, ""},  // a last line without line feed
      {65536, "", 0, ""},
  };
  for (const Case& c : cases) {
    std::string want = repeat('x', c.want_xs);
    want += c.want_tail;
    ExecResult r = run(printLine(c.xs, c.tail));
    EXPECT_EQ(r.exitCode, 0) << c.xs << " " << c.tail;
    EXPECT_EQ(r.output.size(), want.size()) << c.xs << " " << c.tail;
    EXPECT_TRUE(r.output == want) << c.xs << " " << c.tail;
  }

  // Lines before the long one stay; nothing after it is taken.
  ExecResult r =
      run({"sh", "-c", "echo a; head -c 70000 /dev/zero | tr '\\0' x; printf '\\nb\\n'"});
  EXPECT_EQ(r.output, "a");
  EXPECT_EQ(r.exitCode, 0);
}

TEST(ExecuteTest, OutputAfterALongLineDoesNotBlockTheCommand) {
  // Far more than a pipe holds after the long line: the command must still finish on its own.
  ExecResult r = run(
      {"sh", "-c", "head -c 100000 /dev/zero; head -c 8000000 /dev/zero | tr '\\0' '\\n'; exit 7"});
  EXPECT_EQ(r.exitCode, 7) << r.err.message();
  EXPECT_EQ(r.output, "");
}

TEST(ExecuteTest, LargeOutputIsCollectedWhole) {
  ExecResult r = run({"seq", "1", "150000"});  // 0.75 MiB without its line feeds
  ASSERT_EQ(r.exitCode, 0);
  std::string want;
  for (int i = 1; i <= 150000; ++i) want += std::to_string(i);
  EXPECT_EQ(r.output.size(), want.size());
  EXPECT_TRUE(r.output == want);
}

TEST(ExecuteTest, OutputBeyondTheCapIsReadAndDropped) {
  // 8 MiB of "y" lines: the first kMaxOutput bytes are kept, the rest is read so the command ends.
  ExecResult r = run({"sh", "-c", "yes | head -c 8388608; exit 3"});
  EXPECT_EQ(r.exitCode, 3) << r.err.message();
  EXPECT_EQ(r.output.size(), kMaxOutput);
  EXPECT_EQ(r.output.find_first_not_of('y'), std::string::npos);
}

// Waits (bounded) until the process pid has ended; true when it has.
bool awaitProcessEnd(pid_t pid, std::chrono::milliseconds timeout) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p = {fd, POLLIN, 0};
  const int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
  ::close(fd);
  return r == 1;
}

TEST(ExecuteTest, TimeoutKillsTheWholeProcessGroupAndWhatLeftIt) {
  struct Case {
    const char* name;
    const char* starter;  // what starts the background sleep
  } cases[] = {{"in the group", ""}, {"in a session of its own", "setsid "}};
  for (const Case& c : cases) {
    testing::LogCapture log;
    const std::string script = std::string(c.starter) + "sleep 1000 & echo $!; wait";
    ExecResult r = Execute({"sh", "-c", script}, ExecOptions{300ms});
    EXPECT_EQ(r.exitCode, -1) << c.name;
    EXPECT_FALSE(r.err.ok()) << c.name;
    EXPECT_TRUE(log.Contains("timed out after 300ms")) << ::testing::PrintToString(log.Entries());
    EXPECT_EQ(log.Count("Exit Status"), 0) << c.name;

    ASSERT_FALSE(r.output.empty()) << c.name;
    const pid_t grandchild = std::stoi(r.output);
    const bool ended = awaitProcessEnd(grandchild, 10s);
    if (!ended) ::kill(grandchild, SIGKILL);
    EXPECT_TRUE(ended) << c.name << ": the background sleep survived the timeout";
  }
}

TEST(ExecuteTest, AProcessLeftHoldingThePipeDoesNotHoldTheRunner) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string pidFile = (dir.path() / "escaped.pid").string();
  // setsid takes the sleep out of the command's group, so nothing kills it when the command ends,
  // and it keeps the output pipe open. The run's own bound is the default minute; the runner must
  // come back long before that.
  std::future<ExecResult> running = std::async(std::launch::async, [&] {
    return Execute({"sh", "-c", "setsid sleep 1000 & echo $! > \"$1\"; echo done", "sh", pidFile});
  });
  const bool returned = running.wait_for(10s) == std::future_status::ready;
  std::ifstream in(pidFile);
  pid_t escaped = 0;
  in >> escaped;
  if (escaped > 0) ::kill(escaped, SIGKILL);  // also frees a runner that waited for the pipe
  ExecResult r = running.get();
  EXPECT_TRUE(returned) << "the runner waited for a process it had not started itself";
  EXPECT_EQ(r.exitCode, 0) << r.err.message();
  EXPECT_EQ(r.output, "done");
  EXPECT_GT(escaped, 0);
}

TEST(ExecuteTest, PipeFailureIsLoggedAndReturned) {
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  // With the limit at the lowest free descriptor, no new descriptor can be made.
  const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  ::close(probe);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(probe);

  testing::LogCapture log;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  ExecResult r = run({"true"});
  ::setrlimit(RLIMIT_NOFILE, &old);

  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.output, "");
  ASSERT_FALSE(r.err.ok());
  EXPECT_TRUE(log.Contains("Error creating StdoutPipe for Cmd " + r.err.message()))
      << ::testing::PrintToString(log.Entries());
  EXPECT_EQ(log.Count("Exit Status"), 0);
}

TEST(ExecuteTest, WaitFailureIsNotTakenAsAnExit) {
  // With SIGCHLD ignored the kernel reaps the command itself, so the wait fails.
  struct sigaction ignore {};
  struct sigaction old {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &old), 0);
  testing::LogCapture log;
  ExecResult r = run({"sh", "-c", "echo out; exit 4"});
  ::sigaction(SIGCHLD, &old, nullptr);

  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.output, "out");
  EXPECT_FALSE(r.err.ok());
  EXPECT_TRUE(log.Contains("cannot be taken as its exit"))
      << ::testing::PrintToString(log.Entries());
  EXPECT_EQ(log.Count("Exit Status"), 0);
}

TEST(ExecuteTest, ManyRunsAtOnce) {
  constexpr int kThreads = 6;
  constexpr int kRuns = 8;
  std::vector<std::vector<ExecResult>> results(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&results, t] {
        for (int i = 0; i < kRuns; ++i) {
          const std::string tag = std::to_string(t) + "-" + std::to_string(i);
          results[static_cast<size_t>(t)].push_back(
              run({"sh", "-c", "printf '%s\\n' \"$1\"; exit $2", "sh", tag, std::to_string(i)}));
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kRuns; ++i) {
      const ExecResult& r = results[static_cast<size_t>(t)][static_cast<size_t>(i)];
      EXPECT_EQ(r.output, std::to_string(t) + "-" + std::to_string(i));
      EXPECT_EQ(r.exitCode, i);
    }
  }
}

// Reads the process id a command writes into the named pipe at path; 0 when none comes within the
// bound. The pipe is how a test learns that the command is running, without a sleep.
pid_t readPidFromFifo(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  std::string text;
  char buf[64];
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text.find('\n') == std::string::npos ? 0 : static_cast<pid_t>(std::stoi(text));
}

TEST(ExecuteTest, CancellationEndsTheWholeGroup) {
  struct Case {
    const char* name;
    // $1 is the named pipe; the command writes the id of a process of its group there.
    const char* script;
  } cases[] = {
      {"ends at SIGTERM", "sleep 1000 & echo $! > \"$1\"; wait"},
      {"ignores SIGTERM",
       "trap '' TERM; sh -c 'trap \"\" TERM; sleep 1000' & echo $! > \"$1\"; wait"},
      {"left the group", "setsid sleep 1000 & echo $! > \"$1\"; wait"},
      {"left the group and ignores SIGTERM",
       "setsid sh -c 'trap \"\" TERM; sleep 1000' & echo $! > \"$1\"; wait"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string fifo = (dir.path() / "pid").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    platform::CancelToken cancel;
    ExecOptions options = kBounded;
    options.cancel = cancel;
    testing::LogCapture log;
    std::future<ExecResult> running = std::async(std::launch::async, [&] {
      return Execute({"sh", "-c", c.script, "sh", fifo}, options);
    });
    const pid_t member = readPidFromFifo(fifo);
    ASSERT_GT(member, 0) << c.name;
    cancel.Cancel();
    // SIGTERM, then SIGKILL two seconds later: well inside this bound.
    ASSERT_EQ(running.wait_for(10s), std::future_status::ready) << c.name;
    ExecResult r = running.get();
    EXPECT_EQ(r.err, platform::ErrCancelled) << c.name << ": " << r.err.message();
    EXPECT_EQ(r.exitCode, -1) << c.name;
    EXPECT_EQ(log.Count("Exit Status"), 0) << c.name;
    const bool ended = awaitProcessEnd(member, 5s);
    if (!ended) ::kill(member, SIGKILL);
    EXPECT_TRUE(ended) << c.name << ": a process of the group survived the cancellation";
  }
}

TEST(ExecuteTest, ACancelledTokenRunsNothing) {
  platform::CancelToken cancel;
  cancel.Cancel();
  ExecOptions options = kBounded;
  options.cancel = cancel;
  testing::LogCapture log;
  ExecResult r = Execute({"true"}, options);
  EXPECT_EQ(r.err, platform::ErrCancelled);
  EXPECT_EQ(log.Count("Executing"), 0);
}

TEST(ExecuteTest, ProcessesLeftInTheGroupEndWithTheCommand) {
  TempDir dir;
  const std::string fifo = (dir.path() / "pid").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::future<ExecResult> running = std::async(std::launch::async, [&] {
    // The background sleep holds no end of the output pipe, so the command ends at once.
    return Execute({"sh", "-c", "sleep 1000 >/dev/null & echo $! > \"$1\"; exit 0", "sh", fifo},
                   kBounded);
  });
  const pid_t left = readPidFromFifo(fifo);
  ASSERT_GT(left, 0);
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(running.get().exitCode, 0);
  const bool ended = awaitProcessEnd(left, 5s);
  if (!ended) ::kill(left, SIGKILL);
  EXPECT_TRUE(ended) << "the command's group outlived it";
}

TEST(ExecuteTest, AProcessThatCannotBeStartedIsLoggedAndFailsTheRun) {
  // A host out of processes or memory, a sandbox that refuses the program, an interpreter that is
  // not there: whatever the start says, the run logs it with the program's path and fails.
  std::string path;
  for (int err : {EAGAIN, ENOMEM, EACCES, ENOENT, ENOEXEC}) {
    ExecOptions options = kBounded;
    options.spawn = [err, &path](pid_t*, const char* p, const posix_spawn_file_actions_t*,
                                 const posix_spawnattr_t*, char* const[], char* const[]) {
      path = p;
      return err;
    };
    testing::LogCapture log;
    ExecResult r = Execute({"true"}, options);
    EXPECT_EQ(r.exitCode, -1);
    EXPECT_EQ(r.err.message(), "starting " + path + ": " + platform::ErrnoText(err));
    EXPECT_EQ(log.Entries(),
              (std::vector<std::string>{"Executing true with 0 args: []",
                                        "Cannot start a command: " + r.err.message()}));
  }
  // And the next run, with the limit lifted, works.
  EXPECT_EQ(run({"true"}).exitCode, 0);
}

// EndAllCommands ends the commands of the whole process for good, so what follows runs in a child
// process of its own (a death test), which says how it went on its standard error and exits 0
// only when every step held.
[[noreturn]] void report(bool ok, const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  ::_exit(ok ? 0 : 1);
}

void endWhileAStartHangs() {
  // The start hangs, as one of a program on a hung mount does, until the test lets it go on.
  platform::CancelToken entered;
  platform::CancelToken release;
  pid_t late = 0;
  ExecOptions options = kBounded;
  options.spawn = [&](pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                      const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
    entered.Cancel();
    release.WaitFor(30s);
    const int rc = posix_spawn(pid, path, actions, attr, argv, envp);
    late = *pid;
    return rc;
  };
  std::future<ExecResult> running = std::async(std::launch::async, [&] {
    return Execute({"sleep", "1000"}, options);
  });
  if (!entered.WaitFor(10s)) report(false, "the start was never reached");

  std::future<size_t> ending = std::async(std::launch::async, [] { return EndAllCommands(200ms); });
  // Its own bound is 200 ms and a second; this one only tells a bound from a hang.
  if (ending.wait_for(10s) != std::future_status::ready) {
    report(false, "EndAllCommands is held by a start that hangs");
  }
  const size_t left = ending.get();
  if (left != 1) report(false, "left: " + std::to_string(left) + ", want the one starting");

  // The start returns after the end: its command is killed at once and the run is cancelled.
  release.Cancel();
  if (running.wait_for(10s) != std::future_status::ready) {
    report(false, "the run whose start came late did not end");
  }
  const ExecResult r = running.get();
  if (r.err != platform::ErrCancelled) report(false, "late run: " + r.err.message());
  if (late <= 0 || !awaitProcessEnd(late, 5s)) report(false, "the late command still runs");
  // And nothing starts any more.
  if (Execute({"true"}, options).err != platform::ErrCancelled) report(false, "a run started");
  report(true, "the end was not held");
}

// Whether pid is gone altogether: neither running nor a zombie left for its parent.
bool awaitGone(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::string proc = "/proc/" + std::to_string(pid);
  while (::access(proc.c_str(), F_OK) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    awaitProcessEnd(pid, 50ms);  // a bounded pause until it ends, then until it is reaped
    ::poll(nullptr, 0, 20);
  }
  return true;
}

void adoptAndEnd() {
  if (platform::Error err = PrepareCommands(); !err.ok()) report(false, err.message());
  TempDir dir;
  const std::string pids = (dir.path() / "pids").string();
  auto escape = [&](const char* seconds) {
    // The command ends as soon as the sleep has left its group (it notes its id once it has);
    // the sleep, in a session of its own, is adopted by this process.
    const std::string script =
        std::string("rm -f \"$1\"; setsid sh -c 'echo $$ > \"$1\"; exec sleep ") + seconds +
        "' sh \"$1\" >/dev/null & while [ ! -s \"$1\" ]; do sleep 0.01; done";
    ExecResult r = Execute({"sh", "-c", script, "sh", pids}, kBounded);
    if (r.exitCode != 0) report(false, "escaping command: " + r.err.message());
    std::ifstream in(pids);
    pid_t p = 0;
    in >> p;
    if (p <= 0) report(false, "no pid noted");
    return p;
  };
  // An adopted orphan that ends is reaped; a command's own exit status is not taken from it.
  const pid_t shortLived = escape("0.2");
  if (!awaitGone(shortLived, 10s)) report(false, "an adopted orphan was left a zombie");
  for (int i = 0; i < 5; ++i) {
    if (Execute({"sh", "-c", "exit 3"}, kBounded).exitCode != 3) report(false, "status stolen");
  }
  // At the end, adopted orphans end too.
  const pid_t longLived = escape("3333");
  if (awaitProcessEnd(longLived, 200ms)) report(false, "the orphan ended by itself");
  EndAllCommands(200ms);
  if (!awaitProcessEnd(longLived, 5s)) {
    ::kill(longLived, SIGKILL);
    report(false, "an adopted orphan outlived the end");
  }
  report(true, "adopted and ended");
}

TEST(EndAllCommandsDeathTest, TheSubreaperReapsAndEndsWhatCommandsLeave) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(adoptAndEnd(), ::testing::ExitedWithCode(0), "adopted and ended");
}

TEST(EndAllCommandsDeathTest, AStartThatHangsDoesNotHoldTheEnd) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(endWhileAStartHangs(), ::testing::ExitedWithCode(0), "the end was not held");
}

}  // namespace
}  // namespace vantorel::shared::utils
