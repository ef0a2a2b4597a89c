#include "shared/utils/exec.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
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
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>

#include "platform/cancel.hpp"
#include "platform/deadline.hpp"
#include "platform/fd.hpp"
#include "platform/fmt.hpp"
#include "platform/log.hpp"
#include "platform/mutex.hpp"
#include "platform/no_destructor.hpp"
#include "platform/spawn.hpp"

namespace vantorel::shared::utils {

namespace {

using platform::Fd;

using platform::Error;
using platform::SteadyTime;

// The longest line taken, a carriage return before its line feed included.
constexpr size_t kMaxLine = 65535;
// After a cancellation, how long the command's group has between SIGTERM and SIGKILL.
constexpr platform::Duration kTermGrace = std::chrono::seconds(2);
// Without a descriptor to poll for the command's end or for the cancellation, the loop looks
// again this often.
constexpr int kFallbackPollMs = 5;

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
      const std::string_view piece = data.substr(0, lf);
      const size_t room = kMaxOutput - out_->size();
      if (piece.size() > room) {
        // The cap: whatever comes after it is read and dropped, so the command is never held up.
        out_->append(piece.substr(0, room));
        checkLength();
        stopped_ = true;
        return;
      }
      out_->append(piece);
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
  // Set at an over-long line or at the cap; the rest of the stream is read and discarded.
  bool stopped_ = false;
};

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

// Signals the command's whole group, the leader too in case it left the group.
void signalGroup(pid_t pid, int sig) {
  ::kill(-pid, sig);
  ::kill(pid, sig);
}

// The process groups of the commands running now, so that the agent's end can end them all. A
// group is entered as soon as its start returns and leaves just before its leader is reaped, so
// the number a signal goes to is always one of ours: a leader not yet reaped keeps it. The start
// itself runs outside the lock (a program on a hung mount can hold it for good), so the lock only
// ever covers bookkeeping and kill(2), and EndAllCommands never waits long for it.
struct LiveGroups {
  platform::Mutex mu;
  platform::CondVar cv{&mu};
  std::set<pid_t> groups GUARDED_BY(mu);
  size_t starting GUARDED_BY(mu) = 0;  // starts under way, whose process ids are not known yet
  bool ended GUARDED_BY(mu) = false;   // EndAllCommands has run; nothing starts any more
};

LiveGroups& liveGroups() {
  static platform::NoDestructor<LiveGroups>
      groups;  // used by check threads while the process exits
  return *groups.get();
}

// Reaps the process pid (its leader having ended or been killed), going on after interruptions;
// false with *err set when the wait fails.
bool waitFor(pid_t pid, int* status, int* err) {
  for (;;) {
    if (::waitpid(pid, status, 0) == pid) return true;
    if (errno != EINTR) {
      *err = errno;
      return false;
    }
  }
}

// Starts the command with its output on stdoutFd. Every way it can fail is logged in one line
// that names the program and says why, for the operator; only a start refused because the agent
// is ending is not (ErrCancelled).
Error startCommand(const std::vector<std::string>& args, int stdoutFd, const SpawnFunction& spawn,
                   pid_t* pid) {
  auto fail = [](Error err) {
    platform::Logf("Cannot start a command: %s", err);
    return err;
  };
  for (const std::string& a : args) {
    if (a.find('\0') != std::string::npos) {
      return fail(platform::Errorf("starting %s: argument %q holds a NUL byte", args[0], a));
    }
  }
  std::string path = args[0];
  if (path.find('/') == std::string::npos) {
    Error err = lookPath(args[0], &path);
    if (!err.ok()) return fail(err);
  }

  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  platform::SpawnRequest request;
  request.path = path.c_str();
  request.argv = argv.data();
  request.streams[STDOUT_FILENO] = platform::ChildStream::From(stdoutFd);
  request.spawn = spawn;

  LiveGroups& live = liveGroups();
  {
    platform::MutexLock lk(&live.mu);
    if (live.ended) return platform::ErrCancelled;
    ++live.starting;
  }
  const int rc = platform::Spawn(request, pid);
  bool lateForTheEnd = false;
  {
    platform::MutexLock lk(&live.mu);
    --live.starting;
    if (rc == 0 && live.ended) {
      // EndAllCommands ran while this one was starting: it ends at once, like the others did.
      lateForTheEnd = true;
      signalGroup(*pid, SIGKILL);
    } else if (rc == 0) {
      live.groups.insert(*pid);
    }
    live.cv.SignalAll();
  }
  if (lateForTheEnd) {
    int status = 0;
    int err = 0;
    static_cast<void>(waitFor(*pid, &status, &err));
    return platform::ErrCancelled;
  }
  if (rc != 0) return fail(platform::Errorf("starting %s: %s", path, platform::ErrnoText(rc)));
  return Error();
}

// Has the command ended (without reaping it)? For the loop without a process descriptor.
bool endedNoWait(pid_t pid, int* err) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      return info.si_pid != 0;
    }
    if (errno == EINTR) continue;
    *err = errno;
    return true;
  }
}

