#include "platform/http.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/http_server.hpp"
#include "testing/net.hpp"
#include "testing/scoped_env.hpp"
#include "testing/scripted_server.hpp"

namespace vantorel::platform {
namespace {

using testing::HttpServer;
using testing::ScopedEnv;
using testing::ScriptedServer;
using namespace std::chrono_literals;

// Options that never pick up a proxy from the test's environment; plain: requests go over the
// client's own HTTP/1.1 connections rather than through libcurl.
HttpOptions Direct(bool plain = false) {
  HttpOptions o;
  o.proxy = ProxySettings{};
  o.own_connections = plain;
  return o;
}

HttpRequest Get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

TEST(HttpHeadersTest, SetReplacesWithoutRegardToCase) {
  HttpHeaders h;
  h.Add("Accept", "application/json");
  h.Add("X-Twice", "1");
  h.Add("x-twice", "2");
  h.Set("accept", "text/plain");
  h.Set("X-TWICE", "3");
  ASSERT_EQ(h.entries().size(), 2u);
  EXPECT_EQ(h.entries()[0], (HttpHeaders::Entry{"accept", "text/plain"}));
  EXPECT_EQ(h.Get("x-twice"), "3");
  EXPECT_FALSE(h.Has("Missing"));
  EXPECT_EQ(h.Get("Missing"), "");
}

TEST(HttpClientTest, ExchangesRequestAndAnswer) {
  for (bool plain : {false, true}) {
    SCOPED_TRACE(plain ? "plain" : "libcurl");
    HttpServer server;
    server.Handle("POST", "/things", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 201;
      res.set_header("X-Echo", req.body);
      res.set_content("made", "text/plain");
    });
    server.Handle("GET", "/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("no", "text/plain");
    });
    HttpClient client(Direct(plain));

    HttpRequest post;
    post.method = "POST";
    post.url = server.Url("/things?x=1");
    post.headers.Add("Content-Type", "application/json");
    post.headers.Add("User-Agent", "tester/1");
    post.body = R"({"a":1})";
    HttpResponse res;
    ASSERT_TRUE(client.Do(post, &res).ok());
    EXPECT_EQ(res.status_code, 201);
    EXPECT_EQ(res.status, "201 Created");
    EXPECT_EQ(res.headers.Get("x-echo"), R"({"a":1})");
    EXPECT_EQ(res.body, "made");
    EXPECT_EQ(res.body_size, 4);
    EXPECT_TRUE(res.body_error.ok());
    EXPECT_EQ(res.url, server.Url("/things?x=1"));

    auto seen = server.WaitForRequest(1, 5s);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->method, "POST");
    EXPECT_EQ(seen->target, "/things?x=1");
    EXPECT_EQ(seen->body, R"({"a":1})");
    EXPECT_EQ(seen->Header("Content-Length"), "7");
    EXPECT_EQ(seen->Header("Content-Type"), "application/json");
    EXPECT_EQ(seen->Header("User-Agent"), "tester/1");
    EXPECT_EQ(seen->Header("Cookie"), "");

    ASSERT_TRUE(client.Do(Get(server.Url("/missing")), &res).ok());
    EXPECT_EQ(res.status_code, 404);
    EXPECT_EQ(res.status, "404 Not Found");
    EXPECT_EQ(res.body, "no");
  }
}

TEST(HttpClientTest, PostWithoutContentTypeGetsNoneAdded) {
  HttpServer server;
  HttpClient client(Direct());
  HttpRequest post;
  post.method = "POST";
  post.url = server.Url("/x");
  post.body = "a=b";
  HttpResponse res;
  ASSERT_TRUE(client.Do(post, &res).ok());
  auto seen = server.WaitForRequest(1, 5s);
  ASSERT_TRUE(seen);
  EXPECT_FALSE(seen->headers.count("Content-Type"));
  EXPECT_FALSE(seen->headers.count("Expect"));
}

