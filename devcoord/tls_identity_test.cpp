/*
 * Tests TlsIdentity loading and a coordinator serving over TLS, from the library up to the real
 * binary. A global gtest environment runs the examples' make-certs script once, into a temporary
 * directory. It makes a CA, a server certificate and key, client certificates for web01 and db02,
 * and a second, unrelated authority with its own web01 client; every test reads these files, and
 * the directory is removed after the last test. The tests cover: which files Load accepts, and
 * which it refuses with which message; a Coordinator answering configuration, results and page
 * over HTTPS; clients that are refused without blocking other clients or a stop; identities
 * limited to their own configuration and subject; and the binary's start, its stop on a signal,
 * and exit status 2.
 */
#include "devcoord/tls_identity.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "devcoord/coordinator.hpp"
#include "platform/fd.hpp"
#include "shared/model/model.hpp"
#include "testing/process.hpp"

namespace vantorel::devcoord {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::ExitStatus;

// Bounds every wait in the file: client connect and read timeouts, process exits and the stop.
// Shell allows three times this.
constexpr auto kWait = 10s;
// Both paths come from macros fixed at build time.
const char* const kBinary = VANTOREL_BIN_DIR "/vantorel-devcoord";
const char* const kMakeCerts = VANTOREL_SOURCE_DIR "/examples/make-certs";
// kCheck is the ID of the one configured check, so results that name it land in the configured
// row. kSubject serves as the ID of every posted result, and as a subject that no certificate was
// given.
const char* const kCheck = "0f4a3f1e-2b6c-4d8e-9a10-b1c2d3e4f5a6";
const char* const kSubject = "9a8b7c6d-5e4f-4a3b-2c1d-0e0f1a2b3c4d";

void WriteText(const std::string& path, const std::string& text) {
  // trunc replaces any earlier content, since several tests write the same file names.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // An ASSERT inside a void helper returns only from the helper, so the calling test goes on after
  // a failed write.
  ASSERT_TRUE(out.good()) << path;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as "", without a failure.
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs a shell command line; its output on failure.
void Shell(const std::string& command) {
  // Runs through /bin/sh -c so the callers can quote paths with single quotes.
  auto [child, err] = ChildProcess::Start("/bin/sh", {"-c", command});
  ASSERT_TRUE(err.ok()) << err.message();
  std::optional<ExitStatus> status = child->WaitExit(kWait * 3);
  ASSERT_TRUE(status.has_value()) << command;
  // On a failure, prints the command and the child's stderr.
  ASSERT_EQ(*status, (ExitStatus{0, 0})) << command << "\n" << child->Stderr();
}

// Certificates made once for the whole file with the script the examples give operators: ca.pem,
// cert.pem and key.pem in dir(), and in dir()/other those of a second, unrelated authority.
class Certificates : public ::testing::Environment {
 public:
  static const std::string& dir() { return dir_; }
  static std::string Path(const std::string& name) { return dir_ + "/" + name; }

  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "devtls-XXXXXX").string();
    // mkdtemp fills in the XXXXXX of tmpl's own buffer, so tmpl then holds the real directory
    // name.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    Shell(std::string(kMakeCerts) + " '" + dir_ + "'");
    Shell(std::string(kMakeCerts) + " '" + dir_ + "/other'");
    // Client certificates: client-web01/ and client-db02/ of dir(), client-web01/ of dir()/other.
    Shell(std::string(kMakeCerts) + " --client web01 '" + dir_ + "'");
    Shell(std::string(kMakeCerts) + " --client db02 '" + dir_ + "'");
    Shell(std::string(kMakeCerts) + " --client web01 '" + dir_ + "/other'");
  }
  void TearDown() override {
    std::error_code ec;
    // dir_ stays empty if SetUp failed before mkdtemp. The error code is ignored, so cleanup never
    // throws.
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

 private:
  static inline std::string dir_;
};

// Registering while statics are set up makes gtest run SetUp before the first test and TearDown
// after the last; gtest takes ownership of the object.
[[maybe_unused]] const auto* const kCertificates =
    ::testing::AddGlobalTestEnvironment(new Certificates);

// A client of the coordinator over TLS that trusts only the authority in ca_file.
std::unique_ptr<httplib::SSLClient> TrustingClient(const std::string& host, int port,
                                                   const std::string& ca_file) {
  auto client = std::make_unique<httplib::SSLClient>(host, port);
  client->set_ca_cert_path(ca_file.c_str());
  // With verification on and only ca_file trusted, a server certificate from any other authority
  // fails the request instead of being accepted.
  client->enable_server_certificate_verification(true);
  client->set_connection_timeout(kWait);
  client->set_read_timeout(kWait);
  return client;
}

TEST(TlsIdentity, LoadsTheFilesTheScriptMakes) {
  // A file that holds the certificate and the key together serves for both.
  const std::string both = Certificates::Path("both.pem");
  // The key comes first and the certificate after it, so Load must skip the key block when it
  // reads certificates.
  WriteText(both,
            ReadText(Certificates::Path("key.pem")) + ReadText(Certificates::Path("cert.pem")));
  struct Case {
    std::string cert;
    std::string key;
  };
  const Case cases[] = {
      {Certificates::Path("cert.pem"), Certificates::Path("key.pem")},
      {both, both},
  };
  for (const Case& c : cases) {
    std::shared_ptr<const TlsIdentity> id;
    platform::Error err = TlsIdentity::Load(c.cert, c.key, &id);
    ASSERT_TRUE(err.ok()) << c.cert << ": " << err.message();
    ASSERT_NE(id, nullptr);
    // The path is kept exactly as given, for log lines.
    EXPECT_EQ(id->cert_path(), c.cert);
  }
}

TEST(TlsIdentity, RefusesFilesItCannotServeWith) {
  const std::string cert = Certificates::Path("cert.pem");
  const std::string key = Certificates::Path("key.pem");
  const std::string encrypted = Certificates::Path("encrypted.pem");
  // Encrypts a copy of the key with a passphrase, so that Load's passphrase callback fires.
  Shell("openssl pkey -in '" + key + "' -aes128 -passout pass:secret -out '" + encrypted + "'");
  const std::string garbled = Certificates::Path("garbled.pem");
  // One good certificate, then a block with valid markers around invalid base64, so decoding fails
  // at the second certificate.
  WriteText(garbled, ReadText(cert) +
                         "-----BEGIN CERTIFICATE-----\nnot*base64\n-----END CERTIFICATE-----\n");
  const std::string missing = Certificates::Path("missing.pem");

  struct Case {
    std::string cert;
    std::string key;
    std::string error;
  };
  // Each case expects only a substring of the message. Because Load reads the certificate first, a
  // case with a bad certificate reports it even when the key is fine. key.pem used as the
  // certificate has no certificate block, and cert.pem used as the key has no key block.
  const Case cases[] = {
      {missing, key, "--tls-cert \"" + missing + "\": No such file or directory"},
      {cert, missing, "--tls-key \"" + missing + "\": No such file or directory"},
      {Certificates::dir(), key, "--tls-cert \"" + Certificates::dir() + "\": not a regular file"},
      {key, key, "--tls-cert \"" + key + "\" holds no PEM certificate"},
      {garbled, key, "--tls-cert \"" + garbled + "\": certificate 2 does not decode"},
      {cert, cert, "--tls-key \"" + cert + "\" holds no PEM private key"},
      {cert, encrypted, "--tls-key \"" + encrypted + "\" is encrypted"},
      {cert, Certificates::Path("other/key.pem"),
       "the key in \"" + Certificates::Path("other/key.pem") +
           "\" does not belong to the certificate in \"" + cert + "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cert + " " + c.key);
    std::shared_ptr<const TlsIdentity> id;
    platform::Error err = TlsIdentity::Load(c.cert, c.key, &id);
    ASSERT_FALSE(err.ok());
    EXPECT_NE(err.message().find(c.error), std::string::npos) << err.message();
    // A refused load leaves id as the caller passed it, null here.
    EXPECT_EQ(id, nullptr);
  }
}

class TlsCoordinatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = Certificates::Path("config.json");
    WriteText(path_, std::string(R"({"Checks":[{"ID":")") + kCheck +
                         R"(","Name":"disk-root","Type":7}]})");
    Options options;
    options.config_path = path_;
    // Port 0 binds an ephemeral port; the tests read it back from coordinator_->port().
    options.listen_port = 0;
    // The coordinator calls this from its serving threads, hence the lock.
    options.result_line = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(line);
    };
    ASSERT_TRUE(TlsIdentity::Load(Certificates::Path("cert.pem"), Certificates::Path("key.pem"),
                                  &options.tls)
                    .ok());
    platform::Error err = Coordinator::Start(options, &coordinator_);
    ASSERT_TRUE(err.ok()) << err.message();
  }

  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

  std::string path_;
  std::mutex mu_;
  std::vector<std::string> lines_;  // outlives the coordinator that writes to it
  std::unique_ptr<Coordinator> coordinator_;
};

