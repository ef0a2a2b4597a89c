// Spawn starts a program as a child process in a known state, whatever state the caller is in:
// the child gets the three standard descriptors it is given (a descriptor of the caller, the null
// device, or none), none of the caller's other descriptors, a process group of its own, every
// signal at its default action and the signal mask it is given (none blocked by default).
//
// It is posix_spawn underneath, so it may be called from a process with many threads. The program
// is taken as a path (no PATH lookup); argv and envp are handed over unchanged.
//
// Thread-safety: stateless; may be called from any number of threads at once.
#ifndef VANTOREL_PLATFORM_SPAWN_HPP_
#define VANTOREL_PLATFORM_SPAWN_HPP_

#include <spawn.h>
#include <sys/types.h>

#include <array>
#include <functional>
#include <vector>

namespace vantorel::platform {

// Starts a process as posix_spawn does (returns 0 or an errno value). A seam: tests hand in one
// that fails or hangs.
using SpawnFunction =
    std::function<int(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                      const posix_spawnattr_t* attr, char* const argv[], char* const envp[])>;

// What one of the child's standard descriptors (0, 1, 2) is.
struct ChildStream {
  enum class Kind { kNull, kFrom, kClosed };

  // The null device, read-only as standard input and write-only otherwise.
  static ChildStream Null() { return {Kind::kNull, -1}; }
  // A copy of the caller's descriptor fd (any number, 0-2 included).
  static ChildStream From(int fd) { return {Kind::kFrom, fd}; }
  // Not open at all.
  static ChildStream Closed() { return {Kind::kClosed, -1}; }

  Kind kind = Kind::kNull;
  int fd = -1;
};

struct SpawnRequest {
  const char* path = nullptr;
  char* const* argv = nullptr;  // ends with a null pointer
  char* const* envp = nullptr;  // ends with a null pointer; null: the caller's environment
  // Standard input, output and error, in that order.
  std::array<ChildStream, 3> streams = {ChildStream::Null(), ChildStream::Null(),
                                        ChildStream::Null()};
  // The signals blocked in the child; empty: none.
  std::vector<int> blocked;
  // Unset: posix_spawn.
  SpawnFunction spawn = nullptr;
};

// Starts the child and puts its process id (also its process group's) in *pid. Returns 0 or an
// errno value: that of the start itself (ENOENT, EACCES, ENOEXEC, EAGAIN, ...) or of preparing it.
int Spawn(const SpawnRequest& request, pid_t* pid);

}  // namespace vantorel::platform

#endif  // VANTOREL_PLATFORM_SPAWN_HPP_