// Each case: a first request to /from answered with a redirect to /to; which request the client
// makes next, if any.
TEST(HttpClientTest, FollowsRedirectsByMethodAndCode) {
  struct Case {
    std::string method;
    int code;
    bool followed;
  };
  const Case cases[] = {
      {"GET", 301, true},   {"GET", 302, true},   {"GET", 303, true},  {"GET", 307, true},
      {"GET", 308, false},  {"POST", 301, false}, {"POST", 302, true}, {"POST", 303, true},
      {"POST", 307, false}, {"POST", 308, false}, {"GET", 300, false}, {"GET", 304, false},
  };
  for (bool plain : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.method + " " + std::to_string(c.code) + (plain ? " plain" : " libcurl"));
      HttpServer server;
      server.Handle("*", "/from", [&](const httplib::Request&, httplib::Response& res) {
        res.status = c.code;
        res.set_header("Location", "/to");
        if (c.code != 304) res.set_content("moved", "text/plain");
      });
      server.Handle("*", "/to", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content("at " + req.method, "text/plain");
      });
      HttpClient client(Direct(plain));
      HttpRequest req;
      req.method = c.method;
      req.url = server.Url("/from");
      req.body = c.method == "POST" ? "payload" : "";
      if (c.method == "POST") req.headers.Add("Content-Type", "application/json");
      HttpResponse res;
      ASSERT_TRUE(client.Do(req, &res).ok());
      if (c.followed) {
        EXPECT_EQ(res.status_code, 200);
        EXPECT_EQ(res.body, "at GET");
        EXPECT_EQ(res.url, server.Url("/to"));
        auto next = server.WaitForRequest(2, 5s);
        ASSERT_TRUE(next);
        EXPECT_EQ(next->method, "GET");
        EXPECT_EQ(next->body, "");
        EXPECT_EQ(next->Header("Content-Type"), "");
      } else {
        EXPECT_EQ(res.status_code, c.code);
        EXPECT_EQ(res.url, server.Url("/from"));
        EXPECT_EQ(server.RequestCount(), 1u);
      }
    }
  }
}

TEST(HttpClientTest, TenthRedirectOfAChainFails) {
  HttpServer server;
  // /hop/n redirects to /hop/n-1; /hop/0 answers.
  server.Handle("GET", "*", [](const httplib::Request& req, httplib::Response& res) {
    int n = std::atoi(req.path.substr(5).c_str());
    if (n == 0) {
      res.set_content("end", "text/plain");
      return;
    }
    res.status = 302;
    res.set_header("Location", std::to_string(n - 1));
  });
  HttpClient client(Direct());
  HttpResponse res;
  ASSERT_TRUE(client.Do(Get(server.Url("/hop/9")), &res).ok());
  EXPECT_EQ(res.body, "end");
  EXPECT_EQ(server.RequestCount(), 10u);

  Error err = client.Do(Get(server.Url("/hop/10")), &res);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "Get \"" + server.Url("/hop/0") + "\": stopped after 10 redirects");
  EXPECT_EQ(server.RequestCount(), 20u);
}

TEST(HttpClientTest, ResolvesRelativeLocations) {
  HttpServer server;
  HttpServer other;
  other.Handle("GET", "*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("other", "text/plain");
  });
  const std::pair<std::string, std::string> cases[] = {
      {"d", server.Url("/a/b/d")},
      {"../d?q=1", server.Url("/a/d?q=1")},
      {"/d", server.Url("/d")},
      {"?q=2", server.Url("/a/b/c?q=2")},
      {"//" + other.Address() + "/o", other.Url("/o")},
      {other.Url("/p"), other.Url("/p")},
  };
  for (const auto& [location, want] : cases) {
    SCOPED_TRACE(location);
    server.Handle("GET", "/a/b/c", [&](const httplib::Request& req, httplib::Response& res) {
      if (req.has_param("q")) {
        res.set_content("done", "text/plain");
        return;
      }
      res.status = 302;
      res.set_header("Location", location);
    });
    HttpClient client(Direct());
    HttpResponse res;
    ASSERT_TRUE(client.Do(Get(server.Url("/a/b/c")), &res).ok());
    EXPECT_EQ(res.url, want);
    EXPECT_NE(res.status_code, 302);
  }
}

