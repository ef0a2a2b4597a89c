// The trial tool's logic (vantorel-try): runs the checks of a configuration file once, here and
// now, with the agent's own probes and their time bounds, and reports what each would say. Nothing
// is posted anywhere.
//
// A file is taken as the development coordinator would serve it: read (at most 16 MiB), decoded
// with the agent's decoder into an empty configuration, and what it leaves out filled in (check
// IDs derived from names, an Interval of 60 s). Then the registry's rules decide what would run:
// one check per ID, a later entry replacing an earlier one with the same ID, and no more than the
// registry's limit. Checks run one after another, in the order of the file.
//
// Whatever the tool prints of a probe's error or a command's output has the passwords of URLs
// masked and its control characters escaped, as the agent's log lines do. A check holding a
// parameter its type does not read gets a note on standard error, listed or run.
//
// With --sandbox the tool runs itself again as a transient service made like the agent's own
// (systemd-run --pipe --wait, with the [Service] settings of "systemctl cat vantorel-agent" that
// restrict a process, drop-ins included), so the checks meet the same user, file system, system
// calls and command allow-list as under the service. The file is read by the caller and handed
// to the service as its standard input, since the service's user and its private /tmp may not see
// the file.
//
// Exit status, the monitoring-plugin convention: 0 OK, 1 Warning, 2 Critical, 3 for Failed, None,
// a probe's error (a run the agent would not report), a file that cannot be read or decoded, an
// unknown check name or a bad command line. Several checks give the highest of their codes.
//
// Thread-safety: the functions keep no state of their own; Main runs on one thread.
#ifndef VANTOREL_AGENT_CMD_TRY_TRIAL_HPP_
#define VANTOREL_AGENT_CMD_TRY_TRIAL_HPP_

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "agent/checks/check.hpp"
#include "agent/checks/kind.hpp"
#include "platform/error.hpp"
#include "shared/model/model.hpp"

namespace vantorel::agent::trial {

inline constexpr int kExitOK = 0;
inline constexpr int kExitWarning = 1;
inline constexpr int kExitCritical = 2;
inline constexpr int kExitUnknown = 3;

struct TrialOptions {
  std::string config_path;
  std::vector<std::string> names;  // checks to run; empty: all
  bool list = false;
  bool details = false;  // the command's output and error under each check's line
  bool sandbox = false;  // run again inside the agent service's sandbox
  bool help = false;
  bool version = false;
};

// Options anywhere among the arguments; "--" ends them.
platform::Error ParseTrialOptions(const std::vector<std::string>& args, TrialOptions* options);

std::string TrialUsage();

// Reads, decodes and completes the file as described above; "-" reads standard input.
platform::Error LoadTrialConfig(const std::string& path, shared::model::AgentConfig* config);

// The checks the agent would run, in the order of the file; a note for each entry left out.
std::vector<shared::model::Check> RunnableChecks(const shared::model::AgentConfig& config,
                                                 std::vector<std::string>* notes);

// The checks with the given names (all of them when names is empty); an error names the first
// name that matches no check.
platform::Error SelectChecks(const std::vector<shared::model::Check>& checks,
                             const std::vector<std::string>& names,
                             std::vector<shared::model::Check>* selected);

// The one place that calls the agent's probes.
checks::CheckOutcome Probe(const checks::checkConfig& config);

// The unit whose sandbox --sandbox copies.
inline constexpr const char* kServiceUnit = "vantorel-agent.service";

// The [Service] settings of a unit's text as "systemctl cat" shows it (the unit file and its
// drop-ins in order), as "--property=KEY=VALUE" arguments of systemd-run, in order: every setting
// but those about how the service starts, stops, restarts, notifies and where its standard
// streams go, which a trial run sets itself. Lines continued with a backslash are joined.
std::vector<std::string> SandboxProperties(std::string_view unit_text);

// The command line that runs the tool again in the sandbox: systemd-run with the unit's
// properties, an ExecPaths entry for the tool itself (so a NoExecPaths=/ allow-list that does
// not list it can still start it), then self with args minus --sandbox and with the configuration
// file replaced by "-".
std::vector<std::string> SandboxCommand(std::string_view unit_text, const std::string& self,
                                        const TrialOptions& options);

// The exit code of one run.
int ExitCode(const checks::CheckOutcome& outcome);

// The most of a command's output that --details shows.
inline constexpr size_t kMaxShownOutput = 2000;

// The lines --details prints under a check's line: the error of a command's run and its output
// (at most kMaxShownOutput bytes of it), each indented by two spaces. Empty for a check of
// another type, whose error is on its line already.
std::string Details(const checks::CheckOutcome& outcome, shared::model::CheckType type);

// A text from a probe or a command as the tool prints it: passwords of URLs masked, line feeds
// turned into spaces, other control characters escaped, so it stays on its line.
std::string Shown(std::string_view text);

// The whole tool: arguments after the program name; results and listings go to out, messages to
// err, the probes' log lines to standard error. Returns the exit status.
int Main(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

}  // namespace vantorel::agent::trial

#endif  // VANTOREL_AGENT_CMD_TRY_TRIAL_HPP_
