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
    // When not empty: after the answer the connection waits, idle, for TimeOutIdle(), and then
    // gets these bytes and the end of the stream, as from a server's idle timeout. The server
    // reads nothing more from it.
    std::string on_idle_timeout = {};
  };

  explicit ScriptedServer(std::vector<Answer> answers);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::string Url(const std::string& path) const;
  int port() const { return listener_.port(); }

  std::vector<std::string> Requests() const;
  int Connections() const;

  // Times out the idle connection: returns once its on_idle_timeout bytes and the end of the
  // stream went out, or false when no connection waits for that within timeout.
  bool TimeOutIdle(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // How many bytes clients sent on connections after their idle timeout (none are read).
  size_t BytesAfterIdleTimeout() const;

 private:
  void Serve();
  bool ReadRequest(int fd, std::string* out);
  // Waits until TimeOutIdle is called or the server stops; false when it stops.
  bool AwaitIdleTimeout();

  LoopbackSocket listener_{16};
  const std::vector<Answer> answers_;
  std::atomic<bool> stop_{false};

  mutable platform::Mutex mu_;
  mutable platform::CondVar cv_{&mu_};
  std::vector<std::string> requests_ GUARDED_BY(mu_);
  int connections_ GUARDED_BY(mu_) = 0;
  bool idle_waiting_ GUARDED_BY(mu_) = false;   // a connection waits for its idle timeout
  bool time_out_idle_ GUARDED_BY(mu_) = false;  // TimeOutIdle asked for it
  int idle_timeouts_ GUARDED_BY(mu_) = 0;       // how many connections were so closed
  std::vector<LoopbackSocket> timed_out_ GUARDED_BY(mu_);  // kept open, never read

  std::thread thread_;
};

}  // namespace vantorel::testing

#endif  // VANTOREL_TESTING_SCRIPTED_SERVER_HPP_
