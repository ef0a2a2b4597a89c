#include "platform/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/fd.hpp"

namespace vantorel::platform {
namespace {

// A child's standard output and exit status.
struct Outcome {
  int rc = -1;  // Spawn's result
  pid_t pid = -1;
  std::string out;
  int status = -1;  // its wait status
};

// Runs argv through Spawn with standard output on a pipe (unless the request says otherwise),
// reads that to its end within a bound and reaps the child.
Outcome RunChild(std::vector<std::string> args, SpawnRequest request = {}) {
  Outcome o;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return o;
  Fd readEnd(p[0]);
  Fd writeEnd(p[1]);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  request.path = argv[0];
  request.argv = argv.data();
  if (request.streams[1].kind == ChildStream::Kind::kNull) {
    request.streams[1] = ChildStream::From(writeEnd.get());
  }
  o.rc = Spawn(request, &o.pid);
  writeEnd.Reset();
  if (o.rc != 0) return o;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  char buf[4096];
  for (;;) {
    pollfd pfd = {readEnd.get(), POLLIN, 0};
    if (std::chrono::steady_clock::now() >= deadline || ::poll(&pfd, 1, 100) < 0) break;
    const ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n > 0) o.out.append(buf, static_cast<size_t>(n));
  }
  ::kill(o.pid, SIGKILL);  // in case it outlived the bound
  ::waitpid(o.pid, &o.status, 0);
  return o;
}

// The descriptors of a shell's process, as "number target" lines.
const char* kListDescriptors = "find /proc/$$/fd -mindepth 1 -printf '%f %l\\n'";

// "0 /dev/null\n1 pipe:[...]\n..." as a map from descriptor to target.
std::map<int, std::string> Descriptors(const std::string& listing) {
  std::map<int, std::string> fds;
  std::istringstream in(listing);
  int fd;
  std::string target;
  while (in >> fd >> target) fds[fd] = target;
  return fds;
}

TEST(SpawnTest, TheChildGetsTheStreamsItIsGivenAndNoOtherDescriptor) {
  // A descriptor of the caller without close-on-exec, which no child must see.
  const int plain = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(plain, 0);
  Fd leaked(::fcntl(plain, F_DUPFD, 200));
  ::close(plain);
  ASSERT_GE(leaked.get(), 200);

  struct Case {
    const char* what;
    ChildStream in, err;
    std::optional<std::string> want_in, want_err;  // nullopt: not open
  };
  const Case cases[] = {
      {"null device", ChildStream::Null(), ChildStream::Null(), "/dev/null", "/dev/null"},
      {"closed", ChildStream::Closed(), ChildStream::Closed(), std::nullopt, std::nullopt},
      {"mixed", ChildStream::Closed(), ChildStream::Null(), std::nullopt, "/dev/null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SpawnRequest request;
    request.streams[0] = c.in;
    request.streams[2] = c.err;
    const Outcome o = RunChild({"/bin/sh", "-c", kListDescriptors}, request);
    ASSERT_EQ(o.rc, 0) << ErrnoText(o.rc);
    EXPECT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == 0) << o.out;
    std::map<int, std::string> fds = Descriptors(o.out);
    EXPECT_EQ(fds.size(), 1u + c.want_in.has_value() + c.want_err.has_value()) << o.out;
    EXPECT_EQ(fds[1].rfind("pipe:", 0), 0u) << o.out;
    if (c.want_in) {
      EXPECT_EQ(fds[0].substr(0, c.want_in->size()), *c.want_in) << o.out;
    }
    if (c.want_err) {
      EXPECT_EQ(fds[2].substr(0, c.want_err->size()), *c.want_err) << o.out;
    }
    EXPECT_EQ(fds.count(leaked.get()), 0u) << o.out;
  }
}

TEST(SpawnTest, ASourceAmongTheStandardDescriptorsIsCopiedBeforeItIsReplaced) {
  // The caller's own standard input is the pipe here, as in a caller started with it closed; the
  // child's standard input, set first, must not replace it before it becomes standard output.
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  Fd readEnd(p[0]);
  Fd writeEnd(p[1]);
  Fd savedIn(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 10));
  ASSERT_TRUE(savedIn.valid());
  ASSERT_EQ(::dup2(writeEnd.get(), STDIN_FILENO), STDIN_FILENO);
  writeEnd.Reset();

