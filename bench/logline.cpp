// What one log entry costs: the processor time Logf and Println take for the lines a check run
// writes, with standard error sent to /dev/null (one write per entry, as in production). Prints
// the nanoseconds of the thread's processor time per entry of each kind of line, the best of five
// rounds (processor time, so that a busy machine's other work counts less).
//   build/bin/bench_logline [ENTRIES-PER-ROUND]     (default 200000)
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/log.hpp"

namespace {

double ThreadNanos() {
  struct timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

double NanosPerEntry(const std::function<void()>& entry, int entries) {
  double best = 1e300;
  for (int round = 0; round < 5; ++round) {
    const double start = ThreadNanos();
    for (int i = 0; i < entries; ++i) entry();
    best = std::min(best, (ThreadNanos() - start) / entries);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  namespace p = vantorel::platform;
  const int entries = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200000;
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd < 0 || ::dup2(null_fd, STDERR_FILENO) < 0) {
    std::perror("/dev/null");
    return 1;
  }
  const std::string name = "disk-root";
  const std::vector<std::string> args = {"-c", "exit 0"};
  const std::string url = "http://agent:Zm9v/YmFy+c2VjcmV0@127.0.0.1:13100/checkresults";
  const p::Error refused = p::Error::New(
      "Post \"http://agent:Zm9v/YmFy+c2VjcmV0@127.0.0.1:13100/checkresults\": connection refused");
  const struct {
    const char* label;
    std::function<void()> entry;
  } kinds[] = {
      {"Executing check %s\\n", [&] { p::Logf("Executing check %s\n", name); }},
      {"Executing %s with %d args: %v",
       [&] { p::Logf("Executing %s with %d args: %v", "sh", 2, args); }},
      {"Memory: ... (6 arguments)",
       [&] {
         p::Logf("Memory: %s/%s (%.1f%%), Swap: %s/%s (%.1f%%)", "2.14GiB", "23.5GiB", 9.1, "0B",
                 "0B", 0.0);
       }},
      {"Recorded %s result %d", [&] { p::Logf("Recorded %s result %d", name, 1); }},
      {"Println(error)", [&] { p::Println(refused); }},
      {"%s => %s\\n, password in both", [&] { p::Logf("%s => %s\n", url, refused.message()); }},
  };
  std::printf("%-36s %10s\n", "entry", "ns/entry");
  for (const auto& k : kinds) {
    std::printf("%-36s %10.0f\n", k.label, NanosPerEntry(k.entry, entries));
  }
  return 0;
}
