/*
 * Decides from an Accept-Encoding value and a body size whether to gzip, and produces the gzip
 * bytes with zlib. AcceptsGzip splits the header on commas, takes each coding name before its
 * first semicolon and lets Acceptable judge the parameters after it. ShouldGzip adds the size
 * floor on top. GzipFast is independent of the header parsing and keeps no state between calls.
 */
#include "devcoord/encoding.hpp"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "platform/fmt.hpp"

namespace vantorel::devcoord {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Whether the parameters of one coding ("q=0.5") leave it acceptable: only a quality of 0 refuses.
bool Acceptable(std::string_view params) {
  while (!params.empty()) {
    size_t semi = params.find(';');
    std::string_view p = Trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    // Parameters other than q are skipped. The first q parameter decides, so any later one is
    // never read.
    if (p.size() < 2 || (p[0] != 'q' && p[0] != 'Q') || p[1] != '=') continue;
    std::string_view value = p.substr(2);
    double q = 1;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), q);
    // A q value that does not parse in full, such as "q=abc" or "q=0.5x", refuses the coding
    // rather than being ignored.
    if (ec != std::errc() || end != value.data() + value.size()) return false;
    return q > 0;
  }
  return true;
}

}  // namespace

bool AcceptsGzip(std::string_view header) {
  std::optional<bool> named;
  std::optional<bool> any;
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    size_t semi = item.find(';');
    std::string_view coding = Trim(item.substr(0, semi));
    bool ok =
        Acceptable(semi == std::string_view::npos ? std::string_view() : item.substr(semi + 1));
    // A later mention overwrites an earlier one, so "gzip, gzip;q=0" gives false.
    if (EqualFold(coding, "gzip") || EqualFold(coding, "x-gzip")) {
      named = ok;
    } else if (coding == "*") {
      any = ok;
    }
  }
  // An explicit gzip entry outranks the wildcard: "*, gzip;q=0" gives false even though "*" alone
  // accepts. With neither present, as for "" or "br", the answer is false.
  if (named) return *named;
  return any.value_or(false);
}

bool ShouldGzip(std::string_view accept_encoding, size_t body_size) {
  return body_size >= kMinCompressedBody && AcceptsGzip(accept_encoding);
}

platform::Error GzipFast(std::string_view body, std::string* out) {
  z_stream z{};
  // 15 window bits plus 16: a gzip header and trailer rather than zlib's.
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return platform::Errorf("gzip: %s", z.msg ? z.msg : "cannot start");
  }
  struct End {
    z_stream* z;
    ~End() { deflateEnd(z); }
  } end{&z};
  // Keeps the length and deflateBound's result within z_stream's 32-bit uInt fields. The End guard
  // still runs deflateEnd on this return.
  if (body.size() > UINT32_MAX / 2) return platform::Error::New("gzip: body too large");
  std::string compressed;
  // Sized to the worst case so deflate never runs out of output space; the excess is cut off once
  // total_out is known.
  compressed.resize(deflateBound(&z, static_cast<uLong>(body.size())));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  z.avail_in = static_cast<uInt>(body.size());
  z.next_out = reinterpret_cast<Bytef*>(compressed.data());
  z.avail_out = static_cast<uInt>(compressed.size());
  // deflateBound leaves room for the whole stream, so one call finishes it.
  if (int rc = deflate(&z, Z_FINISH); rc != Z_STREAM_END) {
    return platform::Errorf("gzip: %s", z.msg ? z.msg : "cannot finish");
  }
  compressed.resize(z.total_out);
  *out = std::move(compressed);
  // out is written only on success; on any error it keeps its former contents.
  return platform::Error();
}

}  // namespace vantorel::devcoord
