#include "shared/client/client.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/log.hpp"
#include "shared/version.hpp"
#include "testing/certs.hpp"
#include "testing/http_server.hpp"
#include "testing/log_capture.hpp"
#include "testing/net.hpp"

namespace vantorel::shared::client {
namespace {

using namespace std::chrono_literals;
using platform::Error;
using platform::Time;
using testing::HttpServer;
using testing::LogCapture;

// Installs a fresh process-wide HTTP client for one test (so its connections close with the
// test) and puts the previous one back. Declare it after the test's servers.
class ScopedHttpClient {
 public:
  explicit ScopedHttpClient(platform::HttpOptions options = CoordinatorHttpOptions()) {
    options.proxy = platform::ProxySettings{};
    previous_ =
        ReplaceHttpClientForTest(std::make_shared<platform::HttpClient>(std::move(options)));
  }
  ~ScopedHttpClient() { ReplaceHttpClientForTest(previous_); }

 private:
  std::shared_ptr<platform::HttpClient> previous_;
};

const testing::TestCertificates& Certs() {
  static const testing::TestCertificates certs;
  return certs;
}

// The coordinator client's options, trusting the test CA.
platform::HttpOptions TrustingTestCa() {
  platform::HttpOptions options = CoordinatorHttpOptions();
  options.tls_trust = platform::TlsTrust{Certs().ca_file(), ""};
  return options;
}

// Sets how the agent was started for one test, and puts the setting back.
class ScopedStart {
 public:
  explicit ScopedStart(bool https) : previous_(StartedWithHttps()) { SetStartedWithHttps(https); }
  ~ScopedStart() { SetStartedWithHttps(previous_); }

 private:
  const bool previous_;
};

std::string ClosedEndpoint() { return "127.0.0.1:" + std::to_string(testing::ClosedPort()); }

constexpr char kConfigJson[] =
    R"({"ID":"0b5c6a3e-1f2d-4c5b-8a9e-0f1e2d3c4b5a","Name":"web-1",)"
    R"("Coordinators":["c1:13100"],"Checks":[],"Modified":"2016-09-01T12:00:00Z"})";

// A configuration that a test can tell apart from anything decoded later.
model::AgentConfig EarlierConfig() {
  model::AgentConfig config;
  config.Name = "earlier";
  config.Coordinators = {"old:13100"};
  model::Check check;
  check.Name = "disk";
  check.Parameters = {{"filesystem", "/"}};
  config.Checks.push_back(check);
  return config;
}

bool SameConfig(const model::AgentConfig& a, const model::AgentConfig& b) {
  return platform::ValueString(a) == platform::ValueString(b);
}

model::CheckResult SomeResult() {
  model::CheckResult r;
  r.SubjectID.bytes[0] = 1;
  r.CheckID.bytes[0] = 2;
  r.ID.bytes[0] = 3;
  r.Time = platform::TimeFromUnixNano(1472731200000000000);
  r.Status = model::CheckStatus::OK;
  return r;
}

void Answer(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "application/json");
}

std::vector<std::string> EntriesContaining(const LogCapture& log, const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& e : log.Entries()) {
    if (e.find(text) != std::string::npos) out.push_back(e);
  }
  return out;
}

TEST(ClientTest, EmptyEndpointListFailsAtOnceAndLogsNothing) {
  LogCapture log;
  model::AgentConfig config = EarlierConfig();
  Time expires;
  Error err = GetObject("/configuration/x", {}, {}, &config, &expires);
  EXPECT_EQ(err.message(), "No endpoints provided.");
  EXPECT_FALSE(err == ErrAllEndpointsFailed);
  err = SendObject("POST", "/checkresults", {}, SomeResult());
  EXPECT_EQ(err.message(), "No endpoints provided.");
  EXPECT_TRUE(log.Entries().empty());
  EXPECT_TRUE(SameConfig(config, EarlierConfig()));
}

TEST(ClientTest, FixedErrorsAreComparedByIdentity) {
  EXPECT_EQ(ErrNotModified.message(), "Requested object not modified.");
  EXPECT_EQ(ErrAllEndpointsFailed.message(),
            "All endpoints failed. See log for individual errors.");
  EXPECT_FALSE(Error::New(ErrAllEndpointsFailed.message()) == ErrAllEndpointsFailed);
}