TEST(HttpClientTest, RefusesUnsupportedSchemesAndBadRequests) {
  HttpServer server;
  server.Handle("GET", "/to-file", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "file:///etc/passwd");
  });
  server.Handle("GET", "/to-ftp", [](const httplib::Request&, httplib::Response& res) {
    res.status = 301;
    res.set_header("Location", "ftp://127.0.0.1/x");
  });
  struct Case {
    HttpRequest req;
    std::string want;
  };
  HttpRequest bad_header = Get(server.Url("/"));
  bad_header.headers.Add("X-Split", "a\r\nInjected: yes");
  HttpRequest bad_method = Get(server.Url("/"));
  bad_method.method = "GE T";
  const Case cases[] = {
      {Get(""), R"(Get "": unsupported protocol scheme "")"},
      {Get("ftp://127.0.0.1/x"), R"(Get "ftp://127.0.0.1/x": unsupported protocol scheme "ftp")"},
      {Get("file:///etc/passwd"),
       R"(Get "file:///etc/passwd": unsupported protocol scheme "file")"},
      {Get("localhost:13100/x"),
       R"(Get "localhost:13100/x": unsupported protocol scheme "localhost")"},
      {Get("127.0.0.1:13100/x"), R"(Get "127.0.0.1:13100/x": unsupported protocol scheme "")"},
      {Get(server.Url("/to-file")),
       R"(Get "file:///etc/passwd": unsupported protocol scheme "file")"},
      {Get(server.Url("/to-ftp")), R"(Get "ftp://127.0.0.1/x": unsupported protocol scheme "ftp")"},
      {Get("http://[::1/x"), R"(parse "http://[::1/x": )"},
      {bad_header, "invalid header field value for \"X-Split\""},
      {bad_method, "invalid method \"GE T\""},
  };
  HttpClient client(Direct());
  for (const Case& c : cases) {
    HttpResponse res;
    Error err = client.Do(c.req, &res);
    ASSERT_FALSE(err.ok()) << c.want;
    EXPECT_NE(err.message().find(c.want), std::string::npos) << err.message();
  }
  // Only the two redirecting requests reached the server.
  EXPECT_EQ(server.RequestCount(), 2u);
}

TEST(HttpClientTest, TransportErrorNamesMethodAndMaskedUrl) {
  HttpClient client(Direct());
  std::string url = "http://user:secret@127.0.0.1:" + std::to_string(testing::ClosedPort()) + "/x";
  HttpRequest req = Get(url);
  req.method = "POST";
  HttpResponse res;
  Error err = client.Do(req, &res);
  ASSERT_FALSE(err.ok());
  std::string masked = "http://user:xxxxx@127.0.0.1:" + url.substr(url.rfind(':') + 1);
  EXPECT_EQ(err.message().rfind("Post \"" + masked + "\": ", 0), 0u) << err.message();
  EXPECT_EQ(err.message().find("secret"), std::string::npos);
}

TEST(HttpClientTest, BoundsTheWholeExchange) {
  HttpServer server;
  server.Handle("GET", "/silent", [&](const httplib::Request&, httplib::Response&) {
    server.WaitUntilStopping(20s);
  });
  // The head arrives, then the body stops after a few bytes.
  server.Handle("GET", "/stalls", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(100, "text/plain",
                             [&](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset == 0) return sink.write("0123456789", 10);
                               server.WaitUntilStopping(20s);
                               return false;
                             });
  });
  HttpOptions options = Direct();
  options.exchange_timeout = 300ms;
  HttpClient client(options);

  HttpResponse res;
  Error err = client.Do(Get(server.Url("/silent")), &res);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(
      err.message().rfind(
          "Get \"" + server.Url("/silent") + "\": exchange exceeded its time limit of 300ms", 0),
      0u)
      << err.message();

  ASSERT_TRUE(client.Do(Get(server.Url("/stalls")), &res).ok());
  EXPECT_EQ(res.status_code, 200);
  EXPECT_EQ(res.body, "0123456789");
  ASSERT_FALSE(res.body_error.ok());
  EXPECT_NE(res.body_error.message().find("time limit of 300ms"), std::string::npos)
      << res.body_error.message();
}

TEST(HttpClientTest, CapsOrDiscardsTheBody) {
  HttpServer server;
  server.Handle("GET", "/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(5000, 'b'), "text/plain");
  });
  HttpOptions capped = Direct();
  capped.max_body_size = 1000;
  HttpClient capped_client(capped);
  HttpResponse res;
  ASSERT_TRUE(capped_client.Do(Get(server.Url("/big")), &res).ok());
  EXPECT_EQ(res.status_code, 200);
  ASSERT_FALSE(res.body_error.ok());
  EXPECT_EQ(res.body_error.message(),
            "Get \"" + server.Url("/big") + "\": response body exceeds 1000 bytes");
  EXPECT_LE(res.body.size(), 1000u);

  HttpOptions discarding = Direct();
  discarding.max_body_size = 1000;
  discarding.discard_body = true;
  HttpClient discarding_client(discarding);
  ASSERT_TRUE(discarding_client.Do(Get(server.Url("/big")), &res).ok());
  EXPECT_TRUE(res.body_error.ok());
  EXPECT_EQ(res.body, "");
  EXPECT_EQ(res.body_size, 5000);
}

TEST(HttpClientTest, ServesManyThreadsAndReusesConnections) {
  for (bool plain : {false, true}) {
    SCOPED_TRACE(plain ? "plain" : "libcurl");
    HttpServer server;
    server.Handle("POST", "/checkresults", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 201;
      res.set_content(req.body, "text/plain");
    });
    HttpClient client(Direct(plain));
    constexpr int kThreads = 8;
    constexpr int kPerThread = 10;
    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          HttpRequest req;
          req.method = "POST";
          req.url = server.Url("/checkresults");
          req.body = std::to_string(t) + "/" + std::to_string(i);
          HttpResponse res;
          Error err = client.Do(req, &res);
          if (!err.ok() || res.status_code != 201 || res.body != req.body) ++failures[t];
        }
      });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;

    std::vector<testing::RecordedRequest> seen = server.Requests();
    ASSERT_EQ(seen.size(), size_t{kThreads * kPerThread});
    std::set<int> ports;
    for (const auto& r : seen) ports.insert(r.remote_port);
    // Each connection carried several requests (in practice one connection per thread).
    EXPECT_LT(ports.size(), seen.size() / 2);
  }
}

