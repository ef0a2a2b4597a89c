#include "platform/dial.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <utility>

#include "platform/deadline.hpp"
#include "platform/fd.hpp"
#include "platform/fmt.hpp"
#include "platform/redact.hpp"
#include "platform/resolve.hpp"

namespace vantorel::platform {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The system's text for an errno value, starting in lower case as error texts here do.
std::string errnoText(int err) {
  std::string text = ErrnoText(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || text[1] > 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

// The port number of a port text: decimal digits up to 65535, or the name of a TCP service.
// Everything else (an empty text, a sign, spaces, a colon) is refused here rather than handed to
// the resolver, which would read some of it loosely.
Error portNumber(const std::string& port, int* number) {
  if (port.empty()) return Error::New("missing port in address");
  if (port.find(':') != std::string::npos) return Error::New("too many colons in address");
  if (std::all_of(port.begin(), port.end(), isDigit)) {
    int64_t value = 0;
    for (char c : port) {
      value = value * 10 + (c - '0');
      if (value > 65535) return Error::New("invalid port");
    }
    *number = static_cast<int>(value);
    return Error();
  }
  bool name = isAlpha(port[0]) && std::all_of(port.begin(), port.end(), [](char c) {
                return isAlpha(c) || isDigit(c) || c == '-';
              });
  if (name) {
    servent entry{};
    servent* found = nullptr;
    char buf[1024];
    if (getservbyname_r(port.c_str(), "tcp", &entry, buf, sizeof buf, &found) == 0 &&
        found != nullptr) {
      *number = ntohs(static_cast<uint16_t>(found->s_port));
      return Error();
    }
  }
  return Error::New("unknown port");
}

// One connection attempt to one address, within deadline. Returns "" when connected (the socket
// then in *conn), otherwise the reason; *timed_out tells whether the deadline ended it,
// *cancelled whether the token did.
std::string connectOnce(const Address& ai, std::chrono::steady_clock::time_point deadline,
                        const CancelFd& cancelFd, const CancelToken& cancel, bool* timed_out,
                        bool* cancelled, Fd* conn) {
  Fd fd(::socket(ai.family, ai.socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.protocol));
  if (fd.get() < 0) return "socket: " + errnoText(errno);
  if (::connect(fd.get(), ai.addr(), ai.length) == 0) {
    *conn = std::move(fd);
    return "";
  }
  if (errno != EINPROGRESS && errno != EINTR) return "connect: " + errnoText(errno);
  for (;;) {
    int wait = PollTimeoutMs(deadline);
    if (wait == 0) {
      *timed_out = true;
      return "connect: timed out";
    }
    if (cancel.Cancelled()) {
      *cancelled = true;
      return "connect: cancelled";
    }
    // Without a cancellation descriptor the token is looked at every 100 ms.
    if (!cancelFd.valid()) wait = std::min(wait, 100);
    pollfd p[2] = {{fd.get(), POLLOUT, 0}, {cancelFd.fd(), POLLIN, 0}};
    int n = ::poll(p, cancelFd.valid() ? 2 : 1, wait);
    if (n < 0) {
      if (errno == EINTR) continue;
      return "poll: " + errnoText(errno);
    }
    if (n == 0 || p[0].revents == 0) continue;  // the deadline and the token are judged at the top
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) {
      return "connect: " + errnoText(errno);
    }
    if (soerr != 0) return "connect: " + errnoText(soerr);
    *conn = std::move(fd);
    return "";
  }
}

}  // namespace

Error DialTCP(const std::string& host, const std::string& port, Duration timeout,
              const CancelToken& cancel) {
  Fd conn;
  return ConnectTCP(host, port, timeout, cancel, &conn);
}

Error ConnectTCP(const std::string& host, const std::string& port, Duration timeout,
                 const CancelToken& cancel, Fd* conn) {
  const std::string address = host + ":" + port;
  auto fail = [&](std::string_view reason) {
    return Error::New(RedactUserinfo(Sprintf("dial tcp %s: %s", address, reason)));
  };
  const auto deadline = DeadlineIn(timeout);

  int number = 0;
  if (Error err = portNumber(port, &number); !err.ok()) return fail(err.message());

  const LookupResult found = LookUp(host, std::to_string(number), deadline, cancel);
  if (found.cancelled) return ErrCancelled;
  if (found.timed_out) return fail(Sprintf("lookup %s: timed out after %v", host, timeout));
  if (found.code != 0) {
    std::string reason =
        found.code == EAI_SYSTEM ? errnoText(found.system_error) : gai_strerror(found.code);
    return fail("lookup " + host + ": " + reason);
  }

  // The first address's failure is the one reported, unless the time bound cut the attempts off.
  std::string first;
  const CancelFd cancelFd(cancel);
  for (const Address& ai : found.addresses) {
    bool timed_out = false;
    bool cancelled = false;
    std::string reason = connectOnce(ai, deadline, cancelFd, cancel, &timed_out, &cancelled, conn);
    if (reason.empty()) return Error();
    if (cancelled) return ErrCancelled;
    if (timed_out) return fail(Sprintf("connect: timed out after %v", timeout));
    if (first.empty()) first = std::move(reason);
  }
  if (first.empty()) first = "lookup " + host + ": no addresses";
  return fail(first);
}

}  // namespace vantorel::platform
