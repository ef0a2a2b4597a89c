#include "testing/net.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace vantorel::testing {

LoopbackSocket::LoopbackSocket(int backlog) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    ADD_FAILURE() << "socket failed";
    return;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Binding port 0 leaves addr's port zero, hence getsockname; on failure port_ stays -1 while fd_
  // remains open for the destructor.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      (backlog >= 0 && ::listen(fd_, backlog) != 0)) {
    ADD_FAILURE() << "could not bind or listen on 127.0.0.1";
    return;
  }
  port_ = ntohs(addr.sin_port);
}

UnansweringListener::UnansweringListener() {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(listener_.port()));
  if (::connect(filler_.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "could not fill the accept queue of 127.0.0.1:" << listener_.port();
  }
}

int ClosedPort() {
  const int port = LoopbackSocket(-1).port();
  return port > 0 ? port : 1;  // nothing listens on tcpmux either, should the bind fail
}

}  // namespace vantorel::testing
