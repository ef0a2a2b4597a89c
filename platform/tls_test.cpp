// https through HttpClient, over its own connections and through libcurl: verification, trust,
// kept connections, and the bounds of a handshake.
#include "platform/tls.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/http.hpp"
#include "platform/redact.hpp"
#include "platform/tls_api.hpp"
#include "testing/certs.hpp"
#include "testing/http_server.hpp"
#include "testing/log_capture.hpp"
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
      {"a name in capitals", https(good, "LocalHost"), by_file, ""},
      {"an address after credentials", https(good, "agent:s%40cret@127.0.0.1"), by_file, ""},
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
      {"another name in capitals", https(wrong_name, "LOCALHOST"), by_dir,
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

// The coordinator client's requests meet the same TLS rules whether its own connections carry
// them or libcurl does (a path with dot segments is one libcurl reads and sends, as a request
// through a proxy is): every spelling of the URL gets one verdict, in the same words, on both, and
// a chain that ends at a trusted certificate below a root is refused on both.
TEST(TlsTest, ACoordinatorsUrlGetsOneVerdictOnEitherPath) {
  const TestCertificates& certs = Certs();
  HttpServer good(certs.good.cert, certs.good.key);
  HttpServer unknown(certs.unknown.cert, certs.unknown.key);
  HttpServer expired(certs.expired.cert, certs.expired.key);
  for (HttpServer* s : {&good, &unknown, &expired}) ServeOk(*s);
  const TlsTrust ca{certs.ca_file(), ""};
  const TlsTrust leaf_only{certs.good.cert, ""};
  struct Case {
    std::string name;
    const HttpServer* server;
    TlsTrust trust;
    std::string want;  // "" for an answer; otherwise what follows the URL in the error
  };
  const std::string unknown_issuer =
      "TLS handshake: certificate signed by an unknown issuer (unable to get local issuer "
      "certificate)";
  const Case cases[] = {
      {"signed by the trusted CA", &good, ca, ""},
      {"signed by an unknown CA", &unknown, ca, unknown_issuer},
      {"only the server's own certificate trusted", &good, leaf_only, unknown_issuer},
      {"expired", &expired, ca, "TLS handshake: certificate expired (certificate has expired)"},
  };
  for (const Case& c : cases) {
    for (std::string host : {"127.0.0.1", "localhost", "LocalHost", "agent:s%40cret@127.0.0.1"}) {
      const std::string base = "https://" + host + ":" + std::to_string(c.server->port());
      for (const std::string& url : {base + "/x", base + "/a/../x"}) {
        SCOPED_TRACE(c.name + ": " + url);
        HttpClient client(Options(true, c.trust));
        HttpResponse res;
        Error err = client.Do(Get(url), &res);
        if (c.want.empty()) {
          ASSERT_TRUE(err.ok()) << err.message();
          EXPECT_EQ(res.body, "ok");
        } else {
          EXPECT_EQ(err.message(), "Get \"" + RedactUserinfo(url) + "\": " + c.want);
        }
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

// ---- Client certificates ------------------------------------------------------------------------

// A fresh directory for a client pair.
std::string PairDir(const std::string& name) {
  const std::string dir = ::testing::TempDir() + "tls_client_" + name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path + ".new") << text;
  std::filesystem::rename(path + ".new", path);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The key in path, written again encrypted with a password.
void EncryptKey(const std::string& path) {
  FILE* in = std::fopen(path.c_str(), "r");
  ASSERT_NE(in, nullptr);
  EVP_PKEY* key = PEM_read_PrivateKey(in, nullptr, nullptr, nullptr);
  std::fclose(in);
  ASSERT_NE(key, nullptr);
  FILE* out = std::fopen(path.c_str(), "w");
  ASSERT_NE(out, nullptr);
  char password[] = "secret";
  EXPECT_EQ(PEM_write_PrivateKey(out, key, EVP_aes_256_cbc(), nullptr, 0, nullptr, password), 1);
  std::fclose(out);
  EVP_PKEY_free(key);
}

// Every way a client pair can be unusable, and the line that names the file and the reason.
TEST(TlsClientTest, APairIsUsedWholeOrRefusedWithItsFileAndReason) {
  const TestCertificates& certs = Certs();
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> make;
    std::string want;  // "-": no pair and no error; "": a pair; otherwise the error after dir/
  };
  auto good = [&](const std::string& dir) { ASSERT_TRUE(certs.MakeClient({}, dir)); };
  const Case cases[] = {
      {"neither file", [](const std::string&) {}, "-"},
      {"both, valid", good, ""},
      {"the chain follows the certificate",
       [&](const std::string& dir) {
         good(dir);
         std::ofstream(dir + "/tls-client.pem", std::ios::app) << ReadFile(certs.ca_file());
       },
       ""},
      {"the certificate alone",
       [&](const std::string& dir) {
         good(dir);
         std::filesystem::remove(dir + "/tls-client.key");
       },
       "tls-client.key: missing, while the certificate tls-client.pem is there"},
      {"the key alone",
       [&](const std::string& dir) {
         good(dir);
         std::filesystem::remove(dir + "/tls-client.pem");
       },
       "tls-client.pem: missing, while the private key tls-client.key is there"},
      {"the certificate unreadable",
       [&](const std::string& dir) {
         good(dir);
         std::filesystem::remove(dir + "/tls-client.pem");
         std::filesystem::create_directory(dir + "/tls-client.pem");
       },
       "tls-client.pem: is a directory"},
      {"the certificate not PEM",
       [&](const std::string& dir) {
         good(dir);
         WriteFile(dir + "/tls-client.pem", "not a certificate\n");
       },
       "tls-client.pem: no PEM certificate in it"},
      {"the key not PEM",
       [&](const std::string& dir) {
         good(dir);
         WriteFile(dir + "/tls-client.key", "not a key\n");
       },
       "tls-client.key: no PEM private key in it"},
      {"the key encrypted",
       [&](const std::string& dir) {
         good(dir);
         EncryptKey(dir + "/tls-client.key");
       },
       "tls-client.key: the private key is encrypted: it must be stored unencrypted"},
      {"the key of another certificate",
       [&](const std::string& dir) {
         const std::string other = dir + "/other";
         std::filesystem::create_directory(other);
         ASSERT_TRUE(certs.MakeClient({}, other));
         good(dir);
         std::filesystem::rename(other + "/tls-client.key", dir + "/tls-client.key");
       },
       "tls-client.key: the private key does not match the certificate in DIR/tls-client.pem"},
      {"the certificate expired",
       [&](const std::string& dir) {
         TestCertificates::Client c;
         c.expired = true;
         ASSERT_TRUE(certs.MakeClient(c, dir));
       },
       "tls-client.pem: the certificate has expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = PairDir("faults");
    c.make(dir);
    std::string error = "unset";
    std::unique_ptr<TlsClientFiles> files = TlsClientFiles::Open(dir, &error);
    if (c.want == "-") {
      EXPECT_EQ(files, nullptr);
      EXPECT_EQ(error, "");
    } else if (c.want.empty()) {
      ASSERT_NE(files, nullptr) << error;
      EXPECT_NE(files->Current(), nullptr);
    } else {
      EXPECT_EQ(files, nullptr);
      std::string want = dir + "/" + c.want;
      if (size_t at = want.find("DIR"); at != std::string::npos) want.replace(at, 3, dir);
      EXPECT_EQ(error, want);
    }
  }
}

// A server that requires a client certificate: served with the pair, refused without it (the
// cause in the words), and an exchange through libcurl (an HTTP check's) presents none.
TEST(TlsClientTest, ThePairIsPresentedOnTheOwnConnectionsOnly) {
  const TestCertificates& certs = Certs();
  HttpServer server(certs.good.cert, certs.good.key, certs.ca_file());
  ServeOk(server);
  const std::string trusted = PairDir("trusted");
  ASSERT_TRUE(certs.MakeClient({.serial = 7}, trusted));
  const std::string untrusted = PairDir("untrusted");
  ASSERT_TRUE(certs.MakeClient({.serial = 8, .untrusted = true}, untrusted));
  struct Case {
    const char* name;
    bool own;
    std::string dir;   // "" for none
    std::string want;  // "" for an answer; otherwise what follows the URL in the error
  };
  const Case cases[] = {
      {"the pair", true, trusted, ""},
      {"no pair", true, "",
       "recv: TLS: the server requires a client certificate and none was presented (tlsv13 alert "
       "certificate required)"},
      {"a pair of an issuer the server does not know", true, untrusted,
       "recv: TLS: the server refused the client certificate: signed by an issuer it does not "
       "know (tlsv1 alert unknown ca)"},
      {"the pair, but through libcurl", false, trusted, "?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpOptions options = Options(c.own, TlsTrust{certs.ca_file(), ""});
    if (!c.dir.empty()) {
      std::string error;
      options.tls_client = TlsClientFiles::Open(c.dir, &error);
      ASSERT_NE(options.tls_client, nullptr) << error;
    }
    HttpClient client(options);
    HttpResponse res;
    const size_t before = server.RequestCount();
    Error err = client.Do(Get(server.Url("/x")), &res);
    if (c.want.empty()) {
      ASSERT_TRUE(err.ok()) << err.message();
      EXPECT_EQ(res.body, "ok");
      EXPECT_EQ(server.Requests().back().client_serial, "7");
      continue;
    }
    EXPECT_FALSE(err.ok());
    EXPECT_EQ(server.RequestCount(), before);
    if (c.want != "?") {
      EXPECT_EQ(err.message(), "Get \"" + server.Url("/x") + "\": " + c.want);
    }
  }
}

// Renewed files are presented on the next connection opened; a broken renewal is logged once and
// the pair before it stays in use.
TEST(TlsClientTest, ARenewedPairIsPresentedAndABrokenOneIsNot) {
  const TestCertificates& certs = Certs();
  HttpServer server(certs.good.cert, certs.good.key, certs.ca_file());
  // Every answer ends its connection: each request opens a new one.
  server.Handle("*", "*", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Connection", "close");
    res.set_content("ok", "text/plain");
  });
  const std::string dir = PairDir("renewed");
  ASSERT_TRUE(certs.MakeClient({.serial = 1}, dir));
  HttpOptions options = Options(true, TlsTrust{certs.ca_file(), ""});
  std::string error;
  options.tls_client = TlsClientFiles::Open(dir, &error);
  ASSERT_NE(options.tls_client, nullptr) << error;
  HttpClient client(options);
  testing::LogCapture log;
  // The serial the next request presents.
  auto presented = [&] {
    HttpResponse res;
    Error err = client.Do(Get(server.Url("/x")), &res);
    EXPECT_TRUE(err.ok()) << err.message();
    return err.ok() ? server.Requests().back().client_serial : "";
  };
  // Requests go on until want is presented (or the bound passes); the files are looked at once a
  // second at most.
  auto presents_within = [&](const std::string& want, std::chrono::seconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    std::string got;
    while ((got = presented()) != want && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(50ms);
    }
    return got;
  };
  EXPECT_EQ(presented(), "1");
  ASSERT_TRUE(certs.MakeClient({.serial = 2}, dir));
  EXPECT_EQ(presents_within("2", 5s), "2");
  EXPECT_TRUE(log.Contains("Using the renewed client certificate from " + dir + "/tls-client.pem"));

  // A broken renewal: the key of another pair.
  const std::string other = PairDir("renewed_other");
  ASSERT_TRUE(certs.MakeClient({.serial = 3}, other));
  std::filesystem::rename(other + "/tls-client.key", dir + "/tls-client.key");
  const std::string broken = "The renewed client certificate cannot be used (" + dir +
                             "/tls-client.key: the private key does not match the certificate "
                             "in " +
                             dir + "/tls-client.pem); the one read before stays in use";
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (!log.Contains(broken) && std::chrono::steady_clock::now() < end) {
    EXPECT_EQ(presented(), "2");
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(log.Contains(broken));
  EXPECT_EQ(presented(), "2");
  // Said once, however many connections are opened after.
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(presented(), "2");
  EXPECT_EQ(log.Count("The renewed client certificate cannot be used"), 1);
}

}  // namespace
}  // namespace vantorel::platform
