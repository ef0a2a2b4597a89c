#include "testing/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/fmt.hpp"
#include "platform/spawn.hpp"

namespace vantorel::testing {

using platform::Error;
using platform::Errorf;

std::string ExitStatus::String() const {
  if (signal != 0) return platform::Sprintf("killed by signal %d (%s)", signal, strsignal(signal));
  if (code >= 0) return platform::Sprintf("exit status %d", code);
  return "unknown exit status";
}

namespace {

Error MakePipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return Errorf("pipe: %s", std::strerror(errno));
  return Error();
}

// Starts a child with signals ignored (ChildOptions::ignored).
const std::string kEnv = "/usr/bin/env";

bool Contains(const std::vector<int>& list, int value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

ChildProcess::Started ChildProcess::Start(const std::string& path,
                                          const std::vector<std::string>& args,
                                          const ChildOptions& options) {
  if (options.argv0 && !options.ignored.empty()) {
    return {nullptr, Error::New("argv0 and ignored signals cannot be combined")};
  }
  const bool out_closed = Contains(options.closed, STDOUT_FILENO);
  const bool err_closed = Contains(options.closed, STDERR_FILENO);
  const bool err_elsewhere = options.stderr_to >= 0 && !err_closed;
  int out[2], err[2], stop[2];
  if (Error e = MakePipe(out); !e.ok()) return {nullptr, e};
  Fd out_read(out[0]), out_write(out[1]);
  if (Error e = MakePipe(err); !e.ok()) return {nullptr, e};
  Fd err_read(err[0]), err_write(err[1]);
  if (Error e = MakePipe(stop); !e.ok()) return {nullptr, e};
  Fd stop_read(stop[0]), stop_write(stop[1]);

  // Its own process group, so the destructor can kill whatever the child started too; no signal
  // blocked and every signal at its default action, whatever the test runner set for itself
  // (a shell that starts the tests in the background ignores SIGINT, for instance).
  platform::SpawnRequest request;
  request.streams = {
      Contains(options.closed, STDIN_FILENO) ? platform::ChildStream::Closed()
                                             : platform::ChildStream::Null(),
      out_closed ? platform::ChildStream::Closed() : platform::ChildStream::From(out_write.get()),
      err_closed      ? platform::ChildStream::Closed()
      : err_elsewhere ? platform::ChildStream::From(options.stderr_to)
                      : platform::ChildStream::From(err_write.get())};
  request.blocked = options.blocked;

  std::vector<std::string> argv_text;
  if (!options.ignored.empty()) {
    std::string signals;
    for (int signo : options.ignored) {
      signals += (signals.empty() ? "" : ",") + std::to_string(signo);
    }
    argv_text = {kEnv, "--ignore-signal=" + signals, "--"};
  }
  argv_text.push_back(options.argv0.value_or(path));
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string& program = options.ignored.empty() ? path : kEnv;
  request.path = program.c_str();
  request.argv = argv.data();

  pid_t pid = -1;
  if (int rc = platform::Spawn(request, &pid); rc != 0) {
    return {nullptr, Errorf("start %s: %s", path, std::strerror(rc))};
  }
  // A ChildProcess exists only for a running child: its destructor kills pid_.
  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = pid;
  child->stop_read_fd_ = std::move(stop_read);
  child->stop_write_fd_ = std::move(stop_write);

  // Only the child writes to the pipes now, so their ends come when it (and anything it started)
  // closes them. A stream the child starts without, or that goes elsewhere, ends here.
  out_write.Reset();
  err_write.Reset();
  if (out_closed) out_read.Reset();
  if (err_closed || err_elsewhere) err_read.Reset();
  fcntl(out_read.get(), F_SETFL, O_NONBLOCK);
  fcntl(err_read.get(), F_SETFL, O_NONBLOCK);
  child->stdout_fd_ = std::move(out_read);
  child->stderr_fd_ = std::move(err_read);

  ChildProcess* c = child.get();
  c->reaper_ = std::thread([c] { c->Reap(); });
  c->stdout_reader_ =
      std::thread([c] { c->ReadOutput(c->stdout_fd_.get(), &c->stdout_, &c->stdout_ended_); });
  c->stderr_reader_ =
      std::thread([c] { c->ReadOutput(c->stderr_fd_.get(), &c->stderr_, &c->stderr_ended_); });
  return {std::move(child), Error()};
}

ChildProcess::~ChildProcess() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    // pid_ is unset when the start failed; kill(-1) would signal every process there is.
    if (pid_ > 0 && !exited_) {
      // The child is not reaped yet, so its pid (and group id) cannot belong to anybody else.
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
    }
  }
  if (reaper_.joinable()) reaper_.join();
  // A descendant may still hold the pipes open: take what is there and stop reading.
  if (stop_write_fd_.get() >= 0) {
    char byte = 0;
    ssize_t n;
    do {
      n = ::write(stop_write_fd_.get(), &byte, 1);
    } while (n < 0 && errno == EINTR);
  }
  if (stdout_reader_.joinable()) stdout_reader_.join();
  if (stderr_reader_.joinable()) stderr_reader_.join();
}

