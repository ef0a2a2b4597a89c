#include "shared/utils/exec.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/cancel.hpp"
#include "platform/deadline.hpp"
#include "platform/fd.hpp"
#include "platform/fmt.hpp"
#include "platform/log.hpp"
#include "platform/mutex.hpp"
#include "platform/no_destructor.hpp"
#include "platform/redact.hpp"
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
// Without a descriptor to watch for a command's end or output, the watcher looks again this
// often.
constexpr int kFallbackPollMs = 5;
// While the process is the subreaper and commands run or orphans live, the watcher looks for
// orphans that have ended this often (and whenever a command ends).
constexpr platform::Duration kOrphanSweep = std::chrono::seconds(1);
// The most descendants of one command that are looked for.
constexpr size_t kMaxDescendants = 4096;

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

bool isExecutableFile(const std::string& path, bool* refused) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0) return true;
  if (errno == EACCES || errno == EPERM) *refused = true;
  return false;
}

// The first directory of PATH holding an executable file of that name; an empty entry is the
// working directory. When there is none but a file of that name that the agent may not run, the
// program is refused rather than absent.
Error lookPath(const std::string& name, std::string* path) {
  const char* env = std::getenv("PATH");
  std::string_view dirs = env != nullptr ? env : "";
  bool refused = false;
  if (!name.empty()) {
    while (!dirs.empty()) {
      const size_t colon = dirs.find(':');
      std::string dir(dirs.substr(0, colon));
      dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
      if (dir.empty()) dir = ".";
      std::string candidate = dir + "/" + name;
      if (isExecutableFile(candidate, &refused)) {
        *path = std::move(candidate);
        return Error();
      }
      if (colon == std::string_view::npos) break;
    }
  }
  if (refused) return platform::Errorf("starting %s: %s", name, platform::ErrnoText(EACCES));
  return platform::Errorf("%q: executable file not found in PATH", name);
}

// Signals the command's whole group, the leader too in case it left the group.
void signalGroup(pid_t pid, int sig) {
  ::kill(-pid, sig);
  ::kill(pid, sig);
}

int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

void signalPidfd(int pidfd, int sig) { ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0); }

// The children of the process pid, of all its threads; empty when /proc cannot tell.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> children;
  const std::string taskDir = platform::Sprintf("/proc/%d/task", static_cast<int>(pid));
  DIR* dir = ::opendir(taskDir.c_str());
  if (dir == nullptr) return children;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string file = taskDir + "/" + e->d_name + "/children";
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) continue;
    std::string text;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    long value = 0;
    bool inNumber = false;
    for (char c : text) {
      if (c >= '0' && c <= '9') {
        value = value * 10 + (c - '0');
        inNumber = true;
      } else if (inNumber) {
        children.push_back(static_cast<pid_t>(value));
        value = 0;
        inNumber = false;
      }
    }
    if (inNumber) children.push_back(static_cast<pid_t>(value));
  }
  ::closedir(dir);
  return children;
}

// Every descendant of pid that /proc shows, parents before their children, at most
// kMaxDescendants.
std::vector<pid_t> descendantsOf(pid_t pid) {
  std::vector<pid_t> found = childrenOf(pid);
  for (size_t i = 0; i < found.size() && found.size() < kMaxDescendants; ++i) {
    for (pid_t c : childrenOf(found[i])) found.push_back(c);
  }
  if (found.size() > kMaxDescendants) found.resize(kMaxDescendants);
  return found;
}

// The process is the subreaper of its commands' descendants (PrepareCommands).
std::atomic<bool> subreaper{false};

// The process groups of the commands running now, so that the agent's end can end them all. A
// group is entered as soon as its start returns and leaves just before the watcher reaps its
// leader, so the number a signal goes to is always one of ours: a leader not yet reaped keeps it.
// The start itself runs outside the lock (a program on a hung mount can hold it for good), so the
// lock only ever covers bookkeeping, kill(2) and the orphans' reaping, and EndAllCommands never
// waits long for it.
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

