// Reading URLs and host:port addresses from outside: the HTTP check's URL reader, and the split
// of an address into its host and port that the proxy rules and the development coordinator use.
//
// Thread-safety: stateless.
#ifndef VANTOREL_PLATFORM_URL_HPP_
#define VANTOREL_PLATFORM_URL_HPP_

#include <string_view>

#include "platform/error.hpp"

namespace vantorel::platform {

// Whether text reads as a URL (scheme, authority, escapes, host and port syntax). This is the
// reader's judgement only: a text that reads as a URL may still be one a client cannot send (no
// scheme, an unsupported one, an empty host). The error is "parse \"<url>\": <reason>", with a
// password in the URL masked and, when there is one, no part of the text quoted in the reason (a
// malformed URL may have cut the password into pieces).
Error ReadURL(std::string_view url);

// "host:port" or "[v6]:port" split into host (without brackets) and port; false when text has no
// such form (no colon, or a colon in an unbracketed host).
bool SplitHostPort(std::string_view text, std::string_view* host, std::string_view* port);

// A port number in decimal, 0 to 65535, digits only.
bool ParsePortNumber(std::string_view text, int* port);

}  // namespace vantorel::platform

#endif  // VANTOREL_PLATFORM_URL_HPP_
