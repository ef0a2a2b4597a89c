// The command runner: runs a program without a shell, collects its standard output and reports
// its exit code. The command checks use it.
//
// Execute logs "Executing <name> with <n> args: [<args>]" and "Exit Status: <code>". A command
// that cannot be started (not found, not executable, refused by the sandbox, no process to be
// had) logs "Cannot start a command: <why>", naming the program, instead of an exit status, and
// its run returns -1.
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
// Thread-safety: Execute may be called from any number of threads at once; each call owns its
// process and pipe, reads the output on the calling thread (one poll over the pipe, the process
// and the cancellation), and returns only when the command has been reaped.
#ifndef VANTOREL_SHARED_UTILS_EXEC_HPP_
#define VANTOREL_SHARED_UTILS_EXEC_HPP_

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "platform/cancel.hpp"
#include "platform/error.hpp"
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

// Runs args[0] with the argument vector args. An empty list runs nothing and returns -1 with an
// error.
ExecResult Execute(const std::vector<std::string>& args);
ExecResult Execute(const std::vector<std::string>& args, const ExecOptions& options);

// Sends SIGTERM to every command group still running, SIGKILL to those still there after grace,
// and waits (about a second more at most) for their runs to reap them. From the first step on, no
// new command starts, and one whose start was under way is killed as soon as the start returns.
// Returns at most grace and a second later, never held by a start that hangs, with how many
// commands were still not reaped (or not started) by then.
size_t EndAllCommands(platform::Duration grace);

}  // namespace vantorel::shared::utils

#endif  // VANTOREL_SHARED_UTILS_EXEC_HPP_
