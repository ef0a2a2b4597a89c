// vantorel-devcoord: serves a configuration file to agents on this machine and shows their results.
//
//   vantorel-devcoord [--listen HOST:PORT] [--expires SECONDS]
//                     [--tls-cert FILE --tls-key FILE [--tls-client-ca FILE]] CONFIG.json
//
// Runs until SIGINT or SIGTERM (exit 0; --help and --version exit 0 too); a bad command line exits
// 2, and so does a certificate or key that cannot be used; an address that cannot be bound exits 1.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "devcoord/coordinator.hpp"
#include "devcoord/tls_identity.hpp"
#include "platform/error.hpp"
#include "platform/fmt.hpp"
#include "platform/log.hpp"
#include "shared/version.hpp"

namespace vantorel::devcoord {
namespace {

using platform::Error;
using platform::Errorf;

constexpr const char* kUsage =
    "Usage: vantorel-devcoord [--listen HOST:PORT] [--expires SECONDS]\n"
    "                         [--tls-cert FILE --tls-key FILE [--tls-client-ca FILE]] CONFIG.json\n"
    "\n"
    "Serves CONFIG.json (an agent configuration in JSON) to agents at GET /configuration/NAME,\n"
    "prints one line per check result posted to /checkresults, and shows the latest status of\n"
    "every check at http://HOST:PORT/ (https:// with --tls-cert). The file is read again\n"
    "whenever it changes.\n"
    "\n"
    "Options:\n"
    "  --listen HOST:PORT   address to serve on (default 127.0.0.1:13100; [::1]:PORT for IPv6)\n"
    "  --expires SECONDS    how far ahead the Expires header of a configuration lies (default 60)\n"
    "  --tls-cert FILE      serve HTTPS only, with the PEM certificate (and chain) in FILE\n"
    "  --tls-key FILE       the certificate's private key, PEM, unencrypted\n"
    "  --tls-client-ca FILE require a client certificate signed by a CA in FILE (PEM): a\n"
    "                       client gets only the configuration of its certificate's name\n"
    "                       and posts results only for the subject it was given\n"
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

// What the command line says beyond Options: the TLS files are read once it is all parsed.
struct CommandLine {
  bool help = false;
  bool version = false;
  std::string tls_cert;
  std::string tls_key;
  std::string tls_client_ca;
};

// Fills options and cl from the command line; stops at -h/--help or -v/--version.
Error ParseCommandLine(const std::vector<std::string>& args, Options* options, CommandLine* cl) {
  std::vector<std::string> positional;
  bool options_done = false;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& arg = args[i];
    if (options_done || arg.empty() || arg[0] != '-' || arg == "-") {
      positional.push_back(arg);
    } else if (arg == "--") {
      options_done = true;
    } else if (arg == "-h" || arg == "--help") {
      cl->help = true;
      return Error();
    } else if (arg == "-v" || arg == "--version") {
      cl->version = true;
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
    } else if (arg == "--tls-cert" || arg.starts_with("--tls-cert=")) {
      if (Error e = TakeValue(args, &i, "--tls-cert", &cl->tls_cert); !e.ok()) return e;
      if (cl->tls_cert.empty()) return Error::New("--tls-cert: the file name is empty");
    } else if (arg == "--tls-key" || arg.starts_with("--tls-key=")) {
      if (Error e = TakeValue(args, &i, "--tls-key", &cl->tls_key); !e.ok()) return e;
      if (cl->tls_key.empty()) return Error::New("--tls-key: the file name is empty");
    } else if (arg == "--tls-client-ca" || arg.starts_with("--tls-client-ca=")) {
      if (Error e = TakeValue(args, &i, "--tls-client-ca", &cl->tls_client_ca); !e.ok()) return e;
      if (cl->tls_client_ca.empty()) return Error::New("--tls-client-ca: the file name is empty");
    } else {
      return Errorf("unknown option %q", arg);
    }
  }
  if (cl->tls_cert.empty() != cl->tls_key.empty()) {
    return Errorf("--tls-cert and --tls-key go together: %s is missing",
                  cl->tls_cert.empty() ? "--tls-cert" : "--tls-key");
  }
  if (!cl->tls_client_ca.empty() && cl->tls_cert.empty()) {
    return Error::New(
        "--tls-client-ca needs --tls-cert and --tls-key: client certificates "
        "are asked for over TLS only");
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
  CommandLine cl;
  Error err = ParseCommandLine(args, &options, &cl);
  if (err.ok() && !cl.help && !cl.version && !cl.tls_cert.empty()) {
    err = TlsIdentity::Load(cl.tls_cert, cl.tls_key, &options.tls, cl.tls_client_ca);
  }
  if (!err.ok()) {
    std::fprintf(stderr, "vantorel-devcoord: %s\n\n%s", err.message().c_str(), kUsage);
    return 2;
  }
  if (cl.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (cl.version) {
    // The coordinator is built and released with the agent, so it reports the agent's version.
    std::fputs((shared::VersionInfo() + "\n").c_str(), stdout);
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
  platform::Logf("Listening on %s://%s/ (configuration file %q, Expires %ds ahead).",
                 coordinator->scheme(), coordinator->address(), options.config_path,
                 options.expires_seconds);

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
