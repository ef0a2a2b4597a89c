#include "agent/cmd/agent/process_state.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>

#include "platform/fmt.hpp"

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

// The entry the stop bound writes, made when it is armed (formatting is not safe in a handler).
char boundEntry[256];
size_t boundEntrySize = 0;

extern "C" void OnStopBound(int) {
  pollfd out = {STDERR_FILENO, POLLOUT, 0};
  if (boundEntrySize > 0 && ::poll(&out, 1, 0) == 1 && (out.revents & POLLOUT) != 0) {
    [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, boundEntry, boundEntrySize);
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
  sigset_t needed;
  sigemptyset(&needed);
  for (int signo : {SIGINT, SIGTERM, SIGALRM}) sigaddset(&needed, signo);
  ::sigprocmask(SIG_UNBLOCK, &needed, nullptr);
}

void ArmStopBound(platform::Duration bound) {
  // The entry carries the time at which it will be written, as every log entry does.
  const time_t at = std::chrono::system_clock::to_time_t(
      std::chrono::system_clock::now() +
      std::chrono::duration_cast<std::chrono::system_clock::duration>(bound));
  struct tm tm {};
  localtime_r(&at, &tm);
  const std::string message =
      platform::Sprintf("The stop did not end in %v; ending the process now.", bound);
  const int n = std::snprintf(boundEntry, sizeof boundEntry, "%04d/%02d/%02d %02d:%02d:%02d %s\n",
                              tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                              tm.tm_sec, message.c_str());
  boundEntrySize = n > 0 ? std::min(static_cast<size_t>(n), sizeof boundEntry - 1) : 0;

  // Without SA_RESTART, so that a write blocked on a full pipe returns to let it run: some
  // runtimes (ThreadSanitizer) run a handler only when the interrupted call returns.
  setAction(SIGALRM, OnStopBound);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(bound).count();
  itimerval timer{};
  timer.it_value.tv_sec = static_cast<time_t>(micros / 1000000);
  timer.it_value.tv_usec = static_cast<suseconds_t>(micros % 1000000);
  ::setitimer(ITIMER_REAL, &timer, nullptr);
}

}  // namespace vantorel::agent::cmd
