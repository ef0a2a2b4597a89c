#include "agent/cmd/try/trial.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <map>
#include <utility>

#include "platform/fd.hpp"
#include "platform/fmt.hpp"
#include "platform/log.hpp"
#include "platform/redact.hpp"
#include "platform/time.hpp"
#include "shared/configfile/configfile.hpp"
#include "shared/model/checkparams.hpp"
#include "shared/version.hpp"

namespace vantorel::agent::trial {

using platform::Error;
using platform::Errorf;
using platform::Sprintf;
using shared::model::AgentConfig;
using shared::model::Check;
using shared::model::CheckStatus;

namespace {

constexpr const char* kProgram = "vantorel-try";

void Write(std::FILE* f, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

std::string PadRight(const std::string& s, size_t width) {
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

// What the agent would be called here; only for the subject ID, which no probe reads.
std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  return buf;
}

}  // namespace

Error ParseTrialOptions(const std::vector<std::string>& args, TrialOptions* options) {
  std::vector<std::string> positional;
  bool options_done = false;
  for (const std::string& arg : args) {
    if (options_done || arg.empty() || arg[0] != '-' || arg == "-") {
      positional.push_back(arg);
    } else if (arg == "--") {
      options_done = true;
    } else if (arg == "-l" || arg == "--list") {
      options->list = true;
    } else if (arg == "-d" || arg == "--details") {
      options->details = true;
    } else if (arg == "-s" || arg == "--sandbox") {
      options->sandbox = true;
    } else if (arg == "-h" || arg == "--help") {
      options->help = true;
    } else if (arg == "-v" || arg == "--version") {
      options->version = true;
    } else {
      return Errorf("unknown option %q", arg);
    }
  }
  if (options->help || options->version) return Error();
  if (positional.empty()) return Error::New("no configuration file given");
  if (positional[0].empty()) return Error::New("the configuration file name is empty");
  if (options->sandbox && options->list) return Error::New("--list runs nothing to sandbox");
  options->config_path = positional[0];
  options->names.assign(positional.begin() + 1, positional.end());
  return Error();
}

std::string TrialUsage() {
  return "Usage: vantorel-try [--list | [--details] [--sandbox]] CONFIG.json [CHECK-NAME...]\n"
         "\n"
         "Runs the checks of CONFIG.json (a configuration in the coordinator's JSON form, as the\n"
         "development coordinator serves it) once, now, with the agent's own probes and time\n"
         "bounds, and prints one line per check: name, type, status and the probe's error if any.\n"
         "Nothing is posted. Without CHECK-NAMEs every check runs. CONFIG.json - reads\n"
         "standard input.\n"
         "\n"
         "Options:\n"
         "  -l, --list      only decode the file and list its checks with their intervals\n"
         "  -d, --details   under each command check, its error and the start of its output\n"
         "  -s, --sandbox   run the checks inside the sandbox of vantorel-agent.service, as\n"
         "                  its user (as root, under systemd)\n"
         "  -h, --help      show this help\n"
         "  -v, --version   print version information and exit\n"
         "\n"
         "Exit status: 0 OK, 1 Warning, 2 Critical, 3 Failed, None, a probe's error, or a file,\n"
         "check name or command line that cannot be used; the worst of all checks run.\n";
}

namespace {

// Standard input to its end, at most as much as a configuration file may hold.
Error ReadStandardInput(std::string* out) {
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::New(platform::ErrnoText(errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > static_cast<size_t>(shared::configfile::kMaxFileSize)) {
      return Errorf("larger than %d bytes", shared::configfile::kMaxFileSize);
    }
  }
  *out = std::move(text);
  return Error();
}

}  // namespace

Error LoadTrialConfig(const std::string& path, AgentConfig* config) {
  std::string text;
  Error read_err =
      path == "-" ? ReadStandardInput(&text) : shared::configfile::ReadConfigFile(path, &text);
  if (!read_err.ok()) {
    return Errorf("cannot read configuration file %q: %s", path, read_err.message());
  }
  AgentConfig decoded;
  if (Error e = shared::model::DecodeAgentConfig(text, &decoded); !e.ok()) {
    return Errorf("configuration file %q is not a valid configuration: %s", path, e.message());
  }
  platform::Time mtime;
  struct stat st;
  if (path != "-" && ::stat(path.c_str(), &st) == 0) {
    mtime.unix_sec = st.st_mtim.tv_sec;
    mtime.nsec = static_cast<int32_t>(st.st_mtim.tv_nsec);
    mtime.offset = 0;
    mtime.zone = "UTC";
  }
  if (decoded.Modified.IsZero()) decoded.Modified = mtime;
  shared::configfile::FillCheckDefaults(&decoded, mtime);
  *config = std::move(decoded);
  return Error();
}

std::vector<Check> RunnableChecks(const AgentConfig& config, std::vector<std::string>* notes) {
  std::vector<Check> out;
  std::map<std::string, size_t> position;  // ID text -> index in out
  size_t beyond_limit = 0;
  for (const Check& check : config.Checks) {
    std::string id = check.ID.String();
    if (auto it = position.find(id); it != position.end()) {
      notes->push_back(Sprintf("Check %q has the ID of check %q before it and replaces it.",
                               check.Name, out[it->second].Name));
      out[it->second] = check;
      continue;
    }
    if (out.size() >= checks::Registry::kDefaultMaxChecks) {
      ++beyond_limit;
      continue;
    }
    position.emplace(std::move(id), out.size());
    out.push_back(check);
  }
  if (beyond_limit > 0) {
    notes->push_back(
        Sprintf("The configuration lists %d more checks than the %d an agent runs; "
                "those are left out.",
                beyond_limit, checks::Registry::kDefaultMaxChecks));
  }
  return out;
}

Error SelectChecks(const std::vector<Check>& checks, const std::vector<std::string>& names,
                   std::vector<Check>* selected) {
  if (names.empty()) {
    *selected = checks;
    return Error();
  }
  std::vector<Check> out;
  for (const std::string& name : names) {
    bool found = false;
    for (const Check& c : checks) {
      if (c.Name == name) {
        out.push_back(c);
        found = true;
      }
    }
    if (!found) return Errorf("no check named %q", name);
  }
  *selected = std::move(out);
  return Error();
}

namespace {

// Settings a trial run does not take from the unit: how the service starts, stops, restarts and
// reports, and where its standard streams go (systemd-run --pipe gives them the caller's).
bool ServiceOnlySetting(std::string_view key) {
  static constexpr std::string_view kKeys[] = {
      "Type",
      "NotifyAccess",
      "ExecStart",
      "ExecStartPre",
      "ExecStartPost",
      "ExecCondition",
      "ExecReload",
      "ExecStop",
      "ExecStopPost",
      "Restart",
      "RestartSec",
      "RestartPreventExitStatus",
      "RestartForceExitStatus",
      "SuccessExitStatus",
      "TimeoutSec",
      "TimeoutStartSec",
      "TimeoutStopSec",
      "TimeoutAbortSec",
      "RuntimeMaxSec",
      "WatchdogSec",
      "KillMode",
      "KillSignal",
      "FinalKillSignal",
      "SendSIGKILL",
      "SendSIGHUP",
      "PIDFile",
      "RemainAfterExit",
      "GuessMainPID",
      "BusName",
      "Sockets",
      "FileDescriptorStoreMax",
      "StandardInput",
      "StandardOutput",
      "StandardError",
      "NonBlocking",
  };
  for (std::string_view k : kKeys) {
    if (k == key) return true;
  }
  return false;
}

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

std::vector<std::string> SandboxProperties(std::string_view unit_text) {
  std::vector<std::string> out;
  bool in_service = false;
  std::string pending;  // a setting continued on the next line
  size_t pos = 0;
  while (pos <= unit_text.size()) {
    size_t end = unit_text.find('\n', pos);
    if (end == std::string_view::npos) end = unit_text.size();
    std::string_view line = Trimmed(unit_text.substr(pos, end - pos));
    pos = end + 1;
    if (pending.empty() && (line.empty() || line[0] == '#' || line[0] == ';')) continue;
    if (pending.empty() && line[0] == '[') {
      in_service = line == "[Service]";
      continue;
    }
    if (!line.empty() && line.back() == '\\') {
      line.remove_suffix(1);
      pending.append(line).push_back(' ');
      continue;
    }
    std::string setting = pending + std::string(line);
    pending.clear();
    size_t eq = setting.find('=');
    if (!in_service || eq == std::string::npos) continue;
    const std::string key(Trimmed(std::string_view(setting).substr(0, eq)));
    const std::string value(Trimmed(std::string_view(setting).substr(eq + 1)));
    if (key.empty() || ServiceOnlySetting(key)) continue;
    out.push_back("--property=" + key + "=" + value);
  }
  return out;
}

std::vector<std::string> SandboxCommand(std::string_view unit_text, const std::string& self,
                                        const TrialOptions& options) {
  std::vector<std::string> command = {"systemd-run", "--pipe",    "--wait",
                                      "--quiet",     "--collect", "--service-type=exec"};
  for (std::string& p : SandboxProperties(unit_text)) command.push_back(std::move(p));
  command.push_back("--property=ExecPaths=" + self);
  command.push_back("--");
  command.push_back(self);
  if (options.details) command.push_back("--details");
  command.push_back("--");
  command.push_back("-");
  for (const std::string& name : options.names) command.push_back(name);
  return command;
}

namespace {

// What "systemctl cat" shows of the unit, or an error. Its own messages (a unit changed on disk
// and not reloaded) go to standard error as they come.
Error ReadUnit(const char* unit, std::string* text) {
  const std::string command = std::string("systemctl cat --no-pager -- ") + unit;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return Errorf("cannot run systemctl: %s", platform::ErrnoText(errno));
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) text->append(buf, n);
  const int status = ::pclose(pipe);
  if (status != 0) return Errorf("\"%s\" failed: is %s installed?", command, unit);
  return Error();
}

// Runs the tool again inside the service's sandbox, with the file as its standard input. Returns
// only when that could not be done.
int RunInSandbox(const TrialOptions& options, std::FILE* err) {
  platform::Fd file(::open(options.config_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    Write(err, Sprintf("%s: cannot read configuration file %q: %s\n", kProgram, options.config_path,
                       platform::ErrnoText(errno)));
    return kExitUnknown;
  }
  std::string unit_text;
  if (Error e = ReadUnit(kServiceUnit, &unit_text); !e.ok()) {
    Write(err, Sprintf("%s: %s\n", kProgram, e.message()));
    return kExitUnknown;
  }
  char self[PATH_MAX + 1] = {};
  if (::readlink("/proc/self/exe", self, PATH_MAX) <= 0) {
    Write(err,
          Sprintf("%s: cannot find its own program: %s\n", kProgram, platform::ErrnoText(errno)));
    return kExitUnknown;
  }
  const std::vector<std::string> command = SandboxCommand(unit_text, self, options);
  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  if (::dup2(file.get(), STDIN_FILENO) < 0) {
    Write(err, Sprintf("%s: %s\n", kProgram, platform::ErrnoText(errno)));
    return kExitUnknown;
  }
  ::execvp(argv[0], argv.data());
  Write(err, Sprintf("%s: cannot run systemd-run: %s\n", kProgram, platform::ErrnoText(errno)));
  return kExitUnknown;
}

}  // namespace

checks::CheckOutcome Probe(const checks::checkConfig& config) { return checks::Execute(config); }

int ExitCode(const checks::CheckOutcome& outcome) {
  if (!outcome.err.ok()) return kExitUnknown;
  switch (outcome.status) {
    case CheckStatus::OK:
      return kExitOK;
    case CheckStatus::Warning:
      return kExitWarning;
    case CheckStatus::Critical:
      return kExitCritical;
    default:
      return kExitUnknown;
  }
}

std::string Shown(std::string_view text) {
  std::string shown = platform::RedactUserinfo(text);
  std::replace(shown.begin(), shown.end(), '\n', ' ');
  while (!shown.empty() && shown.back() == ' ') shown.pop_back();
  platform::EscapeControlCharacters(shown);
  return shown;
}

std::string Details(const checks::CheckOutcome& outcome, shared::model::CheckType type) {
  if (type != shared::model::CheckType::Exec) return "";
  std::string text;
  if (!outcome.command_err.ok()) text += "  error: " + Shown(outcome.command_err.message()) + "\n";
  if (outcome.output.empty()) return text + "  output: none\n";
  // Masked whole before it is cut, so no cut leaves the start of a password behind.
  const std::string output = platform::RedactUserinfo(outcome.output);
  size_t cut = std::min(output.size(), kMaxShownOutput);
  // Not inside a UTF-8 sequence: back over at most three continuation bytes.
  for (int i = 0; i < 3 && cut > 0 && cut < output.size() &&
                  (static_cast<unsigned char>(output[cut]) & 0xc0) == 0x80;
       ++i) {
    --cut;
  }
  text += "  output: " + Shown(std::string_view(output).substr(0, cut));
  if (cut < output.size()) text += Sprintf(" ... (%d more bytes)", output.size() - cut);
  return text + "\n";
}

int Main(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  TrialOptions options;
  if (Error e = ParseTrialOptions(args, &options); !e.ok()) {
    Write(err, Sprintf("%s: %s\n\n%s", kProgram, e.message(), TrialUsage()));
    return kExitUnknown;
  }
  if (options.help) {
    Write(out, TrialUsage());
    return kExitOK;
  }
  if (options.version) {
    Write(out, shared::VersionInfo() + "\n");
    return kExitOK;
  }

  if (options.sandbox) return RunInSandbox(options, err);

  AgentConfig config;
  if (Error e = LoadTrialConfig(options.config_path, &config); !e.ok()) {
    Write(err, Sprintf("%s: %s\n", kProgram, e.message()));
    return kExitUnknown;
  }
  std::vector<std::string> notes;
  std::vector<Check> runnable = RunnableChecks(config, &notes);
  for (const std::string& note : notes) Write(err, Sprintf("%s: %s\n", kProgram, note));
  std::vector<Check> selected;
  if (Error e = SelectChecks(runnable, options.names, &selected); !e.ok()) {
    Write(err, Sprintf("%s: %s in %q\n", kProgram, e.message(), options.config_path));
    return kExitUnknown;
  }
  for (const Check& c : selected) {
    if (std::string note = shared::model::UnknownParamsNote(c); !note.empty()) {
      Write(err, Sprintf("%s: %s\n", kProgram, note));
    }
  }

  size_t name_width = 0;
  size_t type_width = 0;
  for (const Check& c : selected) {
    name_width = std::max(name_width, c.Name.size());
    type_width = std::max(type_width, shared::model::String(c.Type).size());
  }
  auto columns = [&](const Check& c) {
    return PadRight(c.Name, name_width) + "  " +
           PadRight(shared::model::String(c.Type), type_width) + "  ";
  };

  if (options.list) {
    for (const Check& c : selected) {
      Write(out, columns(c) + Sprintf("every %v\n", checks::checkInterval(c.Interval)));
    }
    if (selected.empty()) Write(err, Sprintf("%s: the configuration has no checks\n", kProgram));
    return kExitOK;
  }
  if (selected.empty()) {
    Write(err, Sprintf("%s: the configuration has no checks\n", kProgram));
    return kExitUnknown;
  }

  const platform::Uuid subject = config.ID == platform::Uuid{}
                                     ? shared::configfile::NameUuid("subject", HostName())
                                     : config.ID;
  int worst = kExitOK;
  for (const Check& c : selected) {
    platform::Logf("Executing check %s", c.Name);
    checks::CheckOutcome outcome = Probe(checks::checkConfig{c, subject, {}, true});
    std::string line = columns(c) + shared::model::String(outcome.status);
    if (!outcome.err.ok()) line += "  " + Shown(outcome.err.message());
    Write(out, line + "\n");
    if (options.details) Write(out, Details(outcome, c.Type));
    worst = std::max(worst, ExitCode(outcome));
  }
  return worst;
}

}  // namespace vantorel::agent::trial
