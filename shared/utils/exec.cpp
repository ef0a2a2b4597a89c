#include "shared/utils/exec.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/deadline.hpp"
#include "platform/fd.hpp"
#include "platform/fmt.hpp"
#include "platform/log.hpp"

extern char** environ;

namespace vantorel::shared::utils {

namespace {

using platform::Fd;

using platform::Error;
using platform::SteadyTime;

// The longest line taken, a carriage return before its line feed included.
constexpr size_t kMaxLine = 65535;

// "killed", "terminated", "segmentation fault".
std::string signalText(int sig) {
  const char* text = sigdescr_np(sig);
  std::string s = text != nullptr ? text : platform::Sprintf("signal %d", sig);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Collects the output by its line rules. The current, unfinished line is kept at the end of *out
// from lineStart_ on, so a line is copied once.
class LineCollector {
 public:
  explicit LineCollector(std::string* out) : out_(out) {}

  void Feed(std::string_view data) {
    while (!stopped_ && !data.empty()) {
      const size_t lf = data.find('\n');
      out_->append(data.substr(0, lf));
      if (lf == std::string_view::npos) {
        checkLength();
        return;
      }
      data.remove_prefix(lf + 1);
      checkLength();
      if (!stopped_) endLine();
    }
  }

  // The end of the stream: a last piece without a line feed is a line when not empty.
  void Finish() {
    if (!stopped_) endLine();
  }

 private:
  void checkLength() {
    if (out_->size() - lineStart_ > kMaxLine) {
      stopped_ = true;
      out_->resize(lineStart_);
    }
  }

  void endLine() {
    if (out_->size() > lineStart_ && out_->back() == '\r') out_->pop_back();
    lineStart_ = out_->size();
  }

  std::string* out_;
  size_t lineStart_ = 0;
  // Set at an over-long line; the rest of the stream is read and discarded.
  bool stopped_ = false;
};


// Reads the bytes in the pipe at this moment and no more, so a process that keeps the pipe open
// and writing cannot hold the reader.
void drain(int fd, LineCollector& lines, char* buf, size_t size) {
  int avail = 0;
  if (::ioctl(fd, FIONREAD, &avail) != 0) return;
  size_t left = static_cast<size_t>(std::max(avail, 0));
  while (left > 0) {
    const ssize_t n = ::read(fd, buf, std::min(left, size));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    lines.Feed(std::string_view(buf, static_cast<size_t>(n)));
    left -= static_cast<size_t>(n);
  }
}

// The output reader task. Ends at the end of the stream, at a read error, once the command has
// ended (pidfd readable; what is still in the pipe is taken first), or at the deadline.
void readOutput(int fd, int pidfd, SteadyTime deadline, std::string* output) {
  LineCollector lines(output);
  std::string buf(64 * 1024, '\0');
  pollfd fds[2] = {{fd, POLLIN, 0}, {pidfd, POLLIN, 0}};
  const nfds_t nfds = pidfd >= 0 ? 2 : 1;
  for (;;) {
    const int r = ::poll(fds, nfds, platform::PollTimeoutMs(deadline));
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (r == 0 && std::chrono::steady_clock::now() < deadline) continue;
    if (r == 0 || (nfds == 2 && fds[1].revents != 0)) {
      drain(fd, lines, buf.data(), buf.size());
      break;
    }
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    lines.Feed(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  lines.Finish();
}

bool isExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// The first directory of PATH holding an executable file of that name; an empty entry is the
// working directory.
Error lookPath(const std::string& name, std::string* path) {
  const char* env = std::getenv("PATH");
  std::string_view dirs = env != nullptr ? env : "";
  if (!name.empty()) {
    while (!dirs.empty()) {
      const size_t colon = dirs.find(':');
      std::string dir(dirs.substr(0, colon));
      dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
      if (dir.empty()) dir = ".";
      std::string candidate = dir + "/" + name;
      if (isExecutableFile(candidate)) {
        *path = std::move(candidate);
        return Error();
      }
      if (colon == std::string_view::npos) break;
    }
  }
  return platform::Errorf("%q: executable file not found in PATH", name);
}

// Frees the spawn settings on every way out.
struct SpawnSettings {
  SpawnSettings() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSettings() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

Error startCommand(const std::vector<std::string>& args, int stdoutFd, pid_t* pid) {
  for (const std::string& a : args) {
    if (a.find('\0') != std::string::npos) {
      return platform::Errorf("argument %q holds a NUL byte", a);
    }
  }
  std::string path = args[0];
  if (path.find('/') == std::string::npos) {
    Error err = lookPath(args[0], &path);
    if (!err.ok()) return err;
  }

  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  SpawnSettings s;
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  // The pipe goes to 1 first, in case it was given 0 or 2 itself. Nothing above 2 survives.
  int rc = posix_spawn_file_actions_adddup2(&s.actions, stdoutFd, STDOUT_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&s.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&s.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, STDERR_FILENO + 1);
  if (rc == 0) {
    rc = posix_spawnattr_setflags(
        &s.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  if (rc == 0) rc = posix_spawnattr_setpgroup(&s.attr, 0);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&s.attr, &all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&s.attr, &none);
  if (rc == 0) rc = posix_spawn(pid, path.c_str(), &s.actions, &s.attr, argv.data(), environ);
  if (rc != 0) return platform::Errorf("starting %s: %s", path, platform::ErrnoText(rc));
  return Error();
}

enum class WaitOutcome { kEnded, kTimedOut, kFailed };

// Waits until the command has ended (without reaping it) or the deadline passes.
WaitOutcome awaitEnd(pid_t pid, int pidfd, SteadyTime deadline, int* err) {
  if (pidfd >= 0) {
    pollfd p = {pidfd, POLLIN, 0};
    for (;;) {
      const int r = ::poll(&p, 1, platform::PollTimeoutMs(deadline));
      if (r > 0) return WaitOutcome::kEnded;
      if (r == 0) {
        if (std::chrono::steady_clock::now() >= deadline) return WaitOutcome::kTimedOut;
        continue;
      }
      if (errno != EINTR) break;  // fall back to asking waitid
    }
  }
  // Without a process descriptor (kernels before 5.3): ask every few milliseconds.
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      *err = errno;
      return WaitOutcome::kFailed;
    }
    if (info.si_pid != 0) return WaitOutcome::kEnded;
    if (std::chrono::steady_clock::now() >= deadline) return WaitOutcome::kTimedOut;
    const timespec pause = {0, 5 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  }
}

// Reaps the command; false with *err set when the wait fails.
bool reap(pid_t pid, int* status, int* err) {
  for (;;) {
    if (::waitpid(pid, status, 0) == pid) return true;
    if (errno != EINTR) {
      *err = errno;
      return false;
    }
  }
}


}  // namespace

ExecResult Execute(const std::vector<std::string>& args) { return Execute(args, ExecOptions{}); }

ExecResult Execute(const std::vector<std::string>& args, const ExecOptions& options) {
  if (args.empty()) return {-1, "", Error::New("no command to run: the argument list is empty")};
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  platform::Logf("Executing %s with %d args: %v", args[0], static_cast<int>(rest.size()), rest);

  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    Error err = platform::Errorf("pipe: %s", platform::ErrnoText(errno));
    platform::Println("Error creating StdoutPipe for Cmd", err);
    return {-1, "", err};
  }
  Fd readEnd(p[0]);
  Fd writeEnd(p[1]);

  const SteadyTime deadline = platform::DeadlineIn(options.timeout);
  pid_t pid = -1;
  Error startErr = startCommand(args, writeEnd.get(), &pid);
  // Only the command holds the writing end now, so the stream ends when the command's side closes.
  writeEnd.Reset();
  if (!startErr.ok()) return {-1, "", startErr};

  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  ExecResult result;
  std::thread reader(readOutput, readEnd.get(), pidfd.get(), deadline, &result.output);

  int waitErr = 0;
  const WaitOutcome outcome = awaitEnd(pid, pidfd.get(), deadline, &waitErr);
  if (outcome == WaitOutcome::kTimedOut) {
    // The group holds the command and whatever it started, unless they left it.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  const bool reaped = outcome != WaitOutcome::kFailed && reap(pid, &status, &waitErr);
  reader.join();

  if (outcome == WaitOutcome::kTimedOut) {
    platform::Logf("Command %s timed out after %v and was killed.", args[0], options.timeout);
    result.err = platform::Errorf("command timed out after %v", options.timeout);
    return result;
  }
  if (!reaped) {
    result.err = platform::Errorf("wait: %s", platform::ErrnoText(waitErr));
    platform::Logf("Waiting for %s failed, which cannot be taken as its exit: %s", args[0],
                   result.err);
    return result;
  }
  if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
    if (result.exitCode != 0) result.err = platform::Errorf("exit status %d", result.exitCode);
  } else if (WIFSIGNALED(status)) {
    std::string text = "signal: " + signalText(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    result.err = Error::New(std::move(text));
  } else {
    result.err = platform::Errorf("unexpected wait status %d", status);
  }
  platform::Logf("Exit Status: %d", result.exitCode);
  return result;
}

}  // namespace vantorel::shared::utils
