// https through HttpClient, over its own connections and through libcurl: verification, trust,
// kept connections, and the bounds of a handshake.
#include "platform/tls.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/http.hpp"
#include "platform/tls_api.hpp"
#include "testing/certs.hpp"
#include "testing/http_server.hpp"
#include "testing/net.hpp"
#include "testing/scoped_env.hpp"

namespace vantorel::platform {
namespace {

using namespace std::chrono_literals;
using testing::HttpServer;
using testing::ScopedEnv;
using testing::TestCertificates;

const TestCertificates& Certs() {
  static const TestCertificates certs;
  return certs;
}

// own: over the client's own connections; otherwise through libcurl, as the HTTP check goes.
HttpOptions Options(bool own, std::optional<TlsTrust> trust) {
  HttpOptions o;
  o.proxy = ProxySettings{};
  o.own_connections = own;
  o.tls_trust = std::move(trust);
  o.exchange_timeout = 10s;
  return o;
}

HttpRequest Get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

void ServeOk(HttpServer& server) {
  server.Handle("*", "*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
}

const char* Via(bool own) { return own ? "own connections" : "libcurl"; }

// A TLS server for one connection that answers the first request with answer and then ends the
// connection: with TLS's close (close_notify) before the TCP close, or with the TCP close alone,
// as a cut on the path would. Served from a thread that ends with the object.
class OneAnswerTlsServer {
 public:
  OneAnswerTlsServer(const TestCertificates::Files& files, std::string answer, bool close_notify)
      : thread_([this, files, answer = std::move(answer), close_notify] {
          Serve(files, answer, close_notify);
        }) {}
  ~OneAnswerTlsServer() { thread_.join(); }

  std::string Url() const { return "https://127.0.0.1:" + listener_.PortText() + "/x"; }

 private:
  void Serve(const TestCertificates::Files& files, const std::string& answer, bool close_notify) {
    std::optional<testing::LoopbackSocket> conn = listener_.Accept(10s);
    ASSERT_TRUE(conn.has_value());
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()),
                                                          &SSL_CTX_free);
    ASSERT_TRUE(ctx);
    ASSERT_EQ(SSL_CTX_use_certificate_chain_file(ctx.get(), files.cert.c_str()), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx.get(), files.key.c_str(), SSL_FILETYPE_PEM), 1);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), &SSL_free);
    SSL_set_fd(ssl.get(), conn->fd());
    ASSERT_EQ(SSL_accept(ssl.get()), 1);
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      int n = SSL_read(ssl.get(), buf, sizeof buf);
      ASSERT_GT(n, 0);
      request.append(buf, static_cast<size_t>(n));
    }
    ASSERT_EQ(SSL_write(ssl.get(), answer.data(), static_cast<int>(answer.size())),
              static_cast<int>(answer.size()));
    if (close_notify) SSL_shutdown(ssl.get());
    // The socket closes as conn goes: a plain TCP close.
  }

  testing::LoopbackSocket listener_{16};
  std::thread thread_;
};

TEST(TlsVersionTest, RefusesALibraryOlderThanTheCodeNeeds) {
  const std::string too_old = " is too old: this program needs OpenSSL 3.0.0 or later";
  struct Case {
    unsigned long version_num;
    const char* version;
    std::string want;
  };
  const Case cases[] = {
      {0x1010117fUL, "OpenSSL 1.1.1w  11 Sep 2023",
       "the TLS library (OpenSSL 1.1.1w  11 Sep 2023)" + too_old},
      {0x1010117fUL, nullptr, "the TLS library (1.1.1)" + too_old},
      {0x30000000UL, "OpenSSL 3.0.0 7 sep 2021", ""},
      {0x30000130UL, "OpenSSL 3.0.19", ""},  // Debian 12
      {0x30500000UL, "OpenSSL 3.5.0", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TlsVersionProblem(c.version_num, c.version), c.want) << std::hex << c.version_num;
  }
}

TEST(TlsVersionTest, TheSystemsLibraryLoads) {
  std::string why;
  const TlsApi* tls = Tls(&why);
  ASSERT_NE(tls, nullptr) << why;
  EXPECT_GE(tls->version_num(), kOldestTls);
}