enum class RunEnd { kExited, kTimedOut, kCancelled };

// Reads the command's output until the command has ended, the deadline passed or the token was
// cancelled, all in this one thread. Output still in the pipe when the command ends is taken; a
// process that keeps the pipe open after the command ended is not waited for. At the deadline
// the group is killed at once; at a cancellation it gets SIGTERM and, kTermGrace later, SIGKILL.
// Returns once the leader has ended (not reaped), or with *waitErr set when that cannot be told.
RunEnd runCommand(pid_t pid, int outFd, int pidfd, const platform::CancelToken& cancel,
                  SteadyTime deadline, LineCollector& lines, int* waitErr) {
  platform::CancelFd cancelFd(cancel);
  std::string buf(64 * 1024, '\0');
  bool pipeOpen = true;
  RunEnd end = RunEnd::kExited;
  bool killed = false;
  SteadyTime killAt = SteadyTime::max();

  auto readPipe = [&](bool onlyWhatIsThere) {
    int avail = 0;
    if (onlyWhatIsThere && ::ioctl(outFd, FIONREAD, &avail) != 0) return;
    size_t left = onlyWhatIsThere ? static_cast<size_t>(std::max(avail, 0)) : buf.size();
    while (left > 0) {
      const ssize_t n = ::read(outFd, buf.data(), std::min(left, buf.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n == 0 || errno != EAGAIN) pipeOpen = false;
        return;
      }
      lines.Feed(std::string_view(buf.data(), static_cast<size_t>(n)));
      if (!onlyWhatIsThere) return;
      left -= static_cast<size_t>(n);
    }
  };

  for (;;) {
    const SteadyTime now = std::chrono::steady_clock::now();
    if (end == RunEnd::kExited && now >= deadline) {
      end = RunEnd::kTimedOut;
      signalGroup(pid, SIGKILL);
      killed = true;
    }
    if (end == RunEnd::kExited && cancel.Cancelled()) {
      end = RunEnd::kCancelled;
      signalGroup(pid, SIGTERM);
      killAt = platform::DeadlineAfter(now, kTermGrace);
    }
    if (!killed && now >= killAt) {
      signalGroup(pid, SIGKILL);
      killed = true;
    }

    pollfd fds[3];
    nfds_t n = 0;
    int pipeIdx = -1, pidIdx = -1;
    if (pipeOpen) {
      pipeIdx = static_cast<int>(n);
      fds[n++] = {outFd, POLLIN, 0};
    }
    if (pidfd >= 0) {
      pidIdx = static_cast<int>(n);
      fds[n++] = {pidfd, POLLIN, 0};
    }
    if (cancelFd.valid() && end == RunEnd::kExited) fds[n++] = {cancelFd.fd(), POLLIN, 0};
    SteadyTime wake = std::min(killed ? SteadyTime::max() : killAt,
                               end == RunEnd::kExited ? deadline : SteadyTime::max());
    int timeout = wake == SteadyTime::max() ? -1 : platform::PollTimeoutMs(wake);
    if (pidfd < 0 || (!cancelFd.valid() && end == RunEnd::kExited)) {
      timeout = timeout < 0 ? kFallbackPollMs : std::min(timeout, kFallbackPollMs);
    }
    const int r = ::poll(fds, n, timeout);
    if (r < 0 && errno != EINTR) {
      *waitErr = errno;
      signalGroup(pid, SIGKILL);
      return end;
    }
    if (r <= 0) {
      if (pidfd < 0 && endedNoWait(pid, waitErr)) {
        readPipe(true);
        return end;
      }
      continue;
    }
    if (pidIdx >= 0 && fds[pidIdx].revents != 0) {
      if (pipeOpen) readPipe(true);
      return end;
    }
    if (pipeIdx >= 0 && fds[pipeIdx].revents != 0) readPipe(false);
    if (pidfd < 0 && endedNoWait(pid, waitErr)) {
      if (pipeOpen) readPipe(true);
      return end;
    }
  }
}

