/*
 * Decides whether a request goes direct or through a proxy. ProxyFor picks the scheme's proxy,
 * then normalizes the host to lower case without brackets. It goes direct for localhost and
 * loopback addresses. Otherwise it walks NO_PROXY one comma-separated entry at a time through
 * NoProxyEntryMatches. That function handles "*", CIDR ranges, host or host:port, IP literals and
 * domain suffixes. Addresses are compared in a 16-byte form, so an IPv4 address and its
 * IPv6-mapped spelling match alike.
 */
#include "platform/proxy.hpp"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/strings.hpp"
#include "platform/url.hpp"

namespace vantorel::platform {
namespace {

// Only ASCII letters change, whatever the locale.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

// An address in 16-byte form; IPv4 addresses are held IPv4-mapped (::ffff:a.b.c.d).
struct Ip {
  std::array<uint8_t, 16> bytes{};
  bool v4 = false;
};

std::optional<Ip> ParseIp(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  // Brackets are stripped first. Over 64 characters is rejected before the copy into a
  // NUL-terminated string for inet_pton.
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string s(text);
  Ip ip;
  in_addr a4;
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    ip.v4 = true;
    ip.bytes[10] = 0xff;
    ip.bytes[11] = 0xff;
    std::memcpy(&ip.bytes[12], &a4, 4);
    return ip;
  }
  in6_addr a6;
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::memcpy(ip.bytes.data(), &a6, 16);
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // An IPv6 literal in mapped form counts as IPv4 too, so IPv4 CIDR entries match it.
    ip.v4 = std::memcmp(ip.bytes.data(), kMapped, 12) == 0;
    return ip;
  }
  return std::nullopt;
}

bool IsLoopback(const Ip& ip) {
  if (ip.v4) return ip.bytes[12] == 127;
  static constexpr std::array<uint8_t, 16> kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                          0, 0, 0, 0, 0, 0, 0, 1};
  return ip.bytes == kV6Loopback;
}

// Whether the first bits bits of a and b agree.
bool SamePrefix(const Ip& a, const Ip& b, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    // For bits 12, byte 0 is compared with mask 0xff and byte 1 with 0xf0, and the loop stops
    // there.
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((a.bytes[i] & mask) != (b.bytes[i] & mask)) return false;
  }
  return true;
}

// Whether one NO_PROXY entry (lower case, trimmed, not empty) covers host:port.
bool NoProxyEntryMatches(std::string_view entry, std::string_view host, const std::optional<Ip>& ip,
                         std::string_view port) {
  if (entry == "*") return true;
  if (size_t slash = entry.find('/'); slash != std::string_view::npos) {
    std::optional<Ip> net = ParseIp(entry.substr(0, slash));
    int bits = -1;
    std::string_view b = entry.substr(slash + 1);
    auto [p, ec] = std::from_chars(b.data(), b.data() + b.size(), bits);
    // No match unless both sides are addresses and the prefix length is a whole non-negative
    // integer with nothing after it.
    if (!net || !ip || ec != std::errc() || p != b.data() + b.size() || bits < 0) return false;
    if (net->v4) {
      if (bits > 32 || !ip->v4) return false;
      bits += 96;
    } else if (bits > 128) {
      return false;
    }
    return SamePrefix(*net, *ip, bits);
  }
  std::string_view phost = entry;
  std::string_view pport;
  // For example "other.example:8080" splits into host and port; ":8080", with no host, matches
  // nothing.
  if (std::string_view h, pt; SplitHostPort(entry, &h, &pt)) {
    if (h.empty()) return false;
    phost = h;
    pport = pt;
  }
  // The entry's port must equal the request's port as text, so "other.example:8080" does not cover
  // port 80.
  if (!pport.empty() && pport != port) return false;
  if (std::optional<Ip> pip = ParseIp(phost)) {
    // An address entry matches only the same address, and never a name.
    return ip && pip->bytes == ip->bytes;
  }
  // "*.corp.example" is treated as ".corp.example".
  if (phost.size() > 2 && phost.substr(0, 2) == "*.") phost.remove_prefix(1);
  // A leading dot covers subdomains only, so corp.example itself still takes the proxy.
  if (phost.front() == '.') {
    // Subdomains only.
    return host.size() > phost.size() && host.substr(host.size() - phost.size()) == phost;
  }
  // The domain itself and its subdomains.
  if (host == phost) return true;
  // The dot before the suffix keeps internal.example from covering notinternal.example.
  return host.size() > phost.size() && host.substr(host.size() - phost.size()) == phost &&
         host[host.size() - phost.size() - 1] == '.';
}

}  // namespace

ProxySettings ProxySettings::FromEnvironment() {
  auto env = [](const char* upper, const char* lower) -> std::string {
    // Upper case is tried first, and an empty value counts as unset, so an empty HTTP_PROXY falls
    // back to http_proxy.
    for (const char* name : {upper, lower}) {
      const char* v = std::getenv(name);
      if (v != nullptr && *v != '\0') return v;
    }
    return "";
  };
  ProxySettings p;
  p.http_proxy = env("HTTP_PROXY", "http_proxy");
  p.https_proxy = env("HTTPS_PROXY", "https_proxy");
  p.no_proxy = env("NO_PROXY", "no_proxy");
  return p;
}

std::string ProxySettings::ProxyFor(std::string_view scheme, std::string_view host_in,
                                    int port) const {
  // Any scheme other than http or https gets no proxy.
  std::string proxy = scheme == "https" ? https_proxy : scheme == "http" ? http_proxy : "";
  proxy = std::string(TrimSpace(proxy));
  if (proxy.empty()) return "";
  std::string host = Lower(TrimSpace(host_in));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty() || host == "localhost") return "";
  std::optional<Ip> ip = ParseIp(host);
  if (ip && IsLoopback(*ip)) return "";
  // The port as text, for comparison with the port of a host:port entry.
  std::string port_text = std::to_string(port);
  std::string_view rest = no_proxy;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string entry = Lower(TrimSpace(rest.substr(0, comma)));
    // With no comma left, rest becomes empty and the loop ends. Empty entries such as the space in
    // ", ," are skipped.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (!entry.empty() && NoProxyEntryMatches(entry, host, ip, port_text)) return "";
  }
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

}  // namespace vantorel::platform
