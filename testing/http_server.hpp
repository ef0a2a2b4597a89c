// HttpServer: a real HTTP server for tests, on 127.0.0.1 with an ephemeral port, serving from
// threads of its own from construction until destruction (which stops it and joins them).
//
// The test sets handlers by method and path; a request that no handler takes is answered
// 404 Not Found. Every request is recorded (method, path, query, headers, body, client port)
// before its handler runs, and a test can wait, with a bound, for the n-th request.
//
// Made with a certificate and key, it serves over TLS (httplib's SSLServer) and its URLs are https.
//
// A handler that must not answer (to show a client's time limit) waits in WaitUntilStopping, which
// returns when the server begins to stop, so destruction never hangs on it.
//
// Connections are kept alive between requests (so tests can see a client reuse them). The
// server's destructor waits for connections its clients still hold open, up to the keep-alive
// timeout (one second); destroying the client first avoids that wait.
//
// Thread-safety: every member may be called from any thread, handlers included.
#ifndef VANTOREL_TESTING_HTTP_SERVER_HPP_
#define VANTOREL_TESTING_HTTP_SERVER_HPP_

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/mutex.hpp"

namespace vantorel::testing {

struct RecordedRequest {
  std::string method;
  std::string path;          // without the query
  std::string target;        // as the request line gave it, query included
  httplib::Headers headers;  // names compared without regard to case
  std::string body;
  int remote_port = -1;
  // Over TLS: the serial number (decimal) of the certificate the client presented, or "".
  std::string client_serial;

  // The first value of a header, or "".
  std::string Header(const std::string& name) const;
};

class HttpServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  HttpServer();
  // Serves over TLS with this certificate and private key (PEM files); with client_ca_file, only
  // to clients presenting a certificate signed by a CA in that file.
  HttpServer(const std::string& cert_file, const std::string& key_file,
             const std::string& client_ca_file = "");
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:<port>", an endpoint in the form the coordinator lists use.
  std::string Address() const;
  // "http://127.0.0.1:<port>" + path, or https over TLS.
  std::string Url(const std::string& path) const;

  // Serves requests with this method ("*": any) and path ("*": any; otherwise matched exactly,
  // without the query). A later handler for the same method and path replaces the earlier one;
  // exact matches win over "*".
  void Handle(const std::string& method, const std::string& path, Handler handler);

  // The requests so far, in the order they arrived.
  std::vector<RecordedRequest> Requests() const;
  size_t RequestCount() const;
  // Waits until at least n requests have arrived (n counts from 1) and returns the n-th, or
  // nullopt when timeout passes first.
  std::optional<RecordedRequest> WaitForRequest(size_t n, std::chrono::milliseconds timeout) const;

  // For handlers: blocks until the server begins to stop or timeout passes; returns whether the
  // server is stopping.
  bool WaitUntilStopping(std::chrono::milliseconds timeout) const;

 private:
  // Sets server up and starts it.
  void Start(std::unique_ptr<httplib::Server> server);
  void Dispatch(const httplib::Request& req, httplib::Response& res);

  bool tls_ = false;
  std::unique_ptr<httplib::Server> server_;
  int port_ = -1;
  std::thread thread_;

  mutable platform::Mutex mu_;
  mutable platform::CondVar cv_{&mu_};
  std::map<std::pair<std::string, std::string>, Handler> handlers_ GUARDED_BY(mu_);
  std::vector<RecordedRequest> requests_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace vantorel::testing

#endif  // VANTOREL_TESTING_HTTP_SERVER_HPP_
