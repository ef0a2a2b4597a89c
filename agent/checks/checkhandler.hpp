// The check kinds that probe a service from the host: executeCheck runs a local command and judges
// its exit code, httpCheck fetches a URL with GET and judges the final status, portCheck opens a
// TCP connection to a port on the local host. None of them reads the subject identifier.
//
//   command  exit 0 -> OK; exit 1 -> Warning; anything else (not found, killed by a signal, timed
//            out) -> Critical; no command -> Critical with nothing run. Never an error.
//   HTTP     a URL that does not read as one -> None with the error; a failed send (refused, TLS,
//            unsupported scheme, too many redirects, the time bound) -> Critical with the error;
//            a final status of 400 or above -> Critical; below -> OK.
//   port     connected -> OK (closed at once, nothing sent or read); else Critical with the error.
//
// And two that measure the host, beside the processor check of syschecks: memCheck judges memory
// and swap use, memory used counting as MemTotal - MemAvailable (see
// platform::MemoryFigures::Used); diskCheck judges the use of one filesystem as the whole percent
// of used space over used plus available space, rounded up, so 56% never exceeds a threshold of
// 56. Each takes the statistics reader to use, or the process-wide one.
//
// Error texts never show the password of a URL's userinfo ("user:xxxxx@host").
//
// Ownership: all HTTP checks share one process-wide HttpClient (checkClient), separate from the
// coordinator client, made on first use and never destroyed.
//
// Thread-safety: every function may be called from any number of check tasks at once.
#ifndef VANTOREL_AGENT_CHECKS_CHECKHANDLER_HPP_
#define VANTOREL_AGENT_CHECKS_CHECKHANDLER_HPP_

#include <chrono>
#include <functional>

#include "agent/checks/kind.hpp"
#include "platform/http.hpp"
#include "platform/sysstats.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"
#include "shared/utils/exec.hpp"

namespace vantorel::agent::checks {

// How long a whole HTTP check exchange (redirects included) may take.
inline constexpr platform::Duration kHttpCheckTimeout = std::chrono::seconds(10);
// How long a port check may spend connecting, over every address of the host.
inline constexpr platform::Duration kPortCheckTimeout = std::chrono::seconds(10);

using platform::CancelToken;

// Parameter "command": the command line, split by StringToArgs.
CheckOutcome executeCheck(const platform::Uuid& subjectID, const Params& params,
                          const CancelToken& cancel = CancelToken::Never());
// The same, started without holding the caller's thread: the command runs on the command watcher
// and onEnd is called when it has ended.
StartedRun startExecuteCheck(const Params& params, const shared::utils::ExecOptions& options,
                             std::function<void()> onEnd);

// Parameter "url".
CheckOutcome httpCheck(const platform::Uuid& subjectID, const Params& params,
                       const CancelToken& cancel = CancelToken::Never());
// Parameter "port": put unchanged after "localhost:".
CheckOutcome portCheck(const platform::Uuid& subjectID, const Params& params,
                       const CancelToken& cancel = CancelToken::Never());

// The options of checkClient: bodies counted and discarded, the exchange bounded at
// kHttpCheckTimeout, connection attempts at 30 s, the tenth redirect fails.
platform::HttpOptions checkClientOptions();
// The HTTP client of every HTTP check.
platform::HttpClient& checkClient();

// The kinds with their bounds and client given, so tests can use short bounds; the kinds above
// call these with the defaults.
CheckOutcome executeCheckWith(const Params& params, const shared::utils::ExecOptions& options);
CheckOutcome httpCheckWith(platform::HttpClient& client, const Params& params,
                           const CancelToken& cancel = CancelToken::Never());
CheckOutcome portCheckWith(const Params& params, platform::Duration timeout,
                           const CancelToken& cancel = CancelToken::Never());

// Memory and swap use; thresholds "usedcrit", "usedwarn", "swapcrit", "swapwarn", each optional
// and tested in that order.
CheckOutcome memCheck(const platform::Uuid& subjectID, const Params& params,
                      const CancelToken& cancel = CancelToken::Never());
CheckOutcome memCheck(const platform::Uuid& subjectID, const Params& params,
                      platform::SysStats& stats);

// Use of the filesystem of the path "filesystem"; thresholds "critical" and "warning", both
// required and parsed before anything is measured.
CheckOutcome diskCheck(const platform::Uuid& subjectID, const Params& params,
                       const CancelToken& cancel = CancelToken::Never());
CheckOutcome diskCheck(const platform::Uuid& subjectID, const Params& params,
                       platform::SysStats& stats);

}  // namespace vantorel::agent::checks

#endif  // VANTOREL_AGENT_CHECKS_CHECKHANDLER_HPP_