// Every way a server can fail verification, and how the client words it; the same servers pass
// through libcurl exactly when they pass over the client's own connections.
TEST(TlsTest, VerifiesTheChainAndTheNameAndSaysWhyNot) {
  const TestCertificates& certs = Certs();
  HttpServer good(certs.good.cert, certs.good.key);
  HttpServer wrong_name(certs.wrong_name.cert, certs.wrong_name.key);
  HttpServer expired(certs.expired.cert, certs.expired.key);
  HttpServer unknown(certs.unknown.cert, certs.unknown.key);
  HttpServer plain;
  for (HttpServer* s : {&good, &wrong_name, &expired, &unknown, &plain}) ServeOk(*s);
  const TlsTrust by_file{certs.ca_file(), ""};
  const TlsTrust by_dir{"", certs.ca_dir()};
  auto https = [](const HttpServer& s, const std::string& host) {
    return "https://" + host + ":" + std::to_string(s.port()) + "/x";
  };

  struct Case {
    std::string name;
    std::string url;
    TlsTrust trust;
    std::string want;  // "" for an answer; otherwise what follows the URL in the error
  };
  const Case cases[] = {
      {"an address", https(good, "127.0.0.1"), by_file, ""},
      {"a name, trust from a hashed directory", https(good, "localhost"), by_dir, ""},
      {"the test CA is not in the system's store", https(good, "127.0.0.1"), TlsTrust{},
       "TLS handshake: certificate signed by an unknown issuer (unable to get local issuer "
       "certificate)"},
      {"an issuer nobody trusts", https(unknown, "127.0.0.1"), by_file,
       "TLS handshake: certificate signed by an unknown issuer (unable to get local issuer "
       "certificate)"},
      {"another address", https(wrong_name, "127.0.0.1"), by_file,
       "TLS handshake: certificate not valid for 127.0.0.1 (IP address mismatch)"},
      {"another name", https(wrong_name, "localhost"), by_dir,
       "TLS handshake: certificate not valid for localhost (hostname mismatch)"},
      {"expired", https(expired, "localhost"), by_file,
       "TLS handshake: certificate expired (certificate has expired)"},
      {"not TLS", https(plain, "127.0.0.1"), by_file,
       "TLS handshake: the server does not speak TLS"},
  };
  for (const Case& c : cases) {
    for (bool own : {true, false}) {
      SCOPED_TRACE(c.name + std::string(" via ") + Via(own));
      HttpClient client(Options(own, c.trust));
      HttpResponse res;
      Error err = client.Do(Get(c.url), &res);
      if (c.want.empty()) {
        ASSERT_TRUE(err.ok()) << err.message();
        EXPECT_EQ(res.status_code, 200);
        EXPECT_EQ(res.body, "ok");
        continue;
      }
      ASSERT_FALSE(err.ok());
      // libcurl words it its own way.
      if (own) {
        EXPECT_EQ(err.message(), "Get \"" + c.url + "\": " + c.want);
      }
    }
  }
}

TEST(TlsTest, TrustComesFromTheEnvironmentInsteadOfTheSystemsStore) {
  const TestCertificates& certs = Certs();
  HttpServer good(certs.good.cert, certs.good.key);
  ServeOk(good);
  struct Case {
    const char* name;
    const char* file;
    const char* dir;
    TlsTrust want;
  };
  const Case cases[] = {
      {"a bundle", certs.ca_file().c_str(), nullptr, {certs.ca_file(), ""}},
      {"a directory", nullptr, certs.ca_dir().c_str(), {"", certs.ca_dir()}},
      {"empty variables count as unset", "", "", {}},
      {"neither", nullptr, nullptr, {}},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    env.Set("SSL_CERT_FILE", c.file);
    env.Set("SSL_CERT_DIR", c.dir);
    const TlsTrust trust = TlsTrust::FromEnvironment();
    EXPECT_EQ(trust.file, c.want.file) << c.name;
    EXPECT_EQ(trust.dir, c.want.dir) << c.name;
    for (bool own : {true, false}) {
      SCOPED_TRACE(c.name + std::string(" via ") + Via(own));
      // The client reads the environment when it is made.
      HttpClient client(Options(own, std::nullopt));
      HttpResponse res;
      Error err = client.Do(Get(good.Url("/x")), &res);
      // Only the test CA signs the server's certificate: trusted exactly when it is named.
      EXPECT_EQ(err.ok(), !c.want.System()) << err.message();
    }
  }
}

TEST(TlsTest, TrustThatCannotBeReadFailsHttpsAndLeavesPlainAlone) {
  HttpServer plain;
  ServeOk(plain);
  const std::string dir = ::testing::TempDir() + "tls_trust_test";
  std::filesystem::create_directories(dir);
  const std::string not_pem = dir + "/not-pem.pem";
  std::ofstream(not_pem) << "hello\n";
  const std::string prefix =
      "Get \"https://127.0.0.1:1/x\": the trusted certificates could not be "
      "read from ";
  struct Case {
    TlsTrust trust;
    std::string want;
  };
  const Case cases[] = {
      {{"/nonexistent/ca.pem", ""}, "SSL_CERT_FILE=/nonexistent/ca.pem: no such file or directory"},
      {{dir, ""}, "SSL_CERT_FILE=" + dir + ": is a directory"},
      {{"", "/nonexistent"}, "SSL_CERT_DIR=/nonexistent: no such file or directory"},
      {{"", not_pem}, "SSL_CERT_DIR=" + not_pem + ": not a directory"},
      {{not_pem, ""},
       "SSL_CERT_FILE=" + not_pem + ": no certificate or crl found"},  // the library's words
  };
  for (const Case& c : cases) {
    HttpClient client(Options(true, c.trust));
    HttpResponse res;
    EXPECT_EQ(client.Do(Get("https://127.0.0.1:1/x"), &res).message(), prefix + c.want);
    ASSERT_TRUE(client.Do(Get(plain.Url("/x")), &res).ok());
    EXPECT_EQ(res.body, "ok");
  }
}