  char arg0[] = "/bin/echo";
  char arg1[] = "through";
  char* argv[] = {arg0, arg1, nullptr};
  SpawnRequest request;
  request.path = arg0;
  request.argv = argv;
  request.streams = {ChildStream::Null(), ChildStream::From(STDIN_FILENO), ChildStream::Null()};
  pid_t pid = -1;
  const int rc = Spawn(request, &pid);
  ::dup2(savedIn.get(), STDIN_FILENO);  // the test's own standard input back
  ASSERT_EQ(rc, 0) << ErrnoText(rc);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  char buf[64] = {};
  pollfd pfd = {readEnd.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 10000), 1);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(::read(readEnd.get(), buf, sizeof buf))),
            "through\n");
}

// The value of a line "Name:\tvalue" of /proc/<pid>/status text.
std::string StatusField(const std::string& status, const std::string& name) {
  const size_t at = status.find(name + ":\t");
  if (at == std::string::npos) return "";
  const size_t start = at + name.size() + 2;
  return status.substr(start, status.find('\n', start) - start);
}

TEST(SpawnTest, TheChildStartsWithDefaultSignalsAndTheMaskItIsGiven) {
  // What the caller ignores and blocks for itself must not reach the child.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction oldPipe {};
  struct sigaction oldHup {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &oldPipe), 0);
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &oldHup), 0);
  sigset_t usr1;
  sigset_t oldMask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &oldMask), 0);

  struct Case {
    std::vector<int> blocked;
    const char* want_blocked;
  };
  const Case cases[] = {
      {{}, "0000000000000000"},
      {{SIGINT, SIGTERM}, "0000000000004002"},
  };
  std::vector<Outcome> outcomes;
  for (const Case& c : cases) {
    SpawnRequest request;
    request.blocked = c.blocked;
    outcomes.push_back(RunChild({"/bin/cat", "/proc/self/status"}, request));
  }
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGPIPE, &oldPipe, nullptr);
  ::sigaction(SIGHUP, &oldHup, nullptr);

  for (size_t i = 0; i < outcomes.size(); ++i) {
    const Outcome& o = outcomes[i];
    ASSERT_EQ(o.rc, 0) << ErrnoText(o.rc);
    // Signals 1-31. The C library keeps the two real-time signals it reserves for itself (32 and
    // 33) ignored in a child it starts, and sets its own handlers for them in a program it runs.
    const std::string ignored = StatusField(o.out, "SigIgn");
    ASSERT_FALSE(ignored.empty()) << o.out;
    EXPECT_EQ(std::stoull(ignored, nullptr, 16) & 0x7fffffffULL, 0u) << o.out;
    EXPECT_EQ(StatusField(o.out, "SigBlk"), cases[i].want_blocked) << o.out;
  }
}

TEST(SpawnTest, TheChildLeadsAProcessGroupOfItsOwn) {
  const Outcome o = RunChild({"/bin/cat", "/proc/self/stat"});
  ASSERT_EQ(o.rc, 0) << ErrnoText(o.rc);
  // pid (comm) state ppid pgrp ...: the fields after the command name, which may hold spaces.
  std::istringstream fields(o.out.substr(o.out.rfind(')') + 2));
  std::string state;
  pid_t ppid = 0;
  pid_t pgrp = 0;
  fields >> state >> ppid >> pgrp;
  EXPECT_EQ(pgrp, o.pid);
  EXPECT_EQ(ppid, ::getpid());
}

TEST(SpawnTest, FailuresAreErrnoValues) {
  char plain[] = "/tmp/spawn_test.XXXXXX";  // a file without execute permission
  const int plainFd = ::mkstemp(plain);
  ASSERT_GE(plainFd, 0);
  ::close(plainFd);
  int seen = 0;
  SpawnRequest failing;
  failing.spawn = [&seen](pid_t*, const char* path, const posix_spawn_file_actions_t*,
                          const posix_spawnattr_t*, char* const argv[], char* const[]) {
    seen += std::string(path) == "/bin/true" && std::string(argv[0]) == "/bin/true";
    return EAGAIN;
  };
  SpawnRequest badSignal;
  badSignal.blocked = {1000};
  struct Case {
    const char* what;
    std::vector<std::string> args;
    SpawnRequest request;
    int want;
  };
  const Case cases[] = {
      {"no such program", {"/nonexistent/vantorel-probe"}, {}, ENOENT},
      {"not executable", {plain}, {}, EACCES},
      {"a directory", {"/tmp"}, {}, EACCES},
      {"a signal that does not exist", {"/bin/true"}, badSignal, EINVAL},
      {"the seam's own", {"/bin/true"}, failing, EAGAIN},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RunChild(c.args, c.request).rc, c.want) << c.what;
  }
  ::unlink(plain);
  EXPECT_EQ(seen, 1);
}

}  // namespace
}  // namespace vantorel::platform
