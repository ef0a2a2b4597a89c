// The agent's entry point: settles what it inherited from its parent, reads the command line,
// settles the subject name, prints the version text, starts the configuration task and waits for
// SIGINT or SIGTERM; on the first of them it runs the stop sequence and ends the process with
// status 0, within kStopBound whatever the sequence meets.
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "agent/checks/check.hpp"
#include "agent/cmd/agent/options.hpp"
#include "agent/cmd/agent/process_state.hpp"
#include "agent/configure.hpp"
#include "agent/version.hpp"
#include "platform/cancel.hpp"
#include "platform/deadline.hpp"
#include "platform/fd.hpp"
#include "platform/log.hpp"
#include "platform/notify.hpp"
#include "shared/client/client.hpp"
#include "shared/utils/exec.hpp"
#include "shared/utils/utils.hpp"

namespace vantorel::agent::cmd {
namespace {

// The host name as the system reports it.
platform::Error HostName(std::string* name) {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) {
    return platform::Errorf("gethostname: %s", platform::ErrnoText(errno));
  }
  *name = buf;
  return platform::Error();
}

// The signal queue: SIGINT and SIGTERM handlers write the signal's number into a pipe that the
// main thread reads. Handlers are used rather than a blocked mask because other threads exist by
// the time the signals are registered. A full pipe drops the signal; only the first one is ever
// read.
std::atomic<int> signal_write_fd{-1};

extern "C" void OnStopSignal(int signo) {
  const int saved_errno = errno;
  const unsigned char byte = static_cast<unsigned char>(signo);
  [[maybe_unused]] ssize_t ignored = ::write(signal_write_fd.load(), &byte, 1);
  errno = saved_errno;
}

// Creates the queue and routes SIGINT and SIGTERM into it; returns the end to read from. The
// process ends before the pipe would ever need closing.
int RegisterStopSignals() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    platform::Fatalf("signal queue: %s", platform::ErrnoText(errno));
  }
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  signal_write_fd.store(fds[1]);

  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int signo : {SIGINT, SIGTERM}) {
    if (::sigaction(signo, &action, nullptr) != 0) {
      platform::Fatalf("signal handler: %s", platform::ErrnoText(errno));
    }
  }
  return fds[0];
}

// Blocks until a stop signal is in the queue and returns its number. It waits in poll before
// reading: ThreadSanitizer runs a handler at once only while the thread is in a call it knows
// to block, which poll is and read (in the runtime of this toolchain) is not.
int WaitForStopSignal(int read_fd) {
  pollfd ready{read_fd, POLLIN, 0};
  unsigned char byte = 0;
  for (;;) {
    if (::poll(&ready, 1, -1) < 0) {
      if (errno == EINTR) continue;
      platform::Fatalf("signal queue: %s", platform::ErrnoText(errno));
    }
    ssize_t n = ::read(read_fd, &byte, 1);
    if (n == 1) return byte;
    if (n < 0 && errno == EINTR) continue;
    platform::Fatalf("signal queue: %s", n < 0 ? platform::ErrnoText(errno) : "closed");
  }
}

// The stop's bounds: at most about 4.7 s in all, inside the 5 s an operator can count on.
constexpr platform::Duration kQuitHandOver = std::chrono::milliseconds(1500);
constexpr platform::Duration kCommandGrace = std::chrono::seconds(2);
constexpr platform::Duration kTasksEnd = std::chrono::milliseconds(200);
// And the bound on the whole, whatever the steps meet that their own bounds do not cover: a log
// write to a standard error nobody reads, above all.
constexpr platform::Duration kStopBound = std::chrono::milliseconds(4800);

std::string_view SignalDescription(int signo) {
  switch (signo) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "unknown signal";
  }
}