// The children of this process that are not commands (orphans adopted as the subreaper), to be
// called with the groups' lock held and no start under way.
std::vector<pid_t> orphansLocked(LiveGroups& live) REQUIRES(live.mu) {
  std::vector<pid_t> orphans;
  for (pid_t c : childrenOf(::getpid())) {
    if (live.groups.count(c) == 0) orphans.push_back(c);
  }
  return orphans;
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

// Has the command ended (without reaping it)? For a command without a process descriptor.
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

// How a command ended, handed from the watcher to the RunningCommand.
struct RunningCommand::End {
  bool cancelled = false;
  bool timedOut = false;
  bool reaped = false;
  int status = 0;
  int waitErr = 0;
  std::string output;
};

namespace {

// One running command, as the watcher keeps it.
struct Run {
  uint64_t id = 0;
  pid_t pid = -1;
  platform::Fd pidfd;       // invalid: the end is looked for every kFallbackPollMs
  platform::Fd out;         // the output pipe's reading end, non-blocking
  bool outWatched = false;  // out is in the epoll set; otherwise read every kFallbackPollMs
  bool pipeOpen = true;
  std::string output;
  LineCollector lines{&output};
  SteadyTime deadline;
  platform::CancelToken cancel;
  platform::CancelToken::Registration onCancel;
  RunEnd end = RunEnd::kExited;
  bool killed = false;                    // SIGKILL sent
  SteadyTime killAt = SteadyTime::max();  // after a cancellation's SIGTERM
  // The descendants found at the time bound or the cancellation, by process descriptor, so
  // that the later SIGKILL reaches those that left the command's tree, and never another
  // process that took a number over.
  std::set<pid_t> descendantPids;
  std::vector<platform::Fd> descendants;
  int waitErr = 0;
  std::shared_ptr<RunningCommand> command;

  explicit Run(platform::CancelToken token) : cancel(std::move(token)) {}
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
};

// The command watcher: one thread for every running command (see exec.hpp).
class Watcher {
 public:
  // Starts the thread unless it runs.
  Error Ensure() {
    platform::MutexLock lk(&mu_);
    if (started_) return Error();
    if (!epoll_.valid()) epoll_ = Fd(::epoll_create1(EPOLL_CLOEXEC));
    if (!wake_.valid()) {
      wake_ = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      if (wake_.valid() && epoll_.valid()) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = 0;
        if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &ev) != 0) wake_.Reset();
      }
    }
    if (!epoll_.valid() || !wake_.valid()) {
      return platform::Errorf("the command watcher's descriptors: %s", platform::ErrnoText(errno));
    }
    try {
      std::thread(&Watcher::loop, this).detach();
    } catch (const std::system_error& e) {
      return platform::Errorf("no thread to watch commands: %s", e.what());
    }
    started_ = true;
    return Error();
  }

  uint64_t NextId() {
    platform::MutexLock lk(&mu_);
    return next_id_++;
  }

  void Add(std::unique_ptr<Run> run) {
    platform::MutexLock lk(&mu_);
    incoming_.push_back(std::move(run));
    wakeLocked();
  }

  void Cancelled(uint64_t id) {
    platform::MutexLock lk(&mu_);
    cancelled_.push_back(id);
    wakeLocked();
  }

 private:
  void wakeLocked() REQUIRES(mu_) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
  }

  void loop() {
    int epfd = -1;
    {
      platform::MutexLock lk(&mu_);
      epfd = epoll_.get();
    }
    std::string buf(64 * 1024, '\0');
    SteadyTime nextSweep = SteadyTime::max();
    bool orphansLive = false;
    for (;;) {
      std::vector<std::unique_ptr<Run>> added;
      std::vector<uint64_t> cancels;
      int wakeFd = -1;
      {
        platform::MutexLock lk(&mu_);
        added.swap(incoming_);
        cancels.swap(cancelled_);
        wakeFd = wake_.get();
      }
      SteadyTime now = std::chrono::steady_clock::now();
      for (std::unique_ptr<Run>& r : added) {
        Run& run = *r;
        if (run.pidfd.valid() && !watch(epfd, run.pidfd.get(), run.id * 2)) run.pidfd.Reset();
        run.outWatched = watch(epfd, run.out.get(), run.id * 2 + 1);
        // A cancellation before the run was taken in found no run to cut short.
        if (run.cancel.Cancelled()) cancelRun(run, now);
        runs_.emplace(run.id, std::move(r));
      }
      for (uint64_t id : cancels) {
        auto it = runs_.find(id);
        if (it != runs_.end() && it->second->end == RunEnd::kExited) cancelRun(*it->second, now);
      }

      SteadyTime wake = SteadyTime::max();
      bool polling = false;
      for (auto& [id, r] : runs_) {
        Run& run = *r;
        if (run.end == RunEnd::kExited && now >= run.deadline) {
          run.end = RunEnd::kTimedOut;
          findDescendants(run);
          signalRun(run, SIGKILL);
        }
        if (!run.killed && now >= run.killAt) {
          findDescendants(run);
          signalRun(run, SIGKILL);
        }
        if (run.end == RunEnd::kExited) wake = std::min(wake, run.deadline);
        if (!run.killed) wake = std::min(wake, run.killAt);
        if (!run.pidfd.valid() || (run.pipeOpen && !run.outWatched)) polling = true;
      }
      const bool sweeping = subreaper.load() && (!runs_.empty() || orphansLive);
      if (!sweeping) nextSweep = SteadyTime::max();
      if (sweeping && nextSweep == SteadyTime::max()) nextSweep = now + kOrphanSweep;
      wake = std::min(wake, nextSweep);
      int timeout = wake == SteadyTime::max() ? -1 : platform::PollTimeoutMs(wake);
      if (polling) timeout = timeout < 0 ? kFallbackPollMs : std::min(timeout, kFallbackPollMs);

      epoll_event events[64];
      const int n = ::epoll_wait(epfd, events, 64, timeout);
      bool anyEnded = false;
      for (int i = 0; i < n; ++i) {
        const uint64_t key = events[i].data.u64;
        if (key == 0) {
          uint64_t count = 0;
          [[maybe_unused]] ssize_t got = ::read(wakeFd, &count, sizeof count);
          continue;
        }
        auto it = runs_.find(key / 2);
        if (it == runs_.end()) continue;  // ended earlier in this batch
        Run& run = *it->second;
        if (key % 2 == 1) {
          if (run.pipeOpen) readPipe(run, buf, false);
        } else {
          finish(epfd, it, buf);
          anyEnded = true;
        }
      }
      for (auto it = runs_.begin(); it != runs_.end();) {
        Run& run = *it->second;
        auto next = std::next(it);
        if (run.pipeOpen && !run.outWatched) readPipe(run, buf, false);
        if (!run.pidfd.valid() && endedNoWait(run.pid, &run.waitErr)) {
          finish(epfd, it, buf);
          anyEnded = true;
        }
        it = next;
      }
      now = std::chrono::steady_clock::now();
      if (subreaper.load() && (anyEnded || now >= nextSweep)) {
        orphansLive = reapOrphans();
        nextSweep = SteadyTime::max();
      }
    }
  }

  static bool watch(int epfd, int fd, uint64_t key) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = key;
    return ::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) == 0;
  }

  // At a cancellation: SIGTERM to the group and the descendants, SIGKILL kTermGrace later.
  static void cancelRun(Run& run, SteadyTime now) {
    run.end = RunEnd::kCancelled;
    findDescendants(run);
    if (!run.killed) {
      signalRun(run, SIGTERM);
      run.killAt = platform::DeadlineAfter(now, kTermGrace);
    }
  }

  static void findDescendants(Run& run) {
    for (pid_t d : descendantsOf(run.pid)) {
      if (run.descendantPids.size() >= kMaxDescendants) break;
      if (!run.descendantPids.insert(d).second) continue;
      Fd fd(openPidfd(d));
      if (fd.valid()) run.descendants.push_back(std::move(fd));
    }
  }

  // The descendants found, then the group; the leader, not reaped yet, keeps the group ours.
  static void signalRun(Run& run, int sig) {
    for (const Fd& d : run.descendants) signalPidfd(d.get(), sig);
    signalGroup(run.pid, sig);
    if (sig == SIGKILL) run.killed = true;
  }

  // Reads the output: one read, or all that is in the pipe now.
  static void readPipe(Run& run, std::string& buf, bool onlyWhatIsThere) {
    int avail = 0;
    if (onlyWhatIsThere && ::ioctl(run.out.get(), FIONREAD, &avail) != 0) return;
    size_t left = onlyWhatIsThere ? static_cast<size_t>(std::max(avail, 0)) : buf.size();
    while (left > 0) {
      const ssize_t n = ::read(run.out.get(), buf.data(), std::min(left, buf.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n == 0 || errno != EAGAIN) run.pipeOpen = false;
        return;
      }
      run.lines.Feed(std::string_view(buf.data(), static_cast<size_t>(n)));
      if (!onlyWhatIsThere) return;
      left -= static_cast<size_t>(n);
    }
  }

  // The command has ended: the output still in the pipe is taken (a process that keeps the pipe
  // open is not waited for), the group is killed, the leader reaped, and the caller told.
  void finish(int epfd, std::map<uint64_t, std::unique_ptr<Run>>::iterator it, std::string& buf) {
    Run& run = *it->second;
    if (run.pipeOpen) readPipe(run, buf, true);
    if (run.pidfd.valid()) ::epoll_ctl(epfd, EPOLL_CTL_DEL, run.pidfd.get(), nullptr);
    if (run.outWatched) ::epoll_ctl(epfd, EPOLL_CTL_DEL, run.out.get(), nullptr);
    run.lines.Finish();
    RunningCommand::End end;
    const bool reaped = run.waitErr == 0 && reap(run.pid, &end.status, &run.waitErr);
    if (run.waitErr != 0 && !reaped) {
      // The end could not be told, or the wait failed: the group still gets its kill and leaves
      // the list, so nothing is left running nor signalled later under a reused number.
      LiveGroups& live = liveGroups();
      platform::MutexLock lk(&live.mu);
      if (live.groups.erase(run.pid) > 0) ::kill(-run.pid, SIGKILL);
      live.cv.SignalAll();
    }
    // What a run cut short left outside its group ends with it.
    if (run.end != RunEnd::kExited) {
      for (const Fd& d : run.descendants) signalPidfd(d.get(), SIGKILL);
    }
    end.cancelled = run.end == RunEnd::kCancelled;
    end.timedOut = run.end == RunEnd::kTimedOut;
    end.reaped = reaped;
    end.waitErr = run.waitErr;
    end.output = std::move(run.output);
    std::shared_ptr<RunningCommand> command = std::move(run.command);
    runs_.erase(it);
    command->EndForWatcher(std::move(end));
  }

  // Reaps the orphans that have ended; true when some still run.
  static bool reapOrphans() {
    LiveGroups& live = liveGroups();
    platform::MutexLock lk(&live.mu);
    // A child whose start is under way is not in the list yet: it is left for the next look.
    if (live.starting > 0) return true;
    bool alive = false;
    for (pid_t pid : orphansLocked(live)) {
      int status = 0;
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == 0) alive = true;
    }
    return alive;
  }

  platform::Mutex mu_;
  bool started_ GUARDED_BY(mu_) = false;
  Fd epoll_ GUARDED_BY(mu_);
  Fd wake_ GUARDED_BY(mu_);
  std::vector<std::unique_ptr<Run>> incoming_ GUARDED_BY(mu_);
  std::vector<uint64_t> cancelled_ GUARDED_BY(mu_);
  uint64_t next_id_ GUARDED_BY(mu_) = 1;
  // The watcher thread's own.
  std::map<uint64_t, std::unique_ptr<Run>> runs_;
};

