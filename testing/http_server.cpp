/*
 * Runs an httplib server, plain or TLS, on a free loopback port in a background thread for tests.
 * Start registers one catch-all dispatcher for each method. Dispatch records every request under
 * the mutex, picks a handler registered through Handle and wakes waiters; Requests, WaitForRequest
 * and WaitUntilStopping read that same state. The destructor marks the server as stopping before
 * it stops httplib and joins the thread.
 */
#include "testing/http_server.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <memory>
#include <utility>

namespace vantorel::testing {
namespace {

constexpr auto kStartBound = std::chrono::seconds(10);

// httplib listens with a backlog of 5; tests that open many connections at once would otherwise
// see connection attempts dropped and retried a second later.
template <typename Base>
class WideBacklog : public Base {
 public:
  using Base::Base;
  // svr_sock_ is the base's listening socket; calling listen again on it only raises its backlog.
  void WidenBacklog() { ::listen(this->svr_sock_, 128); }
};

void Widen(httplib::Server* server) {
  // Only servers created as WideBacklog are widened; the two casts pick the plain or the TLS
  // variant.
  if (auto* plain = dynamic_cast<WideBacklog<httplib::Server>*>(server)) plain->WidenBacklog();
  if (auto* tls = dynamic_cast<WideBacklog<httplib::SSLServer>*>(server)) tls->WidenBacklog();
}

}  // namespace

std::string RecordedRequest::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

HttpServer::HttpServer() { Start(std::make_unique<WideBacklog<httplib::Server>>()); }

HttpServer::HttpServer(const std::string& cert_file, const std::string& key_file,
                       const std::string& client_ca_file)
    : tls_(true) {
  auto server = std::make_unique<WideBacklog<httplib::SSLServer>>(
      cert_file.c_str(), key_file.c_str(),
      client_ca_file.empty() ? nullptr : client_ca_file.c_str());
  // On this path server_ stays empty and no thread starts, so the destructor has nothing to stop.
  if (!server->is_valid()) {
    ADD_FAILURE() << "test HTTPS server could not load " << cert_file << " and " << key_file;
    return;
  }
  Start(std::move(server));
}

void HttpServer::Start(std::unique_ptr<httplib::Server> server) {
  // Workers for many client connections at once (httplib owns the pool it is handed).
  server->new_task_queue = [] { return new httplib::ThreadPool(32); };
  server->set_keep_alive_max_count(1000);
  server->set_keep_alive_timeout(1);
  // Without it a reply written in two pieces waits for the client's delayed acknowledgement.
  server->set_tcp_nodelay(true);
  auto dispatch = [this](const httplib::Request& req, httplib::Response& res) {
    Dispatch(req, res);
  };
  // The pattern .* matches every path, so all routing happens in Dispatch.
  server->Get(".*", dispatch);
  server->Post(".*", dispatch);
  server->Put(".*", dispatch);
  server->Patch(".*", dispatch);
  server->Delete(".*", dispatch);
  server->Options(".*", dispatch);

  // bind_to_any_port returns the port the system chose; 0 or below means the bind failed.
  port_ = server->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    ADD_FAILURE() << "test HTTP server could not bind to 127.0.0.1";
    return;
  }
  Widen(server.get());
  server_ = std::move(server);
  // The thread reads server_, so server_ must be assigned before the thread starts.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() is lost on a server whose loop has not started, so wait for the loop. httplib offers
  // no signal for it.
  auto deadline = std::chrono::steady_clock::now() + kStartBound;
  while (!server_->is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!server_->is_running()) ADD_FAILURE() << "test HTTP server did not start";
}

HttpServer::~HttpServer() {
  {
    platform::MutexLock lock(&mu_);
    stopping_ = true;
  }
  // Wakes WaitUntilStopping callers before the server shuts down.
  cv_.SignalAll();
  if (thread_.joinable()) {
    // thread_ is joinable only after a successful bind, which is also when server_ was set.
    server_->stop();
    thread_.join();
  }
}

std::string HttpServer::Address() const { return "127.0.0.1:" + std::to_string(port_); }

std::string HttpServer::Url(const std::string& path) const {
  return (tls_ ? "https://" : "http://") + Address() + path;
}

void HttpServer::Handle(const std::string& method, const std::string& path, Handler handler) {
  platform::MutexLock lock(&mu_);
  handlers_[{method, path}] = std::move(handler);
}

std::vector<RecordedRequest> HttpServer::Requests() const {
  platform::MutexLock lock(&mu_);
  return requests_;
}

size_t HttpServer::RequestCount() const {
  platform::MutexLock lock(&mu_);
  return requests_.size();
}

std::optional<RecordedRequest> HttpServer::WaitForRequest(size_t n,
                                                          std::chrono::milliseconds timeout) const {
  // Requests are numbered from 1, so n = 0 has nothing to wait for.
  if (n == 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  platform::MutexLock lock(&mu_);
  while (requests_.size() < n) {
    // After a timed-out wait the count is checked again, since a request may have arrived right at
    // the deadline.
    if (!cv_.WaitUntil(deadline) && requests_.size() < n) return std::nullopt;
  }
  // Returns a copy of the nth request; for example, n = 2 yields requests_[1].
  return requests_[n - 1];
}

bool HttpServer::WaitUntilStopping(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  platform::MutexLock lock(&mu_);
  while (!stopping_) {
    if (!cv_.WaitUntil(deadline)) return stopping_;
  }
  return true;
}

void HttpServer::Dispatch(const httplib::Request& req, httplib::Response& res) {
  // The handler is copied out under the lock and run after the lock is released, so a slow or
  // blocking handler does not hold up recording or waiting.
  Handler handler;
  {
    platform::MutexLock lock(&mu_);
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    r.target = req.target;
    r.headers = req.headers;
    r.body = req.body;
    r.remote_port = req.remote_port;
    if (req.ssl != nullptr) {
      // SSL_get1_peer_certificate returns a reference the caller must free. Only the serial is
      // kept, as a decimal string.
      if (X509* peer = SSL_get1_peer_certificate(req.ssl); peer != nullptr) {
        r.client_serial = std::to_string(ASN1_INTEGER_get(X509_get0_serialNumber(peer)));
        X509_free(peer);
      }
    }
    requests_.push_back(std::move(r));
    // Lookup goes from most to least specific: exact method and path, then method with any path,
    // then any method with the exact path, then the catch-all.
    for (const auto& key : {std::pair<std::string, std::string>{req.method, req.path},
                            {req.method, "*"},
                            {"*", req.path},
                            {"*", "*"}}) {
      auto it = handlers_.find(key);
      if (it != handlers_.end()) {
        handler = it->second;
        break;
      }
    }
  }
  // Waiters are woken after the request is recorded, so WaitForRequest finds it.
  cv_.SignalAll();
  if (handler) {
    handler(req, res);
  } else {
    res.status = 404;
    res.set_content("404 page not found\n", "text/plain; charset=utf-8");
  }
}

}  // namespace vantorel::testing
