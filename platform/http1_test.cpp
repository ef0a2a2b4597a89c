#include "platform/http1.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include <string>
#include <thread>
#include <vector>

#include "platform/curl_api.hpp"
#include "platform/http.hpp"
#include "platform/strings.hpp"
#include "testing/certs.hpp"
#include "testing/http_server.hpp"
#include "testing/scripted_server.hpp"

namespace vantorel::platform {
namespace {

using namespace std::chrono_literals;

using testing::ScriptedServer;

HttpOptions PlainOptions() {
  HttpOptions o;
  o.proxy = ProxySettings{};
  o.own_connections = true;
  o.exchange_timeout = 5s;
  return o;
}

HttpRequest Post(const std::string& url, std::string body = R"({"a":1})") {
  HttpRequest r;
  r.method = "POST";
  r.url = url;
  r.headers.Add("Content-Type", "application/json");
  r.headers.Add("Accept", "application/json");
  r.body = std::move(body);
  return r;
}

// The URLs read without libcurl, and that libcurl would read them the same way; everything else
// is left to libcurl.
TEST(PlainHttpTest, ReadsOnlyUrlsThatNeedNoRewriting) {
  struct Case {
    std::string url;
    bool read;
    std::string authority, target;
  };
  const Case cases[] = {
      {"http://127.0.0.1:13100/checkresults", true, "127.0.0.1:13100", "/checkresults"},
      {"https://127.0.0.1:13143/checkresults", true, "127.0.0.1:13143", "/checkresults"},
      {"https://coord.example:443/configuration/web-1", true, "coord.example",
       "/configuration/web-1"},
      {"https://h:80/x", true, "h:80", "/x"},
      {"http://coord.example/configuration/web-1?roles=a%2Cb", true, "coord.example",
       "/configuration/web-1?roles=a%2Cb"},
      {"http://h:80", true, "h", "/"},
      {"http://h?q=1", true, "h", "/?q=1"},
      {"http://h:8080/a/b/", true, "h:8080", "/a/b/"},
      {"HTTP://h/x", true, "h", "/x"},
      {"HTTPS://Coord.Example/x", true, "coord.example", "/x"},
      {"https://u:p@h/x", true, "h", "/x"},
      {"http://H/x", true, "h", "/x"},
      {"http://[::1]:80/x", true, "[::1]", "/x"},
      {"https://[::1]/x", true, "[::1]", "/x"},
      {"https://[0:0::1]:13143/x", true, "[::1]:13143", "/x"},
      {"http://[fe80::1%25eth0]/x", false, "", ""},
      {"http://[::1/x", false, "", ""},
      {"http://[::1]x/x", false, "", ""},
      {"http://[zz::1]/x", false, "", ""},
      {"http://u p@h/x", false, "", ""},
      {"http://u:%zz@h/x", false, "", ""},
      {"http://h:080/x", false, "", ""},
      {"http://h:99999/x", false, "", ""},
      {"http://h:/x", false, "", ""},
      {"http://:80/x", false, "", ""},
      {"http://h/a/../b", false, "", ""},
      {"http://h/a/./b", false, "", ""},
      {"http://h/a b", false, "", ""},
      {"http://h/a#frag", false, "", ""},
      {"http://h/%zz", false, "", ""},
      {"http://h/caf\xc3\xa9", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::optional<http1::Route> route = http1::ReadRoute(c.url);
    ASSERT_EQ(route.has_value(), c.read);
    if (!route) continue;
    EXPECT_EQ(route->tls, EqualFold(c.url.substr(0, 6), "https:"));
    EXPECT_EQ(route->authority, c.authority);
    EXPECT_EQ(route->target, c.target);
    // libcurl's reader agrees on every part.
    std::string why;
    const CurlApi* curl = Curl(&why);
    ASSERT_NE(curl, nullptr) << why;
    CURLU* u = curl->url();
    ASSERT_EQ(curl->url_set(u, CURLUPART_URL, c.url.c_str(), 0), CURLUE_OK);
    auto part = [&](CURLUPart which, unsigned flags = 0) {
      char* raw = nullptr;
      std::string text;
      if (curl->url_get(u, which, &raw, flags) == CURLUE_OK && raw != nullptr) text = raw;
      curl->free(raw);
      return text;
    };
    std::string host = part(CURLUPART_HOST);
    std::string v6_host =
        host.size() > 2 && host.front() == '[' ? host.substr(1, host.size() - 2) : "";
    in6_addr a{}, b{};
    if (!v6_host.empty()) {
      ASSERT_EQ(inet_pton(AF_INET6, v6_host.c_str(), &a), 1);
      ASSERT_EQ(inet_pton(AF_INET6, route->host.c_str(), &b), 1);
      EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
    } else {
      EXPECT_TRUE(EqualFold(host, route->host)) << host;
    }
    EXPECT_EQ(part(CURLUPART_PORT, CURLU_DEFAULT_PORT), route->port);
    std::string query = part(CURLUPART_QUERY);
    EXPECT_EQ(part(CURLUPART_PATH) + (query.empty() ? "" : "?" + query), route->target);
    curl->url_cleanup(u);
  }
}

// The coordinator given as "-c https://[::1]:PORT" reaches the client with its brackets escaped
// ("%5B::1%5D:PORT"), a spelling libcurl's reader refuses; it is read as the bracketed address.
TEST(PlainHttpTest, ReadsAnIpv6AddressWithEscapedBrackets) {
  for (std::string url : {"https://%5B::1%5D:13143/x", "https://%5b::1%5d:13143/x"}) {
    SCOPED_TRACE(url);
    std::optional<http1::Route> route = http1::ReadRoute(url);
    ASSERT_TRUE(route.has_value());
    EXPECT_EQ(route->host, "::1");
    EXPECT_EQ(route->url_host, "[::1]");
    EXPECT_EQ(route->authority, "[::1]:13143");
    EXPECT_EQ(route->target, "/x");
  }
  for (std::string url : {"http://%5B::1/x", "http://%5B::1%5Dx/x", "http://%5Bh%5D/x"}) {
    EXPECT_FALSE(http1::ReadRoute(url).has_value()) << url;
  }
}

// Credentials in the URL become Basic authentication, percent-decoded as libcurl decodes them; a
// request's own Authorization field is sent instead.
TEST(PlainHttpTest, SendsTheUrlsCredentialsAsBasicAuthentication) {
  struct Case {
    std::string userinfo, authorization;
  };
  const Case cases[] = {
      {"u:p@", "Basic dTpw"},
      {"agent:s%40cret%3A1@", "Basic YWdlbnQ6c0BjcmV0OjE="},
      {"u@", "Basic dTo="},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.userinfo);
    std::optional<http1::Route> route = http1::ReadRoute("http://" + c.userinfo + "h/x");
    ASSERT_TRUE(route.has_value());
    EXPECT_EQ(route->authorization, c.authorization);
  }

  ScriptedServer server({{"HTTP/1.1 204 No Content\r\n\r\n"}, {"HTTP/1.1 204 No Content\r\n\r\n"}});
  HttpClient client(PlainOptions());
  std::string url = server.Url("/configuration/h");
  url.insert(url.find("//") + 2, "agent:s%40cret@");
  HttpRequest get;
  get.url = url;
  HttpResponse res;
  ASSERT_TRUE(client.Do(get, &res).ok());
  get.headers.Add("Authorization", "Bearer t");
  ASSERT_TRUE(client.Do(get, &res).ok());
  std::vector<std::string> got = server.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].find("\r\nAuthorization: Basic YWdlbnQ6c0BjcmV0\r\n"), std::string::npos)
      << got[0];
  EXPECT_NE(got[1].find("\r\nAuthorization: Bearer t\r\n"), std::string::npos) << got[1];
  EXPECT_EQ(got[1].find("Basic"), std::string::npos) << got[1];
}

