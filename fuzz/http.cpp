// The HTTP answer path: HttpClient::Do, as the coordinator client and the HTTP check use it,
// against a local server that answers each connection with the next raw answer of the input
// (status line, header fields, body, all as given), so status lines, fields, bodies and chains
// of redirects are all fuzzed.
//
// Input: one byte of settings (method, bodies kept or discarded, direct requests over the client's
// own HTTP/1.1 connections or through libcurl), then up to six answers, each a
// FuzzedDataProvider random-length string (a backslash followed by any other byte ends one). A
// connection after the last answer is closed unanswered.
//
// Nothing leaves the host: the client's proxy for http and https is the local server itself, so
// a redirect to any other host comes back to it; an input with a Location that could lead the
// client straight to another port on a loopback address is refused before anything is sent.
//
// Invariants:
//   - the final answer is never a redirect the client follows;
//   - a kept body is within the size cap and is what body_size counted when it was read whole;
//     a discarding client keeps nothing;
//   - the final URL is http or https; an error names the method and the URL;
//   - the exchange ends within its time limit; the client makes no more requests than the
//     redirect limit allows.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fuzz/invariant.hpp"
#include "platform/fd.hpp"
#include "platform/http.hpp"
#include "platform/time.hpp"

namespace {

using vantorel::fuzz::Require;
using vantorel::platform::Error;
using vantorel::platform::Fd;
using vantorel::platform::HttpClient;
using vantorel::platform::HttpOptions;
using vantorel::platform::HttpRequest;
using vantorel::platform::HttpResponse;
using vantorel::platform::ProxySettings;

constexpr int kMaxRedirects = 4;
constexpr size_t kMaxBody = 64 << 10;
constexpr auto kExchangeLimit = std::chrono::seconds(3);

// A server on 127.0.0.1 that gives each accepted connection the next answer of the current
// input, one connection at a time. Its thread runs from construction to destruction.
class AnswerServer {
 public:
  AnswerServer() {
    listener_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    Require(listener_.valid(), "socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    Require(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
                ::listen(listener_.get(), 16) == 0 &&
                ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0,
            "listen on 127.0.0.1");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }

  ~AnswerServer() {
    stop_ = true;
    thread_.join();
  }

  AnswerServer(const AnswerServer&) = delete;
  AnswerServer& operator=(const AnswerServer&) = delete;

  int port() const { return port_; }

  // The answers for the next exchange; returns how many connections the previous one made.
  size_t Reset(std::vector<std::string> answers) {
    std::lock_guard<std::mutex> lock(mu_);
    answers_ = std::move(answers);
    return std::exchange(served_, 0);
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{listener_.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      Fd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn.valid()) continue;
      ReadRequest(conn.get());
      std::string answer;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (served_ < answers_.size()) answer = answers_[served_];
        ++served_;
      }
      for (size_t sent = 0; sent < answer.size();) {
        ssize_t n = ::send(conn.get(), answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      // All of the request has been read, so closing sends no reset that could overtake the
      // answer.
    }
  }

  // Reads the request head and any body its Content-Length announces, each wait bounded.
  static void ReadRequest(int fd) {
    std::string in;
    size_t want = std::string::npos;
    char buf[4096];
    while (want == std::string::npos || in.size() < want) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) return;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
      if (want != std::string::npos) continue;
      size_t end = in.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      want = end + 4;
      std::string head = in.substr(0, end);
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (size_t cl = head.find("\r\ncontent-length:"); cl != std::string::npos) {
        want += std::strtoul(head.c_str() + cl + 17, nullptr, 10);
      }
    }
  }

  Fd listener_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> answers_;  // guarded by mu_
  size_t served_ = 0;                 // guarded by mu_
  std::thread thread_;
};

AnswerServer& Server() {
  static AnswerServer server;
  return server;
}

HttpOptions Options(bool discard, bool plain = false) {
  HttpOptions o;
  o.own_connections = plain;
  o.connect_timeout = std::chrono::seconds(2);
  o.exchange_timeout = kExchangeLimit;
  o.max_body_size = kMaxBody;
  o.discard_body = discard;
  o.max_redirects = kMaxRedirects;
  const std::string self = "http://127.0.0.1:" + std::to_string(Server().port());
  o.proxy = ProxySettings{self, self, ""};
  return o;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
  void operator()(char* s) const { curl_free(s); }
};

std::string Part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(u, part, &raw, flags) != CURLUE_OK || raw == nullptr) return "";
  std::unique_ptr<char, CurlFree> owned(raw);
  return raw;
}