// Three endpoints of which only the one tried third in each call answers: two failures are
// logged, then the fetch succeeds; the order differs between calls.
TEST(ClientTest, FailsOverInAFreshRandomOrderEachCall) {
  HttpServer servers[3];
  std::mutex mu;
  std::vector<int> tried;  // server index, in the order contacted, over all calls
  for (int i = 0; i < 3; ++i) {
    servers[i].Handle("GET", "/configuration/web-1",
                      [&, i](const httplib::Request&, httplib::Response& res) {
                        std::lock_guard<std::mutex> lock(mu);
                        tried.push_back(i);
                        if (tried.size() % 3 == 0) {
                          res.set_header("Expires", "Thu, 01 Sep 2016 12:05:00 GMT");
                          Answer(res, 200, kConfigJson);
                        } else {
                          Answer(res, 503, "busy");
                        }
                      });
  }
  ScopedHttpClient client;
  std::vector<std::string> endpoints;
  for (auto& s : servers) endpoints.push_back(s.Address());

  constexpr int kCalls = 12;
  std::set<std::vector<int>> orders;
  for (int call = 0; call < kCalls; ++call) {
    LogCapture log;
    model::AgentConfig config;
    Time expires;
    ASSERT_TRUE(GetObject("/configuration/web-1", {}, endpoints, &config, &expires).ok());
    EXPECT_EQ(config.Name, "web-1");
    EXPECT_EQ(expires.unix_sec, 1472731500);

    std::vector<int> order(tried.end() - 3, tried.end());
    EXPECT_EQ(std::set<int>(order.begin(), order.end()).size(), 3u) << "each endpoint once";
    orders.insert(order);

    std::vector<std::string> want;
    for (int k = 0; k < 3; ++k) {
      std::string url = servers[order[k]].Url("/configuration/web-1");
      want.push_back("Received object from " + url + " in ");
      if (k < 2) want.push_back(url + " => 503: 503 Service Unavailable");
    }
    std::vector<std::string> got;
    for (const std::string& e : log.Entries()) {
      if (e.rfind("[DEBUG] Config: ", 0) == 0) continue;
      got.push_back(e);
    }
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < want.size(); ++k) {
      EXPECT_EQ(got[k].substr(0, want[k].size()), want[k]) << got[k];
    }
  }
  EXPECT_GT(orders.size(), 1u) << "the same order in every call";
}

TEST(ClientTest, ReceivedLineShowsTheDurationText) {
  HttpServer server;
  server.Handle("GET", "/c", [](const httplib::Request&, httplib::Response& res) {
    Answer(res, 200, kConfigJson);
  });
  ScopedHttpClient client;
  LogCapture log;
  model::AgentConfig config;
  Time expires;
  ASSERT_TRUE(GetObject("/c", {}, {server.Address()}, &config, &expires).ok());
  auto lines = EntriesContaining(log, "Received object from");
  ASSERT_EQ(lines.size(), 1u);
  std::regex form("Received object from " + server.Url("/c") +
                  R"( in [0-9]+(\.[0-9]+)?(ns|µs|ms|s))");
  EXPECT_TRUE(std::regex_match(lines[0], form)) << lines[0];
}

// One endpoint, one failure: what the log shows.
TEST(ClientTest, FailingEndpointIsLoggedWithItsReason) {
  HttpServer server;
  server.Handle("GET", "/missing",
                [](const httplib::Request&, httplib::Response& res) { Answer(res, 404, "{}"); });
  server.Handle("GET", "/notjson", [](const httplib::Request&, httplib::Response& res) {
    Answer(res, 200, "{not json");
  });
  ScopedHttpClient client;
  struct Case {
    std::string endpoint, path, want;
  };
  const std::string closed = ClosedEndpoint();
  const Case cases[] = {
      {server.Address(), "/missing", "=> 404: 404 Not Found"},
      {closed, "/c", "=> Get \"http://" + closed + "/c\": "},
      // An endpoint that holds a scheme other than http and https gives a URL that fails.
      {"ftp://" + server.Address(), "/c", "=> Get \"http://ftp://" + server.Address() + "/c\""},
      {server.Address(), "/notjson", "=> "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint + c.path);
    LogCapture log;
    model::AgentConfig config = EarlierConfig();
    Time expires;
    Error err = GetObject(c.path, {}, {c.endpoint}, &config, &expires);
    EXPECT_TRUE(err == ErrAllEndpointsFailed);
    EXPECT_TRUE(SameConfig(config, EarlierConfig()));
    EXPECT_EQ(log.Count("Received object from http://" + c.endpoint + c.path + " in "), 1);
    auto failures = EntriesContaining(log, " => ");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].rfind("http://" + c.endpoint + c.path + " " + c.want, 0), 0u)
        << failures[0];
  }
}

