// vantorel-devcoord: serves a configuration file to agents on this machine and shows their results.
//
//   vantorel-devcoord [--listen HOST:PORT] [--expires SECONDS] CONFIG.json
//
// Runs until SIGINT or SIGTERM (exit 0; --help and --version exit 0 too); a bad command line exits
// 2, an address that cannot be bound exits 1.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/version.hpp"
#include "devcoord/coordinator.hpp"
#include "platform/error.hpp"
#include "platform/fmt.hpp"
#include "platform/log.hpp"

namespace vantorel::devcoord {
namespace {

using platform::Error;
using platform::Errorf;

constexpr const char* kUsage =
    "Usage: vantorel-devcoord [--listen HOST:PORT] [--expires SECONDS] CONFIG.json\n"
    "\n"
    "Serves CONFIG.json (an agent configuration in JSON) to agents at GET /configuration/NAME,\n"
    "prints one line per check result posted to /checkresults, and shows the latest status of\n"
    "every check at http://HOST:PORT/. The file is read again whenever it changes.\n"
    "\n"
    "Options:\n"
    "  --listen HOST:PORT   address to serve on (default 127.0.0.1:13100; [::1]:PORT for IPv6)\n"
    "  --expires SECONDS    how far ahead the Expires header of a configuration lies (default 60)\n"
    "  -h, --help           show this help\n"
    "  -v, --version        print version information and exit\n";

// Splits "--name=value" or takes the next argument as the value.
Error TakeValue(const std::vector<std::string>& args, size_t* i, std::string_view name,
                std::string* value) {
  const std::string& arg = args[*i];
  if (arg.size() > name.size() && arg[name.size()] == '=') {
    *value = arg.substr(name.size() + 1);
    return Error();
  }
  if (*i + 1 >= args.size()) return Errorf("option %s needs a value", name);
  *value = args[++*i];
  return Error();
}

Error ParseExpires(const std::string& text, int64_t* out) {
  int64_t v = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < 0 ||
      v > kMaxExpiresSeconds) {
    return Errorf("--expires %q: want a whole number of seconds from 0 to %d", text,
                  kMaxExpiresSeconds);
  }
  *out = v;
  return Error();
}

// Fills options from the command line; *help is set for -h/--help, *version for -v/--version.
Error ParseCommandLine(const std::vector<std::string>& args, Options* options, bool* help,
                       bool* version) {
  std::vector<std::string> positional;
  bool options_done = false;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& arg = args[i];
    if (options_done || arg.empty() || arg[0] != '-' || arg == "-") {
      positional.push_back(arg);
    } else if (arg == "--") {
      options_done = true;
    } else if (arg == "-h" || arg == "--help") {
      *help = true;
      return Error();
    } else if (arg == "-v" || arg == "--version") {
      *version = true;
      return Error();
    } else if (arg == "--listen" || arg.starts_with("--listen=")) {
      std::string value;
      if (Error e = TakeValue(args, &i, "--listen", &value); !e.ok()) return e;
      if (Error e = ParseListenAddress(value, &options->listen_host, &options->listen_port);
          !e.ok()) {
        return e;
      }
    } else if (arg == "--expires" || arg.starts_with("--expires=")) {
      std::string value;
      if (Error e = TakeValue(args, &i, "--expires", &value); !e.ok()) return e;
      if (Error e = ParseExpires(value, &options->expires_seconds); !e.ok()) return e;
    } else {
      return Errorf("unknown option %q", arg);
    }
  }
  if (positional.empty()) return Error::New("no configuration file given");
  if (positional.size() > 1) {
    return Errorf("one configuration file expected, got %d arguments",
                  static_cast<int64_t>(positional.size()));
  }
  if (positional[0].empty()) return Error::New("the configuration file name is empty");
  options->config_path = positional[0];
  return Error();
}

int Run(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  Options options;
  bool help = false;
  bool version = false;
  if (Error e = ParseCommandLine(args, &options, &help, &version); !e.ok()) {
    std::fprintf(stderr, "vantorel-devcoord: %s\n\n%s", e.message().c_str(), kUsage);
    return 2;
  }
  if (help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (version) {
    // The coordinator is built and released with the agent, so it reports the agent's version.
    std::fputs((agent::VersionInfo() + "\n").c_str(), stdout);
    return 0;
  }

  // Taken by sigwait below; blocked before any thread starts so every thread inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // A reader of the result lines that goes away must not end the server.
  signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<Coordinator> coordinator;
  if (Error e = Coordinator::Start(options, &coordinator); !e.ok()) {
    platform::Logf("%s", e.message());
    return 1;
  }
  platform::Logf("Listening on http://%s/ (configuration file %q, Expires %ds ahead).",
                 coordinator->address(), options.config_path, options.expires_seconds);

  int signo = 0;
  while (sigwait(&stop_signals, &signo) != 0) {
  }
  platform::Logf("Stopping (signal %d).", signo);
  coordinator->Stop();
  return 0;
}

}  // namespace
}  // namespace vantorel::devcoord

int main(int argc, char** argv) { return vantorel::devcoord::Run(argc, argv); }