int Run(int argc, char** argv) {
  // Before anything else: no thread nor descriptor exists yet.
  SettleInheritedState();
  // The service manager's socket is taken out of the environment while no other thread can read
  // the environment, so no command the agent starts sees it.
  platform::ProcessNotifier();
  // Likewise the credentials directory, whose client certificate is read now: one that cannot be
  // used ends the agent here, before any request.
  shared::client::TakeClientIdentity();
  // Large blocks (a configuration answer with a big parameter, its log line, the decoded texts)
  // get mappings of their own that go back to the system when freed. A fixed threshold keeps malloc
  // from raising it to the largest block freed so far and keeping such blocks in the heap.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  // Process-wide set-up before anything else: the coordinator client's fixed values and HTTP
  // client (which reads the proxy environment now), and the empty check registry.
  shared::client::Init();
  checks::DefaultRegistry();

  const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  const ParseResult parsed = ParseOptions(args);
  if (!parsed.error.ok()) {
    platform::WriteAll(STDERR_FILENO, parsed.error.message() + "\n" + UsageText(program));
    return 2;
  }
  const Options& options = parsed.options;
  if (options.help) {
    platform::WriteAll(STDERR_FILENO, UsageText(program));
    return 0;
  }
  if (options.version) {
    platform::WriteAll(STDOUT_FILENO, VersionInfo() + "\n");
    return 0;
  }

  std::string name = options.name;
  if (name.empty()) {
    if (platform::Error err = HostName(&name); !err.ok()) platform::Fatalf("%s", err);
  }

  platform::WriteAll(STDOUT_FILENO, VersionInfo() + "\n");
  platform::Logf("Starting reconfig routine");
  // Live until the process ends: the configuration task holds them to the last.
  static shared::utils::SentinelChannel quit;
  static const platform::CancelToken configCancel;
  // Set once the configuration task has ended (used as a one-shot event).
  static const platform::CancelToken configEnded;

  // The configuration task runs until it takes the stop request; the process ends without
  // joining it.
  try {
    std::thread([name, coordinator = options.coordinator, roles = options.roles] {
      Reconfigure(name, coordinator, roles, quit, configCancel);
      configEnded.Cancel();
    }).detach();
  } catch (const std::system_error& e) {
    platform::Fatalf("Cannot start the configuration task: %s", e.what());
  }

  const int signal_fd = RegisterStopSignals();
  const int signo = WaitForStopSignal(signal_fd);
  ArmStopBound(kStopBound);
  // The service manager shows the service as stopping (a report it does not take fails within
  // a second, inside the stop's bound).
  (void)platform::ProcessNotifier().Notify("STOPPING=1");

  platform::Println("Got signal: ", SignalDescription(signo));
  platform::Logf("Stopping configuration loop.");
  // A fetch in progress is cut short, so the loop takes the request within about a second; the
  // wait is bounded all the same, so that nothing the coordinators do can hold the stop.
  configCancel.Cancel();
  const auto handOverEnd = platform::DeadlineIn(kQuitHandOver);
  if (!quit.SendUntil(shared::utils::Nothing, handOverEnd)) {
    platform::Logf("The configuration loop did not take the stop request in %v; stopping anyway.",
                   kQuitHandOver);
  } else {
    // Its last line comes before the next step's.
    configEnded.WaitFor(
        std::max(handOverEnd - std::chrono::steady_clock::now(),
                 std::chrono::steady_clock::duration(std::chrono::milliseconds(100))));
  }
  platform::Logf("Stopping checks.");
  // Hands every check task its stop request and cancels its run in progress; waits for none.
  checks::StopAllChecks();
  // The commands that cancelled runs are ending get the rest of their grace; whatever is left
  // then is killed, so no command outlives the agent.
  if (size_t left = shared::utils::EndAllCommands(kCommandGrace); left > 0) {
    platform::Logf("%d commands could not be reaped before the end.", left);
  }
  // Let the tasks say that they stopped, if they can in a moment.
  checks::DefaultRegistry().AwaitTasksEnd(kTasksEnd);

  // End at once: other threads may still be running, and static destructors must not pull
  // their state from under them.
  std::fflush(stdout);
  ::_exit(0);
}

}  // namespace
}  // namespace vantorel::agent::cmd

#if defined(__SANITIZE_THREAD__)
// The process ends with its check tasks and the configuration task still running, by design (no
// task is joined), so ThreadSanitizer's report of threads never joined says nothing here.
extern "C" const char* __tsan_default_options() { return "report_thread_leaks=0"; }
#endif

int main(int argc, char** argv) { return vantorel::agent::cmd::Run(argc, argv); }
