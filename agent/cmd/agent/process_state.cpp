#include "agent/cmd/agent/process_state.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/fmt.hpp"
#include "platform/log.hpp"
#include "platform/notify.hpp"

namespace vantorel::agent::cmd {
namespace {

// Makes descriptor fd (0, 1 or 2, closed now) open again. The lower ones are open by then, so
// the next descriptor made takes its number.
void reopen(int fd) {
  const int flags = fd == STDIN_FILENO ? O_RDONLY : O_WRONLY;
  int opened = ::open("/dev/null", flags);
  if (opened < 0) {
    // No null device (a bare chroot): a pipe with its other end closed serves as well, reading
    // an end at once and failing every write.
    int p[2];
    if (::pipe(p) != 0) return;
    const bool in = fd == STDIN_FILENO;
    ::close(in ? p[1] : p[0]);
    opened = in ? p[0] : p[1];
  }
  if (opened != fd) {
    ::dup2(opened, fd);
    ::close(opened);
  }
}

void setAction(int signo, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  ::sigaction(signo, &action, nullptr);
}

// Sends SIGKILL to the process group of every child of the process, and to the child itself:
// every child is a command leading a group of its own, and one not yet reaped keeps its number
// ours. System calls only, as in a signal handler: each thread's children are listed in
// /proc/self/task/<tid>/children.
void killChildGroups() {
  const int tasks = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (tasks < 0) return;
  alignas(dirent64) char entries[4096];
  for (;;) {
    const long size = ::syscall(SYS_getdents64, tasks, entries, sizeof entries);
    if (size <= 0) break;
    for (long at = 0; at < size;) {
      const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
      at += entry->d_reclen;
      const char* tid = entry->d_name;
      if (*tid < '0' || *tid > '9') continue;
      char path[64] = "/proc/self/task/";
      size_t n = std::strlen(path);
      while (*tid != '\0' && n < sizeof path - 16) path[n++] = *tid++;
      std::memcpy(path + n, "/children", sizeof "/children");
      const int children = ::open(path, O_RDONLY | O_CLOEXEC);
      if (children < 0) continue;
      // Decimal process ids separated by spaces; a number may span two reads.
      char text[512];
      pid_t pid = 0;
      ssize_t got;
      while ((got = ::read(children, text, sizeof text)) > 0) {
        for (ssize_t i = 0; i < got; ++i) {
          if (text[i] >= '0' && text[i] <= '9') {
            pid = pid * 10 + (text[i] - '0');
          } else if (pid > 0) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            pid = 0;
          }
        }
      }
      if (pid > 0) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
      }
      ::close(children);
    }
  }
  ::close(tasks);
}

// What the stop bound writes and sends, made before it can pass (formatting is not safe in a
// handler). The entry is published by its size: the handler writes it only once it is complete.
char boundEntry[256];
std::atomic<size_t> boundEntrySize{0};
char boundReport[128];
size_t boundReportSize = 0;
platform::Duration boundLength{};
const platform::ServiceNotifier* boundNotifier = nullptr;
// The timer that raises SIGALRM, and whether the stop has started it.
timer_t boundTimer{};
bool boundTimerMade = false;
std::atomic<bool> boundStarted{false};
// When the stop signal arrived, on the wall clock (for the entry's time).
std::atomic<int64_t> stopArrivedNanos{0};

extern "C" void OnStopBound(int) {
  // A SIGALRM that someone else sent before the stop began changes nothing.
  if (!boundStarted.load()) return;
  // No command outlives the agent, whatever step the stop was stuck in.
  killChildGroups();
  // The service manager hears of it whatever standard error does; a manager that does not take
  // the report at once does not get it.
  if (boundNotifier != nullptr) boundNotifier->NotifyNow({boundReport, boundReportSize});
  const size_t entrySize = boundEntrySize.load(std::memory_order_acquire);
  pollfd out = {STDERR_FILENO, POLLOUT, 0};
  if (entrySize > 0 && ::poll(&out, 1, 0) == 1 && (out.revents & POLLOUT) != 0) {
    [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, boundEntry, entrySize);
  }
  ::_exit(0);
}

}  // namespace

void SettleInheritedState() {
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) reopen(fd);
  }
  setAction(SIGCHLD, SIG_DFL);
  setAction(SIGPIPE, SIG_IGN);
  setAction(SIGINT, SIG_DFL);
  setAction(SIGTERM, SIG_DFL);
  setAction(SIGHUP, SIG_DFL);
  setAction(SIGUSR1, SIG_IGN);
  setAction(SIGUSR2, SIG_IGN);
  sigset_t needed;
  sigemptyset(&needed);
  for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGALRM}) sigaddset(&needed, signo);
  ::sigprocmask(SIG_UNBLOCK, &needed, nullptr);
}

void PrepareStopBound(platform::Duration bound) {
  boundLength = bound;
  const std::string report = platform::StatusField(
      platform::Sprintf("The stop did not end in %v; ending the process now.", bound));
  boundReportSize = std::min(report.size(), sizeof boundReport);
  std::memcpy(boundReport, report.data(), boundReportSize);
  boundNotifier = &platform::ProcessNotifier();

  // Without SA_RESTART, so that a write blocked on a full pipe returns to let it run: some
  // runtimes (ThreadSanitizer) run a handler only when the interrupted call returns.
  setAction(SIGALRM, OnStopBound);
  // The steady clock: a change of the wall clock neither hastens nor delays the end.
  sigevent event{};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = SIGALRM;
  boundTimerMade = ::timer_create(CLOCK_MONOTONIC, &event, &boundTimer) == 0;
}

bool StartStopBound() noexcept {
  if (boundStarted.exchange(true)) return false;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  stopArrivedNanos.store(static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(boundLength).count();
  itimerspec when{};
  when.it_value.tv_sec = static_cast<time_t>(nanos / 1000000000);
  when.it_value.tv_nsec = static_cast<long>(nanos % 1000000000);
  if (boundTimerMade) {
    ::timer_settime(boundTimer, 0, &when, nullptr);
  } else {
    // No timer could be made (a limit on pending signals): the process's interval timer does the
    // same.
    itimerval timer{};
    timer.it_value.tv_sec = when.it_value.tv_sec;
    timer.it_value.tv_usec = static_cast<suseconds_t>(when.it_value.tv_nsec / 1000);
    ::setitimer(ITIMER_REAL, &timer, nullptr);
  }
  return true;
}

void DescribeStopBound() {
  // The entry carries the time at which it will be written, as every log entry does.
  const auto arrived = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(stopArrivedNanos.load())));
  const time_t at = std::chrono::system_clock::to_time_t(
      arrived + std::chrono::duration_cast<std::chrono::system_clock::duration>(boundLength));
  const std::string entry = platform::FormatEntryAt(
      at, platform::Sprintf("The stop did not end in %v; ending the process now.", boundLength));
  const size_t n = std::min(entry.size(), sizeof boundEntry);
  std::copy_n(entry.data(), n, boundEntry);
  boundEntrySize.store(n, std::memory_order_release);
}

}  // namespace vantorel::agent::cmd
