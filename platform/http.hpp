// HttpClient: a small HTTP/1.1 client. One client is made per purpose (the coordinator client,
// the HTTP check) with its own HttpOptions, and then shared: Do may be called from any number of
// threads at once.
//
// Do holds the rules that are the same for every request; a round trip goes through one of two
// transports (http_transport.hpp), chosen once per URL (http_url.hpp): the client's own HTTP/1.1
// connections, plain or TLS (http1.hpp), when the options ask for them and the URL allows,
// libcurl (curl_transport.hpp) for the rest. Both keep connections open and reuse them between
// calls. A request that a kept connection left unanswered (it closed before any byte of an answer,
// or its server timed it out and answered 408) is sent once more on a fresh connection.
//
// Redirects are followed by the client itself, so that the rules are exact: a GET (or HEAD)
// follows 301, 302, 303 and 307; any other method follows 302 and 303, and the follow-up is a GET
// without a body. The tenth redirect of a chain is not followed and fails the exchange; a
// redirect without a Location header, and every other 3xx, is the final answer. Only the schemes
// http and https are accepted, for the first request and for every redirect.
//
// Proxies come from the environment as a standard client takes them (proxy.hpp), read when the
// client is made. So does the trust of https exchanges (TlsTrust: the system's store, or what
// SSL_CERT_FILE and SSL_CERT_DIR name instead), the same on both transports: the server's
// certificate chain is verified and its name or address checked against the URL's host. No cookies
// are kept; compressed answers are offered and undone (by libcurl).
//
// Error texts name the method and the URL ("Get \"http://127.0.0.1:1/x\": <reason>") with any
// password in the URL masked.
//
// Thread-safety: HttpClient is safe for concurrent use; HttpHeaders, HttpRequest, HttpResponse,
// HttpOptions and ProxySettings are plain values.
#ifndef VANTOREL_PLATFORM_HTTP_HPP_
#define VANTOREL_PLATFORM_HTTP_HPP_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/cancel.hpp"
#include "platform/error.hpp"
#include "platform/http_transport.hpp"
#include "platform/proxy.hpp"
#include "platform/time.hpp"
#include "platform/tls.hpp"

namespace vantorel::platform {

class UrlReader;  // http_url.hpp

// Header fields in the order they were added; names are compared without regard to case.
class HttpHeaders {
 public:
  using Entry = HttpField;

  HttpHeaders() = default;
  explicit HttpHeaders(std::vector<Entry> entries) : entries_(std::move(entries)) {}

  // Replaces every field of that name by one with this value (at the place of the first).
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  bool Has(std::string_view name) const;
  // The value of the first field of that name, or "".
  std::string Get(std::string_view name) const;

  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  // Sent with its length for methods other than GET and HEAD.
  std::string body;
  // Only https: the request, and every redirect it follows, must go to an https URL; one to an
  // http URL fails the exchange.
  bool https_only = false;
};

struct HttpResponse {
  int status_code = 0;
  // The status line after the protocol version: "404 Not Found".
  std::string status;
  HttpHeaders headers;
  // The body of the final answer; empty when the client discards bodies.
  std::string body;
  // How many body bytes arrived (after undoing any compression), kept or not.
  int64_t body_size = 0;
  // Set when the answer's head arrived but its body could not be read to the end (connection
  // broken, time limit, body over the size cap). body then holds what was read.
  Error body_error;
  // The URL that gave this answer, after redirects.
  std::string url;
};

struct HttpOptions {
  // Gives up a connection attempt after this long.
  Duration connect_timeout = std::chrono::seconds(30);
  // Bounds a whole exchange, redirects and body included; zero means no bound.
  Duration exchange_timeout = Duration::zero();
  // Bodies longer than this are not kept: the answer's body_error says so.
  size_t max_body_size = size_t{16} << 20;
  // Count the body (body_size) without keeping it; no size cap then applies.
  bool discard_body = false;
  // The redirect with this number in a chain fails the exchange.
  int max_redirects = 10;
  // Unset: read from the environment when the client is made.
  std::optional<ProxySettings> proxy;
  // What https exchanges trust. Unset: read from the environment when the client is made.
  std::optional<TlsTrust> tls_trust;
  // Where the certificate that https exchanges over the client's own connections present comes
  // from; none when null. (Exchanges through libcurl present none.)
  std::shared_ptr<TlsClientFiles> tls_client;
  // Requests to plainly written http and https URLs (http1::ReadRoute) reached without a proxy go
  // over the client's own HTTP/1.1 connections rather than through libcurl, and offer no
  // compression (see http1.hpp). For the many small exchanges of one kind, where libcurl's cost
  // per request outweighs the exchange itself.
  bool own_connections = false;
};

class HttpClient {
 public:
  explicit HttpClient(HttpOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends request, following redirects, and fills *response with the final answer. An error
  // means that no final answer came (bad URL or header, unsupported scheme, transport failure,
  // time limit, too many redirects); a failure while reading the final answer's body is reported
  // in response->body_error instead.
  Error Do(const HttpRequest& request, HttpResponse* response);
  // The same, cut short (returning ErrCancelled, with *response untouched) within about a second
  // of cancel being cancelled.
  Error Do(const HttpRequest& request, HttpResponse* response, const CancelToken& cancel);

  const HttpOptions& options() const { return options_; }

 private:
  const HttpOptions options_;
  // Reads each URL once and chooses its transport; keeps the routes of plainly written URLs.
  std::unique_ptr<UrlReader> urls_;
  std::unique_ptr<HttpTransport> own_;   // the client's own HTTP/1.1 connections
  std::unique_ptr<HttpTransport> curl_;  // libcurl transfers
};

}  // namespace vantorel::platform

#endif  // VANTOREL_PLATFORM_HTTP_HPP_
