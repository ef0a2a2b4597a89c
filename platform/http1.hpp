// HTTP/1.1 round trips over kept-alive connections of the client's own, without libcurl: plain
// TCP for http URLs, TLS (tls.hpp) for https ones. The transport HttpClient uses for the requests
// of a client whose options ask for it (HttpOptions::own_connections: the coordinator client,
// which posts every check result) when they go straight to a URL written plainly (see ReadRoute).
// That path is hot, and a request through libcurl costs about ten times the instructions and
// system calls of the exchange itself; an agent that never needs libcurl also never sets it up.
//
// One round trip: the request head and body go out in one write; 1xx answers are skipped; the
// body of the final answer is read by its length, in chunks, or to the end of the connection. A
// connection whose answer was read to its end and that neither side asked to close goes back to
// the pool for the same scheme, host and port. Before a pooled connection is used again it is
// looked at: one that has become readable (a server's idle timeout often writes a 408 before it
// closes) or closed is closed here and the next one, or a new one, is taken; one that still closes
// before any byte of an answer is reported as kStale, for the client to send once more. No
// compression is offered.
//
// Over TLS the same rules hold, with reads and writes through the connection's TLS session. A new
// connection's handshake is bounded, together with the TCP connect, by the connect timeout (and
// the exchange's deadline), and polled together with the cancel token's descriptor, so a stop
// cuts short a server that never answers the handshake. Kept connections carry the next request
// without a new handshake, for up to kMaxConnectionAge after they were opened. The TLS library is
// loaded, and the client's trust (TlsTrust) read into a context, at the first https round trip: a
// client whose URLs are all plain never loads it.
//
// Thread-safety: ConnectionPool is safe for concurrent use; Route is a plain value.
#ifndef VANTOREL_PLATFORM_HTTP1_HPP_
#define VANTOREL_PLATFORM_HTTP1_HPP_

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/deadline.hpp"
#include "platform/fd.hpp"
#include "platform/http_transport.hpp"
#include "platform/mutex.hpp"
#include "platform/tls.hpp"

namespace vantorel::platform::http1 {

// Where a request to one URL goes: the URL's host as written, and what an exchange needs.
struct Route {
  bool tls = false;  // https
  std::string url_host;
  std::string host;       // to connect to
  std::string port;       // decimal
  std::string authority;  // the Host field's value
  std::string target;     // path and query, at least "/"
  // "Basic ..." from the URL's userinfo, sent unless the request has its own Authorization field;
  // "" when the URL has none.
  std::string authorization;
};

// The route of "http://[user[:password]@]host[:port][/path][?query]", or the same with https
// (scheme in any case), where libcurl's reader would keep the path and query as they are: a name
// (compared without regard to case, so kept in lower case) or IPv4 address, or an IPv6 address in
// brackets (also written "%5B...%5D"), without a zone; a port of decimal digits without a leading
// zero; a path and query of characters sent as they are (a '%' only before two hex digits), no "."
// or ".." segment, no fragment. Credentials, percent-decoded, become Basic authentication. nullopt
// for anything else, which HttpClient leaves to libcurl.
std::optional<Route> ReadRoute(std::string_view url);

class ConnectionPool : public HttpTransport {
 public:
  static constexpr size_t kMaxIdlePerAddress = 8;
  static constexpr size_t kMaxIdle = 32;

  // A kept connection older than this is closed rather than used again, so that a renewed client
  // certificate, or a server's rotated one, takes effect within this bound on a busy client.
  static constexpr std::chrono::minutes kMaxConnectionAge{5};

  // trust: what the TLS connections trust; client: where the certificate they present comes from
  // (none when null).
  explicit ConnectionPool(TlsTrust trust = {}, std::shared_ptr<TlsClientFiles> client = nullptr)
      : trust_(std::move(trust)), client_(std::move(client)) {}

  // Sends request to request.url->route, which must be set. A connection that ended before any
  // byte of an answer is kStale when it was a kept one, for the client to try once more.
  TripFault RoundTrip(const TripRequest& request, TripAnswer* answer) override;

 private:
  // A connection: its socket and, over TLS, its session (which goes first).
  struct Conn {
    Fd fd;
    std::unique_ptr<TlsSession> tls;
    SteadyTime opened{};
  };

  // A kept connection to address that is still idle, or one without a socket.
  Conn Take(const std::string& address);
  void Give(const std::string& address, Conn conn);
  // The TLS context, made at the first call; nullptr, with *error, when it cannot be made (tried
  // again at the next call).
  const TlsContext* Context(std::string* error);

  const TlsTrust trust_;
  const std::shared_ptr<TlsClientFiles> client_;
  Mutex mu_;
  std::map<std::string, std::vector<Conn>> idle_ GUARDED_BY(mu_);
  size_t idle_count_ GUARDED_BY(mu_) = 0;
  Mutex tls_mu_;
  std::unique_ptr<TlsContext> tls_ GUARDED_BY(tls_mu_);
};

}  // namespace vantorel::platform::http1

#endif  // VANTOREL_PLATFORM_HTTP1_HPP_