// Whether following location from base (always this server, as far as the authority goes)
// could take the client anywhere but this server or its proxy: the Location is resolved as the
// client resolves it.
bool LeadsElsewhere(const std::string& base, const std::string& location, const ProxySettings& p,
                    int port) {
  std::unique_ptr<CURLU, CurlUrlDeleter> next(curl_url());
  if (curl_url_set(next.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return true;
  if (curl_url_set(next.get(), CURLUPART_URL, location.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE) != CURLUE_OK) {
    return false;  // the client fails on it
  }
  const std::string url = Part(next.get(), CURLUPART_URL);
  std::unique_ptr<CURLU, CurlUrlDeleter> parsed(curl_url());
  if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  std::string scheme = Part(parsed.get(), CURLUPART_SCHEME);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return false;
  const std::string host = Part(parsed.get(), CURLUPART_HOST);
  const std::string port_text = Part(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  const int next_port = std::atoi(port_text.c_str());
  if (!p.ProxyFor(scheme, host, next_port).empty()) return false;
  return !(host == "127.0.0.1" && next_port == port);
}

// Every value a Location field of the answer could have for the client, whichever lines it
// takes for header fields and whatever continuation lines it folds in.
bool AnswerLeadsElsewhere(std::string_view answer, const ProxySettings& p, int port) {
  std::vector<std::string_view> lines;
  while (!answer.empty()) {
    size_t nl = answer.find('\n');
    lines.push_back(answer.substr(0, nl));
    answer = nl == std::string_view::npos ? std::string_view() : answer.substr(nl + 1);
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos ||
        !EqualFold(Trim(lines[i].substr(0, colon)), "location")) {
      continue;
    }
    std::string value(Trim(lines[i].substr(colon + 1)));
    for (size_t j = i + 1;; ++j) {
      for (const char* base : {"http://127.0.0.1:%d/a/b?c", "https://127.0.0.1:%d/"}) {
        char url[64];
        std::snprintf(url, sizeof url, base, port);
        if (!value.empty() && LeadsElsewhere(url, value, p, port)) return true;
      }
      if (j >= lines.size() || lines[j].empty() || (lines[j][0] != ' ' && lines[j][0] != '\t')) {
        break;
      }
      value += ' ';
      value += Trim(lines[j]);
    }
  }
  return false;
}

bool Follows(const std::string& method, int code) {
  if (method == "GET" || method == "HEAD") {
    return code == 301 || code == 302 || code == 303 || code == 307;
  }
  return code == 302 || code == 303;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const uint8_t settings = in.ConsumeIntegral<uint8_t>();
  const bool post = settings & 1;
  const bool discard = settings & 2;
  const bool plain = settings & 4;
  std::vector<std::string> answers;
  while (in.remaining_bytes() > 0 && answers.size() < 6) {
    answers.push_back(in.ConsumeRandomLengthString());
  }

  AnswerServer& server = Server();
  static HttpClient keeping(Options(false));
  static HttpClient discarding(Options(true));
  static HttpClient plain_keeping(Options(false, true));
  static HttpClient plain_discarding(Options(true, true));
  HttpClient& client =
      plain ? (discard ? plain_discarding : plain_keeping) : (discard ? discarding : keeping);
  const ProxySettings& proxy = *client.options().proxy;
  for (const std::string& a : answers) {
    if (AnswerLeadsElsewhere(a, proxy, server.port())) return -1;
  }
  server.Reset(std::move(answers));

  HttpRequest request;
  request.method = post ? "POST" : "GET";
  request.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/config";
  request.headers.Set("Accept", "application/json");
  if (post) request.body = R"({"Status":1})";
  HttpResponse response;
  const auto start = std::chrono::steady_clock::now();
  Error err = client.Do(request, &response);
  const auto took = std::chrono::steady_clock::now() - start;
  const size_t connections = server.Reset({});

  Require(took < kExchangeLimit + std::chrono::seconds(2), "the exchange ends within its limit");
  Require(connections <= 2 * (kMaxRedirects + 1), "no more requests than the redirects allow",
          std::to_string(connections));
  if (!err.ok()) {
    const std::string& m = err.message();
    Require(m.rfind(post ? "Post \"" : "Get \"", 0) == 0 || m.rfind("parse \"", 0) == 0,
            "an error names the method and the URL", m);
    return 0;
  }
  // The client only returns an answer it does not follow further.
  Require(
      !(Follows(request.method, response.status_code) && !response.headers.Get("Location").empty()),
      "the final answer is not a redirect the client follows", response.status);
  Require(!response.status.empty(), "an answer has a status text");
  Require(response.url.rfind("http://", 0) == 0 || response.url.rfind("https://", 0) == 0,
          "the final URL is http or https", response.url);
  Require(response.body.size() <= kMaxBody, "a kept body is within the cap");
  Require(response.body_size >= static_cast<int64_t>(response.body.size()),
          "body_size counts at least what was kept");
  if (discard) {
    Require(response.body.empty(), "a discarding client keeps no body");
  } else if (response.body_error.ok()) {
    Require(response.body_size == static_cast<int64_t>(response.body.size()),
            "a body read whole is all kept");
  }
  // What the coordinator client does next with an answer: read its Expires time.
  vantorel::platform::Time expires;
  (void)vantorel::platform::ParseHTTPDate(response.headers.Get("Expires"), &expires);
  return 0;
}