TEST_F(TlsCoordinatorTest, ServesConfigurationResultsAndPageOverHttps) {
  EXPECT_STREQ(coordinator_->scheme(), "https");
  // The certificate names both; the client checks the name it connected with.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto client = TrustingClient(host, coordinator_->port(), Certificates::Path("ca.pem"));
    auto res = client->Get("/configuration/web01?roles=default");
    ASSERT_TRUE(res) << httplib::to_string(res.error()) << " verify "
                     << client->get_openssl_verify_result();
    ASSERT_EQ(res->status, 200) << res->body;
    shared::model::AgentConfig config;
    ASSERT_TRUE(shared::model::DecodeAgentConfig(res->body, &config).ok()) << res->body;
    EXPECT_EQ(config.Name, "web01");
    ASSERT_EQ(config.Checks.size(), 1u);
    EXPECT_EQ(config.Checks[0].Name, "disk-root");
    // A bare entry: an agent started with an https coordinator reaches it over TLS.
    EXPECT_EQ(config.Coordinators, std::vector<std::string>{coordinator_->address()});

    // One result for the configured check. The page and the result line are then expected to show
    // Critical.
    auto post = client->Post("/checkresults",
                             std::string(R"({"SubjectID":")") + kSubject + R"(","CheckID":")" +
                                 kCheck + R"(","ID":")" + kSubject +
                                 R"(","Time":"2026-12-17T01:02:03Z","Status":3})",
                             "application/json");
    ASSERT_TRUE(post) << httplib::to_string(post.error());
    EXPECT_EQ(post->status, 204) << post->body;

    auto page = client->Get("/");
    ASSERT_TRUE(page) << httplib::to_string(page.error());
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("<code>https://" + coordinator_->address() + "</code>"),
              std::string::npos)
        << page->body;
    EXPECT_NE(page->body.find("Critical"), std::string::npos);
  }
  std::vector<std::string> lines = Lines();
  // The loop posts once per host, so there are two result lines.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("  disk-root  Critical"), std::string::npos) << lines[0];
}

