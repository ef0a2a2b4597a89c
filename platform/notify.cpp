/*
 * Turns a NOTIFY_SOCKET-style address into a Unix datagram socket address and opens a
 * close-on-exec socket with a one-second send bound. Notify and NotifyNow then send each report as
 * one datagram. Notify retries on EINTR and turns failures into Error texts. NotifyNow uses
 * MSG_DONTWAIT and returns only a bool, so a signal handler can call it. ProcessNotifier builds
 * the process's notifier once from the environment and keeps it alive to the end. StatusField
 * makes free text safe to put into one report field.
 */
#include "platform/notify.hpp"

#include <errno.h>
#include <stdlib.h>
#include <sys/time.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "platform/fmt.hpp"
#include "platform/log.hpp"
#include "platform/no_destructor.hpp"

namespace vantorel::platform {

// Everything is built in the local n, and only the final move writes *out, so *out is left as it
// was on every failure.
Error ServiceNotifier::Open(std::string_view address, ServiceNotifier* out) {
  ServiceNotifier n;
  const bool abstract = !address.empty() && address.front() == '@';
  if (!abstract && (address.empty() || address.front() != '/')) {
    return Errorf("notification socket %q: neither an absolute path nor an @name", address);
  }
  if (address.find('\0') != std::string_view::npos) {
    return Errorf("notification socket %q: holds a NUL byte", address);
  }
  // A path keeps room for its terminating NUL; an abstract name is its bytes after a NUL, no more.
  if (address.size() + (abstract ? 0 : 1) > sizeof n.address_.sun_path) {
    return Errorf("notification socket %q: longer than a socket address takes", address);
  }
  n.address_.sun_family = AF_UNIX;
  std::memcpy(n.address_.sun_path, address.data(), address.size());
  // The '@' is overwritten with the NUL that marks an abstract name, and the name's bytes follow
  // it unchanged.
  if (abstract) n.address_.sun_path[0] = '\0';
  // The length counts a path's NUL but no trailing NUL for an abstract name, whose bytes up to the
  // given length are the whole name.
  n.address_size_ =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() + (abstract ? 0 : 1));

  // SOCK_CLOEXEC keeps this descriptor out of the commands the process starts later.
  n.fd_ = Fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!n.fd_.valid()) {
    return Errorf("notification socket %q: socket: %s", address, ErrnoText(errno));
  }
  // A manager too busy to take a report must not hold up whoever sends it.
  const timeval bound{1, 0};
  // SO_SNDTIMEO makes a blocked sendto fail with EAGAIN after one second, and Notify's "within 1s"
  // text relies on this bound.
  if (::setsockopt(n.fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound) != 0) {
    return Errorf("notification socket %q: setsockopt: %s", address, ErrnoText(errno));
  }
  *out = std::move(n);
  return Error();
}

ServiceNotifier ServiceNotifier::FromEnvironment() {
  const char* value = ::getenv("NOTIFY_SOCKET");
  if (value == nullptr) return ServiceNotifier();
  // The value is copied before unsetenv, because unsetenv may invalidate the pointer getenv
  // returned.
  const std::string address = value;
  ::unsetenv("NOTIFY_SOCKET");
  ServiceNotifier n;
  // An empty variable has still been removed above, and yields an inert notifier without any log
  // line.
  if (address.empty()) return n;
  if (Error err = Open(address, &n); !err.ok()) {
    Logf("Not reporting to the service manager: %s", err);
  }
  return n;
}

Error ServiceNotifier::Notify(std::string_view message) const {
  if (!active()) return Error();
  for (;;) {
    const ssize_t n = ::sendto(fd_.get(), message.data(), message.size(), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&address_), address_size_);
    if (n >= 0) return Error();
    if (errno == EINTR) continue;
    // errno is saved first, because building the error text may overwrite it.
    const int err = errno;
    // A send that ran into the bound fails with EAGAIN, whose usual text says nothing of time.
    if (err == EAGAIN || err == EWOULDBLOCK) {
      return Errorf("report to the service manager: not taken within 1s");
    }
    return Errorf("report to the service manager: %s", ErrnoText(err));
  }
}

// NotifyNow builds no Error and does not wait even for the one-second bound. Any failure other
// than EINTR, a full queue included, just returns false.
bool ServiceNotifier::NotifyNow(std::string_view message) const noexcept {
  if (!active()) return true;
  for (;;) {
    const ssize_t n =
        ::sendto(fd_.get(), message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(&address_), address_size_);
    if (n >= 0) return true;
    if (errno != EINTR) return false;
  }
}

const ServiceNotifier& ProcessNotifier() {
  // Built by the first caller only. Because it is never destroyed, threads still reporting at exit
  // keep a valid object.
  static NoDestructor<ServiceNotifier> notifier(ServiceNotifier::FromEnvironment());
  return *notifier.get();
}

std::string StatusField(std::string_view text) {
  std::string field = "STATUS=";
  field.reserve(field.size() + text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes below 0x20 and DEL become spaces, and bytes from 0x80 up pass unchanged; "x\nREADY=1"
    // gives "STATUS=x READY=1".
    field.push_back(u < 0x20 || u == 0x7f ? ' ' : c);
  }
  return field;
}

}  // namespace vantorel::platform
