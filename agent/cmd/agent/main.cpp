// The agent's entry point: settles what it inherited from its parent, reads the command line,
// settles the subject name, prints the version text, starts the configuration task and waits for
// SIGINT, SIGTERM or SIGHUP; on the first of them it runs the stop sequence and ends the process
// with status 0, within kStopBound of the signal whatever the sequence meets.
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
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include "agent/checks/check.hpp"
#include "agent/cmd/agent/options.hpp"
#include "agent/cmd/agent/process_state.hpp"
#include "agent/configure.hpp"
#include "platform/cancel.hpp"
#include "platform/fd.hpp"
#include "platform/log.hpp"
#include "platform/notify.hpp"
#include "shared/client/client.hpp"
#include "shared/utils/exec.hpp"
#include "shared/version.hpp"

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

// Ends a start that cannot go on: the service manager is told why (its status would otherwise
// go on showing the start), then the fatal entry ends the process with status 1.
[[noreturn]] void FailStart(const std::string& message) {
  (void)platform::ProcessNotifier().Notify(platform::StatusField(message));
  platform::Fatalf("%s", message);
}

constexpr std::string_view SignalDescription(int signo) {
  switch (signo) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGHUP:
      return "hangup";
    default:
      return "unknown signal";
  }
}

// What the service manager is told at once when a stop signal arrives.
constexpr std::string_view StoppingReport(int signo) {
  switch (signo) {
    case SIGINT:
      return "STOPPING=1\nSTATUS=Stopping: got signal interrupt";
    case SIGTERM:
      return "STOPPING=1\nSTATUS=Stopping: got signal terminated";
    case SIGHUP:
      return "STOPPING=1\nSTATUS=Stopping: got signal hangup";
    default:
      return "STOPPING=1";
  }
}

// The signal queue: the stop signals' handler writes the signal's number into a pipe that the
// main thread reads. Handlers are used rather than a blocked mask because other threads exist by
// the time the signals are registered. A full pipe drops the signal; only the first one is ever
// read. The first signal also starts the stop's bound and tells the service manager that the
// service is stopping, in the handler itself: both count from the moment the signal arrives,
// whatever the main thread is doing then.
std::atomic<int> signal_write_fd{-1};
const platform::ServiceNotifier* stop_notifier = nullptr;

extern "C" void OnStopSignal(int signo) {
  const int saved_errno = errno;
  if (StartStopBound() && stop_notifier != nullptr) {
    stop_notifier->NotifyNow(StoppingReport(signo));
  }
  const unsigned char byte = static_cast<unsigned char>(signo);
  [[maybe_unused]] ssize_t ignored = ::write(signal_write_fd.load(), &byte, 1);
  errno = saved_errno;
}

// Creates the queue and routes SIGINT, SIGTERM and SIGHUP into it; returns the end to read from.
// The process ends before the pipe would ever need closing.
int RegisterStopSignals() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    FailStart(platform::Sprintf("signal queue: %s", platform::ErrnoText(errno)));
  }
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  signal_write_fd.store(fds[1]);
  stop_notifier = &platform::ProcessNotifier();

  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
    if (::sigaction(signo, &action, nullptr) != 0) {
      FailStart(platform::Sprintf("signal handler: %s", platform::ErrnoText(errno)));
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

// The stop's bounds: at most about 3.7 s in all, inside the 5 s an operator can count on.
constexpr platform::Duration kQuitHandOver = std::chrono::milliseconds(1500);
constexpr platform::Duration kCommandGrace = std::chrono::seconds(2);
constexpr platform::Duration kTasksEnd = std::chrono::milliseconds(200);
// And the bound on the whole, counted from the signal's arrival, whatever the steps meet that
// their own bounds do not cover: a log write to a standard error nobody reads, above all.
constexpr platform::Duration kStopBound = std::chrono::milliseconds(4500);

int Run(int argc, char** argv) {
  // Before anything else: no thread nor descriptor exists yet.
  SettleInheritedState();
  // The service manager's socket is taken out of the environment while no other thread can read
  // the environment, so no command the agent starts sees it.
  platform::ProcessNotifier();
  // Likewise the credentials directory, whose client certificate is read now; one that cannot be
  // used ends the agent once its options are read, before any request.
  shared::client::TakeClientIdentity();
  // Large blocks (a configuration answer with a big parameter, its log line, the decoded texts)
  // get mappings of their own that go back to the system when freed. A fixed threshold keeps malloc
  // from raising it to the largest block freed so far and keeping such blocks in the heap.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  // Process-wide set-up before anything else: the coordinator client's fixed values and HTTP
  // client (which reads the proxy environment now), and the empty check registry.
  shared::client::Init();
  checks::DefaultRegistry();
  // The agent adopts what its commands leave behind, and their watcher starts while threads can
  // be had.
  if (platform::Error err = shared::utils::PrepareCommands(); !err.ok()) platform::Println(err);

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
    platform::WriteAll(STDOUT_FILENO, shared::VersionInfo() + "\n");
    return 0;
  }

  std::string name = options.name;
  if (name.empty()) {
    if (platform::Error err = HostName(&name); !err.ok()) FailStart(err.message());
  }

  platform::WriteAll(STDOUT_FILENO, shared::VersionInfo() + "\n");
  if (const std::string problem = shared::client::ClientIdentityProblem(); !problem.empty()) {
    FailStart(problem);
  }
  platform::Logf("Starting reconfig routine");
  // The agent's stop, as the configuration task takes it.
  const platform::CancelToken stop;
  // The configuration task runs until it takes the stop; the process ends without joining it.
  std::future<void> configEnd = StartReconfigure(name, options.coordinator, options.roles, stop);

  PrepareStopBound(kStopBound);
  const int signal_fd = RegisterStopSignals();
  const int signo = WaitForStopSignal(signal_fd);
  DescribeStopBound();

  platform::Println("Got signal: ", SignalDescription(signo));
  platform::Logf("Stopping configuration loop.");
  // A fetch in progress is cut short, so the loop ends within about a second (its last line
  // before the next step's); the wait is bounded all the same, so that nothing the coordinators
  // do can hold the stop.
  stop.Cancel();
  if (configEnd.wait_for(kQuitHandOver) != std::future_status::ready) {
    platform::Logf("The configuration loop did not take the stop request in %v; stopping anyway.",
                   kQuitHandOver);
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
