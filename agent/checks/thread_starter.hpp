// ThreadStarter is how the check workers and the post workers get their threads, so that tests can
// play a host that has none to give.
//
// Thread-safety: a starter may be called from any thread.
#ifndef VANTOREL_AGENT_CHECKS_THREAD_STARTER_HPP_
#define VANTOREL_AGENT_CHECKS_THREAD_STARTER_HPP_

#include <functional>
#include <thread>
#include <utility>

namespace vantorel::agent::checks {

// Starts a thread running fn, or throws std::system_error when the host has none to give (a task
// limit). Unset where one is taken: std::thread itself. Tests put a failing one in.
using ThreadStarter = std::function<std::thread(std::function<void()> fn)>;

// Starts fn with start, or with std::thread when start is unset; throws what they throw.
inline std::thread StartThread(const ThreadStarter& start, std::function<void()> fn) {
  return start ? start(std::move(fn)) : std::thread(std::move(fn));
}

}  // namespace vantorel::agent::checks

#endif  // VANTOREL_AGENT_CHECKS_THREAD_STARTER_HPP_
