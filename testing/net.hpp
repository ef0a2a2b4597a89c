// Small network helpers for tests: sockets on 127.0.0.1 and a port nothing listens on.
//
// Thread-safety: a LoopbackSocket has one owner at a time.
#ifndef VANTOREL_TESTING_NET_HPP_
#define VANTOREL_TESTING_NET_HPP_

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

namespace vantorel::testing {

// A TCP socket on 127.0.0.1 with an ephemeral port, closed on destruction.
class LoopbackSocket {
 public:
  // Binds; listens with the given backlog unless it is negative.
  explicit LoopbackSocket(int backlog);
  explicit LoopbackSocket(int fd, int port) : fd_(fd), port_(port) {}
  LoopbackSocket(LoopbackSocket&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;
  ~LoopbackSocket() {
    if (fd_ >= 0) ::close(fd_);
  }

  int fd() const { return fd_; }
  int port() const { return port_; }
  std::string PortText() const { return std::to_string(port_); }

  // Takes one waiting connection, or nullopt when none comes within timeout.
  std::optional<LoopbackSocket> Accept(std::chrono::milliseconds timeout) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return std::nullopt;
    return LoopbackSocket(conn, port_);
  }

 private:
  int fd_ = -1;
  int port_ = -1;
};

// A listener on 127.0.0.1 whose accept queue is full, so further connection requests get no
// answer at all: a connect to it waits until its own bound.
class UnansweringListener {
 public:
  UnansweringListener();
  std::string PortText() const { return listener_.PortText(); }

 private:
  LoopbackSocket listener_{0};
  LoopbackSocket filler_{-1};
};

// A TCP port on 127.0.0.1 on which nothing listens (bound once, then released).
int ClosedPort();

}  // namespace vantorel::testing

#endif  // VANTOREL_TESTING_NET_HPP_
