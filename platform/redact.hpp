// Masking of secrets in text that is about to be logged or returned in an error: the password of
// every "user:password@" userinfo, whether inside a URL ("http://user:secret@host/") or in a bare
// host:port address ("user:secret@host:13100"), becomes "xxxxx". Everything else stays as it is.
//
// The rule follows the URL grammar and errs on the side of masking. A text is read as words that
// end at white space or at a double quote no backslash escapes. In a word that holds an "@":
//   - the password ends at the word's last "@", so it may hold "@", "/", "+", "=", ":" and
//     anything else but white space and a bare double quote;
//   - after a "scheme://" (any letter case) that no "@" comes before, it begins after the first
//     colon of the authority; an authority that starts with "[" (an IPv6 host) or that a "/",
//     "?" or "#" ends before that colon holds none;
//   - otherwise (a bare address, one inside a list or a map, after "key="), it begins after the
//     word's first colon that neither ends a scheme ("://"), nor starts a port followed by a
//     path ("host:8080/users/@me"), nor sits inside an IPv6 literal ("[fe80::1]").
// So a password that begins with digits followed by "/", "?" or "#" reads as a port and a path,
// and one that begins with "//" as a scheme's end, and neither is masked: that is what a URL
// reader makes of them too.
//
// Masking is idempotent: masking a masked text changes nothing.
//
// Thread-safety: stateless.
#ifndef VANTOREL_PLATFORM_REDACT_HPP_
#define VANTOREL_PLATFORM_REDACT_HPP_

#include <cstddef>
#include <string>
#include <string_view>

namespace vantorel::platform {

// The text with the password of every userinfo replaced by "xxxxx". A text without "@" costs
// one scan.
std::string RedactUserinfo(std::string_view text);

// RedactUserinfo of text[from:], in place; text[:from] is left as it is.
void RedactUserinfoFrom(std::string& text, size_t from);

// One value that may be a URL (or hold one), possibly malformed: everything between the first ":"
// of its authority (or of the whole text when it has none) and its last "@" becomes "xxxxx". Unlike
// RedactUserinfo it does not split the text into words and knows no ports, so a password holding
// a space or a quote, or one that looks like a port, is masked whole.
std::string MaskPassword(std::string_view value);

// One argument of a command line, which is one value however it is spelt: RedactUserinfo of it,
// and MaskPassword first when it holds white space or a double quote (which RedactUserinfo takes
// for the end of a word), so a password holding either is masked whole ("http://u:p w@h/" gives
// "http://u:xxxxx@h/"). A command line is masked argument by argument, before it is joined.
std::string RedactArgument(std::string_view arg);

// A JSON text (well-formed or not) with every string whose value holds a userinfo password
// rewritten with that password masked (MaskPassword of the decoded value, encoded again), then
// passed through RedactUserinfo. The password is found however the text spells it: with escapes
// such as \u0040 for "@" or \/ for "/", in either letter case.
std::string RedactJSONUserinfo(std::string_view json);

}  // namespace vantorel::platform

#endif  // VANTOREL_PLATFORM_REDACT_HPP_
