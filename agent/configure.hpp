// The configuration task. Reconfigure fetches the agent's configuration from the coordinator named
// on the command line, hands it to the check registry, and from then on keeps it current: when the
// time the coordinator gave in its Expires header has passed it asks again — of the coordinators
// the configuration lists, with If-Modified-Since — and hands the result to the registry again.
// It serves the stop request (quit) only while it waits between fetches. The one who sends quit
// first cancels the task's token, which cuts a fetch in progress short (it then reports nothing
// and hands nothing over), so quit is taken within about a second whatever the coordinators do.
// A hand-over to the registry never waits for a check.
//
// The loop's configuration object belongs to the task alone: every refresh decodes into it, and
// the registry always gets a complete copy.
//
// An agent started with an https coordinator (-c https://HOST:PORT) never falls back to plain HTTP:
// the coordinator client is told so before the first fetch, and the configuration task logs, once
// for each coordinator list that holds them, the http:// entries that are therefore not used.
//
// Under a service manager the task reports readiness once the first configuration is in force,
// and after each refresh a status line: how many checks run, when the configuration was last
// fetched, and the last refresh's failure if it failed.
//
// The wait before a refresh is never shorter than one second, so a missing or past Expires, a
// clock running ahead of the coordinator's, or a run of failures gives about one fetch a second
// rather than a busy loop; the log line still shows the interval as computed.
//
// Thread-safety: runs on one thread of its own; quit is the only thing it shares.
#ifndef VANTOREL_AGENT_CONFIGURE_HPP_
#define VANTOREL_AGENT_CONFIGURE_HPP_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cancel.hpp"
#include "platform/error.hpp"
#include "platform/time.hpp"
#include "shared/client/client.hpp"
#include "shared/model/model.hpp"
#include "shared/utils/utils.hpp"

namespace vantorel::agent {

// What the configuration task calls; production uses the coordinator client, the process-wide
// check registry and the wall clock. Tests substitute their own.
struct ConfigureDeps {
  std::function<platform::Error(std::string_view path, const shared::client::Headers& headers,
                                const std::vector<std::string>& endpoints,
                                shared::model::AgentConfig* payload, platform::Time* expires,
                                const platform::CancelToken& cancel)>
      getObject;
  std::function<void(shared::model::AgentConfig)> updateChecks;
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
// and runs the refresh loop until the stop request is taken. An initial fetch cut short by cancel
// is not a failure: the task takes the stop request and ends.
void Reconfigure(const std::string& name, const std::string& initialEndpoint,
                 const std::string& initialRoles, shared::utils::SentinelChannel& quit,
                 const platform::CancelToken& cancel);
void Reconfigure(const std::string& name, const std::string& initialEndpoint,
                 const std::string& initialRoles, shared::utils::SentinelChannel& quit,
                 const platform::CancelToken& cancel, const ConfigureDeps& deps);

// The refresh loop: waits interval (at least deps.minWait), fetches, hands over, and again. The
// coordinators of initConfig that are not used have been logged already.
void reconfigureLoop(const shared::model::AgentConfig& initConfig, platform::Duration interval,
                     shared::utils::SentinelChannel& quit, const platform::CancelToken& cancel,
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
