// The command runner: runs a program without a shell, collects its standard output and reports
// its exit code. The command checks use it.
//
// Execute logs "Executing <name> with <n> args: [<args>]" (each argument's password masked on its
// own, before the list is joined) and "Exit Status: <code>". A command
// that cannot be started (not found, not executable, refused by the sandbox, no process to be
// had, no watcher thread) logs "Cannot start a command: <why>", naming the program, instead of an
// exit status, and its run returns -1. A program found on PATH that may not be run is refused
// ("starting <name>: Permission denied"), not missing.
//
// The program is looked up on PATH when its name holds no slash; it gets the argument list
// unchanged, the agent's environment and working directory, /dev/null as standard input and
// standard error, a pipe as standard output, a process group of its own, default signal
// dispositions, an empty signal mask, and none of the agent's other descriptors. A run is bounded:
// at the bound the whole process group is killed.
//
// Output: lines end at a line feed; one carriage return before it (or at the end of a last line)
// is dropped; the lines are concatenated without their ends. A line longer than 65535 bytes ends
// the collection, and so does the kMaxOutput-th byte; the rest of the output is still read and
// discarded so the command never blocks on a full pipe. Output written after the command has
// ended (by a process it left behind holding the pipe) is not waited for.
//
// A command's process group ends with it: whatever the command left running in its group is
// killed when the command ends, so no run leaves processes behind. A run can be cut short by its
// CancelToken: the group gets SIGTERM, and SIGKILL kTermGrace later if it has not ended; the run
// returns ErrCancelled once the command is reaped.
//
// EndAllCommands is for the end of the process: it ends every group still running, and those whose
// start is under way as soon as it returns, and makes every later Execute return ErrCancelled
// without starting anything.
//
// Commands hold no thread while they run: one process-wide thread, the command watcher, watches
// every running command's end (its pidfd), output and deadline together (epoll), and the
// cancellations. StartCommand starts a command and returns at once; the watcher calls the
// caller's function once the command has ended and been reaped, and Finish then makes the result
// and logs how it ended. Execute is StartCommand and a wait for that end.
//
// Descendants: a command's own children may leave its process group (setsid). At a run's time
// bound or cancellation, and at EndAllCommands, the command's descendants (found through
// /proc/PID/task/*/children) are signalled with its group. With PrepareCommands (the agent calls
// it at its start), the process is also the subreaper of whatever its commands leave behind: the
// watcher reaps such orphans and EndAllCommands ends them. Without it (test binaries), the
// watcher reaps only the commands it watches.
//
// Thread-safety: Execute and StartCommand may be called from any number of threads at once; the
// watcher alone reads the pipes, signals the groups at their bounds and reaps. A RunningCommand
// may be used from any thread; Finish is called once.
#ifndef VANTOREL_SHARED_UTILS_EXEC_HPP_
#define VANTOREL_SHARED_UTILS_EXEC_HPP_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/cancel.hpp"
#include "platform/error.hpp"
#include "platform/mutex.hpp"
#include "platform/spawn.hpp"
#include "platform/time.hpp"

namespace vantorel::shared::utils {

// The longest time a command may run before it is killed.
inline constexpr platform::Duration kDefaultExecTimeout = std::chrono::seconds(60);

// The most output a run keeps.
inline constexpr size_t kMaxOutput = size_t{1} << 20;

// Starts a process as posix_spawn does (returns 0 or an errno value).
using SpawnFunction = platform::SpawnFunction;

struct ExecOptions {
  platform::Duration timeout = kDefaultExecTimeout;
  // Cuts the run short when cancelled.
  platform::CancelToken cancel = platform::CancelToken::Never();
  // Unset: posix_spawn. Tests put a failing one here.
  SpawnFunction spawn = nullptr;
};

struct ExecResult {
  // The exit status (0-255); -1 when there is none: killed by a signal, timed out, not started.
  int exitCode = -1;
  // The collected standard output.
  std::string output;
  // Empty only when the command exited with status 0.
  platform::Error err;
};

// A command started by StartCommand and not finished yet. Made by StartCommand, shared by the
// caller and the watcher.
class RunningCommand {
 public:
  // Whether the command has ended and been reaped, so that Finish will not wait.
  bool Ended() const;
  // Waits until it has.
  void Wait() const;
  // Waits until it has, logs how it ended ("Exit Status: N", the time bound, a wait that failed)
  // and returns the result; ErrCancelled for a cancelled run. Called once.
  ExecResult Finish();

  // What the watcher hands over at the end (not for callers).
  struct End;
  void EndForWatcher(End end);
  RunningCommand(std::string name, platform::Duration timeout, std::function<void()> onEnd);

 private:
  const std::string name_;
  const platform::Duration timeout_;
  const std::function<void()> on_end_;
  mutable platform::Mutex mu_;
  mutable platform::CondVar cv_{&mu_};
  std::unique_ptr<End> end_ GUARDED_BY(mu_);
};

// A start: either a command that runs, or the result of one that never did.
struct StartedCommand {
  std::shared_ptr<RunningCommand> running;
  ExecResult result;  // when running is null
};

// Logs "Executing ..." and starts args[0] as Execute does, returning at once. When it runs,
// onEnd (if set) is called once, on the watcher, when it has ended: it must not block nor call
// Finish (it may wake whoever does). A start that fails logs as Execute does and returns the
// result without calling onEnd.
StartedCommand StartCommand(const std::vector<std::string>& args, const ExecOptions& options,
                            std::function<void()> onEnd = nullptr);

// For the agent's start, before its threads: makes the process the subreaper of its commands'
// descendants (PR_SET_CHILD_SUBREAPER), so the watcher reaps them and EndAllCommands ends them,
// and starts the command watcher while threads can still be had. Returns what failed; the
// commands run without it (the watcher is started again with the first command).
platform::Error PrepareCommands();

// Runs args[0] with the argument vector args. An empty list runs nothing and returns -1 with an
// error.
ExecResult Execute(const std::vector<std::string>& args);
ExecResult Execute(const std::vector<std::string>& args, const ExecOptions& options);

// Sends SIGTERM to every command group still running (and to the commands' descendants and, with
// PrepareCommands, to the orphans they left), SIGKILL to those still there after grace,
// and waits (about a second more at most) for their runs to reap them. From the first step on, no
// new command starts, and one whose start was under way is killed as soon as the start returns.
// Returns at most grace and a second later, never held by a start that hangs, with how many
// commands were still not reaped (or not started) by then.
size_t EndAllCommands(platform::Duration grace);

}  // namespace vantorel::shared::utils

#endif  // VANTOREL_SHARED_UTILS_EXEC_HPP_
