// The process-wide state the agent sets for itself rather than take from whoever started it, and
// the bound on its stop.
//
// SettleInheritedState runs first thing in main, before any thread or descriptor exists (threads
// inherit the signal mask, and the first descriptors opened take the lowest free numbers):
//   - descriptors 0-2 that are closed are opened on /dev/null, so no socket or pipe of the agent
//     ever takes their numbers and log lines never go into one;
//   - SIGCHLD is set to its default action: ignored, it makes the kernel reap the commands, so
//     their exit could not be read and their process group numbers would no longer be ours;
//   - SIGPIPE is ignored: a write to a log pipe or a socket whose reader is gone fails (EPIPE)
//     instead of ending the agent (the coordinator connections send with MSG_NOSIGNAL already);
//   - SIGINT, SIGTERM and SIGHUP are set to their default action until their handlers come, and
//     they and SIGALRM (the stop bound) are unblocked, so a parent's mask cannot make the agent
//     unstoppable;
//   - SIGUSR1 and SIGUSR2 are ignored: sent by mistake (a "reload" habit, a script meant for
//     another daemon), they must not end the agent by their default action and leave its
//     commands behind.
// Commands get default dispositions and an empty mask of their own (platform/spawn resets every
// signal, the ignored ones included).
//
// The stop bound ends the process if the stop has not ended it within the bound, counted from the
// moment the stop signal arrives. PrepareStopBound sets it up before the stop signals are
// registered: a timer that raises SIGALRM, and its handler (which ignores a SIGALRM from
// elsewhere before the stop). StartStopBound starts the timer; it is async-signal-safe, for the
// stop signals' handler, and only its first call does anything (it returns true then).
// DescribeStopBound, called by the main thread once it has taken the signal, writes the log entry
// the handler will write, with the time it will be written (formatting is not safe in a handler).
// When the bound passes (standard error a pipe nobody reads, a hung command start, anything
// else), the SIGALRM handler kills the process group of every child still there (every child is
// a command), so that no command outlives the agent whichever step the stop was stuck in; tells
// the service manager, without waiting, that the stop was forced (a trace that does not depend on
// standard error); writes the log entry when standard error can take it without blocking; and
// ends the process with status 0 (a stop that was asked for ends as one, and a service manager
// does not take a forced one for a failure to restart from). A signal handler needs no thread and
// makes only async-signal-safe system calls (open, read, kill, sendto, poll, write, _exit), so it
// works whatever the other threads are stuck in.
//
// Thread-safety: SettleInheritedState only before any other thread exists; PrepareStopBound once,
// before the stop signals are registered; StartStopBound from a signal handler or any thread;
// DescribeStopBound once, from the thread that took the stop signal.
#ifndef VANTOREL_AGENT_CMD_AGENT_PROCESS_STATE_HPP_
#define VANTOREL_AGENT_CMD_AGENT_PROCESS_STATE_HPP_

#include "platform/time.hpp"

namespace vantorel::agent::cmd {

void SettleInheritedState();

void PrepareStopBound(platform::Duration bound);

bool StartStopBound() noexcept;

void DescribeStopBound();

}  // namespace vantorel::agent::cmd

#endif  // VANTOREL_AGENT_CMD_AGENT_PROCESS_STATE_HPP_
