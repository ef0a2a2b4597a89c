/*
 * Checks ProxyFor against one table with a single NO_PROXY list that holds each entry form,
 * pairing matches with near misses. It also checks that FromEnvironment prefers the upper-case
 * variable and falls back to the lower-case one.
 */
#include "platform/proxy.hpp"

#include <gtest/gtest.h>

#include <string>

#include "testing/scoped_env.hpp"

namespace vantorel::platform {
namespace {

using testing::ScopedEnv;

TEST(ProxySettingsTest, ChoosesProxyPerHost) {
  ProxySettings p;
  p.http_proxy = "proxy.example:3128";
  p.https_proxy = "http://secure-proxy.example:3129";
  // Leading spaces check trimming. Each line of the table below exercises one entry: plain name,
  // leading dot, CIDR, IPv4 literal, host:port or bracketed IPv6.
  p.no_proxy =
      " internal.example, .corp.example,10.0.0.0/8,192.168.1.5, other.example:8080,[2001:db8::1]";
  struct Case {
    std::string scheme, host;
    int port;
    std::string want;
  };
  // The empty string is ProxyFor's answer for going direct.
  const std::string direct;
  const std::string plain = "http://proxy.example:3128";
  const Case cases[] = {
      {"http", "www.example", 80, plain},
      {"https", "www.example", 443, "http://secure-proxy.example:3129"},
      {"http", "localhost", 80, direct},
      {"http", "LOCALHOST", 80, direct},
      {"http", "127.0.0.1", 80, direct},
      {"http", "127.9.9.9", 80, direct},
      {"http", "[::1]", 80, direct},
      {"http", "::1", 80, direct},
      {"http", "internal.example", 80, direct},
      {"http", "a.internal.example", 80, direct},
      {"http", "notinternal.example", 80, plain},
      {"http", "corp.example", 80, plain},
      {"http", "x.corp.example", 80, direct},
      {"http", "10.1.2.3", 80, direct},
      {"http", "11.1.2.3", 80, plain},
      {"http", "192.168.1.5", 80, direct},
      {"http", "192.168.1.6", 80, plain},
      {"http", "other.example", 8080, direct},
      {"http", "other.example", 80, plain},
      {"http", "[2001:db8::1]", 80, direct},
      {"ftp", "www.example", 21, direct},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(p.ProxyFor(c.scheme, c.host, c.port), c.want) << c.scheme << "://" << c.host;
  }
  // "*" on its own sends every host direct.
  p.no_proxy = "*";
  EXPECT_EQ(p.ProxyFor("http", "www.example", 80), direct);
}

TEST(ProxySettingsTest, ReadsEitherCaseUpperFirst) {
  ScopedEnv env;
  // HTTP has both cases set and expects the upper one. HTTPS and NO_PROXY get nullptr for the
  // upper name and expect the lower value.
  env.Set("HTTP_PROXY", "http://upper:1");
  env.Set("http_proxy", "http://lower:1");
  env.Set("HTTPS_PROXY", nullptr);
  env.Set("https_proxy", "http://lower-secure:1");
  env.Set("NO_PROXY", nullptr);
  env.Set("no_proxy", "skip.example");
  ProxySettings p = ProxySettings::FromEnvironment();
  EXPECT_EQ(p.http_proxy, "http://upper:1");
  EXPECT_EQ(p.https_proxy, "http://lower-secure:1");
  EXPECT_EQ(p.no_proxy, "skip.example");
}

}  // namespace
}  // namespace vantorel::platform
