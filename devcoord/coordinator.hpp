// The development coordinator: a small HTTP server (or HTTPS, given a certificate and key) for
// trying the agent on one machine.
//
// It serves one configuration, read from a JSON file in the agent's AgentConfig form, to every
// agent that asks (GET /configuration/{name}), accepts check results (POST /checkresults), prints
// one line per result and shows the latest status of each check on a status page (GET /).
//
// The file is looked at on every request and read again whenever its modification time, size or
// inode changed. A file that is missing or does not decode is reported once per change on the log
// (standard error) while the last good configuration keeps being served.
// Each load also names, on the log, every check holding a parameter its type does not read (the
// agent ignores it; see shared/model/checkparams.hpp).
//
// What the file leaves out is filled in per answer: the subject's ID (derived from the name the
// agent asks with), its Name (that name) and Coordinators (this server's own address); a check
// without an ID gets one derived from its name, a check without an Interval gets 60 seconds.
//
// Ownership: a Coordinator owns its listening socket and its serving threads from Start until
// Stop or destruction. What it remembers is bounded: the last 30 results of each check of the
// configuration, those of at most kMaxUnknownChecks checks it does not know, and the names of at
// most 1000 agents.
//
// Thread-safety: Stop and the accessors may be called from any thread; requests are served
// concurrently and share state under one mutex.
#ifndef VANTOREL_DEVCOORD_COORDINATOR_HPP_
#define VANTOREL_DEVCOORD_COORDINATOR_HPP_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "devcoord/tls_identity.hpp"
#include "platform/error.hpp"
#include "platform/uuid.hpp"

namespace vantorel::devcoord {

class HttpServer;

inline constexpr int kDefaultPort = 13100;
inline constexpr int64_t kDefaultExpiresSeconds = 60;
inline constexpr int64_t kMaxExpiresSeconds = 365 * 24 * 3600;
// Distinct check IDs outside the configuration whose latest result is remembered.
inline constexpr size_t kMaxUnknownChecks = 100;

struct Options {
  std::string config_path;
  std::string listen_host = "127.0.0.1";
  int listen_port = kDefaultPort;  // 0: an ephemeral port
  int64_t expires_seconds = kDefaultExpiresSeconds;
  // Serves HTTPS only, with this certificate and key, when set; plain HTTP when null.
  std::shared_ptr<const TlsIdentity> tls;
  // Receives each result line (without a line feed); when unset the line goes to standard output.
  // Called with no lock held, possibly from several threads at once.
  std::function<void(const std::string& line)> result_line;
};

// Reads "HOST:PORT" ("[::1]:13100" for an IPv6 address); the port is 0 to 65535.
platform::Error ParseListenAddress(std::string_view text, std::string* host, int* port);

class Coordinator {
 public:
  // Binds the listening address, reads the file once (a bad file is logged, not fatal) and starts
  // serving. Fails when the address cannot be bound.
  static platform::Error Start(Options options, std::unique_ptr<Coordinator>* out);

  ~Coordinator();
  Coordinator(const Coordinator&) = delete;
  Coordinator& operator=(const Coordinator&) = delete;

  // The port actually bound.
  int port() const;
  // "host:port" as agents reach this server; what fills an empty Coordinators list. An agent
  // started with an https coordinator reaches such an entry over TLS, so it stays bare.
  const std::string& address() const;
  // "https" when serving TLS, else "http".
  const char* scheme() const;

  // Stops accepting, finishes the requests in progress and joins the serving threads. Idempotent.
  void Stop();

 private:
  Coordinator() = default;

  struct State;  // the served configuration and the results
  std::unique_ptr<State> state_;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace vantorel::devcoord

#endif  // VANTOREL_DEVCOORD_COORDINATOR_HPP_