Watcher& watcher() {
  static platform::NoDestructor<Watcher> w;  // its thread runs until the process ends
  return *w.get();
}

// The arguments as logged: each masked on its own, so a password holding a space or a quote is
// masked whole.
std::vector<std::string> maskedArguments(const std::vector<std::string>& args) {
  std::vector<std::string> masked;
  masked.reserve(args.size());
  for (const std::string& a : args) masked.push_back(platform::RedactArgument(a));
  return masked;
}

// Signals every descendant of pid found now, keeping their process descriptors in *fds, then pid's
// group.
void signalTree(pid_t pid, int sig, std::vector<Fd>* fds, bool group) {
  for (pid_t d : descendantsOf(pid)) {
    Fd fd(openPidfd(d));
    if (!fd.valid()) continue;
    signalPidfd(fd.get(), sig);
    fds->push_back(std::move(fd));
  }
  if (group) {
    signalGroup(pid, sig);
  } else if (Fd self(openPidfd(pid)); self.valid()) {
    signalPidfd(self.get(), sig);
    fds->push_back(std::move(self));
  }
}

}  // namespace

RunningCommand::RunningCommand(std::string name, platform::Duration timeout,
                               std::function<void()> onEnd)
    : name_(std::move(name)), timeout_(timeout), on_end_(std::move(onEnd)) {}

