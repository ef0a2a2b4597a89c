// ChildProcess runs a real program for a test: it starts the program with its own arguments,
// collects its standard output and standard error in memory as they arrive, and lets the test wait
// (always with a time limit) for text to appear, send signals, and wait for the exit status.
//
//   auto [child, err] = ChildProcess::Start(VANTOREL_BIN_DIR "/vantorel-agent", {"-n", "web01"});
//   ASSERT_TRUE(err.ok()) << err.message();
//   ASSERT_TRUE(child->WaitForStderr("Starting reconfig routine", 10s)) << child->Stderr();
//   child->Signal(SIGTERM);
//   std::optional<ExitStatus> status = child->WaitExit(10s);
//
// Ownership: the ChildProcess owns the child and the threads that read its output. Its destructor
// kills the child's process group if the child is still running, reaps it and joins the threads,
// so a failing test never leaves a process behind. The child runs in a process group of its own,
// with standard input on /dev/null, every signal at its default action, none blocked, and the
// test's environment, unless ChildOptions asks for a state that a parent might leave it in.
//
// Thread-safety: every member may be called from any thread.
#ifndef VANTOREL_TESTING_PROCESS_HPP_
#define VANTOREL_TESTING_PROCESS_HPP_

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/fd.hpp"

namespace vantorel::testing {

// How a child ended: an exit code, or the signal that killed it.
struct ExitStatus {
  int code = -1;   // the exit code when the child exited; -1 when a signal ended it
  int signal = 0;  // the signal that ended the child; 0 when it exited

  bool Exited() const { return signal == 0 && code >= 0; }
  // "exit status 2", "killed by signal 9 (Killed)".
  std::string String() const;

  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
  friend std::ostream& operator<<(std::ostream& os, const ExitStatus& s) {
    return os << s.String();
  }
};

struct ChildOptions {
  // The child's argv[0]; the program path when unset. May be empty.
  std::optional<std::string> argv0 = std::nullopt;
  // Signals blocked in the child's mask when it starts.
  std::vector<int> blocked = {};
  // Signals ignored when the child starts. posix_spawn cannot leave a signal ignored unless the
  // caller ignores it, so such a child is started through env(1), which sets them to be ignored
  // and then executes the program in its own place; argv0 cannot be combined with it.
  std::vector<int> ignored = {};
  // Standard descriptors (0, 1, 2) the child starts without; the output of a closed one is empty
  // and counts as ended.
  std::vector<int> closed = {};
  // When set (not negative), the child's standard error is a copy of this descriptor of the
  // caller's instead of a pipe the ChildProcess reads; Stderr() is then empty.
  int stderr_to = -1;
};

class ChildProcess {
 public:
  struct Started;

  // Starts the program at path (not looked up on PATH) with args after argv[0].
  static Started Start(const std::string& path, const std::vector<std::string>& args,
                       const ChildOptions& options = {});

  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Everything the child has written so far.
  std::string Stdout() const;
  std::string Stderr() const;

  // Waits until the output holds text; false when the time passes or the output ends first.
  bool WaitForStdout(std::string_view text, std::chrono::milliseconds timeout) const;
  bool WaitForStderr(std::string_view text, std::chrono::milliseconds timeout) const;
  // Waits until pred(stdout so far, stderr so far) holds; false when the time passes first or
  // both outputs have ended without it holding.
  bool WaitUntil(const std::function<bool(const std::string& out, const std::string& err)>& pred,
                 std::chrono::milliseconds timeout) const;

  // Waits until the child has a handler installed for signo (per /proc/<pid>/status). The kernel
  // gives no notice of this, so it looks again every few milliseconds until timeout.
  bool WaitForSignalHandler(int signo, std::chrono::milliseconds timeout) const;

  // Sends signo to the child; an error once the child has ended.
  platform::Error Signal(int signo);

  // Waits until the child has ended and then, within the same time, until both outputs have been
  // read to their end (a descendant holding them open only cuts that short). nullopt when the
  // child is still running after timeout.
  std::optional<ExitStatus> WaitExit(std::chrono::milliseconds timeout);

 private:
  using Fd = platform::Fd;

  ChildProcess() = default;
  void ReadOutput(int fd, std::string* buffer, bool* ended);
  void Reap();

  pid_t pid_ = -1;
  Fd stdout_fd_;  // read ends of the child's output pipes
  Fd stderr_fd_;
  Fd stop_read_fd_;  // a byte here tells the readers to drain what is left and finish
  Fd stop_write_fd_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string stdout_;
  std::string stderr_;
  bool stdout_ended_ = false;
  bool stderr_ended_ = false;
  // Set once the child has been reaped; the pid is only signalled while this is false, so a
  // signal never reaches a process that reused the pid.
  bool exited_ = false;
  ExitStatus status_;

  std::thread stdout_reader_;
  std::thread stderr_reader_;
  std::thread reaper_;
};

struct ChildProcess::Started {
  std::unique_ptr<ChildProcess> process;  // null on error
  platform::Error error;
};

}  // namespace vantorel::testing

#endif  // VANTOREL_TESTING_PROCESS_HPP_