TEST(PlainHttpTest, SendsTheRequestAsWritten) {
  ScriptedServer server(
      {{"HTTP/1.1 204 No Content\r\n\r\n"}, {"HTTP/1.1 304 Not Modified\r\nExpires: x\r\n\r\n"}});
  HttpClient client(PlainOptions());
  HttpRequest post = Post(server.Url("/checkresults?x=1"));
  post.headers.Add("X-Empty", "");
  HttpResponse res;
  ASSERT_TRUE(client.Do(post, &res).ok());
  EXPECT_EQ(res.status_code, 204);
  EXPECT_EQ(res.status, "204 No Content");

  HttpRequest get;
  get.url = server.Url("/configuration/a%20b");
  get.headers.Add("Accept", "application/json");
  get.headers.Add("If-Modified-Since", "Thu, 17 Dec 2026 10:00:00 GMT");
  ASSERT_TRUE(client.Do(get, &res).ok());
  EXPECT_EQ(res.status_code, 304);
  EXPECT_EQ(res.headers.Get("Expires"), "x");

  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  std::vector<std::string> seen = server.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "POST /checkresults?x=1 HTTP/1.1\r\n" + host +
                         "Content-Type: application/json\r\nAccept: application/json\r\n"
                         "X-Empty:\r\nContent-Length: 7\r\n\r\n"
                         R"({"a":1})");
  EXPECT_EQ(seen[1], "GET /configuration/a%20b HTTP/1.1\r\n" + host +
                         "Accept: application/json\r\n"
                         "If-Modified-Since: Thu, 17 Dec 2026 10:00:00 GMT\r\n\r\n");
  // Both went over one connection.
  EXPECT_EQ(server.Connections(), 1);
}

