#include "devcoord/server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>

#include "devcoord/encoding.hpp"
#include "platform/fmt.hpp"
#include "platform/log.hpp"

namespace vantorel::devcoord {

namespace {

using platform::Error;
using platform::Errorf;

constexpr size_t kMaxRequestBody = 1 << 20;
// Bounds how long Stop waits for a client that holds a kept-alive connection open.
constexpr time_t kKeepAliveSeconds = 2;
constexpr auto kStartBound = std::chrono::seconds(10);

// Sets the body, gzip-compressed when the client accepts it and it pays (see encoding.hpp). Given
// through a provider of known length, which httplib sends as it is: its own choice of encoding
// would compress with Brotli at a cost far above the transfer saved.
void SetBody(const httplib::Request& req, std::string body, const std::string& content_type,
             httplib::Response& res) {
  res.set_header("Vary", "Accept-Encoding");
  if (ShouldGzip(req.get_header_value("Accept-Encoding"), body.size())) {
    std::string compressed;
    if (Error e = GzipFast(body, &compressed); e.ok()) {
      body = std::move(compressed);
      res.set_header("Content-Encoding", "gzip");
    } else {
      platform::Logf("Sending uncompressed: %s", e.message());
    }
  }
  if (body.empty()) {
    res.set_content("", content_type.c_str());
    return;
  }
  auto shared = std::make_shared<const std::string>(std::move(body));
  res.set_content_provider(shared->size(), content_type,
                           [shared](size_t offset, size_t length, httplib::DataSink& sink) {
                             if (offset > shared->size()) return false;
                             length = std::min(length, shared->size() - offset);
                             return sink.write(shared->data() + offset, length);
                           });
}

}  // namespace

Reply TextReply(int status, std::string text) {
  Reply r;
  r.status = status;
  r.content_type = "text/plain; charset=utf-8";
  r.body = std::move(text);
  r.body.push_back('\n');
  return r;
}

HttpServer::HttpServer(std::shared_ptr<const TlsIdentity> tls) : tls_(std::move(tls)) {
  if (tls_) {
    http_ = std::make_unique<httplib::SSLServer>(
        [tls = tls_](SSL_CTX& ctx) { return tls->Install(&ctx); });
  } else {
    http_ = std::make_unique<httplib::Server>();
  }
  // httplib's default sets SO_REUSEPORT, which lets a second coordinator share the port unnoticed.
  // SO_REUSEADDR alone still allows a quick restart.
  http_->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  http_->set_keep_alive_timeout(kKeepAliveSeconds);
  http_->set_read_timeout(5, 0);
  http_->set_write_timeout(5, 0);
  http_->set_payload_max_length(kMaxRequestBody);
  http_->set_error_handler([](const httplib::Request& req, httplib::Response& res) {
    if (res.status == 404 && res.body.empty()) {
      res.set_content(platform::Sprintf("not found: %s %s\n", req.method, req.path), "text/plain");
    }
  });
  http_->set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, const std::exception_ptr&) {
        res.status = 500;
        res.set_content("internal error\n", "text/plain");
      });
}

HttpServer::~HttpServer() { Stop(); }

void HttpServer::route(const httplib::Request& req, const Handler& handler,
                       httplib::Response& res) {
  Reply reply = handler(req);
  res.status = reply.status;
  for (const auto& [name, value] : reply.headers) res.set_header(name, value);
  if (reply.content_type.empty()) return;
  SetBody(req, std::move(reply.body), reply.content_type, res);
}

void HttpServer::Get(const std::string& pattern, Handler handler) {
  http_->Get(pattern, [this, handler = std::move(handler)](const httplib::Request& req,
                                                           httplib::Response& res) {
    route(req, handler, res);
  });
}

void HttpServer::Post(const std::string& pattern, Handler handler) {
  http_->Post(pattern, [this, handler = std::move(handler)](const httplib::Request& req,
                                                            httplib::Response& res) {
    route(req, handler, res);
  });
}

Error HttpServer::Listen(const std::string& host, int port) {
  // An SSLServer whose context could not be set up has said why on the log already.
  if (!http_->is_valid()) {
    return Errorf("cannot serve TLS with %q and %q", tls_->cert_path(), tls_->key_path());
  }
  int bound_port = port;
  errno = 0;
  bool bound = port == 0 ? (bound_port = http_->bind_to_any_port(host)) > 0
                         : http_->bind_to_port(host, port);
  std::string host_text = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!bound) {
    int e = errno;
    return Errorf("cannot listen on %s:%d: %s", host_text, port,
                  e != 0 ? platform::ErrnoText(e) : "the address cannot be bound");
  }
  port_ = bound_port;
  address_ = host_text + ":" + std::to_string(bound_port);
  return Error();
}

Error HttpServer::Serve() {
  thread_ = std::thread([this] {
    http_->listen_after_bind();
    loop_ended_ = true;
  });
  // A stop before the accept loop runs would be lost, and httplib gives no notice of the start.
  auto deadline = std::chrono::steady_clock::now() + kStartBound;
  while (!http_->is_running() && !loop_ended_ && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!http_->is_running()) {
    Stop();
    return Errorf("the server on %s did not start", address_);
  }
  return Error();
}

void HttpServer::Stop() {
  platform::MutexLock lock(&stop_mu_);
  if (stopped_) return;
  stopped_ = true;
  http_->stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace vantorel::devcoord