HttpRequest Post(const std::string& url) {
  HttpRequest r;
  r.method = "POST";
  r.url = url;
  r.headers.Add("Content-Type", "application/json");
  r.body = R"({"ID":"1"})";
  return r;
}

const std::string kNoContent = "HTTP/1.1 204 No Content\r\n\r\n";
const std::string kRequestTimeout =
    "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

// A server whose idle timeout writes an unasked 408 before it closes a kept connection: the next
// request does not take that 408 for its answer, but goes on a fresh connection.
TEST(HttpClientTest, AKeptConnectionTimedOutWhileIdleIsNotReused) {
  for (bool plain : {false, true}) {
    SCOPED_TRACE(plain ? "plain" : "libcurl");
    ScriptedServer server({{kNoContent, false, false, kRequestTimeout},
                           {kNoContent, false, false, kRequestTimeout},
                           {kNoContent}});
    HttpOptions options = Direct(plain);
    options.exchange_timeout = 5s;
    HttpClient client(options);
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      HttpResponse res;
      Error err = client.Do(Post(server.Url("/checkresults")), &res);
      ASSERT_TRUE(err.ok()) << err.message();
      EXPECT_EQ(res.status_code, 204);
      if (i < 2) {
        ASSERT_TRUE(server.TimeOutIdle());
      }
    }
    EXPECT_EQ(server.Requests().size(), 3u);
    EXPECT_EQ(server.Connections(), 3);
    // The plain client looks at a kept connection before it sends on it. libcurl 7.88 takes a
    // readable one for alive and reads the 408; the client then sends once more.
    if (plain) {
      EXPECT_EQ(server.BytesAfterIdleTimeout(), 0u);
    }
  }
}