// Each answer as the only answer of a fresh server: what the client makes of it.
TEST(PlainHttpTest, ReadsEveryFramingOfAnAnswer) {
  struct Case {
    std::string name;
    ScriptedServer::Answer answer;
    int code;            // 0: the exchange fails
    std::string body;    // kept body
    bool body_whole;     // whether the body was read to its end
    std::string header;  // "Name=value" that must be among the answer's fields, or ""
  };
  const Case cases[] = {
      {"no body", {"HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n"}, 204, "", true, ""},
      {"by length",
       {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\n\r\noops"},
       500,
       "oops",
       true,
       ""},
      {"chunked with extension and trailer",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;x=y\r\nWiki\r\n5\r\npedia\r\n0\r\n"
        "T: 1\r\n\r\n"},
       200,
       "Wikipedia",
       true,
       ""},
      {"to the end of the connection",
       {"HTTP/1.0 200 OK\r\n\r\nhello", true},
       200,
       "hello",
       true,
       ""},
      {"after an interim answer",
       {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok"},
       201,
       "ok",
       true,
       ""},
      {"bare line ends and a folded field",
       {"HTTP/1.1 200 OK\nX-A: one\n two\nContent-Length: 0\n\n"},
       200,
       "",
       true,
       "X-A=one two"},
      {"body cut short",
       {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true},
       200,
       "abc",
       false,
       ""},
      {"chunk cut short",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nabc", true},
       200,
       "abc",
       false,
       ""},
      {"chunk size not hex",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", true},
       200,
       "",
       false,
       ""},
      {"not HTTP", {"SMTP ready\r\n", true}, 0, "", false, ""},
      {"status without a code", {"HTTP/1.1 OK\r\n\r\n", true}, 0, "", false, ""},
      {"bad length", {"HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n", true}, 0, "", false, ""},
      {"lengths that disagree",
       {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", true},
       0,
       "",
       false,
       ""},
      {"head cut short", {"HTTP/1.1 200 OK\r\nX-A: 1\r\n", true}, 0, "", false, ""},
      {"closed unanswered", {"", true}, 0, "", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({c.answer});
    HttpClient client(PlainOptions());
    HttpResponse res;
    Error err = client.Do(Post(server.Url("/r")), &res);
    if (c.code == 0) {
      ASSERT_FALSE(err.ok());
      EXPECT_EQ(err.message().rfind("Post \"" + server.Url("/r") + "\": ", 0), 0u) << err.message();
      continue;
    }
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(res.status_code, c.code);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.body_error.ok(), c.body_whole) << res.body_error.message();
    if (!c.header.empty()) {
      size_t eq = c.header.find('=');
      EXPECT_EQ(res.headers.Get(c.header.substr(0, eq)), c.header.substr(eq + 1));
    }
  }
}

TEST(PlainHttpTest, ReusesConnectionsAndRetriesOneTheServerClosed) {
  const std::string ok = "HTTP/1.1 204 No Content\r\n\r\n";
  // Two answers on the first connection; the server then closes it without saying so (as an
  // idle timeout does), so the third request finds that connection closed and goes on a new one.
  // The fourth answer asks to close, so the fifth request needs a new connection too.
  ScriptedServer server(
      {{ok}, {ok, true}, {ok}, {"HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"}, {ok}});
  HttpClient client(PlainOptions());
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    HttpResponse res;
    Error err = client.Do(Post(server.Url("/r")), &res);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(res.status_code, 204);
  }
  EXPECT_EQ(server.Requests().size(), 5u);
  EXPECT_EQ(server.Connections(), 3);
}

// A plain request to a server that speaks only TLS is told apart from other unanswered requests,
// with a hint to use https; a server that closes a fresh connection unanswered may be one too.
TEST(PlainHttpTest, HintsAtHttpsWhereTheServerMaySpeakOnlyThat) {
  const std::string hint = " (the server may speak only https: try an https:// URL)";
  const std::string tls_words =
      "the answer is a TLS record, not HTTP: the server speaks https (try an https:// URL)";
  struct Case {
    const char* name;
    ScriptedServer::Answer answer;
    std::string want;
  };
  const Case cases[] = {
      {"closed unanswered",
       {"", true},
       "the server closed the connection without answering" + hint},
      {"a TLS alert", {std::string("\x15\x03\x01\x00\x02\x02\x46", 7), true}, tls_words},
      {"a TLS alert with a newline",
       {std::string("\x15\x03\x03\x00\x02\x02\x0a", 7), true},
       tls_words},
      {"a head cut short",
       {"HTTP/1.1 200 OK\r\n", true},
       "the connection ended inside the answer head"},
      {"not HTTP, not TLS", {"SSH-2.0-x\r\n", true}, "malformed status line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({c.answer});
    HttpClient client(PlainOptions());
    HttpResponse res;
    EXPECT_EQ(client.Do(Post(server.Url("/r")), &res).message(),
              "Post \"" + server.Url("/r") + "\": " + c.want);
  }

  // A real TLS server, reached by plain http.
  testing::TestCertificates certs;
  testing::HttpServer tls(certs.good.cert, certs.good.key);
  const std::string url = "http://127.0.0.1:" + std::to_string(tls.port()) + "/r";
  HttpClient client(PlainOptions());
  HttpResponse res;
  Error err = client.Do(Post(url), &res);
  // The system's TLS library reads an HTTP request as none of its records, and closes.
  EXPECT_EQ(err.message(),
            "Post \"" + url + "\": the server closed the connection without answering" + hint);
  EXPECT_EQ(tls.RequestCount(), 0u);
}

TEST(PlainHttpTest, AFollowedRedirectGoesOnAsAGet) {
  const ScriptedServer::Answer moved{"HTTP/1.1 303 See Other\r\nLocation: /to?x=1\r\n\r\n", true};
  const ScriptedServer::Answer done{"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone", true};
  ScriptedServer server({moved, done, moved, done});
  HttpClient client(PlainOptions());
  // The second time the URL's route is already known.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    HttpResponse res;
    ASSERT_TRUE(client.Do(Post(server.Url("/from")), &res).ok());
    EXPECT_EQ(res.status_code, 200);
    EXPECT_EQ(res.body, "done");
    EXPECT_EQ(res.url, server.Url("/to?x=1"));
  }
  std::vector<std::string> seen = server.Requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1].rfind("GET /to?x=1 HTTP/1.1\r\n", 0), 0u) << seen[1];
  EXPECT_EQ(seen[3].rfind("GET /to?x=1 HTTP/1.1\r\n", 0), 0u) << seen[3];
  EXPECT_EQ(seen[3].find("Content-Length"), std::string::npos) << seen[3];
}

