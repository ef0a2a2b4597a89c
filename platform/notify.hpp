// Reports to the service manager that started the process: that the service is ready, and a
// one-line status text it shows to the operator. The manager names a datagram socket in the
// environment variable NOTIFY_SOCKET, a path ("/run/systemd/notify") or an abstract name written
// with a leading "@"; each report is one datagram of "KEY=value" lines ("READY=1\nSTATUS=...").
//
// The variable is read once, when the notifier is made from the environment, and removed from the
// environment then, so the programs the process starts later (the commands of command checks)
// neither see nor use it. Without the variable the notifier is inert: it keeps no descriptor,
// sends nothing and logs nothing. With a variable it cannot use, it logs why once and is inert.
//
// ServiceNotifier owns its socket. ProcessNotifier() is the process's own, made at its first use.
//
// Thread-safety: Notify and NotifyNow may be called from any number of threads at once, NotifyNow
// from a signal handler too. FromEnvironment, and so
// the first call of ProcessNotifier(), changes the environment: make it while no other thread reads
// the environment (at start-up, before the first command runs).
#ifndef VANTOREL_PLATFORM_NOTIFY_HPP_
#define VANTOREL_PLATFORM_NOTIFY_HPP_

#include <sys/socket.h>
#include <sys/un.h>

#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/fd.hpp"

namespace vantorel::platform {

class ServiceNotifier {
 public:
  // An inert notifier.
  ServiceNotifier() = default;
  ServiceNotifier(ServiceNotifier&&) = default;
  ServiceNotifier& operator=(ServiceNotifier&&) = default;

  // A notifier that sends to address ("/path" or "@abstract-name"), with a socket of its own.
  // Fails, leaving *out as it was, when the address is neither or does not fit a socket address.
  static Error Open(std::string_view address, ServiceNotifier* out);

  // Takes NOTIFY_SOCKET out of the environment and opens a notifier for it; an inert one when the
  // variable is absent or empty, or when it cannot be used (logged once).
  static ServiceNotifier FromEnvironment();

  // Whether reports go anywhere.
  bool active() const { return fd_.valid(); }

  // Sends message as one datagram; success without sending anything when inert. A manager that
  // does not take it within a second makes it fail rather than wait longer.
  Error Notify(std::string_view message) const;

  // Sends message as one datagram if the manager takes it at once, and says only whether it did
  // (true when inert). Async-signal-safe: for a signal handler, which may neither wait nor make an
  // error text.
  bool NotifyNow(std::string_view message) const noexcept;

 private:
  Fd fd_;
  sockaddr_un address_{};
  socklen_t address_size_ = 0;
};

// The process's notifier, made from the environment at the first call.
const ServiceNotifier& ProcessNotifier();

// "STATUS=" and text as one field of a report: each control character of text (which would end
// the field or start another) becomes a space.
std::string StatusField(std::string_view text);

}  // namespace vantorel::platform

#endif  // VANTOREL_PLATFORM_NOTIFY_HPP_