// An answer whose body runs to the end of the connection is whole only when the server ends the
// stream with TLS's close; a TCP close alone may be a cut on the path.
TEST(TlsTest, ABodyToTheEndIsWholeOnlyAfterTlsClose) {
  const std::string answer = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nthe whole body";
  for (bool close_notify : {true, false}) {
    SCOPED_TRACE(close_notify ? "close_notify" : "TCP close alone");
    OneAnswerTlsServer server(Certs().good, answer, close_notify);
    HttpClient client(Options(true, TlsTrust{Certs().ca_file(), ""}));
    HttpResponse res;
    ASSERT_TRUE(client.Do(Get(server.Url()), &res).ok());
    EXPECT_EQ(res.body, "the whole body");
    if (close_notify) {
      EXPECT_TRUE(res.body_error.ok()) << res.body_error.message();
    } else {
      EXPECT_EQ(res.body_error.message(),
                "Get \"" + server.Url() +
                    "\": reading the response body: the connection ended without TLS's "
                    "close_notify: the body may be cut short");
    }
  }
}

// A steady stream of requests costs one handshake per connection, not one per request.
TEST(TlsTest, KeptConnectionsCarryTheRequestsAfterOneHandshake) {
  const TestCertificates& certs = Certs();
  HttpServer server(certs.good.cert, certs.good.key);
  server.Handle("POST", "/checkresults", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 201;
    res.set_content(req.body, "text/plain");
  });
  HttpClient client(Options(true, TlsTrust{certs.ca_file(), ""}));
  constexpr int kThreads = 4;
  constexpr int kPerThread = 25;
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
  // No more connections than requests ever ran at once.
  EXPECT_LE(ports.size(), size_t{kThreads});

  // One after another, the requests ride one connection.
  HttpServer lone(certs.good.cert, certs.good.key);
  ServeOk(lone);
  HttpClient sequential(Options(true, TlsTrust{certs.ca_file(), ""}));
  for (int i = 0; i < 20; ++i) {
    HttpResponse res;
    ASSERT_TRUE(sequential.Do(Get(lone.Url("/x")), &res).ok());
  }
  ports.clear();
  for (const auto& r : lone.Requests()) ports.insert(r.remote_port);
  EXPECT_EQ(ports.size(), 1u);
}

// A server that takes the connection and never answers the ClientHello.
TEST(TlsTest, AHandshakeThatNeverCompletesIsCutShortByACancel) {
  testing::LoopbackSocket listener(16);
  HttpClient client(Options(true, TlsTrust{Certs().ca_file(), ""}));
  CancelToken cancel;
  auto done = std::async(std::launch::async, [&] {
    HttpResponse res;
    return client.Do(Get("https://127.0.0.1:" + listener.PortText() + "/x"), &res, cancel);
  });
  // The connection is there; the handshake waits for an answer that never comes.
  std::optional<testing::LoopbackSocket> conn = listener.Accept(10s);
  ASSERT_TRUE(conn.has_value());
  cancel.Cancel();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(done.get(), ErrCancelled);
}

TEST(TlsTest, AHandshakeThatNeverCompletesEndsAtTheConnectBound) {
  testing::LoopbackSocket listener(16);
  HttpOptions options = Options(true, TlsTrust{Certs().ca_file(), ""});
  options.connect_timeout = 200ms;
  HttpClient client(options);
  const std::string url = "https://127.0.0.1:" + listener.PortText() + "/x";
  HttpResponse res;
  Error err = client.Do(Get(url), &res);
  EXPECT_EQ(err.message(), "Get \"" + url + "\": TLS handshake: timed out");
}

TEST(TlsTest, AnHttpsOnlyRequestGoesNowhereNearPlainHttp) {
  const TestCertificates& certs = Certs();
  HttpServer plain;
  ServeOk(plain);
  HttpServer tls(certs.good.cert, certs.good.key);
  tls.Handle("GET", "/moved", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", plain.Url("/x"));
  });
  HttpClient client(Options(true, TlsTrust{certs.ca_file(), ""}));
  HttpRequest to_plain = Get(plain.Url("/x"));
  to_plain.https_only = true;
  HttpRequest redirected = Get(tls.Url("/moved"));
  redirected.https_only = true;
  HttpResponse res;
  EXPECT_EQ(
      client.Do(to_plain, &res).message(),
      "Get \"" + plain.Url("/x") + "\": plain http refused: this request goes over https only");
  EXPECT_EQ(client.Do(redirected, &res).message(),
            "Get \"" + plain.Url("/x") +
                "\": redirect to plain http refused: this request goes over https only");
  EXPECT_EQ(plain.RequestCount(), 0u);
  // Without the rule the redirect is followed.
  redirected.https_only = false;
  ASSERT_TRUE(client.Do(redirected, &res).ok());
  EXPECT_EQ(res.body, "ok");
}

}  // namespace
}  // namespace vantorel::platform
