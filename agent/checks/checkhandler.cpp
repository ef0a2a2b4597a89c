#include "agent/checks/checkhandler.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/checks/syschecks.hpp"
#include "platform/dial.hpp"
#include "platform/log.hpp"
#include "platform/no_destructor.hpp"
#include "platform/sysstats.hpp"
#include "platform/url.hpp"
#include "shared/utils/utils.hpp"

namespace vantorel::agent::checks {

using platform::Duration;
using platform::Error;
using shared::model::CheckStatus;

namespace {

// A missing key reads as empty text.
std::string param(const Params& params, const std::string& key) {
  auto it = params.find(key);
  return it == params.end() ? std::string() : it->second;
}

}  // namespace

platform::HttpOptions checkClientOptions() {
  platform::HttpOptions options;
  options.connect_timeout = std::chrono::seconds(30);
  options.exchange_timeout = kHttpCheckTimeout;
  options.discard_body = true;
  options.max_redirects = 10;
  return options;
}

platform::HttpClient& checkClient() {
  // Never destroyed: check tasks may still be using it while the process exits.
  static platform::NoDestructor<platform::HttpClient> client(checkClientOptions());
  return *client.get();
}

namespace {

// The verdict on a command's run: only the exit code counts; the output and the error go along
// for a person to read.
CheckOutcome commandOutcome(shared::utils::ExecResult result) {
  if (result.err == platform::ErrCancelled) return CheckOutcome{CheckStatus::None, result.err};
  CheckOutcome outcome;
  switch (result.exitCode) {
    case 0:
      outcome.status = CheckStatus::OK;
      break;
    case 1:
      outcome.status = CheckStatus::Warning;
      break;
    default:
      outcome.status = CheckStatus::Critical;
      break;
  }
  outcome.output = std::move(result.output);
  outcome.command_err = std::move(result.err);
  return outcome;
}

CheckOutcome noCommand() {
  CheckOutcome outcome{CheckStatus::Critical, Error()};
  outcome.command_err = Error::New("no command to run");
  return outcome;
}

// A command check whose command runs on the watcher.
class PendingCommand final : public PendingRun {
 public:
  explicit PendingCommand(std::shared_ptr<shared::utils::RunningCommand> running)
      : running_(std::move(running)) {}
  bool Ended() const override { return running_->Ended(); }
  CheckOutcome Finish() override { return commandOutcome(running_->Finish()); }