TEST(PlainHttpTest, BoundsAndCancelsTheWait) {
  {
    ScriptedServer server({{"", false, true}});
    HttpOptions options = PlainOptions();
    options.exchange_timeout = 300ms;
    HttpClient client(options);
    HttpResponse res;
    Error err = client.Do(Post(server.Url("/r")), &res);
    ASSERT_FALSE(err.ok());
    EXPECT_NE(err.message().find("exchange exceeded its time limit of 300ms"), std::string::npos)
        << err.message();
  }
  {
    ScriptedServer server({{"", false, true}});
    HttpOptions options = PlainOptions();
    options.exchange_timeout = 20s;
    HttpClient client(options);
    CancelToken cancel;
    std::thread canceller([&] {
      while (server.Requests().empty()) std::this_thread::sleep_for(5ms);
      cancel.Cancel();
    });
    HttpResponse res;
    const auto start = std::chrono::steady_clock::now();
    Error err = client.Do(Post(server.Url("/r")), &res, cancel);
    canceller.join();
    EXPECT_EQ(err, ErrCancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

TEST(PlainHttpTest, CapsTheKeptBody) {
  ScriptedServer server({{"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 5000\r\n\r\n" +
                          std::string(5000, 'b')}});
  HttpOptions options = PlainOptions();
  options.max_body_size = 1000;
  HttpClient client(options);
  HttpResponse res;
  ASSERT_TRUE(client.Do(Post(server.Url("/r")), &res).ok());
  EXPECT_EQ(res.status_code, 500);
  EXPECT_LE(res.body.size(), 1000u);
  ASSERT_FALSE(res.body_error.ok());
  EXPECT_EQ(res.body_error.message(),
            "Post \"" + server.Url("/r") + "\": response body exceeds 1000 bytes");
}

}  // namespace
}  // namespace vantorel::platform
