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
//   - SIGINT and SIGTERM are set to their default action until their handlers come, and they and
//     SIGALRM (the stop bound) are unblocked, so a parent's mask cannot make the agent unstoppable.
// Commands get default dispositions and an empty mask of their own (platform/spawn).
//
// ArmStopBound is called when the stop begins: if the process still runs when the bound has
// passed (standard error a pipe nobody reads, a hung command start, anything else), a SIGALRM
// handler ends it with status 0 at once. First it kills the process group of every child still
// there (every child is a command), so that no command outlives the agent whichever step the
// stop was stuck in, and writes one log entry when standard error can take it without blocking. A
// signal handler needs no thread and makes only async-signal-safe system calls (open, read, kill,
// poll, write, _exit), so it works whatever the other threads are stuck in.
//
// Thread-safety: SettleInheritedState only before any other thread exists; ArmStopBound once, from
// any thread.
#ifndef VANTOREL_AGENT_CMD_AGENT_PROCESS_STATE_HPP_
#define VANTOREL_AGENT_CMD_AGENT_PROCESS_STATE_HPP_

#include "platform/time.hpp"

namespace vantorel::agent::cmd {

void SettleInheritedState();

void ArmStopBound(platform::Duration bound);

}  // namespace vantorel::agent::cmd

#endif  // VANTOREL_AGENT_CMD_AGENT_PROCESS_STATE_HPP_
