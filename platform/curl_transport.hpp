// The libcurl transport: a round trip as one libcurl transfer, for every request that HttpClient
// does not send over its own connections, plain or TLS (through a proxy, a URL not written plainly,
// a client that does not ask for its own connections, as the HTTP check's does not).
//
// Connections are kept open and reused between round trips: each curl multi handle (with its own
// connection cache) serves one round trip at a time and goes back to the transport's pool after
// it, and every request has an easy handle of its own. libcurl looks at a kept connection before
// it uses it again and drops one that has closed; one that holds bytes nobody asked for (the 408
// a server may write before it closes an idle connection) it takes for alive, and reads them as
// the answer. Such an answer comes back marked as reused, and HttpClient sends the request once
// more with TripRequest::fresh, which here is a new connection (CURLOPT_FRESH_CONNECT).
//
// libcurl is loaded and set up at the first round trip (curl_api.hpp). The options that confine
// or bound a transfer (the protocols, redirects left to the client, the time limits, the proxy,
// the progress callback that a cancel reaches, the trust of https transfers) must take: a round
// trip fails, naming the option, when libcurl refuses one of them.
//
// https transfers trust what the client trusts (TlsTrust): the system's store, or the bundle and
// directory that SSL_CERT_FILE and SSL_CERT_DIR name instead (libcurl itself does not read these
// variables, so they are handed to it as CURLOPT_CAINFO and CURLOPT_CAPATH).
//
// Thread-safety: safe for concurrent use.
#ifndef VANTOREL_PLATFORM_CURL_TRANSPORT_HPP_
#define VANTOREL_PLATFORM_CURL_TRANSPORT_HPP_

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/curl_api.hpp"
#include "platform/http_transport.hpp"
#include "platform/mutex.hpp"
#include "platform/tls.hpp"

namespace vantorel::platform {

class CurlTransport : public HttpTransport {
 public:
  // How the library is reached: Curl, or in tests a table with a function of their own.
  using Loader = const CurlApi* (*)(std::string* error);

  // strict_tls: https transfers hold to the rules of the client's own TLS connections (the
  // coordinator client's transfers through a proxy): TLS 1.2 at least, and a chain that ends at a
  // trusted root, not at a trusted certificate below one.
  explicit CurlTransport(TlsTrust trust = {}, Loader load = &Curl, bool strict_tls = false)
      : trust_(std::move(trust)), load_(load), strict_tls_(strict_tls) {}
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  // Sends request to request.url->parsed, through request.url->proxy when it is set.
  TripFault RoundTrip(const TripRequest& request, TripAnswer* answer) override;

 private:
  // Idle multi handles kept for reuse; more than this many at once are cleaned up when returned.
  static constexpr size_t kMaxIdleHandles = 32;

  struct MultiCleanup {
    const CurlApi* api;
    void operator()(CURLM* multi) const { api->multi_cleanup(multi); }
  };
  using Multi = std::unique_ptr<CURLM, MultiCleanup>;

  Multi Acquire(const CurlApi* api);
  void Release(Multi multi);

  const TlsTrust trust_;
  const Loader load_;
  const bool strict_tls_;
  Mutex mu_;
  std::vector<Multi> idle_ GUARDED_BY(mu_);
};

}  // namespace vantorel::platform

#endif  // VANTOREL_PLATFORM_CURL_TRANSPORT_HPP_