TEST(ClientTest, SendFailuresAreLoggedWithoutAReceivedLine) {
  HttpServer server;
  server.Handle("POST", "/checkresults", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("oops", "text/plain");
  });
  ScopedHttpClient client;
  LogCapture log;
  const std::string closed = ClosedEndpoint();
  Error err = SendObject("POST", "/checkresults", {closed}, SomeResult());
  EXPECT_TRUE(err == ErrAllEndpointsFailed);
  ASSERT_EQ(log.Entries().size(), 1u);
  EXPECT_EQ(log.Entries()[0].rfind("http://" + closed + "/checkresults => Post \"", 0), 0u)
      << log.Entries()[0];

  err = SendObject("POST", "/checkresults", {server.Address()}, SomeResult());
  EXPECT_TRUE(err == ErrAllEndpointsFailed);
  std::string url = server.Url("/checkresults");
  EXPECT_EQ(EntriesContaining(log, " => ").back(),
            url + " => " + url + " returned 500 Internal Server Error: oops");
  EXPECT_EQ(log.Count("Saved object"), 0);
}

TEST(ClientTest, SendPostsTheEncodedResultWithItsHeaders) {
  HttpServer server;
  std::atomic<int> status{201};
  server.Handle("POST", "/checkresults", [&](const httplib::Request&, httplib::Response& res) {
    res.status = status.load();
  });
  ScopedHttpClient client;
  std::string want_body;
  ASSERT_TRUE(model::EncodeCheckResult(SomeResult(), &want_body).ok());
  for (int code : {201, 204, 304}) {
    SCOPED_TRACE(code);
    status = code;
    LogCapture log;
    size_t before = server.RequestCount();
    ASSERT_TRUE(SendObject("POST", "/checkresults", {server.Address()}, SomeResult()).ok());
    EXPECT_EQ(log.Count("Saved object to " + server.Url("/checkresults") + " in "), 1);
    auto seen = server.WaitForRequest(before + 1, 5s);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->method, "POST");
    EXPECT_EQ(seen->body, want_body);
    EXPECT_EQ(seen->Header("Content-Length"), std::to_string(want_body.size()));
    EXPECT_EQ(seen->Header("Content-Type"), "application/json");
    EXPECT_EQ(seen->Header("Accept"), "application/json");
    EXPECT_EQ(seen->Header("User-Agent"), UserAgent());
  }
}

TEST(ClientTest, UserAgentNamesVersionPlatformAndToolchain) {
  EXPECT_EQ(UserAgent(),
            "Vantorel/" + std::string(shared::Version) + " (linux; amd64) " + VANTOREL_TOOLCHAIN);
  EXPECT_EQ(UserAgent().rfind("Vantorel/0.4.1 (linux; amd64) ", 0), 0u);
  EXPECT_EQ(UserAgent().find(' ', 30), std::string::npos) << "toolchain is one word";
}

TEST(ClientTest, CallerHeadersReplaceTheDefaultsWithoutRegardToCase) {
  HttpServer server;
  server.Handle("GET", "/c", [](const httplib::Request&, httplib::Response& res) {
    Answer(res, 200, kConfigJson);
  });
  ScopedHttpClient client;
  model::AgentConfig config;
  Time expires;
  ASSERT_TRUE(GetObject("/c", {{"accept", "text/plain"}, {"If-Modified-Since", "x"}},
                        {server.Address()}, &config, &expires)
                  .ok());
  auto seen = server.WaitForRequest(1, 5s);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->headers.count("Accept"), 1u);
  EXPECT_EQ(seen->Header("Accept"), "text/plain");
  EXPECT_EQ(seen->Header("User-Agent"), UserAgent());
  EXPECT_EQ(seen->Header("If-Modified-Since"), "x");
}