bool RunningCommand::Ended() const {
  platform::MutexLock lk(&mu_);
  return end_ != nullptr;
}

void RunningCommand::Wait() const {
  platform::MutexLock lk(&mu_);
  while (end_ == nullptr) cv_.Wait();
}

void RunningCommand::EndForWatcher(End end) {
  platform::MutexLock lk(&mu_);
  end_ = std::make_unique<End>(std::move(end));
  cv_.SignalAll();
  // Under the lock: whoever sees the end through Ended has been told of it already, so the
  // caller's side may go away as soon as it has.
  if (on_end_) on_end_();
}

ExecResult RunningCommand::Finish() {
  std::unique_ptr<End> end;
  {
    platform::MutexLock lk(&mu_);
    while (end_ == nullptr) cv_.Wait();
    end = std::move(end_);
    end_ = std::make_unique<End>();  // still ended
  }
  ExecResult result;
  result.output = std::move(end->output);
  if (end->cancelled) {
    result.exitCode = -1;
    result.err = platform::ErrCancelled;
    return result;
  }
  if (end->timedOut) {
    platform::Logf("Command %s timed out after %v and was killed.", name_, timeout_);
    result.err = platform::Errorf("command timed out after %v", timeout_);
    return result;
  }
  if (!end->reaped) {
    result.err = platform::Errorf("wait: %s", platform::ErrnoText(end->waitErr));
    platform::Logf("Waiting for %s failed, which cannot be taken as its exit: %s", name_,
                   result.err);
    return result;
  }
  const int status = end->status;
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

StartedCommand StartCommand(const std::vector<std::string>& args, const ExecOptions& options,
                            std::function<void()> onEnd) {
  StartedCommand started;
  ExecResult& failed = started.result;
  if (args.empty()) {
    failed = {-1, "", Error::New("no command to run: the argument list is empty")};
    return started;
  }
  if (options.cancel.Cancelled()) {
    failed = {-1, "", platform::ErrCancelled};
    return started;
  }
  const std::vector<std::string> rest = maskedArguments({args.begin() + 1, args.end()});
  platform::Logf("Executing %s with %d args: %v", args[0], static_cast<int>(rest.size()), rest);

  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    Error err = platform::Errorf("pipe: %s", platform::ErrnoText(errno));
    platform::Println("Error creating StdoutPipe for Cmd", err);
    failed = {-1, "", err};
    return started;
  }
  Fd readEnd(p[0]);
  Fd writeEnd(p[1]);
  // Reads never block, so a read cannot outlast the command when another process holds the pipe.
  ::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK);

  Watcher& w = watcher();
  if (Error err = w.Ensure(); !err.ok()) {
    err = platform::Errorf("starting %s: %s", args[0], err);
    platform::Logf("Cannot start a command: %s", err);
    failed = {-1, "", err};
    return started;
  }

  const SteadyTime deadline = platform::DeadlineIn(options.timeout);
  pid_t pid = -1;
  Error startErr = startCommand(args, writeEnd.get(), options.spawn, &pid);
  // Only the command holds the writing end now, so the stream ends when the command's side closes.
  writeEnd.Reset();
  if (!startErr.ok()) {
    failed = {-1, "", startErr};
    return started;
  }

  auto run = std::make_unique<Run>(options.cancel);
  run->id = w.NextId();
  run->pid = pid;
  run->pidfd = Fd(openPidfd(pid));
  run->out = std::move(readEnd);
  run->deadline = deadline;
  run->command = std::make_shared<RunningCommand>(args[0], options.timeout, std::move(onEnd));
  const uint64_t id = run->id;
  run->onCancel = options.cancel.OnCancel([id] { watcher().Cancelled(id); });
  started.running = run->command;
  w.Add(std::move(run));
  return started;
}

