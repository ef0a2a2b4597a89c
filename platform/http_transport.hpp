// The seam between HttpClient and the ways its requests travel. HttpClient keeps what is the same
// for every request: it checks the request, reads each URL once to choose its transport
// (http_url.hpp), bounds the exchange, follows redirects, sends once more a request that a kept
// connection left unanswered, and words every error. A transport makes one round trip: it sends
// one request and reads the final answer.
//
// The transports: the client's own plain HTTP/1.1 connections (http1.hpp), for the many small
// exchanges of one kind, and libcurl (curl_transport.hpp), for everything else. A transport
// reports how a round trip ended by kind (TripFault), with the reason in words for the log.
//
// Thread-safety: RoundTrip may be called from any number of threads at once; the other types are
// plain values.
#ifndef VANTOREL_PLATFORM_HTTP_TRANSPORT_HPP_
#define VANTOREL_PLATFORM_HTTP_TRANSPORT_HPP_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/cancel.hpp"
#include "platform/deadline.hpp"
#include "platform/time.hpp"

namespace vantorel::platform {

struct HttpUrl;  // http_url.hpp

// A header field: name and value.
using HttpField = std::pair<std::string, std::string>;

// Decides from the final answer's code and fields whether its body is kept or only counted.
using KeepBody = std::function<bool(int code, const std::vector<HttpField>& fields)>;

// How a round trip, or the read of its answer's body, ended.
enum class TripFault {
  kNone,       // it went through
  kCancelled,  // the cancel token ended it
  kTimedOut,   // the exchange's deadline ended it
  kStale,      // a connection kept from an earlier exchange ended before any byte of an answer
  kTooLarge,   // the body passed the size cap (a body's read only)
  kFailed,     // anything else; the reason says what
};

// One request of an exchange, and the bounds of its round trip.
struct TripRequest {
  std::string_view method = {};
  const HttpUrl* url = nullptr;
  const std::vector<HttpField>* fields = nullptr;  // sent in order
  std::string_view body = {};                      // sent with its length (always for POST)
  Duration connect_timeout = std::chrono::seconds(30);
  bool bounded = false;  // whether deadline bounds the round trip
  SteadyTime deadline{};
  size_t max_body_size = size_t{16} << 20;
  bool discard_body = false;  // keep no byte of any body
  const KeepBody* keep_body = nullptr;
  bool fresh = false;  // on a new connection, not one kept from an earlier exchange
  const CancelToken* cancel = &CancelToken::Never();
};

// The final answer of a round trip.
struct TripAnswer {
  int code = 0;
  std::string status;  // after the protocol version: "204 No Content"; may be empty
  std::vector<HttpField> fields;
  std::string body;  // what was kept of it
  int64_t body_size = 0;
  bool reused = false;  // it came over a connection kept from an earlier exchange
  TripFault body_fault = TripFault::kNone;
  // Why the round trip, or the body's read, failed.
  std::string reason;
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;

  // kNone when the final answer's head arrived: *answer holds it, and its body_fault says whether
  // the body was read to its end. Otherwise no answer came, and answer->reason says why.
  virtual TripFault RoundTrip(const TripRequest& request, TripAnswer* answer) = 0;
};

}  // namespace vantorel::platform

#endif  // VANTOREL_PLATFORM_HTTP_TRANSPORT_HPP_