TEST(ClientTest, NotModifiedKeepsThePayloadAndReturnsExpires) {
  HttpServer server;
  server.Handle("GET", "/c", [](const httplib::Request&, httplib::Response& res) {
    res.status = 304;
    res.set_header("Expires", "Thu, 01 Sep 2016 12:05:00 GMT");
  });
  ScopedHttpClient client;
  LogCapture log;
  model::AgentConfig config = EarlierConfig();
  Time expires;
  ASSERT_TRUE(GetObject("/c", {}, {server.Address()}, &config, &expires).ok());
  EXPECT_EQ(expires.unix_sec, 1472731500);
  EXPECT_TRUE(SameConfig(config, EarlierConfig()));
  EXPECT_EQ(log.Count("[DEBUG]"), 0);
  EXPECT_EQ(log.Count("Received object from"), 1);
  EXPECT_EQ(log.Entries().size(), 1u);
}

TEST(ClientTest, UnreadableExpiresIsLoggedAndGivesZeroTime) {
  HttpServer server;
  std::string expires_header;
  std::mutex mu;
  server.Handle("GET", "/c", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu);
    if (!expires_header.empty()) res.set_header("Expires", expires_header);
    Answer(res, 200, kConfigJson);
  });
  ScopedHttpClient client;
  const std::string cases[] = {
      "",                                  // missing
      "Thursday, 01-Sep-16 12:05:00 GMT",  // RFC 850
      "Thu Sep  1 12:05:00 2016",          // asctime
      "Thu, 01 Sep 2016 12:05:00 UTC",     // another zone
      "Thu, 01 Sep 2016 12:05:00 +0000",
  };
  for (const std::string& value : cases) {
    SCOPED_TRACE(value);
    {
      std::lock_guard<std::mutex> lock(mu);
      expires_header = value;
    }
    LogCapture log;
    model::AgentConfig config = EarlierConfig();
    Time expires = platform::Now();
    ASSERT_TRUE(GetObject("/c", {}, {server.Address()}, &config, &expires).ok());
    EXPECT_TRUE(expires.IsZero());
    EXPECT_EQ(config.Name, "web-1") << "the body is still decoded";
    Time ignored;
    Error parse = platform::ParseHTTPDate(value, &ignored);
    ASSERT_FALSE(parse.ok());
    EXPECT_EQ(log.Count(parse.message()), 1);
  }
}

// An answer is written out whole in its debugging entry, valid or not; its line feeds and terminal
// escapes come out escaped, so an answer cannot add a line of its own to the log.
TEST(ClientTest, AnswerCannotForgeLogLines) {
  const std::string forged = "2026/01/01 00:00:00 Recorded disk-root result 1";
  HttpServer server;
  server.Handle("GET", "/c", [&](const httplib::Request&, httplib::Response& res) {
    Answer(res, 200, "{\"Name\":\"x\"}\n" + forged + "\r\x1b[2J\n");
  });
  ScopedHttpClient client;
  LogCapture log;
  model::AgentConfig config = EarlierConfig();
  Time expires;
  EXPECT_FALSE(GetObject("/c", {}, {server.Address()}, &config, &expires).ok());
  std::vector<std::string> debug = EntriesContaining(log, "[DEBUG] Config: ");
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0], "[DEBUG] Config: {\"Name\":\"x\"}\\n" + forged + "\\r\\x1b[2J\\n");
  for (const std::string& e : log.Entries()) {
    EXPECT_EQ(e.find("\n" + forged), std::string::npos) << e;
  }
}

// The first endpoint tried writes part of its answer before failing to decode; the second
// answers with only some keys. The record holds the earlier values merged with the second answer
// and nothing of the first.
TEST(ClientTest, BadAnswerLeavesTheRecordForTheNextEndpoint) {
  HttpServer servers[2];
  std::mutex mu;
  int calls = 0;
  for (auto& s : servers) {
    s.Handle("GET", "/c", [&](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu);
      if (++calls % 2 == 1) {
        Answer(res, 200, R"({"Name":"half-written","Coordinators":["bad:1"],"ID":"nope"})");
      } else {
        Answer(res, 200, R"({"Coordinators":["good:13100"]})");
      }
    });
  }
  ScopedHttpClient client;
  LogCapture log;
  model::AgentConfig config = EarlierConfig();
  Time expires;
  ASSERT_TRUE(
      GetObject("/c", {}, {servers[0].Address(), servers[1].Address()}, &config, &expires).ok());
  model::AgentConfig want = EarlierConfig();
  want.Coordinators = {"good:13100"};
  EXPECT_TRUE(SameConfig(config, want)) << platform::ValueString(config);
  EXPECT_EQ(log.Count("[DEBUG] Config: {\"Name\":\"half-written\""), 1);
  EXPECT_EQ(log.Count("[DEBUG] Config: {\"Coordinators\":[\"good:13100\"]}"), 1);
  EXPECT_EQ(EntriesContaining(log, " => ").size(), 1u);
}

