// How the development coordinator encodes the bodies it sends.
//
// A client that accepts gzip gets gzip at zlib's fastest level; every other client, and every body
// too small to gain from it, gets the body as it is. Brotli is never used: at its default quality
// it compressed a 24 MB configuration for about a minute while sending it plainly took a second.
// At the fastest level gzip runs at roughly 200 MB/s on one core and shrinks configurations and
// status pages six- to eightfold, so it costs less than the transfer it saves on any link slower
// than about a gigabit and a half; on the loopback it adds about 0.1 s to a 24 MB configuration.
//
// Thread-safety: stateless functions.
#ifndef VANTOREL_DEVCOORD_ENCODING_HPP_
#define VANTOREL_DEVCOORD_ENCODING_HPP_

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace vantorel::devcoord {

// Bodies smaller than this are sent as they are: gzip's own framing would eat the gain.
inline constexpr size_t kMinCompressedBody = 1024;

// Whether an Accept-Encoding header value admits gzip: "gzip" (or "x-gzip", or "*" when gzip is
// not named) with a quality other than 0. Names are compared without regard to case.
bool AcceptsGzip(std::string_view accept_encoding);

// Whether a body of this size goes gzip-compressed to a client sending this Accept-Encoding.
bool ShouldGzip(std::string_view accept_encoding, size_t body_size);

// The gzip form of body at the fastest level.
platform::Error GzipFast(std::string_view body, std::string* out);

}  // namespace vantorel::devcoord

#endif  // VANTOREL_DEVCOORD_ENCODING_HPP_
