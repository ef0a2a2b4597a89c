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

// One value that may be a URL (or hold one), possibly malformed: everything between the first ":"
// of its authority (or of the whole text when it has none) and its last "@" becomes "xxxxx". Unlike
// RedactUserinfo it does not split the text into words, so a password holding a space, a quote or
// a "/" is masked whole.
std::string MaskPassword(std::string_view value);

// A JSON text (well-formed or not) with every string whose value holds a userinfo password
// rewritten with that password masked (MaskPassword of the decoded value, encoded again), then
// passed through RedactUserinfo. The password is found however the text spells it: with escapes
// such as \u0040 for "@" or \/ for "/", in either letter case.
std::string RedactJSONUserinfo(std::string_view json);

}  // namespace vantorel::platform

#endif  // VANTOREL_PLATFORM_REDACT_HPP_
