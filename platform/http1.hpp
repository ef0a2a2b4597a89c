// Plain HTTP/1.1 round trips over kept-alive TCP connections, without libcurl: the transport
// HttpClient uses for the requests of a client whose options ask for it (HttpOptions::plain_http:
// the coordinator client, which posts every check result) when they go straight to an http URL
// written plainly (see ReadRoute). That path is hot, and a request through libcurl costs about ten
// times the instructions and system calls of the exchange itself; an agent that never needs
// libcurl also never sets it up.
//
// One round trip: the request head and body go out in one write; 1xx answers are skipped; the
// body of the final answer is read by its length, in chunks, or to the end of the connection. A
// connection whose answer was read to its end and that neither side asked to close goes back to
// the pool for the same host and port. Before a pooled connection is used again it is looked at:
// one that has become readable (a server's idle timeout often writes a 408 before it closes) or
// closed is closed here and the next one, or a new one, is taken; one that still closes before
// any byte of an answer is reported as kStale, for the client to send once more. No compression
// is offered.
//
// Thread-safety: ConnectionPool is safe for concurrent use; Route is a plain value.
#ifndef VANTOREL_PLATFORM_HTTP1_HPP_
#define VANTOREL_PLATFORM_HTTP1_HPP_

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fd.hpp"
#include "platform/http_transport.hpp"
#include "platform/mutex.hpp"

namespace vantorel::platform::http1 {

// Where a request to one URL goes: the URL's host as written, and what an exchange needs.
struct Route {
  std::string url_host;
  std::string host;       // to connect to
  std::string port;       // decimal
  std::string authority;  // the Host field's value
  std::string target;     // path and query, at least "/"
};

// The route of "http://host[:port][/path][?query]" written so simply that libcurl's reader keeps
// every part as it is: a lower-case name or IPv4 address, a port of decimal digits without a
// leading zero, a path and query of characters sent as they are (a '%' only before two hex
// digits), no "." or ".." segment, no credentials, no fragment. nullopt for anything else, which
// HttpClient leaves to libcurl.
std::optional<Route> ReadRoute(std::string_view url);

class ConnectionPool : public HttpTransport {
 public:
  static constexpr size_t kMaxIdlePerAddress = 8;
  static constexpr size_t kMaxIdle = 32;

  // Sends request to request.url->route, which must be set. A connection that ended before any
  // byte of an answer is kStale when it was a kept one, for the client to try once more.
  TripFault RoundTrip(const TripRequest& request, TripAnswer* answer) override;

 private:
  // A kept connection to address that is still idle, or an invalid Fd.
  Fd Take(const std::string& address);
  void Give(const std::string& address, Fd conn);

  Mutex mu_;
  std::map<std::string, std::vector<Fd>> idle_ GUARDED_BY(mu_);
  size_t idle_count_ GUARDED_BY(mu_) = 0;
};

}  // namespace vantorel::platform::http1

#endif  // VANTOREL_PLATFORM_HTTP1_HPP_
