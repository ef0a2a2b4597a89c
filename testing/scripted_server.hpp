// ScriptedServer: an HTTP server for tests that answers with raw bytes, so a test can send what
// a well-behaved server never would (broken framing, an answer nobody asked for). It listens on
// 127.0.0.1 with an ephemeral port and serves one connection at a time from a thread of its own,
// from construction until destruction.
//
// Each request (the head and the body its Content-Length gives) gets the next scripted answer.
// An answer marked close ends its connection after it; otherwise the connection waits for the
// next request. After the last answer the server reads no more requests. Every request's bytes
// are recorded.
//
// Thread-safety: every member may be called from any thread.
#ifndef VANTOREL_TESTING_SCRIPTED_SERVER_HPP_
#define VANTOREL_TESTING_SCRIPTED_SERVER_HPP_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "platform/mutex.hpp"
#include "testing/net.hpp"

namespace vantorel::testing {

class ScriptedServer {
 public:
  struct Answer {
    std::string bytes;
    bool close = false;
    bool silent = false;  // read the request, answer nothing, keep the connection open
  };

  explicit ScriptedServer(std::vector<Answer> answers);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::string Url(const std::string& path) const;
  int port() const { return listener_.port(); }

  std::vector<std::string> Requests() const;
  int Connections() const;

 private:
  void Serve();
  bool ReadRequest(int fd, std::string* out);

  LoopbackSocket listener_{16};
  const std::vector<Answer> answers_;
  std::atomic<bool> stop_{false};

  mutable platform::Mutex mu_;
  std::vector<std::string> requests_ GUARDED_BY(mu_);
  int connections_ GUARDED_BY(mu_) = 0;

  std::thread thread_;
};

}  // namespace vantorel::testing

#endif  // VANTOREL_TESTING_SCRIPTED_SERVER_HPP_
