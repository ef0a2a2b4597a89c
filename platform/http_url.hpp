// How HttpClient reads the URL of each request, once: where the request goes and which transport
// takes it (http_transport.hpp).
//
// A client whose options ask for its own connections (HttpOptions::own_connections) sends a
// request to an http or https URL written plainly (http1::ReadRoute) that no proxy covers over its
// own HTTP/1.1 connections, and keeps the URL's route: the next request to the same URL (every
// result post) reads nothing again. Every other URL is read by libcurl, whose transfer then takes
// it, through the proxy the rules give (proxy.hpp). A redirect's Location is resolved against the
// URL it came from by libcurl's reader as well, so relative references resolve the same on both
// transports.
//
// Thread-safety: UrlReader is safe for concurrent use; an HttpUrl is a value with one owner.
#ifndef VANTOREL_PLATFORM_HTTP_URL_HPP_
#define VANTOREL_PLATFORM_HTTP_URL_HPP_

#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include "platform/curl_api.hpp"
#include "platform/http1.hpp"
#include "platform/mutex.hpp"
#include "platform/proxy.hpp"

namespace vantorel::platform {

// A URL as the client read it.
struct HttpUrl {
  enum class Via {
    kOwn,   // the client's own HTTP/1.1 connections: route is set
    kCurl,  // a libcurl transfer: parsed is set, and proxy when one is to be used
  };
  Via via = Via::kCurl;
  bool tls = false;  // https
  // The host as the URL names it: a redirect to another host drops the request's credentials.
  std::string host;
  std::shared_ptr<const http1::Route> route;
  CurlUrl parsed;
  std::string proxy;
};

// Why a URL gives no request: the reason, and whether the URL itself did not parse (the client
// then words the error as the reader's, "parse <url>: why").
struct UrlProblem {
  std::string why;
  bool unparsable = false;
};

class UrlReader {
 public:
  UrlReader(ProxySettings proxy, bool own_connections)
      : proxy_(std::move(proxy)), own_connections_(own_connections) {}

  // Reads url into *out (a fresh HttpUrl); false, with *problem, when it gives no request: a
  // scheme other than http and https, a URL that does not parse, libcurl not at hand (for a URL
  // the client's own connections do not take).
  bool Read(const std::string& url, HttpUrl* out, UrlProblem* problem);

  // The absolute URL that location leads to from url, which *from was read from, and its host.
  bool Resolve(const std::string& url, HttpUrl* from, const std::string& location,
               std::string* next, std::string* next_host, UrlProblem* problem);

 private:
  static constexpr size_t kMaxRoutes = 16;

  std::shared_ptr<const http1::Route> CachedRoute(const std::string& url);
  void RememberRoute(const std::string& url, std::shared_ptr<const http1::Route> route);

  const ProxySettings proxy_;
  const bool own_connections_;
  Mutex mu_;
  std::map<std::string, std::shared_ptr<const http1::Route>> routes_ GUARDED_BY(mu_);
};

}  // namespace vantorel::platform

#endif  // VANTOREL_PLATFORM_HTTP_URL_HPP_
