// The proxy rules of the HTTP client: which proxy, if any, a request to a host takes, in the form
// of the usual environment variables (HTTP_PROXY, HTTPS_PROXY, NO_PROXY, upper or lower case) as a
// standard client reads them. Requests to localhost and loopback addresses never take a proxy.
//
// Thread-safety: ProxySettings is a plain value; ProxyFor may be called from any thread.
#ifndef VANTOREL_PLATFORM_PROXY_HPP_
#define VANTOREL_PLATFORM_PROXY_HPP_

#include <string>
#include <string_view>

namespace vantorel::platform {

// Proxy settings in the form of the usual environment variables.
struct ProxySettings {
  std::string http_proxy;   // for http URLs
  std::string https_proxy;  // for https URLs
  std::string no_proxy;     // comma-separated hosts, domains, IPs, CIDR ranges or "*"

  // HTTP_PROXY or http_proxy, HTTPS_PROXY or https_proxy, NO_PROXY or no_proxy (upper case wins).
  static ProxySettings FromEnvironment();

  // The proxy URL to use for a request to host:port with the given scheme, or "" to go direct.
  // host may be a name, an IPv4 address or an IPv6 address with or without brackets.
  std::string ProxyFor(std::string_view scheme, std::string_view host, int port) const;
};

}  // namespace vantorel::platform

#endif  // VANTOREL_PLATFORM_PROXY_HPP_
