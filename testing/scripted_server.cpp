/*
 * Runs the scripted server on a thread of its own: Serve accepts one loopback connection at a
 * time, ReadRequest gathers each request's head and body, and each request gets the next answer in
 * order. One mutex and condition variable guard the recorded requests and counts, and carry the
 * idle-timeout handshake in which AwaitIdleTimeout on the serving thread and TimeOutIdle on a test
 * thread wait for each other. The destructor's stop_ flag ends every loop, each of which checks it
 * between short waits.
 */
#include "testing/scripted_server.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cstdlib>
#include <optional>
#include <utility>

namespace vantorel::testing {

using namespace std::chrono_literals;

// thread_ is the last member, so listener_ and answers_ are ready before Serve reads them.
ScriptedServer::ScriptedServer(std::vector<Answer> answers) : answers_(std::move(answers)) {
  thread_ = std::thread([this] { Serve(); });
}

ScriptedServer::~ScriptedServer() {
  stop_ = true;
  {
    platform::MutexLock lock(&mu_);
    cv_.SignalAll();
  }
  // Joined before any member is destroyed, because Serve uses them all.
  thread_.join();
}

std::string ScriptedServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + listener_.PortText() + path;
}

std::vector<std::string> ScriptedServer::Requests() const {
  platform::MutexLock lock(&mu_);
  return requests_;
}

int ScriptedServer::Connections() const {
  platform::MutexLock lock(&mu_);
  return connections_;
}

bool ScriptedServer::TimeOutIdle(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  platform::MutexLock lock(&mu_);
  // Without a connection parked in AwaitIdleTimeout there is nothing to time out, so this returns
  // false at the deadline.
  while (!idle_waiting_) {
    if (!cv_.WaitUntil(deadline)) return false;
  }
  // The count seen now lets the second wait end only on this timeout, as when 1 becomes 2.
  const int before = idle_timeouts_;
  time_out_idle_ = true;
  cv_.SignalAll();
  while (idle_timeouts_ == before) {
    if (!cv_.WaitUntil(deadline)) return false;
  }
  return true;
}

size_t ScriptedServer::BytesAfterIdleTimeout() const {
  platform::MutexLock lock(&mu_);
  size_t total = 0;
  char buf[4096];
  for (const LoopbackSocket& conn : timed_out_) {
    // MSG_PEEK leaves the bytes queued, so they are never consumed and repeated calls count them
    // again; at most 4096 per connection are counted.
    ssize_t n = ::recv(conn.fd(), buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) total += static_cast<size_t>(n);
  }
  return total;
}

bool ScriptedServer::AwaitIdleTimeout() {
  platform::MutexLock lock(&mu_);
  idle_waiting_ = true;
  cv_.SignalAll();
  // The destructor sets stop_ before it signals under the lock, so no wake-up is lost.
  while (!time_out_idle_ && !stop_) cv_.Wait();
  idle_waiting_ = false;
  time_out_idle_ = false;
  return !stop_;
}

void ScriptedServer::Serve() {
  // next spans connections: a new connection takes up the script where the last one left off, and
  // once it is used up, connections are accepted but not read.
  size_t next = 0;
  while (!stop_) {
    std::optional<LoopbackSocket> conn = listener_.Accept(50ms);
    if (!conn) continue;
    {
      platform::MutexLock lock(&mu_);
      ++connections_;
    }
    while (!stop_ && next < answers_.size()) {
      std::string request;
      if (!ReadRequest(conn->fd(), &request)) break;
      {
        platform::MutexLock lock(&mu_);
        requests_.push_back(request);
      }
      const Answer& a = answers_[next++];
      if (a.silent) {
        while (!stop_) ::poll(nullptr, 0, 20);
        break;
      }
      ::send(conn->fd(), a.bytes.data(), a.bytes.size(), MSG_NOSIGNAL);
      if (!a.on_idle_timeout.empty()) {
        if (!AwaitIdleTimeout()) break;
        ::send(conn->fd(), a.on_idle_timeout.data(), a.on_idle_timeout.size(), MSG_NOSIGNAL);
        // Only the sending side is closed, and the socket is kept: a request the client sends on
        // it meanwhile then gets no reset that could overtake these bytes, just as over a long
        // path the bytes reach the client first.
        ::shutdown(conn->fd(), SHUT_WR);
        platform::MutexLock lock(&mu_);
        timed_out_.push_back(std::move(*conn));
        ++idle_timeouts_;
        cv_.SignalAll();
        break;
      }
      if (a.close) break;
    }
  }
}

bool ScriptedServer::ReadRequest(int fd, std::string* out) {
  size_t want = std::string::npos;
  char buf[4096];
  while (want == std::string::npos || out->size() < want) {
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, 50);
    if (stop_) return false;
    // Nothing arrived within 50 ms; loop to check stop_ again.
    if (n == 0) continue;
    ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    if (got <= 0) return false;
    out->append(buf, static_cast<size_t>(got));
    size_t end = out->find("\r\n\r\n");
    if (want == std::string::npos && end != std::string::npos) {
      size_t cl = out->find("Content-Length: ");
      // With the blank line found at index 100 and "Content-Length: 5" inside the head, want is
      // 100 + 4 + 5 = 109; the match is case-sensitive and ignored when it lies past the head.
      want = end + 4 + (cl < end ? std::strtoul(out->c_str() + cl + 16, nullptr, 10) : 0);
    }
  }
  return true;
}

}  // namespace vantorel::testing