ExecResult Execute(const std::vector<std::string>& args) { return Execute(args, ExecOptions{}); }

ExecResult Execute(const std::vector<std::string>& args, const ExecOptions& options) {
  StartedCommand started = StartCommand(args, options);
  if (started.running == nullptr) return std::move(started.result);
  return started.running->Finish();
}

Error PrepareCommands() {
  Error err;
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0) {
    subreaper.store(true);
  } else {
    err = platform::Errorf(
        "Cannot adopt what commands leave behind (%s): a process a command starts in a session of "
        "its own may outlive the agent.",
        platform::ErrnoText(errno));
  }
  if (Error w = watcher().Ensure(); !w.ok() && err.ok()) err = w;
  return err;
}

size_t EndAllCommands(platform::Duration grace) {
  LiveGroups& live = liveGroups();
  platform::MutexLock lk(&live.mu);
  live.ended = true;
  // The descendants found now are held by process descriptor, so the SIGKILL below reaches those
  // that left the tree meanwhile.
  std::vector<Fd> held;
  const bool adopting = subreaper.load();
  for (pid_t pid : live.groups) signalTree(pid, SIGTERM, &held, /*group=*/true);
  if (adopting) {
    for (pid_t pid : orphansLocked(live)) signalTree(pid, SIGTERM, &held, /*group=*/false);
  }
  // The watcher reaps them as they end. A start still under way ends its command itself when it
  // returns; one that never returns (a program on a hung mount) is waited for only this long.
  auto allGone = [&live]() REQUIRES(live.mu) { return live.groups.empty() && live.starting == 0; };
  const platform::SteadyTime graceEnd = platform::DeadlineIn(grace);
  while (!allGone() && live.cv.WaitUntil(graceEnd)) {
  }
  for (const Fd& fd : held) signalPidfd(fd.get(), SIGKILL);
  for (pid_t pid : live.groups) signalTree(pid, SIGKILL, &held, /*group=*/true);
  if (adopting) {
    for (pid_t pid : orphansLocked(live)) signalTree(pid, SIGKILL, &held, /*group=*/false);
  }
  // A killed process ends at once; the watcher needs only to be scheduled.
  const platform::SteadyTime killEnd = platform::DeadlineIn(std::chrono::seconds(1));
  while (!allGone() && live.cv.WaitUntil(killEnd)) {
  }
  return live.groups.size() + live.starting;
}

}  // namespace vantorel::shared::utils
