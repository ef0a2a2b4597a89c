/*
 * Table-driven tests of the URL reader, the host:port splitter and the port parser; each case runs
 * one text through the public function and compares its verdict or its exact error message. The
 * ReadURL cases also check that a URL holding a password is shown masked, with no fragment of it
 * quoted in the reason.
 */
#include "platform/url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vantorel::platform {
namespace {

// In the last case the authority ends at the first "/", leaving "u:pa" with no "@", so "pa" is
// read as the port and fails the digit check. The masked text then differs from the input, so the
// reason quotes nothing. "h:1/x" reads because "h" is taken as a scheme, not a host.
TEST(ReadURLTest, JudgesTheSyntaxAndNeverQuotesAPassword) {
  struct Case {
    std::string url;
    std::string want;  // "" when the text reads as a URL
  } cases[] = {
      {"http://example.com/a?b=c#d", ""},
      {"https://u:p@[::1%25eth0]:8443/", ""},
      {"example.com/path", ""},  // a relative reference reads; sending it fails later
      {"", ""},
      {"http://exa mple.com/",
       R"(parse "http://exa mple.com/": invalid character " " in host name)"},
      {"http://host:99999/", R"(parse "http://host:99999/": invalid port ":99999" after host)"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      {"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
      {"://h/", R"(parse "://h/": missing protocol scheme)"},
      {"a:b/c", ""},
      {"h:1/x", ""},
      {"http://h/\x01", R"(parse "http://h/\x01": invalid control character in URL)"},
      // A "/" in the password cuts the authority short: the reason quotes nothing.
      {"http://u:pa/ss@h/", R"(parse "http://u:xxxxx@h/": invalid port after host)"},
  };
  for (const Case& c : cases) {
    // A text that reads gives an error whose message is "", which is what the readable cases want.
    Error err = ReadURL(c.url);
    EXPECT_EQ(err.message(), c.want) << c.url;
  }
}

// ":80" and "host:" split into an empty half. "::1:80" fails on a second colon in an unbracketed
// host. "[::1]" and "[::1]x:80" fail because no ":" follows the "]".
TEST(SplitHostPortTest, SplitsNamesAndBracketedAddresses) {
  struct Case {
    std::string text;
    bool ok;
    std::string host;
    std::string port;
  } cases[] = {
      {"localhost:13100", true, "localhost", "13100"},
      {"[::1]:80", true, "::1", "80"},
      {":80", true, "", "80"},
      {"host:", true, "host", ""},
      {"host", false, "", ""},
      {"::1:80", false, "", ""},
      {"[::1]", false, "", ""},
      {"[::1]x:80", false, "", ""},
  };
  for (const Case& c : cases) {
    std::string_view host, port;
    ASSERT_EQ(SplitHostPort(c.text, &host, &port), c.ok) << c.text;
    // On false SplitHostPort returns before assigning, so host and port hold nothing worth
    // comparing.
    if (!c.ok) continue;
    EXPECT_EQ(host, c.host) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
  }
}

TEST(ParsePortNumberTest, DigitsUpTo65535Only) {
  for (const char* good : {"0", "80", "65535", "013100"}) {
    int port = -1;
    EXPECT_TRUE(ParsePortNumber(good, &port)) << good;
  }
  // from_chars would read "-1" as an int, so the explicit sign check is what refuses it. "80 " and
  // "1e3" fail because parsing stops before the end of the text.
  for (const char* bad : {"", "65536", "-1", "+1", "80 ", "http", "1e3"}) {
    int port = -1;
    EXPECT_FALSE(ParsePortNumber(bad, &port)) << bad;
  }
}

}  // namespace
}  // namespace vantorel::platform
