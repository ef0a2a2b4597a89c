// The command runner: runs a program without a shell, collects its standard output and reports
// its exit code. The command checks use it.
//
// Execute logs "Executing <name> with <n> args: [<args>]" and "Exit Status: <code>". The program
// is looked up on PATH when its name holds no slash; it gets the argument list unchanged, the
// agent's environment and working directory, /dev/null as standard input and standard error, a
// pipe as standard output, a process group of its own, default signal dispositions, an empty
// signal mask, and none of the agent's other descriptors. A run is bounded: at the bound the whole
// process group is killed.
//
// Output: lines end at a line feed; one carriage return before it (or at the end of a last line)
// is dropped; the lines are concatenated without their ends. A line longer than 65535 bytes ends
// the collection, but the rest of the output is still read and discarded so the command never
// blocks on a full pipe. Output written after the command has ended (by a process it left behind
// holding the pipe) is not waited for.
//
// Thread-safety: Execute may be called from any number of threads at once; each call owns its
// process, pipe and reader thread and returns only when they are all finished.
#ifndef VANTOREL_SHARED_UTILS_EXEC_HPP_
#define VANTOREL_SHARED_UTILS_EXEC_HPP_

#include <chrono>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/time.hpp"

namespace vantorel::shared::utils {

// The longest time a command may run before it is killed.
inline constexpr platform::Duration kDefaultExecTimeout = std::chrono::seconds(60);

struct ExecOptions {
  platform::Duration timeout = kDefaultExecTimeout;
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

}  // namespace vantorel::shared::utils

#endif  // VANTOREL_SHARED_UTILS_EXEC_HPP_