// Ends whatever the command left in its group, then reaps the command; false with *err set when
// the wait fails. The group leaves the list before the leader is reaped: until then the leader,
// ended but not reaped, keeps the group's number ours.
bool reap(pid_t pid, int* status, int* err) {
  LiveGroups& live = liveGroups();
  {
    platform::MutexLock lk(&live.mu);
    ::kill(-pid, SIGKILL);
    live.groups.erase(pid);
    live.cv.SignalAll();
  }
  return waitFor(pid, status, err);
}
}  // namespace

ExecResult Execute(const std::vector<std::string>& args) { return Execute(args, ExecOptions{}); }

ExecResult Execute(const std::vector<std::string>& args, const ExecOptions& options) {
  if (args.empty()) return {-1, "", Error::New("no command to run: the argument list is empty")};
  if (options.cancel.Cancelled()) return {-1, "", platform::ErrCancelled};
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
  // Reads never block, so a read cannot outlast the command when another process holds the pipe.
  ::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK);

  const SteadyTime deadline = platform::DeadlineIn(options.timeout);
  pid_t pid = -1;
  Error startErr = startCommand(args, writeEnd.get(), options.spawn, &pid);
  // Only the command holds the writing end now, so the stream ends when the command's side closes.
  writeEnd.Reset();
  if (!startErr.ok()) return {-1, "", startErr};

  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  ExecResult result;
  LineCollector lines(&result.output);
  int waitErr = 0;
  const RunEnd end =
      runCommand(pid, readEnd.get(), pidfd.get(), options.cancel, deadline, lines, &waitErr);
  lines.Finish();
  int status = 0;
  const bool reaped = waitErr == 0 && reap(pid, &status, &waitErr);
  if (waitErr != 0 && !reaped) {
    // The end could not be told, or the wait failed: the group still gets its kill and leaves the
    // list, so nothing is left running nor signalled later under a reused number.
    LiveGroups& live = liveGroups();
    platform::MutexLock lk(&live.mu);
    if (live.groups.erase(pid) > 0) ::kill(-pid, SIGKILL);
    live.cv.SignalAll();
  }

  if (end == RunEnd::kCancelled) {
    result.exitCode = -1;
    result.err = platform::ErrCancelled;
    return result;
  }
  if (end == RunEnd::kTimedOut) {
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

size_t EndAllCommands(platform::Duration grace) {
  LiveGroups& live = liveGroups();
  platform::MutexLock lk(&live.mu);
  live.ended = true;
  for (pid_t pid : live.groups) signalGroup(pid, SIGTERM);
  // Their runners reap them as they end. A start still under way ends its command itself when it
  // returns; one that never returns (a program on a hung mount) is waited for only this long.
  auto allGone = [&live]() REQUIRES(live.mu) { return live.groups.empty() && live.starting == 0; };
  const platform::SteadyTime graceEnd = platform::DeadlineIn(grace);
  while (!allGone() && live.cv.WaitUntil(graceEnd)) {
  }
  for (pid_t pid : live.groups) signalGroup(pid, SIGKILL);
  // A killed process ends at once; its runner needs only to be scheduled.
  const platform::SteadyTime killEnd = platform::DeadlineIn(std::chrono::seconds(1));
  while (!allGone() && live.cv.WaitUntil(killEnd)) {
  }
  return live.groups.size() + live.starting;
}

}  // namespace vantorel::shared::utils
