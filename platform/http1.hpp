// Plain HTTP/1.1 exchanges over kept-alive TCP connections, without libcurl. HttpClient uses them
// for the requests of a client whose options ask for it (HttpOptions::plain_http: the coordinator
// client, which posts every check result) when they go straight to an http URL: that path is hot,
// and a request through libcurl costs about ten times the instructions and system calls of the
// exchange itself; an agent that never needs libcurl also never sets it up. Redirects are followed
// by HttpClient as ever; proxies, TLS and URLs not written plainly (see ReadRoute) stay with
// libcurl.
//
// One exchange: the request head and body go out in one write; 1xx answers are skipped; the body
// of the final answer is read by its length, in chunks, or to the end of the connection. A
// connection whose answer was read to its end and that neither side asked to close goes back to
// the pool for the same host and port. A request that met a pooled connection the server had
// closed meanwhile (the write failed, or the connection ended before any answer) is sent once more
// on a new connection. No compression is offered.
//
// Thread-safety: ConnectionPool is safe for concurrent use; the other types are plain values.
#ifndef VANTOREL_PLATFORM_HTTP1_HPP_
#define VANTOREL_PLATFORM_HTTP1_HPP_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/cancel.hpp"
#include "platform/deadline.hpp"
#include "platform/error.hpp"
#include "platform/fd.hpp"
#include "platform/mutex.hpp"
#include "platform/time.hpp"

namespace vantorel::platform::http1 {

using Field = std::pair<std::string, std::string>;

struct Request {
  std::string host;       // to connect to; an IPv6 address without brackets
  std::string port;       // decimal
  std::string authority;  // the Host field's value, unless the fields hold one
  std::string target;     // path and query
  std::string_view method;
  const std::vector<Field>* fields = nullptr;  // sent in order
  std::string_view body;                       // sent with its length (always for POST)
};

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

struct Limits {
  Duration connect_timeout = std::chrono::seconds(30);
  bool bounded = false;  // whether deadline bounds the exchange
  SteadyTime deadline{};
  size_t max_body_size = size_t{16} << 20;
};

struct Answer {
  int code = 0;
  std::string status;  // after the protocol version: "204 No Content"
  std::vector<Field> fields;
  std::string body;
  int64_t body_size = 0;
  bool too_large = false;
  // Why the body could not be read to its end; empty when it was.
  std::string body_error;
  bool timed_out = false;  // the deadline ended the exchange
};

// Decides from the final answer's code and fields whether its body is kept or only counted.
using KeepBody = std::function<bool(int code, const std::vector<Field>& fields)>;

class ConnectionPool {
 public:
  static constexpr size_t kMaxIdlePerAddress = 8;
  static constexpr size_t kMaxIdle = 32;

  // Exchanges request for the final answer. Returns ErrCancelled when cancel ended it; an error
  // whose message is the reason when no final answer head arrived (answer->timed_out tells
  // whether the deadline was the reason); otherwise fills *answer, whose body_error says whether
  // the body was cut short.
  Error Exchange(const Request& request, const Limits& limits, const KeepBody& keep_body,
                 const CancelToken& cancel, Answer* answer);

 private:
  Fd Take(const std::string& address);
  void Give(const std::string& address, Fd conn);

  Mutex mu_;
  std::map<std::string, std::vector<Fd>> idle_ GUARDED_BY(mu_);
  size_t idle_count_ GUARDED_BY(mu_) = 0;
};

}  // namespace vantorel::platform::http1

#endif  // VANTOREL_PLATFORM_HTTP1_HPP_