// GET /from answers with a redirect to /to; each case says whether the client went on to /to.
TEST(ClientTest, FollowsRedirectsAsTheMethodAllows) {
  struct Case {
    bool post;
    int code;
    bool followed;
    bool ok;
  };
  const Case cases[] = {
      {false, 301, true, true},
      {false, 302, true, true},
      {false, 303, true, true},
      {false, 307, true, true},
      // Not followed: the redirect is the answer, and its body is no configuration.
      {false, 308, false, false},
      {true, 302, true, true},
      {true, 303, true, true},
      // Not followed: any status below 400 is a successful send.
      {true, 301, false, true},
      {true, 307, false, true},
      {true, 308, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.post ? "POST " : "GET ") + std::to_string(c.code));
    HttpServer server;
    server.Handle("*", "/from", [&](const httplib::Request&, httplib::Response& res) {
      res.status = c.code;
      res.set_header("Location", "/to");
      res.set_content("moved", "text/plain");
    });
    server.Handle("GET", "/to", [](const httplib::Request&, httplib::Response& res) {
      Answer(res, 200, kConfigJson);
    });
    ScopedHttpClient client;
    Error err;
    if (c.post) {
      err = SendObject("POST", "/from", {server.Address()}, SomeResult());
    } else {
      model::AgentConfig config;
      Time expires;
      err = GetObject("/from", {}, {server.Address()}, &config, &expires);
      if (c.ok) {
        EXPECT_EQ(config.Name, "web-1");
      }
    }
    EXPECT_EQ(err.ok(), c.ok) << err.message();
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), c.followed ? 2u : 1u);
    if (c.followed) {
      EXPECT_EQ(requests[1].method, "GET");
      EXPECT_EQ(requests[1].body, "");
    }
  }
}

TEST(ClientTest, TenthRedirectFailsTheEndpoint) {
  HttpServer server;
  server.Handle("GET", "*", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/r" + std::to_string(std::atoi(req.path.substr(2).c_str()) + 1));
  });
  ScopedHttpClient client;
  LogCapture log;
  model::AgentConfig config;
  Time expires;
  EXPECT_TRUE(GetObject("/r0", {}, {server.Address()}, &config, &expires) == ErrAllEndpointsFailed);
  EXPECT_EQ(server.RequestCount(), 10u);
  EXPECT_EQ(log.Count(server.Url("/r0") + " => Get \"" + server.Url("/r10") +
                      "\": stopped after 10 redirects"),
            1);
}

TEST(ClientTest, ExchangeBoundFailsASilentEndpoint) {
  EXPECT_EQ(CoordinatorHttpOptions().exchange_timeout, std::chrono::seconds(60));
  EXPECT_EQ(CoordinatorHttpOptions().connect_timeout, std::chrono::seconds(30));

  HttpServer silent;
  silent.Handle("*", "*", [&](const httplib::Request&, httplib::Response&) {
    silent.WaitUntilStopping(20s);
  });
  HttpServer answering;
  answering.Handle("GET", "/c", [](const httplib::Request&, httplib::Response& res) {
    Answer(res, 200, kConfigJson);
  });
  platform::HttpOptions options = CoordinatorHttpOptions();
  options.exchange_timeout = 300ms;
  ScopedHttpClient client(options);
  LogCapture log;

  EXPECT_TRUE(SendObject("POST", "/checkresults", {silent.Address()}, SomeResult()) ==
              ErrAllEndpointsFailed);
  EXPECT_EQ(log.Count(silent.Url("/checkresults") + " => Post \"" + silent.Url("/checkresults") +
                      "\": exchange exceeded its time limit of 300ms"),
            1);

  model::AgentConfig config;
  Time expires;
  ASSERT_TRUE(GetObject("/c", {}, {silent.Address(), answering.Address()}, &config, &expires).ok());
  EXPECT_EQ(config.Name, "web-1");
}