void ChildProcess::Reap() {
  // Wait without reaping, then reap under the lock: Signal and the destructor check exited_
  // under the same lock, so they never signal a pid that has been handed to a new process.
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  } while (r != 0 && errno == EINTR);

  std::lock_guard<std::mutex> lk(mu_);
  int ws = 0;
  pid_t w;
  do {
    w = ::waitpid(pid_, &ws, 0);
  } while (w < 0 && errno == EINTR);
  if (w == pid_ && WIFEXITED(ws)) {
    status_ = ExitStatus{WEXITSTATUS(ws), 0};
  } else if (w == pid_ && WIFSIGNALED(ws)) {
    status_ = ExitStatus{-1, WTERMSIG(ws)};
  }
  exited_ = true;
  cv_.notify_all();
}

void ChildProcess::ReadOutput(int fd, std::string* buffer, bool* ended) {
  if (fd < 0) {  // the child started without this stream
    std::lock_guard<std::mutex> lk(mu_);
    *ended = true;
    cv_.notify_all();
    return;
  }
  char buf[4096];
  auto append = [&](ssize_t n) {
    std::lock_guard<std::mutex> lk(mu_);
    buffer->append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  };
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_read_fd_.get(), POLLIN, 0}};
  for (;;) {
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        append(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      break;  // end of output, or an error that will not go away
    }
    if (fds[1].revents != 0) {
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) append(n);
      break;
    }
  }
  std::lock_guard<std::mutex> lk(mu_);
  *ended = true;
  cv_.notify_all();
}

std::string ChildProcess::Stdout() const {
  std::lock_guard<std::mutex> lk(mu_);
  return stdout_;
}

std::string ChildProcess::Stderr() const {
  std::lock_guard<std::mutex> lk(mu_);
  return stderr_;
}

bool ChildProcess::WaitUntil(
    const std::function<bool(const std::string& out, const std::string& err)>& pred,
    std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait_for(lk, timeout,
               [&] { return pred(stdout_, stderr_) || (stdout_ended_ && stderr_ended_); });
  return pred(stdout_, stderr_);
}

bool ChildProcess::WaitForStdout(std::string_view text, std::chrono::milliseconds timeout) const {
  return WaitUntil([text](const std::string& out,
                          const std::string&) { return out.find(text) != std::string::npos; },
                   timeout);
}

bool ChildProcess::WaitForStderr(std::string_view text, std::chrono::milliseconds timeout) const {
  return WaitUntil([text](const std::string&,
                          const std::string& err) { return err.find(text) != std::string::npos; },
                   timeout);
}

namespace {

// Whether /proc/<pid>/status lists signo among the caught signals.
bool CatchesSignal(pid_t pid, int signo) {
  std::ifstream in(platform::Sprintf("/proc/%d/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("SigCgt:", 0) != 0) continue;
    unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    return (mask >> (signo - 1)) & 1ULL;
  }
  return false;
}

}  // namespace

bool ChildProcess::WaitForSignalHandler(int signo, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (exited_) return false;
    }
    if (CatchesSignal(pid_, signo)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

Error ChildProcess::Signal(int signo) {
  std::lock_guard<std::mutex> lk(mu_);
  if (exited_) return Error::New("the process has already ended");
  if (::kill(pid_, signo) != 0) return Errorf("kill: %s", std::strerror(errno));
  return Error();
}

std::optional<ExitStatus> ChildProcess::WaitExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lk(mu_);
  if (!cv_.wait_until(lk, deadline, [&] { return exited_; })) return std::nullopt;
  cv_.wait_until(lk, deadline, [&] { return stdout_ended_ && stderr_ended_; });
  return status_;
}

}  // namespace vantorel::testing
