#include "agent/configure.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>
#include <utility>

#include "agent/checks/check.hpp"
#include "agent/unknown_params.hpp"
#include "platform/log.hpp"
#include "platform/notify.hpp"
#include "platform/redact.hpp"
#include "platform/strings.hpp"

namespace vantorel::agent {

using platform::Duration;
using platform::Error;
using platform::Time;
using shared::model::AgentConfig;

ConfigureDeps ConfigureDeps::Production() {
  ConfigureDeps deps;
  deps.getObject = [](std::string_view path, const shared::client::Headers& headers,
                      const std::vector<std::string>& endpoints, AgentConfig* payload,
                      Time* expires, const platform::CancelToken& cancel) {
    return shared::client::GetObject(path, headers, endpoints, payload, expires, cancel);
  };
  deps.updateChecks = [](AgentConfig config) { return checks::UpdateChecks(std::move(config)); };
  deps.now = [] { return platform::Now(); };
  // Made here, on the configuration task before its first fetch and so before any check runs a
  // command: the commands must not inherit the manager's socket.
  const platform::ServiceNotifier& notifier = platform::ProcessNotifier();
  if (notifier.active()) {
    deps.notify = [&notifier](std::string_view report) {
      if (Error err = notifier.Notify(report); !err.ok()) platform::Println(err);
    };
  }
  return deps;
}

std::string QueryEscape(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

namespace {

// Query-escaped, with ":" restored.
std::string EscapeAddress(std::string_view text) {
  std::string escaped = QueryEscape(text);
  std::string out;
  out.reserve(escaped.size());
  for (size_t i = 0; i < escaped.size();) {
    if (escaped.compare(i, 3, "%3A") == 0) {
      out.push_back(':');
      i += 3;
    } else {
      out.push_back(escaped[i++]);
    }
  }
  return out;
}

// Logs the coordinators of a list that exchanges do not use, once for each list that holds them.
class UnusedCoordinators {
 public:
  explicit UnusedCoordinators(std::vector<std::string> reported) : reported_(std::move(reported)) {}

  void Report(const std::vector<std::string>& coordinators) {
    if (coordinators == reported_) return;
    reported_ = coordinators;
    for (const std::string& c : shared::client::UnusedEndpoints(coordinators)) {
      platform::Logf(
          "Coordinator %s is not used: this agent was started with an https coordinator and "
          "does not fall back to plain http.",
          c);
    }
  }

 private:
  std::vector<std::string> reported_;
};

}  // namespace

std::string InitialEndpoint(std::string_view coordinator) {
  for (std::string_view scheme : {"https://", "http://"}) {
    if (coordinator.size() < scheme.size() ||
        !platform::EqualFold(coordinator.substr(0, scheme.size()), scheme)) {
      continue;
    }
    std::string_view rest = coordinator.substr(scheme.size());
    size_t at = rest.rfind('@');
    if (at == std::string_view::npos) return std::string(scheme) + EscapeAddress(rest);
    return std::string(scheme) + EscapeAddress(rest.substr(0, at)) + "@" +
           EscapeAddress(rest.substr(at + 1));
  }
  return EscapeAddress(coordinator);
}

namespace {

void Notify(const ConfigureDeps& deps, const std::string& report) {
  if (deps.notify) deps.notify(report);
}

// "2006/01/02 15:04:05" in t's zone, as the log lines write their time.
std::string StatusTime(const Time& t) {
  const platform::CivilTime c = platform::Civil(t);
  char text[48];
  std::snprintf(text, sizeof text, "%04lld/%02d/%02d %02d:%02d:%02d",
                static_cast<long long>(c.year), c.month, c.day, c.hour, c.minute, c.second);
  return text;
}

// What the service manager shows: how many checks run, how many were left out, and when their
// configuration came.
std::string RunningStatus(const checks::CheckCounts& counts, const Time& fetched) {
  const size_t n = counts.running;
  std::string left_out;
  if (counts.left_out > 0) {
    left_out = platform::Sprintf(", %d left out over the limit", counts.left_out);
  }
  return platform::Sprintf("Running %d check%s%s; configuration fetched at %s", n,
                           n == 1 ? "" : "s", left_out, StatusTime(fetched));
}

// Tells the service manager why the start failed, then ends the process with a fatal entry.
[[noreturn]] void FailStart(const ConfigureDeps& deps, const std::string& message) {
  Notify(deps, platform::StatusField(platform::RedactUserinfo(message)));
  platform::Fatalf("%s\n", message);
}

}  // namespace

void reconfigureLoop(const AgentConfig& initConfig, checks::CheckCounts counts, Duration interval,
                     const platform::CancelToken& stop, const ConfigureDeps& deps) {
  AgentConfig config = initConfig;
  UnusedCoordinators unused(initConfig.Coordinators);
  UnknownParamsReporter unknownParams(initConfig);
  Time lastUpdate = deps.now();
  for (;;) {
    if (stop.WaitFor(std::max(interval, deps.minWait))) {
      platform::Logf("Reconfiguration stopped.");
      return;
    }
    const std::string path = platform::Sprintf("/configuration/%s", config.Name);
    shared::client::Headers headers;
    headers["If-Modified-Since"] = platform::FormatHTTPDate(lastUpdate);
    Time expires;
    Error err = deps.getObject(path, headers, config.Coordinators, &config, &expires, stop);
    // Cut short by the stop, which the next wait takes at once.
    if (err == platform::ErrCancelled) {
      interval = Duration::zero();
      continue;
    }
    if (!err.ok()) {
      platform::Println(err);
      Notify(deps, platform::StatusField(platform::Sprintf(
                       "%s; the last refresh failed at %s: %s", RunningStatus(counts, lastUpdate),
                       StatusTime(deps.now()), platform::RedactUserinfo(err.message()))));
      continue;
    }
    lastUpdate = deps.now();
    unused.Report(config.Coordinators);
    unknownParams.Report(config);
    counts = deps.updateChecks(config);
    // The next answer is decoded into this one: room kept for a large list that shrank is freed.
    config.Checks.shrink_to_fit();
    Notify(deps, platform::StatusField(RunningStatus(counts, lastUpdate)));
    interval = platform::Sub(expires, deps.now());
  }
}

void Reconfigure(const std::string& name, const std::string& initialEndpoint,
                 const std::string& initialRoles, const platform::CancelToken& stop,
                 const ConfigureDeps& deps) {
  AgentConfig config;
  const std::vector<std::string> endpoints = {InitialEndpoint(initialEndpoint)};
  const std::string path = platform::Sprintf("/configuration/%s?roles=%s", name, initialRoles);
  Time expires;
  // A start that waits on a slow coordinator says so where the operator looks.
  Notify(deps, platform::StatusField(platform::Sprintf("Fetching the first configuration from %s",
                                                       platform::RedactUserinfo(initialEndpoint))));
  Error err = deps.getObject(path, shared::client::Headers{}, endpoints, &config, &expires, stop);
  if (err == platform::ErrCancelled) {
    // Stopped before there was anything to run.
    platform::Logf("Reconfiguration stopped.");
    return;
  }
  if (!err.ok()) FailStart(deps, "Failed to get initial configuration: " + err.message());
  const checks::CheckCounts counts = deps.updateChecks(config);
  const Duration interval = platform::Sub(expires, deps.now());
  // Like every other line, the configuration shows no password of a URL it holds. Each value is
  // masked whole before the record is written out, so a password holding a space or a quote,
  // which the word-based pass cannot see whole, is masked too.
  AgentConfig shown = config;
  for (std::string& c : shown.Coordinators) c = platform::MaskPassword(c);
  for (shared::model::Check& check : shown.Checks) {
    for (auto& [key, value] : check.Parameters) value = platform::MaskPassword(value);
  }
  platform::Logf("Configured and running.\nConfiguration (updates in %v): %v", interval, shown);
  UnusedCoordinators({}).Report(config.Coordinators);
  UnknownParamsReporter().Report(config);
  // The service is up once its first configuration is in force.
  Notify(deps, "READY=1\n" + platform::StatusField(RunningStatus(counts, deps.now())));
  reconfigureLoop(config, counts, interval, stop, deps);
}

void Reconfigure(const std::string& name, const std::string& initialEndpoint,
                 const std::string& initialRoles, const platform::CancelToken& stop) {
  // Before the first exchange, and for good: whether this agent may ever go plain.
  shared::client::SetStartedWithHttps(shared::client::IsHttpsEndpoint(initialEndpoint));
  Reconfigure(name, initialEndpoint, initialRoles, stop, ConfigureDeps::Production());
}

std::future<void> StartReconfigure(std::string name, std::string initialEndpoint,
                                   std::string initialRoles, platform::CancelToken stop) {
  std::promise<void> ended;
  std::future<void> end = ended.get_future();
  try {
    std::thread([name = std::move(name), initialEndpoint = std::move(initialEndpoint),
                 initialRoles = std::move(initialRoles), stop = std::move(stop),
                 ended = std::move(ended)]() mutable {
      Reconfigure(name, initialEndpoint, initialRoles, stop);
      ended.set_value();
    }).detach();
  } catch (const std::system_error& e) {
    FailStart(ConfigureDeps::Production(),
              std::string("Cannot start the configuration task: ") + e.what());
  }
  return end;
}

}  // namespace vantorel::agent