TEST_F(TlsCoordinatorTest, PlainAndUntrustingClientsGetNothingAndKnockNothingOver) {
  // Speaks plain HTTP to the TLS port; the server closes the connection without an answer, so the
  // Result is empty.
  httplib::Client plain("127.0.0.1", coordinator_->port());
  plain.set_read_timeout(kWait);
  auto wrong_ca =
      TrustingClient("127.0.0.1", coordinator_->port(), Certificates::Path("other/ca.pem"));
  struct Case {
    const char* name;
    std::function<httplib::Result()> get;
  };
  const Case cases[] = {
      {"plain HTTP", [&] { return plain.Get("/configuration/web01"); }},
      {"another authority", [&] { return wrong_ca->Get("/configuration/web01"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = c.get();
    // The message dereferences res only when the expectation fails, which is when a response did
    // come.
    EXPECT_FALSE(res) << "status " << res->status << ": " << res->body;
  }

  // A connection that never starts its handshake holds neither the other clients nor a stop.
  platform::Fd stuck(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_GE(stuck.get(), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(coordinator_->port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(stuck.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  auto good = TrustingClient("127.0.0.1", coordinator_->port(), Certificates::Path("ca.pem"));
  auto res = good->Get("/configuration/web01");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);

  // Stop runs on another thread so that wait_for can bound how long it takes.
  auto stopped = std::async(std::launch::async, [this] { coordinator_->Stop(); });
  EXPECT_EQ(stopped.wait_for(kWait), std::future_status::ready);
}

// A coordinator that requires client certificates: each identity gets only its own configuration
// and posts only for the subject it was given; a client without a certificate of the CA gets
// nothing.
TEST(TlsClientCaTest, EachIdentityGetsItsOwnConfigurationAndPostsForItsOwnSubject) {
  const std::string path = Certificates::Path("identified.json");
  WriteText(path,
            std::string(R"({"Checks":[{"ID":")") + kCheck + R"(","Name":"disk-root","Type":7}]})");
  std::mutex mu;
  std::vector<std::string> lines;
  Options options;
  options.config_path = path;
  options.listen_port = 0;
  // Captures the locals by reference; coordinator is declared after them, so it is destroyed
  // first.
  options.result_line = [&](const std::string& line) {
    std::lock_guard<std::mutex> lock(mu);
    lines.push_back(line);
  };
  // Passing the client CA path makes every connection present a certificate signed by that CA.
  ASSERT_TRUE(TlsIdentity::Load(Certificates::Path("cert.pem"), Certificates::Path("key.pem"),
                                &options.tls, Certificates::Path("ca.pem"))
                  .ok());
  std::unique_ptr<Coordinator> coordinator;
  ASSERT_TRUE(Coordinator::Start(options, &coordinator).ok());
  // Builds a client that presents the certificate and key found in the named client-<name>
  // directory, and trusts only ca.pem for the server.
  auto client = [&](const std::string& pair) {
    auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", coordinator->port(),
                                                  Certificates::Path(pair + "/tls-client.pem"),
                                                  Certificates::Path(pair + "/tls-client.key"));
    c->set_ca_cert_path(Certificates::Path("ca.pem").c_str());
    c->enable_server_certificate_verification(true);
    c->set_connection_timeout(kWait);
    c->set_read_timeout(kWait);
    return c;
  };
  // Only the subject changes from case to case; the result's ID is always kSubject.
  auto result = [](const std::string& subject) {
    return R"({"SubjectID":")" + subject + R"(","CheckID":")" + kCheck + R"(","ID":")" + kSubject +
           R"(","Time":"2026-12-17T01:02:03Z","Status":3})";
  };
  auto web01 = client("client-web01");
  auto db02 = client("client-db02");

  auto own = web01->Get("/configuration/web01?roles=default");
  ASSERT_TRUE(own) << httplib::to_string(own.error());
  ASSERT_EQ(own->status, 200) << own->body;
  shared::model::AgentConfig config;
  ASSERT_TRUE(shared::model::DecodeAgentConfig(own->body, &config).ok());
  // The subject the coordinator assigned to each identity is read back from that identity's own
  // configuration; the two must differ.
  const std::string web01_subject = config.ID.String();
  auto db02_config = db02->Get("/configuration/db02");
  ASSERT_TRUE(db02_config);
  ASSERT_EQ(db02_config->status, 200);
  ASSERT_TRUE(shared::model::DecodeAgentConfig(db02_config->body, &config).ok());
  const std::string db02_subject = config.ID.String();
  ASSERT_NE(web01_subject, db02_subject);

  struct Case {
    const char* name;
    std::function<httplib::Result()> send;
    int status;
  };
  // Names are compared case by case, so WEB01 is refused for the web01 certificate. Only the third
  // case should be accepted.
  const Case cases[] = {
      {"another name's configuration", [&] { return web01->Get("/configuration/db02"); }, 403},
      {"its own name in other letters", [&] { return web01->Get("/configuration/WEB01"); }, 403},
      {"a result for its own subject",
       [&] { return web01->Post("/checkresults", result(web01_subject), "application/json"); },
       204},
      {"a result for another subject",
       [&] { return web01->Post("/checkresults", result(db02_subject), "application/json"); }, 403},
      {"a result for a subject nobody was given",
       [&] { return db02->Post("/checkresults", result(kSubject), "application/json"); }, 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = c.send();
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status) << res->body;
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    // Of all the cases, only the accepted post may produce a result line.
    EXPECT_EQ(lines.size(), 1u) << "refused results are not recorded";
  }
  auto page = web01->Get("/");
  ASSERT_TRUE(page);
  // The page shows the agent's name next to the certificate identity it came with.
  EXPECT_NE(page->body.find("web01 (certificate web01)"), std::string::npos) << page->body;

  // No certificate, or one of another CA: the handshake fails, nothing is served.
  auto anonymous = TrustingClient("127.0.0.1", coordinator->port(), Certificates::Path("ca.pem"));
  auto foreign = client("other/client-web01");
  for (httplib::SSLClient* c : {anonymous.get(), foreign.get()}) {
    auto res = c->Get("/configuration/web01");
    EXPECT_FALSE(res) << "status " << res->status;
  }
}

// The real binary: the options, its log line, and a clean stop.
TEST(DevcoordBinaryTls, ServesHttpsWithTheGivenFilesAndStopsOnSignal) {
  const std::string config = Certificates::Path("binary.json");
  WriteText(config, R"({"Checks":[{"Name":"cmd","Type":1}]})");
  // Uses both option forms, --tls-cert=value and --tls-key value.
  auto [child, err] = ChildProcess::Start(
      kBinary, {"--listen", "127.0.0.1:0", "--tls-cert=" + Certificates::Path("cert.pem"),
                "--tls-key", Certificates::Path("key.pem"), config});
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_TRUE(child->WaitForStderr("Listening on", kWait)) << child->Stderr();
  std::smatch m;
  std::string log = child->Stderr();
  // With port 0, the only place the bound port shows up is this log line.
  ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(Listening on https://127\.0\.0\.1:(\d+)/)")))
      << log;
  int port = std::stoi(m[1].str());

  // Connects as localhost, a name the certificate carries.
  auto client = TrustingClient("localhost", port, Certificates::Path("ca.pem"));
  auto res = client->Get("/configuration/web01");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find(R"("Name":"cmd")"), std::string::npos) << res->body;

  // A clean stop on SIGTERM is expected to end with exit code 0 and no signal.
  ASSERT_TRUE(child->Signal(SIGTERM).ok());
  std::optional<ExitStatus> status = child->WaitExit(kWait);
  ASSERT_TRUE(status.has_value()) << child->Stderr();
  EXPECT_EQ(*status, (ExitStatus{0, 0})) << child->Stderr();
}

TEST(DevcoordBinaryTls, FilesItCannotUseExitWithStatus2AndTheUsage) {
  const std::string config = Certificates::Path("binary.json");
  WriteText(config, R"({"Checks":[]})");
  // The key belongs to the other authority, so loading it fails before the server starts.
  auto [child, err] =
      ChildProcess::Start(kBinary, {"--tls-cert", Certificates::Path("cert.pem"), "--tls-key",
                                    Certificates::Path("other/key.pem"), config});
  ASSERT_TRUE(err.ok()) << err.message();
  std::optional<ExitStatus> status = child->WaitExit(kWait);
  ASSERT_TRUE(status.has_value()) << child->Stderr();
  EXPECT_EQ(*status, (ExitStatus{2, 0})) << child->Stderr();
  // The error line starts with the program name, and the usage text follows it.
  EXPECT_NE(child->Stderr().find("vantorel-devcoord: the key in"), std::string::npos)
      << child->Stderr();
  EXPECT_NE(child->Stderr().find("Usage: vantorel-devcoord"), std::string::npos);
}

}  // namespace
}  // namespace vantorel::devcoord