 private:
  std::shared_ptr<shared::utils::RunningCommand> running_;
};

}  // namespace

CheckOutcome executeCheckWith(const Params& params, const shared::utils::ExecOptions& options) {
  std::vector<std::string> args = shared::utils::StringToArgs(param(params, "command"));
  if (args.empty()) return noCommand();
  return commandOutcome(shared::utils::Execute(args, options));
}

StartedRun startExecuteCheck(const Params& params, const shared::utils::ExecOptions& options,
                             std::function<void()> onEnd) {
  StartedRun started;
  std::vector<std::string> args = shared::utils::StringToArgs(param(params, "command"));
  if (args.empty()) {
    started.outcome = noCommand();
    return started;
  }
  shared::utils::StartedCommand command =
      shared::utils::StartCommand(args, options, std::move(onEnd));
  if (command.running == nullptr) {
    started.outcome = commandOutcome(std::move(command.result));
  } else {
    started.pending = std::make_unique<PendingCommand>(std::move(command.running));
  }
  return started;
}

CheckOutcome httpCheckWith(platform::HttpClient& client, const Params& params,
                           const CancelToken& cancel) {
  const std::string url = param(params, "url");
  if (Error err = platform::ReadURL(url); !err.ok()) return CheckOutcome{CheckStatus::None, err};
  platform::HttpRequest request;
  request.method = "GET";
  request.url = url;
  platform::HttpResponse response;
  // The client reads every body to its end (counting, not keeping it) before it returns. A body
  // that breaks off after the head does not change the verdict on the status.
  if (Error err = client.Do(request, &response, cancel); !err.ok()) {
    if (err == platform::ErrCancelled) return CheckOutcome{CheckStatus::None, err};
    return CheckOutcome{CheckStatus::Critical, err};
  }
  if (response.status_code > 399) return CheckOutcome{CheckStatus::Critical, Error()};
  return CheckOutcome{CheckStatus::OK, Error()};
}

CheckOutcome portCheckWith(const Params& params, Duration timeout, const CancelToken& cancel) {
  if (Error err = platform::DialTCP("localhost", param(params, "port"), timeout, cancel);
      !err.ok()) {
    if (err == platform::ErrCancelled) return CheckOutcome{CheckStatus::None, err};
    return CheckOutcome{CheckStatus::Critical, err};
  }
  return CheckOutcome{CheckStatus::OK, Error()};
}

CheckOutcome executeCheck(const platform::Uuid& /*subjectID*/, const Params& params,
                          const CancelToken& cancel) {
  shared::utils::ExecOptions options;
  options.cancel = cancel;
  return executeCheckWith(params, options);
}

CheckOutcome httpCheck(const platform::Uuid& /*subjectID*/, const Params& params,
                       const CancelToken& cancel) {
  return httpCheckWith(checkClient(), params, cancel);
}

CheckOutcome portCheck(const platform::Uuid& /*subjectID*/, const Params& params,
                       const CancelToken& cancel) {
  return portCheckWith(params, kPortCheckTimeout, cancel);
}

// ---- Memory and disk use ----

namespace {

// part / whole × 100; NaN when whole is 0 (a host without swap).
double percentOf(uint64_t part, uint64_t whole) {
  if (whole == 0) return std::numeric_limits<double>::quiet_NaN();
  return static_cast<double>(part) / static_cast<double>(whole) * 100;
}

// Whole MiB used and available, and the used share rounded up to a whole percent. Exact, so a
// value equal to a threshold never exceeds it.
double diskUsedPct(const platform::FilesystemFigures& f) {
  const uint64_t used = f.UsedKiB() / 1024;
  const uint64_t avail = f.AvailableKiB / 1024;
  // Both are below 2^54, so neither the sum nor 100 × used can overflow.
  if (used + avail == 0) return 0;
  uint64_t p = 100 * used / (used + avail);
  if (100 * used % (used + avail) != 0) ++p;
  return static_cast<double>(p);
}

uint64_t kibToBytes(uint64_t kib) {
  return kib > std::numeric_limits<uint64_t>::max() / 1024 ? std::numeric_limits<uint64_t>::max()
                                                           : kib * 1024;
}

}  // namespace

// Reading /proc and statfs do not wait on anything a cancellation could cut short.
CheckOutcome memCheck(const platform::Uuid& subjectID, const Params& params, const CancelToken&) {
  return memCheck(subjectID, params, platform::SystemStats());
}

CheckOutcome memCheck(const platform::Uuid&, const Params& params, platform::SysStats& stats) {
  platform::MemoryFigures mem;
  platform::SwapFigures swap;
  if (Error err = stats.ReadMemoryAndSwap(&mem, &swap); !err.ok())
    return {CheckStatus::Failed, err};

  const double pctUsed = percentOf(mem.Used(), mem.Total);
  const double pctSwap = percentOf(swap.Used(), swap.Total);
  platform::Logf("Memory: %s/%s (%.1f%%), Swap: %s/%s (%.1f%%)", sizeText(mem.Used()),
                 sizeText(mem.Total), pctUsed, sizeText(swap.Used()), sizeText(swap.Total),
                 pctSwap);

  // The first test that fires decides; a threshold is parsed only when its test is reached.
  struct Test {
    const char* key;
    double value;
    CheckStatus status;
  };
  const Test tests[] = {
      {"usedcrit", pctUsed, CheckStatus::Critical},
      {"usedwarn", pctUsed, CheckStatus::Warning},
      {"swapcrit", pctSwap, CheckStatus::Critical},
      {"swapwarn", pctSwap, CheckStatus::Warning},
  };
  for (const Test& t : tests) {
    if (params.find(t.key) == params.end()) continue;
    double threshold = 0;
    if (Error e = parseThreshold(params, t.key, &threshold); !e.ok()) {
      return {CheckStatus::Failed, e};
    }
    if (t.value > threshold) return {t.status, Error()};
  }
  return {CheckStatus::OK, Error()};
}

CheckOutcome diskCheck(const platform::Uuid& subjectID, const Params& params, const CancelToken&) {
  return diskCheck(subjectID, params, platform::SystemStats());
}

CheckOutcome diskCheck(const platform::Uuid&, const Params& params, platform::SysStats& stats) {
  auto fs = params.find("filesystem");
  // An absent path is measured as the empty path, which the reader refuses.
  const std::string path = fs == params.end() ? std::string() : fs->second;
  double critical = 0;
  if (Error e = parseThreshold(params, "critical", &critical); !e.ok()) {
    return {CheckStatus::Failed, e};
  }
  double warning = 0;
  if (Error e = parseThreshold(params, "warning", &warning); !e.ok()) {
    return {CheckStatus::Failed, e};
  }

  platform::FilesystemFigures figures;
  if (Error err = stats.ReadFilesystem(path, &figures); !err.ok()) {
    return {CheckStatus::Failed, err};
  }
  const double usedPct = diskUsedPct(figures);
  platform::Logf("%s: %s/%s (%.1f%%)", path, sizeText(kibToBytes(figures.UsedKiB())),
                 sizeText(kibToBytes(figures.TotalKiB)), usedPct);

  if (usedPct > critical) return {CheckStatus::Critical, Error()};
  if (usedPct > warning) return {CheckStatus::Warning, Error()};
  return {CheckStatus::OK, Error()};
}

}  // namespace vantorel::agent::checks
