#include "platform/http_url.hpp"

#include <charconv>
#include <cstdlib>
#include <optional>
#include <utility>

#include "platform/fmt.hpp"

namespace vantorel::platform {
namespace {

// The scheme of a URL text in lower case, or "" when the text does not begin with one.
std::string SchemeOf(std::string_view url) {
  for (size_t i = 0; i < url.size(); ++i) {
    char c = url[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    if (i > 0 && c == ':') {
      std::string scheme(url.substr(0, i));
      for (char& l : scheme) {
        if (l >= 'A' && l <= 'Z') l = static_cast<char>(l - 'A' + 'a');
      }
      return scheme;
    }
    return "";
  }
  return "";
}

// url read by libcurl into *parsed; false, with *problem, when libcurl is not at hand or the URL
// does not parse.
bool ParseWithCurl(const std::string& url, CurlUrl* parsed, UrlProblem* problem) {
  std::string why;
  if (Curl(&why) == nullptr) {
    problem->why = why;
    return false;
  }
  parsed->reset(Curl()->url());
  if (!*parsed) {
    problem->why = "out of memory";
    return false;
  }
  if (CURLUcode uc = Curl()->url_set(parsed->get(), CURLUPART_URL, url.c_str(), 0);
      uc != CURLUE_OK) {
    problem->why = Curl()->url_strerror(uc);
    problem->unparsable = true;
    return false;
  }
  return true;
}

}  // namespace

std::shared_ptr<const http1::Route> UrlReader::CachedRoute(const std::string& url) {
  MutexLock lock(&mu_);
  auto it = routes_.find(url);
  return it == routes_.end() ? nullptr : it->second;
}

void UrlReader::RememberRoute(const std::string& url, std::shared_ptr<const http1::Route> route) {
  MutexLock lock(&mu_);
  // Posts go to a few coordinators; anything beyond is not worth keeping.
  if (routes_.size() >= kMaxRoutes) routes_.clear();
  routes_.insert_or_assign(url, std::move(route));
}

bool UrlReader::Read(const std::string& url, HttpUrl* out, UrlProblem* problem) {
  // A URL that went over the client's own connections before goes the same way without being
  // read again.
  if (own_connections_) out->route = CachedRoute(url);
  if (!out->route) {
    std::string scheme = SchemeOf(url);
    if (scheme != "http" && scheme != "https") {
      problem->why = Sprintf("unsupported protocol scheme %s", Quote(scheme));
      return false;
    }
    out->tls = scheme == "https";
    if (own_connections_) {
      // A URL that ReadRoute takes is read here; anything else (dot segments, characters to
      // encode, an IPv6 zone) is left to libcurl, reader and transfer, as is one behind a proxy.
      if (std::optional<http1::Route> simple = http1::ReadRoute(url);
          simple &&
          proxy_.ProxyFor(scheme, simple->host, std::atoi(simple->port.c_str())).empty()) {
        out->route = std::make_shared<const http1::Route>(std::move(*simple));
        RememberRoute(url, out->route);
      }
    }
    if (!out->route) {
      if (!ParseWithCurl(url, &out->parsed, problem)) return false;
      out->via = HttpUrl::Via::kCurl;
      out->host = CurlUrlPart(out->parsed.get(), CURLUPART_HOST);
      std::string port_text = CurlUrlPart(out->parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
      int port = 0;
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
      out->proxy = proxy_.ProxyFor(scheme, out->host, port);
      return true;
    }
  }
  out->via = HttpUrl::Via::kOwn;
  out->tls = out->route->tls;
  out->host = out->route->url_host;
  return true;
}

bool UrlReader::Resolve(const std::string& url, HttpUrl* from, const std::string& location,
                        std::string* next, std::string* next_host, UrlProblem* problem) {
  // A URL that went over the client's own connections was not read by libcurl yet.
  if (!from->parsed && !ParseWithCurl(url, &from->parsed, problem)) return false;
  CurlUrl resolved(Curl()->url_dup(from->parsed.get()));
  if (!resolved) {
    problem->why = "out of memory";
    return false;
  }
  CURLUcode uc = Curl()->url_set(resolved.get(), CURLUPART_URL, location.c_str(),
                                 CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE);
  if (uc != CURLUE_OK) {
    problem->why = Sprintf("failed to parse Location header %s: %s", Quote(location),
                           Curl()->url_strerror(uc));
    return false;
  }
  *next = CurlUrlPart(resolved.get(), CURLUPART_URL);
  *next_host = CurlUrlPart(resolved.get(), CURLUPART_HOST);
  return true;
}

}  // namespace vantorel::platform
