// Masking of secrets in text that is about to be logged or returned in an error: the password of
// every "user:password@" userinfo, whether inside a URL ("http://user:secret@host/") or in a bare
// host:port address ("user:secret@host:13100"), becomes "xxxxx". Everything else stays as it is.
//
// The scan errs on the side of masking: in a word that holds an "@", whatever lies between the
// word's first ":" and its last "@" is taken for a password.
//
// Thread-safety: stateless.
#ifndef VANTOREL_PLATFORM_REDACT_HPP_
#define VANTOREL_PLATFORM_REDACT_HPP_

#include <string>
#include <string_view>

namespace vantorel::platform {

// The text with the password of every userinfo replaced by "xxxxx".
std::string RedactUserinfo(std::string_view text);

}  // namespace vantorel::platform

#endif  // VANTOREL_PLATFORM_REDACT_HPP_
