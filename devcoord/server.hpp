// The HTTP side of the development coordinator: a server that hands each request to the handler
// of its route and sends the Reply, its body gzip-compressed when the client accepts it and it pays
// (see encoding.hpp). Bodies up to 1 MiB are accepted; a client that keeps a connection open is
// let go after two idle seconds, so a stop never waits long for it.
//
// Given a TlsIdentity it speaks HTTPS only: every connection starts with a TLS handshake, and one
// that does not (a plain HTTP request, say) is closed without an answer. A handshake that stalls
// is given up after the same five seconds as a read, so a stop waits no longer for it.
//
// Ownership: an HttpServer owns its listening socket from Listen, and its serving thread from
// Serve, until Stop or destruction.
//
// Thread-safety: routes are added and Listen and Serve called from one thread, in that order,
// before any request arrives. Handlers run on the server's threads, several at once. Stop may be
// called from any thread, any number of times.
#ifndef VANTOREL_DEVCOORD_SERVER_HPP_
#define VANTOREL_DEVCOORD_SERVER_HPP_

#include <httplib.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "devcoord/tls_identity.hpp"
#include "platform/error.hpp"
#include "platform/mutex.hpp"

namespace vantorel::devcoord {

// What a handler answers. An empty content_type sends no body.
struct Reply {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// A plain-text reply: text and a line feed.
Reply TextReply(int status, std::string text);

class HttpServer {
 public:
  using Handler = std::function<Reply(const httplib::Request&)>;

  // Plain HTTP without an identity, HTTPS with one.
  explicit HttpServer(std::shared_ptr<const TlsIdentity> tls = nullptr);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Routes a method and a path pattern (a regular expression; its groups are in req.matches) to a
  // handler. Any other request is answered 404 with a line that names it.
  void Get(const std::string& pattern, Handler handler);
  void Post(const std::string& pattern, Handler handler);

  // Binds host:port (port 0: an ephemeral one). Fails when the address cannot be bound (a second
  // server on the same port is refused rather than let share it), or when the TLS identity could
  // not be installed.
  platform::Error Listen(const std::string& host, int port);

  // Starts serving on a thread of its own and returns once it accepts connections, or with an
  // error when it did not start within ten seconds.
  platform::Error Serve();

  // Stops accepting, finishes the requests in progress and joins the serving thread.
  void Stop();

  // After Listen: the port bound, and "host:port" with an IPv6 host in brackets.
  int port() const { return port_; }
  const std::string& address() const { return address_; }
  // "https" or "http".
  const char* scheme() const { return tls_ ? "https" : "http"; }

 private:
  void route(const httplib::Request& req, const Handler& handler, httplib::Response& res);

  std::shared_ptr<const TlsIdentity> tls_;
  std::unique_ptr<httplib::Server> http_;
  int port_ = 0;
  std::string address_;
  std::thread thread_;
  std::atomic<bool> loop_ended_{false};
  platform::Mutex stop_mu_;
  bool stopped_ GUARDED_BY(stop_mu_) = false;
};

}  // namespace vantorel::devcoord

#endif  // VANTOREL_DEVCOORD_SERVER_HPP_
