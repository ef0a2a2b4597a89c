// The configuration task. Reconfigure fetches the agent's configuration from the coordinator named
// on the command line, hands it to the check registry, and from then on keeps it current: when the
// time the coordinator gave in its Expires header has passed it asks again — of the coordinators
// the configuration lists, with If-Modified-Since — and hands the result to the registry again.
// It takes the agent's stop as one token (stop): the wait between fetches ends when it is
// cancelled, and so does a fetch in progress (which then reports nothing and hands nothing over),
// so the task ends within about a second of the stop whatever the coordinators do. A hand-over to
// the registry never waits for a check.
//
// The loop's configuration object belongs to the task alone: every refresh decodes into it, and
// the registry always gets a complete copy.
//
// An agent started with an https coordinator (-c https://HOST:PORT) never falls back to plain HTTP:
// the coordinator client is told so before the first fetch, and the configuration task logs, once
// for each coordinator list that holds them, the http:// entries that are therefore not used.
//
// Under a service manager the task reports readiness once the first configuration is in force,
// and after each refresh a status line: how many checks run (and how many the configuration lists
// beyond the registry's limit), when the configuration was last fetched, and the last refresh's
// failure if it failed. A start that fails (the first fetch, or the task's thread) says why in
// the status before the process ends, so the manager does not go on showing the fetch.
//
// The wait before a refresh is never shorter than one second, so a missing or past Expires, a
// clock running ahead of the coordinator's, or a run of failures gives about one fetch a second
// rather than a busy loop; the log line still shows the interval as computed.
//
// Thread-safety: runs on one thread of its own; the stop token is the only thing it shares.
#ifndef VANTOREL_AGENT_CONFIGURE_HPP_
#define VANTOREL_AGENT_CONFIGURE_HPP_

#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include "agent/checks/check.hpp"
#include "platform/cancel.hpp"
#include "platform/error.hpp"
#include "platform/time.hpp"
#include "shared/client/client.hpp"
#include "shared/model/model.hpp"

namespace vantorel::agent {

// What the configuration task calls; production uses the coordinator client, the process-wide
// check registry and the wall clock. Tests substitute their own.
struct ConfigureDeps {
  std::function<platform::Error(std::string_view path, const shared::client::Headers& headers,
                                const std::vector<std::string>& endpoints,
                                shared::model::AgentConfig* payload, platform::Time* expires,
                                const platform::CancelToken& cancel)>
      getObject;
  std::function<checks::CheckCounts(shared::model::AgentConfig)> updateChecks;
  std::function<platform::Time()> now;
  // Sends one report ("READY=1\nSTATUS=...") to the service manager; may be empty.
  std::function<void(std::string_view report)> notify;
  // The shortest wait before a refresh.
  platform::Duration minWait = platform::kSecond;

  // Sets up the process's service notifier, which takes NOTIFY_SOCKET out of the environment:
  // call it before any command runs.
  static ConfigureDeps Production();
};

// Fetches the initial configuration (a failure is fatal: exit status 1), hands it over, logs it,
// and runs the refresh loop until stop is cancelled. An initial fetch cut short by the stop is not
// a failure: the task ends.
void Reconfigure(const std::string& name, const std::string& initialEndpoint,
                 const std::string& initialRoles, const platform::CancelToken& stop);
void Reconfigure(const std::string& name, const std::string& initialEndpoint,
                 const std::string& initialRoles, const platform::CancelToken& stop,
                 const ConfigureDeps& deps);

// Runs Reconfigure on a thread of its own, which nobody joins (the process ends without waiting
// for it); the future is ready once Reconfigure has returned. A thread that cannot be started is a
// failed start (fatal).
std::future<void> StartReconfigure(std::string name, std::string initialEndpoint,
                                   std::string initialRoles, platform::CancelToken stop);

// The refresh loop: waits interval (at least deps.minWait), fetches, hands over, and again, until
// stop is cancelled. counts are those of initConfig; its coordinators that are not used have been
// logged already.
void reconfigureLoop(const shared::model::AgentConfig& initConfig, checks::CheckCounts counts,
                     platform::Duration interval, const platform::CancelToken& stop,
                     const ConfigureDeps& deps);

// A URL query component: A-Z a-z 0-9 - _ . ~ stay, a space becomes "+", every other byte "%XX".
std::string QueryEscape(std::string_view text);

// The endpoint of the initial fetch: the coordinator address query-escaped, with ":" restored
// ("[::1]:13100" -> "%5B::1%5D:13100"). A leading "https://" or "http://" is kept (in lower case),
// and so is the "@" that ends the userinfo after it ("https://u:p@h:1"): the parts between are
// escaped each on their own.
std::string InitialEndpoint(std::string_view coordinator);

}  // namespace vantorel::agent

#endif  // VANTOREL_AGENT_CONFIGURE_HPP_
