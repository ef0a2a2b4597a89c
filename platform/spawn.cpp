#include "platform/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

extern char** environ;

namespace vantorel::platform {
namespace {

// posix_spawn's attribute and file-action objects, destroyed on every way out.
struct SpawnSettings {
  SpawnSettings() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSettings() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

}  // namespace

int Spawn(const SpawnRequest& request, pid_t* pid) {
  SpawnSettings s;
  int rc = 0;
  // Keeps the first failure; the steps after it are skipped.
  auto step = [&rc](auto&& action) {
    if (rc == 0) rc = action();
  };

  // The child's descriptors 0-2 are set in order, so a source that is itself one of them (a caller
  // started with a standard descriptor closed) could be replaced before it is copied. Such sources
  // are first copied above every descriptor in play; closefrom removes the copies again.
  int high = STDERR_FILENO + 1;
  for (const ChildStream& c : request.streams) {
    if (c.kind == ChildStream::Kind::kFrom) high = std::max(high, c.fd + 1);
  }
  int source[3];
  for (int i = 0; i < 3; ++i) {
    const ChildStream& c = request.streams[static_cast<size_t>(i)];
    source[i] = c.fd;
    if (c.kind == ChildStream::Kind::kFrom && c.fd <= STDERR_FILENO && c.fd != i) {
      source[i] = high + i;
      step([&] { return posix_spawn_file_actions_adddup2(&s.actions, c.fd, source[i]); });
    }
  }
  for (int i = 0; i < 3; ++i) {
    switch (request.streams[static_cast<size_t>(i)].kind) {
      case ChildStream::Kind::kNull:
        step([&] {
          return posix_spawn_file_actions_addopen(&s.actions, i, "/dev/null",
                                                  i == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
        });
        break;
      case ChildStream::Kind::kFrom:
        // A descriptor copied onto its own number loses its close-on-exec flag.
        step([&] { return posix_spawn_file_actions_adddup2(&s.actions, source[i], i); });
        break;
      case ChildStream::Kind::kClosed:
        step([&] { return posix_spawn_file_actions_addclose(&s.actions, i); });
        break;
    }
  }
  step([&] { return posix_spawn_file_actions_addclosefrom_np(&s.actions, STDERR_FILENO + 1); });

  // Handlers never survive an exec, but ignored signals and the mask do: the child starts with
  // neither, whatever the caller set for itself or inherited.
  sigset_t all;
  sigset_t blocked;
  sigfillset(&all);
  sigemptyset(&blocked);
  for (int signo : request.blocked) {
    step([&] { return sigaddset(&blocked, signo) == 0 ? 0 : EINVAL; });
  }
  step([&] {
    return posix_spawnattr_setflags(
        &s.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  });
  step([&] { return posix_spawnattr_setpgroup(&s.attr, 0); });
  step([&] { return posix_spawnattr_setsigdefault(&s.attr, &all); });
  step([&] { return posix_spawnattr_setsigmask(&s.attr, &blocked); });
  if (rc != 0) return rc;

  char* const* envp = request.envp != nullptr ? request.envp : environ;
  return request.spawn ? request.spawn(pid, request.path, &s.actions, &s.attr, request.argv, envp)
                       : posix_spawn(pid, request.path, &s.actions, &s.attr, request.argv, envp);
}

}  // namespace vantorel::platform