TEST(ClientTest, PasswordsAreMaskedInLogLinesAndErrors) {
  HttpServer server;
  server.Handle("GET", "/c", [](const httplib::Request&, httplib::Response& res) {
    // The second spelling of "@" is one a word-based pass over the raw text cannot see.
    Answer(
        res, 200,
        R"({"Coordinators":["agent:hunter2@c1:13100","agent:hunter2\u0040c2:13100"],"ID":"bad"})");
  });
  server.Handle("POST", "/checkresults", [](const httplib::Request&, httplib::Response& res) {
    res.status = 400;
    res.set_content("no thanks, agent:hunter2@c1:13100", "text/plain");
  });
  ScopedHttpClient client;
  LogCapture log;
  const std::string with_password = "agent:hunter2@" + server.Address();
  const std::string closed = "agent:hunter2@" + ClosedEndpoint();
  model::AgentConfig config;
  Time expires;
  EXPECT_FALSE(GetObject("/c", {}, {with_password}, &config, &expires).ok());
  EXPECT_FALSE(GetObject("/c", {}, {closed}, &config, &expires).ok());
  EXPECT_FALSE(SendObject("POST", "/checkresults", {with_password}, SomeResult()).ok());
  EXPECT_FALSE(SendObject("POST", "/checkresults", {closed}, SomeResult()).ok());

  auto entries = log.Entries();
  ASSERT_GE(entries.size(), 6u);
  for (const std::string& e : entries) EXPECT_EQ(e.find("hunter2"), std::string::npos) << e;
  EXPECT_EQ(
      log.Count(
          "[DEBUG] Config: {\"Coordinators\":[\"agent:xxxxx@c1:13100\",\"agent:xxxxx@c2:13100\"]"),
      1);
  EXPECT_EQ(log.Count("Received object from http://agent:xxxxx@" + server.Address() + "/c in "), 1);
  EXPECT_EQ(log.Count("returned 400 Bad Request: no thanks, agent:xxxxx@c1:13100"), 1);
  // The server still got the credentials.
  auto seen = server.WaitForRequest(1, 5s);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->Header("Authorization"), "Basic YWdlbnQ6aHVudGVyMg==");
}

TEST(ClientTest, ConcurrentSendsShareConnections) {
  HttpServer server;
  server.Handle("POST", "/checkresults",
                [](const httplib::Request&, httplib::Response& res) { res.status = 201; });
  ScopedHttpClient client;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 8;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        if (!SendObject("POST", "/checkresults", {server.Address()}, SomeResult()).ok()) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), size_t{kThreads * kPerThread});
  std::set<int> ports;
  for (const auto& r : requests) ports.insert(r.remote_port);
  // Each connection carried several requests (in practice one connection per thread).
  EXPECT_LT(ports.size(), requests.size() / 2);
}