// The second request goes on the connection the first one left open and meets each answer below;
// whether it is sent once more on a fresh connection, where a third answer waits.
TEST(HttpClientTest, SendsOnceMoreOnlyWhatAKeptConnectionLeftUnanswered) {
  struct Case {
    std::string name;
    ScriptedServer::Answer second;
    bool again;
  };
  const Case cases[] = {
      {"closed before any byte", {"", true}, true},
      {"a 408 as the server closes", {kRequestTimeout, true}, true},
      {"part of an answer, then closed", {"HTTP/1.1 200 OK\r\nContent-Le", true}, false},
      {"an answer cut short in its body",
       {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", true},
       false},
  };
  for (bool plain : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (plain ? " plain" : " libcurl"));
      ScriptedServer server({{kNoContent}, c.second, {kNoContent}});
      HttpOptions options = Direct(plain);
      options.exchange_timeout = 5s;
      HttpClient client(options);
      HttpResponse res;
      ASSERT_TRUE(client.Do(Post(server.Url("/checkresults")), &res).ok());
      Error err = client.Do(Post(server.Url("/checkresults")), &res);
      if (c.again) {
        ASSERT_TRUE(err.ok()) << err.message();
        EXPECT_EQ(res.status_code, 204);
        EXPECT_EQ(server.Requests().size(), 3u);
        EXPECT_EQ(server.Connections(), 2);
      } else {
        EXPECT_EQ(server.Requests().size(), 2u);
        EXPECT_EQ(server.Connections(), 1);
      }
    }
  }
}

// A 408 on a fresh connection is the answer: there is no kept connection to blame.
TEST(HttpClientTest, A408OnAFreshConnectionIsTheAnswer) {
  for (bool plain : {false, true}) {
    SCOPED_TRACE(plain ? "plain" : "libcurl");
    ScriptedServer server({{kRequestTimeout, true}, {kNoContent}});
    HttpClient client(Direct(plain));
    HttpResponse res;
    Error err = client.Do(Post(server.Url("/checkresults")), &res);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(res.status_code, 408);
    EXPECT_EQ(server.Requests().size(), 1u);
  }
}

TEST(HttpClientTest, SendsThroughTheEnvironmentsProxyButNotForLoopback) {
  HttpServer proxy;
  proxy.Handle("GET", "*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("via proxy", "text/plain");
  });
  HttpServer origin;
  origin.Handle("GET", "/direct", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("direct", "text/plain");
  });
  ScopedEnv env;
  env.Set("HTTP_PROXY", proxy.Url("").c_str());
  env.Set("NO_PROXY", "skipped.invalid");
  env.Set("no_proxy", nullptr);
  // A client whose direct exchanges go plain sends through the proxy all the same.
  for (bool plain : {false, true}) {
    SCOPED_TRACE(plain ? "plain" : "libcurl");
    HttpOptions options;  // proxy settings from the environment
    options.own_connections = plain;
    HttpClient client(options);
    const size_t before = proxy.RequestCount();

    HttpResponse res;
    ASSERT_TRUE(client.Do(Get("http://origin.invalid/page"), &res).ok());
    EXPECT_EQ(res.body, "via proxy");
    auto seen = proxy.WaitForRequest(before + 1, 5s);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->target, "http://origin.invalid/page");

    ASSERT_TRUE(client.Do(Get(origin.Url("/direct")), &res).ok());
    EXPECT_EQ(res.body, "direct");
    EXPECT_FALSE(client.Do(Get("http://skipped.invalid/"), &res).ok());
    EXPECT_EQ(proxy.RequestCount(), before + 1);
  }
}

}  // namespace
}  // namespace vantorel::platform
