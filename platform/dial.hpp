// DialTCP opens a TCP connection to a host and port and closes it at once: whether something
// takes connections there. The host's name is looked up (platform/resolve) and every address of
// it tried in turn until one connects, all within one time bound; a cancellation ends the attempt
// at once, the name lookup included.
//
// The port is decimal digits up to 65535 or the name of a TCP service; anything else (empty, a
// sign, spaces, a colon) is refused before any lookup. Errors read "dial tcp <host>:<port>:
// <reason>" (the first address's reason, unless the bound cut the attempts off), with a password
// in the text masked; a cancelled attempt returns ErrCancelled.
//
// ConnectTCP is the same attempt, keeping the connection: on success *conn holds the connected,
// non-blocking socket.
//
// Thread-safety: stateless.
#ifndef VANTOREL_PLATFORM_DIAL_HPP_
#define VANTOREL_PLATFORM_DIAL_HPP_

#include <string>

#include "platform/cancel.hpp"
#include "platform/error.hpp"
#include "platform/fd.hpp"
#include "platform/time.hpp"

namespace vantorel::platform {

Error DialTCP(const std::string& host, const std::string& port, Duration timeout,
              const CancelToken& cancel = CancelToken::Never());

Error ConnectTCP(const std::string& host, const std::string& port, Duration timeout,
                 const CancelToken& cancel, Fd* conn);

}  // namespace vantorel::platform

#endif  // VANTOREL_PLATFORM_DIAL_HPP_