// Which way each form of endpoint goes, by how the agent was started: an agent started with https
// never sends anything plain.
TEST(ClientTest, EndpointsGoPlainOrOverTlsByHowTheAgentWasStarted) {
  const testing::TestCertificates& certs = Certs();
  HttpServer plain;
  HttpServer tls(certs.good.cert, certs.good.key);
  for (HttpServer* s : {&plain, &tls}) {
    s->Handle("GET", "/c", [](const httplib::Request&, httplib::Response& res) {
      Answer(res, 200, kConfigJson);
    });
    s->Handle("POST", "/checkresults",
              [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  }
  ScopedHttpClient client(TrustingTestCa());
  const std::string P = plain.Address();
  const std::string T = tls.Address();
  struct Case {
    bool https_start;
    std::string endpoint;
    HttpServer* reached;  // nullptr: the call fails
    std::string why;      // what the failure says (the error, or the endpoint's line)
  };
  const Case cases[] = {
      {false, P, &plain, ""},
      {false, "http://" + P, &plain, ""},
      {false, "https://" + T, &tls, ""},
      {true, T, &tls, ""},
      {true, "https://" + T, &tls, ""},
      {true, "HTTPS://" + T, &tls, ""},
      {true, "http://" + P, nullptr,
       "No endpoints used: an agent started with an https coordinator does not use plain http "
       "ones."},
      {true, P, nullptr, "https://" + P + "/c => Get \"https://" + P + "/c\": TLS handshake: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.https_start ? "started with https, " : "started plain, ") + c.endpoint);
    ScopedStart start(c.https_start);
    LogCapture log;
    const size_t plain_before = plain.RequestCount();
    const size_t tls_before = tls.RequestCount();
    model::AgentConfig config;
    Time expires;
    Error got = GetObject("/c", {}, {c.endpoint}, &config, &expires);
    Error sent = SendObject("POST", "/checkresults", {c.endpoint}, SomeResult());
    EXPECT_EQ(plain.RequestCount() - plain_before, c.reached == &plain ? 2u : 0u);
    EXPECT_EQ(tls.RequestCount() - tls_before, c.reached == &tls ? 2u : 0u);
    if (c.reached != nullptr) {
      EXPECT_TRUE(got.ok()) << got.message();
      EXPECT_EQ(config.Name, "web-1");
      EXPECT_TRUE(sent.ok()) << sent.message();
      continue;
    }
    EXPECT_FALSE(got.ok());
    EXPECT_FALSE(sent.ok());
    if (got == ErrAllEndpointsFailed) {
      EXPECT_EQ(EntriesContaining(log, c.why).size(), 1u);
    } else {
      EXPECT_EQ(got.message(), c.why);
      EXPECT_EQ(sent.message(), c.why);
      EXPECT_TRUE(log.Entries().empty());
    }
  }
}

TEST(ClientTest, AnAgentStartedWithHttpsPassesPlainEndpointsOverInSilence) {
  const testing::TestCertificates& certs = Certs();
  HttpServer plain;
  HttpServer tls(certs.good.cert, certs.good.key);
  for (HttpServer* s : {&plain, &tls}) {
    s->Handle("POST", "/checkresults",
              [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  }
  ScopedHttpClient client(TrustingTestCa());
  ScopedStart start(true);
  LogCapture log;
  const std::vector<std::string> endpoints = {"http://" + plain.Address(), tls.Address()};
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(SendObject("POST", "/checkresults", endpoints, SomeResult()).ok());
  }
  EXPECT_EQ(tls.RequestCount(), 20u);
  EXPECT_EQ(plain.RequestCount(), 0u);
  EXPECT_EQ(log.Count("Saved object to " + tls.Url("/checkresults") + " in "), 20);
  EXPECT_EQ(log.Entries().size(), 20u);
  EXPECT_EQ(UnusedEndpoints(endpoints), std::vector<std::string>{endpoints[0]});
  ScopedStart plain_start(false);
  EXPECT_TRUE(UnusedEndpoints(endpoints).empty());
}

// Given a list of plain http coordinators only, an agent started with https keeps to the
// coordinator of its first fetch instead of failing every exchange until a restart.
TEST(ClientTest, AnAgentStartedWithHttpsKeepsItsCoordinatorWhenAListHasNoneItMayUse) {
  const testing::TestCertificates& certs = Certs();
  HttpServer plain;
  HttpServer tls(certs.good.cert, certs.good.key);
  for (HttpServer* s : {&plain, &tls}) {
    s->Handle("GET", "/c", [](const httplib::Request&, httplib::Response& res) {
      Answer(res, 200, kConfigJson);
    });
    s->Handle("POST", "/checkresults",
              [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  }
  ScopedHttpClient client(TrustingTestCa());
  ScopedStart start(true);
  model::AgentConfig config;
  Time expires;
  ASSERT_TRUE(GetObject("/c", {}, {"https://" + tls.Address()}, &config, &expires).ok());
  const std::vector<std::string> plain_only = {"http://" + plain.Address()};
  EXPECT_TRUE(GetObject("/c", {}, plain_only, &config, &expires).ok());
  EXPECT_TRUE(SendObject("POST", "/checkresults", plain_only, SomeResult()).ok());
  EXPECT_EQ(plain.RequestCount(), 0u);
  EXPECT_EQ(tls.RequestCount(), 3u);
  // A list with an endpoint it may use is used as it is.
  ASSERT_TRUE(SendObject("POST", "/checkresults", {tls.Address()}, SomeResult()).ok());
  EXPECT_EQ(tls.RequestCount(), 4u);
}

// Each TLS failure fails its endpoint like any other, with a line that names the cause.
TEST(ClientTest, ATlsFailureFailsItsEndpointNamingTheCause) {
  const testing::TestCertificates& certs = Certs();
  HttpServer expired(certs.expired.cert, certs.expired.key);
  HttpServer wrong_name(certs.wrong_name.cert, certs.wrong_name.key);
  HttpServer unknown(certs.unknown.cert, certs.unknown.key);
  HttpServer plain;
  ScopedHttpClient client(TrustingTestCa());
  ScopedStart start(true);
  struct Case {
    const HttpServer* server;
    std::string cause;
  };
  const Case cases[] = {
      {&expired, "certificate expired (certificate has expired)"},
      {&wrong_name, "certificate not valid for 127.0.0.1 (IP address mismatch)"},
      {&unknown,
       "certificate signed by an unknown issuer (unable to get local issuer certificate)"},
      {&plain, "the server does not speak TLS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause);
    LogCapture log;
    model::AgentConfig config = EarlierConfig();
    Time expires;
    EXPECT_TRUE(GetObject("/c", {}, {c.server->Address()}, &config, &expires) ==
                ErrAllEndpointsFailed);
    EXPECT_TRUE(SameConfig(config, EarlierConfig()));
    EXPECT_TRUE(SendObject("POST", "/checkresults", {c.server->Address()}, SomeResult()) ==
                ErrAllEndpointsFailed);
    const std::string base = "https://" + c.server->Address();
    EXPECT_EQ(log.Count(base + "/c => Get \"" + base + "/c\": TLS handshake: " + c.cause), 1);
    EXPECT_EQ(log.Count(base + "/checkresults => Post \"" + base +
                        "/checkresults\": TLS handshake: " + c.cause),
              1);
    EXPECT_EQ(EntriesContaining(log, " => ").size(), 2u);
  }
}

TEST(ClientTest, PasswordsOfHttpsEndpointsAreMasked) {
  HttpServer server(Certs().good.cert, Certs().good.key);
  server.Handle("GET", "/c", [](const httplib::Request&, httplib::Response& res) {
    Answer(res, 200, kConfigJson);
  });
  server.Handle("POST", "/checkresults", [](const httplib::Request&, httplib::Response& res) {
    res.status = 400;
    res.set_content("no thanks", "text/plain");
  });
  ScopedHttpClient client(TrustingTestCa());
  for (bool https_start : {false, true}) {
    ScopedStart start(https_start);
    const std::string endpoint =
        (https_start ? "" : "https://") + std::string("agent:hunter2@") + server.Address();
    SCOPED_TRACE(endpoint);
    LogCapture log;
    model::AgentConfig config;
    Time expires;
    EXPECT_TRUE(GetObject("/c", {}, {endpoint}, &config, &expires).ok());
    EXPECT_FALSE(SendObject("POST", "/checkresults", {endpoint}, SomeResult()).ok());
    for (const std::string& e : log.Entries()) EXPECT_EQ(e.find("hunter2"), std::string::npos) << e;
    EXPECT_EQ(log.Count("Received object from https://agent:xxxxx@" + server.Address() + "/c in "),
              1);
    EXPECT_EQ(log.Count("https://agent:xxxxx@" + server.Address() + "/checkresults => "), 1);
  }
  // The server got the credentials, over TLS.
  auto seen = server.WaitForRequest(1, 5s);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->Header("Authorization"), "Basic YWdlbnQ6aHVudGVyMg==");
}

TEST(ClientDeathTest, UnencodableResultEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  model::CheckResult result = SomeResult();
  result.Time.unix_sec = 253402300800;  // year 10000
  std::string ignored;
  Error encode = model::EncodeCheckResult(result, &ignored);
  ASSERT_FALSE(encode.ok());
  // The fatal line is the encoder's message; nothing is sent.
  EXPECT_EXIT(SendObject("POST", "/checkresults", {"127.0.0.1:1"}, result),
              ::testing::ExitedWithCode(1), "cannot encode CheckResult.Time");
}

}  // namespace
}  // namespace vantorel::shared::client
