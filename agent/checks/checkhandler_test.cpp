#include "agent/checks/checkhandler.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/checks/check.hpp"
#include "agent/checks/syschecks.hpp"
#include "platform/log.hpp"
#include "testing/http_server.hpp"
#include "testing/log_capture.hpp"
#include "testing/net.hpp"

namespace vantorel::agent::checks {
namespace {

using shared::model::CheckStatus;
using shared::model::CheckType;
using namespace std::chrono_literals;

using testing::ClosedPort;
using Socket = testing::LoopbackSocket;

Params Command(std::string text) { return Params{{"command", std::move(text)}}; }
Params Url(std::string url) { return Params{{"url", std::move(url)}}; }
Params Port(std::string port) { return Params{{"port", std::move(port)}}; }

// ---- command ----------------------------------------------------------------------------------

TEST(ExecuteCheckTest, JudgesTheExitCodeAndNeverReportsAnError) {
  struct Case {
    std::string command;
    CheckStatus want;
    const char* log;  // a line Execute writes for this run, showing what ran
  };
  const std::vector<Case> cases = {
      {"true", CheckStatus::OK, "Exit Status: 0"},
      {"sh -c 'exit 1'", CheckStatus::Warning, "Exit Status: 1"},
      {"sh -c 'exit 2'", CheckStatus::Critical, "Exit Status: 2"},
      {"sh -c 'exit 255'", CheckStatus::Critical, "Exit Status: 255"},
      {"vantorel-no-such-program", CheckStatus::Critical, "Executing vantorel-no-such-program"},
      {"sh -c 'kill -KILL $$'", CheckStatus::Critical, "Exit Status: -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    testing::LogCapture log;
    CheckOutcome out = executeCheck(platform::Uuid{}, Command(c.command));
    EXPECT_EQ(out.status, c.want);
    EXPECT_TRUE(out.err.ok()) << out.err.message();
    EXPECT_TRUE(log.Contains(c.log));
  }
}

TEST(ExecuteCheckTest, NoCommandIsCriticalAndRunsNothing) {
  for (const Params& params : {Params{}, Command(""), Command("    "), Params{{"cmd", "true"}}}) {
    testing::LogCapture log;
    CheckOutcome out = executeCheck(platform::Uuid{}, params);
    EXPECT_EQ(out.status, CheckStatus::Critical);
    EXPECT_TRUE(out.err.ok()) << out.err.message();
    EXPECT_EQ(log.Count("Executing"), 0);
  }
}

TEST(ExecuteCheckTest, CommandOverItsBoundIsCritical) {
  testing::LogCapture log;
  CheckOutcome out = executeCheckWith(Command("sleep 30"), shared::utils::ExecOptions{200ms});
  EXPECT_EQ(out.status, CheckStatus::Critical);
  EXPECT_TRUE(out.err.ok()) << out.err.message();
  EXPECT_TRUE(log.Contains("timed out"));
}

// ---- HTTP -------------------------------------------------------------------------------------

void Answer(testing::HttpServer& server, const std::string& path, int status,
            std::string location = "") {
  server.Handle("GET", path, [status, location](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    if (!location.empty()) res.set_header("Location", location);
    if (status != 304) res.set_content("body of the answer\n", "text/plain");
  });
}

TEST(HttpCheckTest, JudgesTheFinalStatus) {
  testing::HttpServer server;
  Answer(server, "/ok", 200);
  Answer(server, "/moved", 302, "/ok");
  Answer(server, "/moved-twice", 301, "/moved");
  Answer(server, "/moved-to-missing", 307, "/missing");
  Answer(server, "/unavailable", 503);
  Answer(server, "/teapot", 418);
  Answer(server, "/not-modified", 304);
  Answer(server, "/no-content", 204);
  platform::HttpClient client(checkClientOptions());

  const std::vector<std::pair<std::string, CheckStatus>> cases = {
      {"/ok", CheckStatus::OK},
      {"/moved", CheckStatus::OK},
      {"/moved-twice", CheckStatus::OK},
      {"/missing", CheckStatus::Critical},  // no handler: 404
      {"/moved-to-missing", CheckStatus::Critical},
      {"/unavailable", CheckStatus::Critical},
      {"/teapot", CheckStatus::Critical},
      {"/not-modified", CheckStatus::OK},
      {"/no-content", CheckStatus::OK},
  };
  for (const auto& [path, want] : cases) {
    SCOPED_TRACE(path);
    CheckOutcome out = httpCheckWith(client, Url(server.Url(path)));
    EXPECT_EQ(out.status, want);
    EXPECT_TRUE(out.err.ok()) << out.err.message();
  }
  // The redirects were followed to their ends.
  int reached_ok = 0;
  for (const auto& r : server.Requests()) {
    EXPECT_EQ(r.method, "GET");
    if (r.path == "/ok") ++reached_ok;
  }
  EXPECT_EQ(reached_ok, 3);
}

TEST(HttpCheckTest, FailedSendIsCriticalWithTheClientsError) {
  testing::HttpServer server;
  Answer(server, "/loop", 302, "/loop");
  Answer(server, "/to-file", 302, "file:///etc/hostname");
  platform::HttpClient client(checkClientOptions());
  const std::string refused = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/";

  const std::vector<std::pair<std::string, std::string>> cases = {
      {refused, "Get \"" + refused + "\": "},
      {"", "unsupported protocol scheme \"\""},
      {"file:///etc/hostname", "unsupported protocol scheme \"file\""},
      {"ftp://127.0.0.1/x", "unsupported protocol scheme \"ftp\""},
      {"localhost:80", "unsupported protocol scheme \"localhost\""},
      {server.Url("/loop"), "stopped after 10 redirects"},
      {server.Url("/to-file"), "unsupported protocol scheme \"file\""},
  };
  for (const auto& [url, text] : cases) {
    SCOPED_TRACE(url);
    CheckOutcome out = httpCheckWith(client, Url(url));
    EXPECT_EQ(out.status, CheckStatus::Critical);
    EXPECT_NE(out.err.message().find(text), std::string::npos) << out.err.message();
  }
  // The loop was given up at the tenth redirect: the first request and nine followed.
  size_t loops = 0;
  for (const auto& r : server.Requests()) loops += r.path == "/loop";
  EXPECT_EQ(loops, 10u);
}

TEST(HttpCheckTest, MissingUrlIsAFailedSend) {
  platform::HttpClient client(checkClientOptions());
  CheckOutcome out = httpCheckWith(client, Params{});
  EXPECT_EQ(out.status, CheckStatus::Critical);
  EXPECT_NE(out.err.message().find("unsupported protocol scheme"), std::string::npos)
      << out.err.message();
}

TEST(HttpCheckTest, UnreadableUrlIsNoneWithTheReadersErrorAndSendsNothing) {
  testing::HttpServer server;
  const std::string base = server.Url("");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {base + "/%zz", "invalid URL escape \"%zz\""},
      {base + "/50%", "invalid URL escape \"%\""},
      {base + "/a\x01", "invalid control character in URL"},
      {"http://[::1:" + std::to_string(server.port()) + "/", "missing ']' in host"},
      {"http://127.0.0.1:port/", "invalid port \":port\" after host"},
      {"http://127.0.0.1:99999/", "invalid port \":99999\" after host"},
      {"http://127.0.0.1 /", "invalid character \" \" in host name"},
      {"://127.0.0.1/", "missing protocol scheme"},
      {"1http://127.0.0.1/", "first path segment in URL cannot contain colon"},
  };
  platform::HttpClient client(checkClientOptions());
  for (const auto& [url, text] : cases) {
    SCOPED_TRACE(url);
    CheckOutcome out = httpCheckWith(client, Url(url));
    EXPECT_EQ(out.status, CheckStatus::None);
    EXPECT_EQ(out.err.message().rfind("parse ", 0), 0u) << out.err.message();
    EXPECT_NE(out.err.message().find(text), std::string::npos) << out.err.message();
  }
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST(HttpCheckTest, ExchangeOverItsBoundIsCriticalWithTheError) {
  testing::HttpServer server;
  server.Handle("GET", "/hang", [&server](const httplib::Request&, httplib::Response& res) {
    server.WaitUntilStopping(30s);
    res.status = 200;
  });
  platform::HttpOptions options = checkClientOptions();
  options.exchange_timeout = 300ms;
  platform::HttpClient client(options);

  CheckOutcome out = httpCheckWith(client, Url(server.Url("/hang")));
  EXPECT_EQ(out.status, CheckStatus::Critical);
  EXPECT_NE(out.err.message().find("time limit"), std::string::npos) << out.err.message();
  EXPECT_EQ(server.RequestCount(), 1u);
}

TEST(HttpCheckTest, PasswordNeverAppearsInTheError) {
  testing::HttpServer server;
  Answer(server, "/to-closed", 302,
         "http://bob:hunter2@127.0.0.1:" + std::to_string(ClosedPort()) + "/");
  platform::HttpClient client(checkClientOptions());
  const std::string closed = std::to_string(ClosedPort());

  struct Case {
    std::string url;
    CheckStatus want;
    std::string masked;
  };
  const std::vector<Case> cases = {
      {"http://bob:hunter2@127.0.0.1:" + closed + "/", CheckStatus::Critical,
       "bob:xxxxx@127.0.0.1:" + closed},
      {"ftp://bob:hunter2@127.0.0.1/", CheckStatus::Critical, "bob:xxxxx@127.0.0.1"},
      {"http://bob:hunter2@127.0.0.1:" + closed + "/%zz", CheckStatus::None, "bob:xxxxx@127.0.0.1"},
      // Passwords that a URL cannot hold unescaped, so the text does not read as a URL.
      {"http://bob:hun ter2@127.0.0.1/", CheckStatus::None, "bob:xxxxx@127.0.0.1"},
      {"http://bob:hun/ter2@127.0.0.1/", CheckStatus::None, "bob:xxxxx@127.0.0.1"},
      {"http://bob:hun%zzter2@127.0.0.1/", CheckStatus::None, "bob:xxxxx@127.0.0.1"},
      {server.Url("/to-closed"), CheckStatus::Critical, "bob:xxxxx@127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    CheckOutcome out = httpCheckWith(client, Url(c.url));
    EXPECT_EQ(out.status, c.want);
    EXPECT_NE(out.err.message().find(c.masked), std::string::npos) << out.err.message();
    EXPECT_EQ(out.err.message().find("hunter2"), std::string::npos) << out.err.message();
    EXPECT_EQ(out.err.message().find("hun"), std::string::npos) << out.err.message();
    EXPECT_EQ(out.err.message().find("ter2"), std::string::npos) << out.err.message();
  }
}

// ---- port -------------------------------------------------------------------------------------

TEST(PortCheckTest, ListenerIsOkAndTheConnectionIsClosedUnused) {
  Socket listener(16);
  CheckOutcome out = portCheck(platform::Uuid{}, Port(listener.PortText()));
  EXPECT_EQ(out.status, CheckStatus::OK);
  EXPECT_TRUE(out.err.ok()) << out.err.message();

  // The check's connection waits in the queue: nothing was written on it, and it is closed.
  std::optional<Socket> conn = listener.Accept(5s);
  ASSERT_TRUE(conn.has_value());
  pollfd p{conn->fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  char buf[16];
  EXPECT_EQ(::read(conn->fd(), buf, sizeof buf), 0);
}

TEST(PortCheckTest, NothingListeningIsCriticalWithTheConnectError) {
  const std::string port = std::to_string(ClosedPort());
  CheckOutcome out = portCheck(platform::Uuid{}, Port(port));
  EXPECT_EQ(out.status, CheckStatus::Critical);
  EXPECT_NE(out.err.message().find("dial tcp localhost:" + port + ": connect: "), std::string::npos)
      << out.err.message();
  // localhost may also have an IPv6 address that fails otherwise; refused is the usual answer.
  EXPECT_NE(out.err.message().find("connection refused"), std::string::npos) << out.err.message();
}

TEST(PortCheckTest, PortTextThatNamesNoPortIsCriticalWithAnError) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "dial tcp localhost:: missing port in address"},
      {"65536", "dial tcp localhost:65536: invalid port"},
      {" 80", "dial tcp localhost: 80: unknown port"},
      {"-1", "dial tcp localhost:-1: unknown port"},
      {"80:81", "dial tcp localhost:80:81: too many colons in address"},
      {"vantorel-no-such-service", "dial tcp localhost:vantorel-no-such-service: unknown port"},
  };
  for (const auto& [port, want] : cases) {
    SCOPED_TRACE(port);
    CheckOutcome out = portCheck(platform::Uuid{}, Port(port));
    EXPECT_EQ(out.status, CheckStatus::Critical);
    EXPECT_EQ(out.err.message(), want);
  }
  CheckOutcome missing = portCheck(platform::Uuid{}, Params{});
  EXPECT_EQ(missing.status, CheckStatus::Critical);
  EXPECT_EQ(missing.err.message(), "dial tcp localhost:: missing port in address");
}

TEST(PortCheckTest, ConnectThatGetsNoAnswerIsBounded) {
  // A listener whose accept queue is full drops further connection requests without an answer.
  testing::UnansweringListener listener;

  CheckOutcome out = portCheckWith(Port(listener.PortText()), 300ms);
  EXPECT_EQ(out.status, CheckStatus::Critical);
  EXPECT_EQ(out.err.message(),
            "dial tcp localhost:" + listener.PortText() + ": connect: timed out after 300ms");
}

// ---- cancellation -----------------------------------------------------------------------------

// Each probe's wait ends when its run is cancelled, long before its own bound, and the run then
// reports the cancellation rather than a status.
TEST(CancellationTest, EveryWaitingProbeEndsWhenCancelled) {
  testing::HttpServer server;
  server.Handle("GET", "/hang", [&server](const httplib::Request&, httplib::Response& res) {
    server.WaitUntilStopping(30s);
    res.status = 200;
  });
  testing::UnansweringListener listener;

  struct Case {
    const char* name;
    std::function<CheckOutcome(const platform::CancelToken&)> run;
  } cases[] = {
      {"command",
       [](const platform::CancelToken& c) {
         shared::utils::ExecOptions options;
         options.cancel = c;
         return executeCheckWith(Command("sleep 30"), options);
       }},
      {"http",
       [&](const platform::CancelToken& c) {
         return httpCheckWith(checkClient(), Url(server.Url("/hang")), c);
       }},
      {"port",
       [&](const platform::CancelToken& c) {
         return portCheckWith(Port(listener.PortText()), 30s, c);
       }},
      {"processor",
       [](const platform::CancelToken& c) {
         // Its sampling window is a second, cut short here after 200 ms.
         return loadCheck(platform::Uuid(), Params{{"critical", "90"}, {"warning", "80"}}, c);
       }},
  };
  for (const Case& c : cases) {
    platform::CancelToken cancel;
    std::future<CheckOutcome> running =
        std::async(std::launch::async, [&] { return c.run(cancel); });
    // Not over before it is cancelled (each waits far longer than this on its own).
    EXPECT_EQ(running.wait_for(200ms), std::future_status::timeout) << c.name;
    cancel.Cancel();
    // The command's group gets two seconds between SIGTERM and SIGKILL; HTTP looks once a second.
    ASSERT_EQ(running.wait_for(10s), std::future_status::ready) << c.name;
    CheckOutcome out = running.get();
    EXPECT_EQ(out.err, platform::ErrCancelled) << c.name << ": " << out.err.message();
  }
}

// ---- dispatch ---------------------------------------------------------------------------------

checkConfig Config(CheckType type, Params params) {
  checkConfig config;
  config.Check.Name = "probe";
  config.Check.Type = type;
  config.Check.Interval = 60;
  config.Check.Parameters = std::move(params);
  config.Active = true;
  return config;
}

TEST(DispatchTest, CommandCheckRunsThroughExecute) {
  testing::LogCapture log;
  CheckOutcome out = Execute(Config(CheckType::Exec, Command("sh -c 'exit 1'")));
  EXPECT_EQ(out.status, CheckStatus::Warning);
  EXPECT_TRUE(out.err.ok()) << out.err.message();
  EXPECT_TRUE(log.Contains("Exit Status: 1"));
}

TEST(DispatchTest, HttpCheckRunsThroughExecuteWithTheProcessClient) {
  testing::HttpServer server;
  Answer(server, "/unavailable", 503);
  Answer(server, "/ok", 200);
  CheckOutcome bad = Execute(Config(CheckType::HTTP, Url(server.Url("/unavailable"))));
  EXPECT_EQ(bad.status, CheckStatus::Critical);
  EXPECT_TRUE(bad.err.ok()) << bad.err.message();
  CheckOutcome good = Execute(Config(CheckType::HTTP, Url(server.Url("/ok"))));
  EXPECT_EQ(good.status, CheckStatus::OK);
  EXPECT_TRUE(good.err.ok()) << good.err.message();
  EXPECT_EQ(server.RequestCount(), 2u);
  EXPECT_EQ(&checkClient(), &checkClient());
  EXPECT_TRUE(checkClient().options().discard_body);
}

TEST(DispatchTest, PortCheckRunsThroughExecute) {
  Socket listener(16);
  CheckOutcome up = Execute(Config(CheckType::Port, Port(listener.PortText())));
  EXPECT_EQ(up.status, CheckStatus::OK);
  EXPECT_TRUE(up.err.ok()) << up.err.message();
  EXPECT_TRUE(listener.Accept(5s).has_value());

  CheckOutcome down = Execute(Config(CheckType::Port, Port(std::to_string(ClosedPort()))));
  EXPECT_EQ(down.status, CheckStatus::Critical);
  EXPECT_FALSE(down.err.ok());
}

}  // namespace
}  // namespace vantorel::agent::checks
