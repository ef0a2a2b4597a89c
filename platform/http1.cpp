#include "platform/http1.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/deadline.hpp"
#include "platform/dial.hpp"
#include "platform/fmt.hpp"
#include "platform/http_url.hpp"
#include "platform/strings.hpp"

namespace vantorel::platform::http1 {
namespace {

// A head longer than this is refused, as libcurl refuses one.
constexpr size_t kMaxHead = size_t{100} << 10;
constexpr size_t kMaxChunkLine = 4096;
constexpr size_t kReadSize = size_t{16} << 10;

bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The userinfo of a URL ("user[:password]", percent-encoded) decoded into "user:password", as
// Basic authentication sends it; false for characters a URL does not carry there as they are.
bool ReadUserinfo(std::string_view info, std::string* out) {
  bool colon = false;
  for (size_t i = 0; i < info.size(); ++i) {
    char c = info[i];
    if (c == '%') {
      int hi = i + 2 < info.size() ? HexValue(info[i + 1]) : -1;
      int lo = hi < 0 ? -1 : HexValue(info[i + 2]);
      if (lo < 0) return false;
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
      continue;
    }
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::strchr("-._~!$&'()*+,;=:", c) != nullptr;
    if (!plain) return false;
    if (c == ':') colon = true;
    out->push_back(c);
  }
  if (!colon) out->push_back(':');
  return true;
}

std::string Base64(std::string_view in) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << 16;
    if (i + 1 < in.size()) n |= static_cast<uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8;
    if (i + 2 < in.size()) n |= static_cast<unsigned char>(in[i + 2]);
    out.push_back(kDigits[(n >> 18) & 63]);
    out.push_back(kDigits[(n >> 12) & 63]);
    out.push_back(i + 1 < in.size() ? kDigits[(n >> 6) & 63] : '=');
    out.push_back(i + 2 < in.size() ? kDigits[n & 63] : '=');
  }
  return out;
}

// Characters that libcurl passes through a path or query unchanged.
bool IsPlainPathChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::strchr("-._~/!$&'()*+,;=:@%", c) != nullptr;
}

// Whether a comma-separated field value lists token (any case).
bool ListsToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    if (EqualFold(TrimSpace(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// The last comma-separated element of a field value.
std::string_view LastToken(std::string_view value) {
  size_t comma = value.rfind(',');
  return TrimSpace(comma == std::string_view::npos ? value : value.substr(comma + 1));
}

std::string LowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || text[1] > 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

// Whether bytes begin as a TLS record does: a handshake or an alert, of a protocol version 3.x
// (what a TLS server sends to a client that speaks plain HTTP to it).
bool StartsLikeTlsRecord(std::string_view bytes) {
  return bytes.size() >= 2 && (bytes[0] == '\x16' || bytes[0] == '\x15') && bytes[1] == '\x03';
}

// Appended to the words of a plain connection that ended as one to a TLS server does: a server
// that speaks only https closes it after reading the request, or answers with a TLS alert.
constexpr std::string_view kMayBeHttps = " (the server may speak only https: try an https:// URL)";

// What ended a read or write on a connection, by kind. The words for the log go beside it, in
// Wire::reason, for the kinds that need them.
enum class Fault {
  kNone,
  kCancelled,
  kTimedOut,
  kEnded,         // the connection's end of stream
  kSend,          // a write failed
  kReceive,       // a read failed
  kPoll,          // waiting failed
  kHeadTooLarge,  // a head, or a chunk line, too long
  kMalformed,     // not an answer this client reads
  kTooLarge,      // the body passed the size cap
  kTls,           // the TLS handshake failed
};

// One connection's side of an exchange: its reads, with everything read and not yet taken. Over
// TLS, reads and writes go through the connection's session.
class Wire {
 public:
  Wire(int fd, TlsSession* tls, const TripRequest& request, int cancel_fd)
      : fd_(fd), tls_(tls), request_(request), cancel_(*request.cancel), cancel_fd_(cancel_fd) {}

  std::string reason;    // the words for a fault that needs them
  bool got_any = false;  // whether any byte of an answer arrived

  // The TLS handshake of a new connection, bounded by limit as well as the exchange's deadline.
  // kTls, with the reason, when it fails.
  Fault Handshake(SteadyTime limit) {
    for (;;) {
      short events = 0;
      switch (tls_->Handshake()) {
        case TlsSession::Io::kDone:
          return Fault::kNone;
        case TlsSession::Io::kWantRead:
          events = POLLIN;
          break;
        case TlsSession::Io::kWantWrite:
          events = POLLOUT;
          break;
        default:
          reason = tls_->failure();
          return Fault::kTls;
      }
      if (Fault io = Wait(events, true, limit); io != Fault::kNone) return io;
    }
  }

  Fault Send(std::string_view data) {
    if (tls_ != nullptr) return SendTls(data);
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (Fault io = Wait(POLLOUT); io != Fault::kNone) return io;
        continue;
      }
      reason = "send: " + LowerFirst(ErrnoText(errno));
      return Fault::kSend;
    }
    return Fault::kNone;
  }

  // Reads what is there (waiting for something) onto the unread bytes.
  Fault Fill() {
    if (tls_ != nullptr) return FillTls();
    for (;;) {
      if (Fault io = Wait(POLLIN); io != Fault::kNone) return io;
      // Read aside and appended: growing the string to read into it would clear the room first.
      char buf[kReadSize];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        if (!got_any) starts_like_tls_ = StartsLikeTlsRecord(std::string_view(buf, n));
        in_.append(buf, static_cast<size_t>(n));
        got_any = true;
        return Fault::kNone;
      }
      if (n == 0) return Fault::kEnded;
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      reason = "recv: " + LowerFirst(ErrnoText(errno));
      return Fault::kReceive;
    }
  }

  // The next line without its end (LF or CRLF); kHeadTooLarge when it would pass limit bytes.
  Fault Line(size_t limit, std::string* line) {
    for (;;) {
      size_t nl = in_.find('\n', pos_);
      if (nl != std::string::npos) {
        size_t end = nl;
        if (end > pos_ && in_[end - 1] == '\r') --end;
        line->assign(in_, pos_, end - pos_);
        pos_ = nl + 1;
        return Fault::kNone;
      }
      if (in_.size() - pos_ > limit) {
        reason = "answer head too large";
        return Fault::kHeadTooLarge;
      }
      Compact();
      if (Fault io = Fill(); io != Fault::kNone) return io;
    }
  }

  // Hands up to max unread bytes to take, reading first when none are there.
  template <typename Take>
  Fault Bytes(size_t max, Take take) {
    if (pos_ == in_.size()) {
      Compact();
      if (Fault io = Fill(); io != Fault::kNone) return io;
    }
    size_t n = std::min(max, in_.size() - pos_);
    take(std::string_view(in_).substr(pos_, n));
    pos_ += n;
    return Fault::kNone;
  }

  // Whether the first bytes of a plain connection's answer look like a TLS record.
  bool StartsLikeTls() const { return starts_like_tls_; }

  // Whether bytes beyond the answer arrived (the connection cannot be reused then).
  bool Unread() const { return pos_ < in_.size() || (tls_ != nullptr && tls_->Buffered()); }

  // After kEnded: whether nobody on the path can have cut the stream short. Over TLS that takes
  // the server's close_notify; a plain stream has nothing better than its end.
  bool EndedCleanly() const { return tls_ == nullptr || tls_->EndedCleanly(); }

 private:
  Fault Wait(short events) { return Wait(events, request_.bounded, request_.deadline); }

  Fault Wait(short events, bool bounded, SteadyTime deadline) {
    for (;;) {
      if (cancel_.Cancelled()) return Fault::kCancelled;
      int wait = bounded ? PollTimeoutMs(deadline) : -1;
      if (bounded && wait == 0) return Fault::kTimedOut;
      // A token without a descriptor to watch (none could be made) is looked at every 100 ms.
      if (cancel_fd_ < 0 && &cancel_ != &CancelToken::Never()) {
        wait = wait < 0 ? 100 : std::min(wait, 100);
      }
      pollfd p[2] = {{fd_, events, 0}, {cancel_fd_, POLLIN, 0}};
      int n = ::poll(p, cancel_fd_ >= 0 ? 2 : 1, wait);
      if (n < 0 && errno != EINTR) {
        reason = "poll: " + LowerFirst(ErrnoText(errno));
        return Fault::kPoll;
      }
      if (n > 0 && p[0].revents != 0) return Fault::kNone;
    }
  }

  Fault SendTls(std::string_view data) {
    while (!data.empty()) {
      size_t wrote = 0;
      switch (tls_->Write(data, &wrote)) {
        case TlsSession::Io::kDone:
          data.remove_prefix(wrote);
          continue;
        case TlsSession::Io::kWantWrite:
          if (Fault io = Wait(POLLOUT); io != Fault::kNone) return io;
          continue;
        case TlsSession::Io::kWantRead:
          if (Fault io = Wait(POLLIN); io != Fault::kNone) return io;
          continue;
        default: {
          reason = "send: " + tls_->failure();
          // A server that refused the handshake (under TLS 1.3 the refusal of a client
          // certificate comes after it) may have closed before the request went out: its alert,
          // when it arrived, says more than the failed write.
          const std::string send_failure = tls_->failure();
          char byte;
          size_t got = 0;
          if (!got_any && tls_->Read(&byte, 1, &got) == TlsSession::Io::kFailed &&
              tls_->failure() != send_failure && tls_->failure().rfind("TLS: ", 0) == 0) {
            reason = "recv: " + tls_->failure();
          }
          return Fault::kSend;
        }
      }
    }
    return Fault::kNone;
  }

  Fault FillTls() {
    // Bytes the session holds already are read without waiting; otherwise wait first, as for a
    // plain connection, so that an answer not there yet costs no read that finds nothing.
    short events = tls_->Buffered() ? 0 : POLLIN;
    for (;;) {
      if (events != 0) {
        if (Fault io = Wait(events); io != Fault::kNone) return io;
      }
      char buf[kReadSize];
      size_t got = 0;
      switch (tls_->Read(buf, sizeof buf, &got)) {
        case TlsSession::Io::kDone:
          in_.append(buf, got);
          got_any = true;
          return Fault::kNone;
        case TlsSession::Io::kWantRead:
          events = POLLIN;
          continue;
        case TlsSession::Io::kWantWrite:
          events = POLLOUT;
          continue;
        case TlsSession::Io::kEnded:
          return Fault::kEnded;
        default:
          reason = "recv: " + tls_->failure();
          return Fault::kReceive;
      }
    }
  }

  void Compact() {
    if (pos_ == 0) return;
    in_.erase(0, pos_);
    pos_ = 0;
  }

  const int fd_;
  TlsSession* const tls_;
  const TripRequest& request_;
  const CancelToken& cancel_;
  const int cancel_fd_;
  std::string in_;
  size_t pos_ = 0;
  bool starts_like_tls_ = false;
};

std::string RequestBytes(const TripRequest& r, const Route& route) {
  std::string out;
  out.reserve(256 + r.body.size());
  out.append(r.method)
      .append(" ")
      .append(route.target.empty() ? "/" : route.target)
      .append(" HTTP/1.1\r\n");
  const auto& fields = *r.fields;
  bool own_host = std::any_of(fields.begin(), fields.end(),
                              [](const HttpField& f) { return EqualFold(f.first, "Host"); });
  if (!own_host) out.append("Host: ").append(route.authority).append("\r\n");
  // The URL's credentials, unless the request brings its own.
  if (!route.authorization.empty() &&
      std::none_of(fields.begin(), fields.end(),
                   [](const HttpField& f) { return EqualFold(f.first, "Authorization"); })) {
    out.append("Authorization: ").append(route.authorization).append("\r\n");
  }
  for (const auto& [name, value] : fields) {
    if (EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding")) continue;
    out.append(name).append(value.empty() ? ":" : ": ").append(value).append("\r\n");
  }
  if (r.method == "POST" || !r.body.empty()) {
    out.append("Content-Length: ").append(std::to_string(r.body.size())).append("\r\n");
  }
  out.append("\r\n");
  out.append(r.body);
  return out;
}

// How the final answer's body is delimited.
enum class Framing { kNone, kLength, kChunked, kToEnd };

struct Head {
  bool http10 = false;
  Framing framing = Framing::kToEnd;
  uint64_t length = 0;
  bool close = false;
};

// Reads heads until the final (non-1xx) one; kMalformed or kHeadTooLarge, with wire.reason, for
// one this client does not read.
Fault ReadHead(Wire& wire, std::string_view method, TripAnswer* answer, Head* head) {
  std::string line;
  for (;;) {
    size_t budget = kMaxHead;
    if (Fault io = wire.Line(budget, &line); io != Fault::kNone) return io;
    if (line.size() < 12 || line.compare(0, 7, "HTTP/1.") != 0 || line[8] != ' ') {
      wire.reason = "malformed status line";
      return Fault::kMalformed;
    }
    int code = 0;
    auto [p, ec] = std::from_chars(line.data() + 9, line.data() + 12, code);
    if (ec != std::errc() || p != line.data() + 12 || code < 100 ||
        (line.size() > 12 && line[12] != ' ')) {
      wire.reason = "malformed status line";
      return Fault::kMalformed;
    }
    head->http10 = line[7] == '0';
    answer->code = code;
    answer->status = std::string(TrimSpace(std::string_view(line).substr(9)));
    answer->fields.clear();
    budget -= std::min(budget, line.size());
    for (;;) {
      if (Fault io = wire.Line(budget, &line); io != Fault::kNone) return io;
      budget -= std::min(budget, line.size() + 1);
      if (budget == 0) {
        wire.reason = "answer head too large";
        return Fault::kHeadTooLarge;
      }
      if (line.empty()) break;
      if ((line[0] == ' ' || line[0] == '\t')) {
        // A folded continuation of the field before.
        if (!answer->fields.empty()) {
          std::string& value = answer->fields.back().second;
          std::string_view more = TrimSpace(line);
          if (!more.empty()) value.append(value.empty() ? "" : " ").append(more);
        }
        continue;
      }
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      answer->fields.emplace_back(std::string(TrimSpace(std::string_view(line).substr(0, colon))),
                                  std::string(TrimSpace(std::string_view(line).substr(colon + 1))));
    }
    if (code < 200) continue;  // an interim answer

    head->close = head->http10;
    bool length_seen = false;
    bool chunked = false;
    bool coded = false;
    for (const auto& [name, value] : answer->fields) {
      if (EqualFold(name, "Connection")) {
        if (ListsToken(value, "close")) head->close = true;
        if (head->http10 && ListsToken(value, "keep-alive")) head->close = false;
      } else if (EqualFold(name, "Transfer-Encoding")) {
        coded = true;
        chunked = EqualFold(LastToken(value), "chunked");
      } else if (EqualFold(name, "Content-Length")) {
        std::string_view v = TrimSpace(value);
        uint64_t n = 0;
        auto [q, err] = std::from_chars(v.data(), v.data() + v.size(), n);
        if (v.empty() || err != std::errc() || q != v.data() + v.size() ||
            (length_seen && n != head->length)) {
          wire.reason = "invalid Content-Length in the answer";
          return Fault::kMalformed;
        }
        length_seen = true;
        head->length = n;
      }
    }
    if (method == "HEAD" || code == 204 || code == 304) {
      head->framing = Framing::kNone;
    } else if (coded) {
      head->framing = chunked ? Framing::kChunked : Framing::kToEnd;
    } else if (length_seen) {
      head->framing = Framing::kLength;
    } else {
      head->framing = Framing::kToEnd;
    }
    if (head->framing == Framing::kToEnd) head->close = true;
    return Fault::kNone;
  }
}

// Reads the final answer's body: kNone when it was read to its end, kTooLarge when it passed the
// cap (while kept), otherwise the fault with wire.reason.
Fault ReadBody(Wire& wire, const Head& head, bool keep, size_t max_body, TripAnswer* answer) {
  bool too_large = false;
  auto take = [&](std::string_view bytes) {
    answer->body_size += static_cast<int64_t>(bytes.size());
    if (!keep || too_large) return;
    if (answer->body.size() + bytes.size() > max_body) {
      too_large = true;
      return;
    }
    answer->body.append(bytes);
  };
  // n bytes; an end of the connection before them is a body cut short.
  auto exact = [&](uint64_t n) {
    while (n > 0 && !too_large) {
      size_t before = static_cast<size_t>(answer->body_size);
      if (Fault io = wire.Bytes(static_cast<size_t>(std::min<uint64_t>(n, kReadSize)), take);
          io != Fault::kNone) {
        if (io == Fault::kEnded) wire.reason = "the connection ended before the whole body arrived";
        return io;
      }
      n -= static_cast<size_t>(answer->body_size) - before;
    }
    return too_large ? Fault::kTooLarge : Fault::kNone;
  };
  // A chunk line or trailer that cannot be read, for a reason other than the time limit or a
  // cancel, is a malformed body.
  auto malformed = [&](Fault io) {
    if (io == Fault::kTimedOut || io == Fault::kCancelled) return io;
    wire.reason = "malformed chunked body";
    return Fault::kMalformed;
  };

  switch (head.framing) {
    case Framing::kNone:
      return Fault::kNone;
    case Framing::kLength:
      return exact(head.length);
    case Framing::kToEnd:
      for (;;) {
        Fault io = wire.Bytes(kReadSize, take);
        if (io == Fault::kEnded && !wire.EndedCleanly()) {
          wire.reason =
              "the connection ended without TLS's close_notify: the body may be cut short";
          return Fault::kReceive;
        }
        if (io == Fault::kEnded) return Fault::kNone;
        if (io != Fault::kNone) return io;
        if (too_large) return Fault::kTooLarge;
      }
    case Framing::kChunked: {
      std::string line;
      for (;;) {
        if (Fault io = wire.Line(kMaxChunkLine, &line); io != Fault::kNone) {
          return io == Fault::kEnded || io == Fault::kHeadTooLarge ? malformed(io) : io;
        }
        std::string_view size_text = TrimSpace(std::string_view(line).substr(0, line.find(';')));
        uint64_t size = 0;
        auto [p, ec] =
            std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
        if (size_text.empty() || ec != std::errc() || p != size_text.data() + size_text.size()) {
          return malformed(Fault::kMalformed);
        }
        if (size == 0) break;
        if (Fault io = exact(size); io != Fault::kNone) return io;
        if (Fault io = wire.Line(kMaxChunkLine, &line); io != Fault::kNone || !line.empty()) {
          return malformed(io);
        }
      }
      // Trailer fields, up to the empty line.
      for (size_t budget = kMaxHead;;) {
        if (Fault io = wire.Line(budget, &line); io != Fault::kNone) return malformed(io);
        if (line.empty()) return Fault::kNone;
        budget -= std::min(budget - 1, line.size() + 1);
      }
    }
  }
  return Fault::kNone;
}

// Whether a kept connection is still as it was left: nothing to read and not closed. A server
// that timed it out has closed it, and may have written an answer nobody asked for (a 408).
bool StillIdle(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 0;
}

void SetSocketOptions(int fd) {
  int one = 1;
  int idle = 60;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
}

}  // namespace

std::optional<Route> ReadRoute(std::string_view url) {
  constexpr std::string_view kHttp = "http://";
  constexpr std::string_view kHttps = "https://";
  const bool tls = EqualFold(url.substr(0, kHttps.size()), kHttps);
  if (!tls && !EqualFold(url.substr(0, kHttp.size()), kHttp)) return std::nullopt;
  std::string_view rest = url.substr(tls ? kHttps.size() : kHttp.size());
  size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? "" : rest.substr(end);
  Route r;
  if (size_t at = authority.find('@'); at != std::string_view::npos) {
    std::string credentials;
    if (!ReadUserinfo(authority.substr(0, at), &credentials)) return std::nullopt;
    r.authorization = "Basic " + Base64(credentials);
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  std::string_view after_host;
  bool v6 = false;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    after_host = authority.substr(close + 1);
    v6 = true;
  } else if (EqualFold(authority.substr(0, 3), "%5B")) {
    // The bracket escaped, as a URL built from an endpoint written as a query component has it.
    size_t close = authority.find("%5");
    while (close != std::string_view::npos && !EqualFold(authority.substr(close, 3), "%5D")) {
      close = authority.find("%5", close + 1);
    }
    if (close == 0 || close == std::string_view::npos) return std::nullopt;
    host = authority.substr(3, close - 3);
    after_host = authority.substr(close + 3);
    v6 = true;
  } else {
    size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    after_host = colon == std::string_view::npos ? "" : authority.substr(colon);
  }
  const std::string_view default_port = tls ? "443" : "80";
  std::string_view port = default_port;
  if (!after_host.empty()) {
    if (after_host.front() != ':') return std::nullopt;
    port = after_host.substr(1);
    if (port.empty() || port.size() > 5 || port[0] == '0') return std::nullopt;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    if (std::atoi(std::string(port).c_str()) > 65535) return std::nullopt;
  }
  std::string name;
  if (v6) {
    // An IPv6 address without a zone, written back in its usual short form.
    in6_addr addr{};
    char text[INET6_ADDRSTRLEN];
    if (host.empty() || host.find('%') != std::string_view::npos ||
        ::inet_pton(AF_INET6, std::string(host).c_str(), &addr) != 1 ||
        ::inet_ntop(AF_INET6, &addr, text, sizeof text) == nullptr) {
      return std::nullopt;
    }
    name = text;
  } else {
    if (host.empty() || host.front() == '.' || host.front() == '-' ||
        !std::all_of(host.begin(), host.end(), IsHostChar)) {
      return std::nullopt;
    }
    // Host names are compared without regard to case: one spelling, one route and pool.
    name = std::string(host);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  for (size_t i = 0; i < target.size(); ++i) {
    char c = target[i];
    if (c == '?') continue;
    if (!IsPlainPathChar(c)) return std::nullopt;
    if (c == '%' &&
        (i + 2 >= target.size() || !std::isxdigit(static_cast<unsigned char>(target[i + 1])) ||
         !std::isxdigit(static_cast<unsigned char>(target[i + 2])))) {
      return std::nullopt;
    }
  }
  std::string_view path = target.substr(0, target.find('?'));
  for (std::string_view p = path; !p.empty();) {
    size_t slash = p.find('/', 1);
    std::string_view segment = p.substr(1, slash == std::string_view::npos ? p.npos : slash - 1);
    if (segment == "." || segment == "..") return std::nullopt;
    p = slash == std::string_view::npos ? std::string_view() : p.substr(slash);
  }
  r.tls = tls;
  r.host = name;
  r.url_host = v6 ? "[" + name + "]" : name;
  r.port = std::string(port);
  r.authority = port == default_port ? r.url_host : r.url_host + ":" + r.port;
  r.target =
      target.empty() || target.front() == '?' ? "/" + std::string(target) : std::string(target);
  return r;
}

ConnectionPool::Conn ConnectionPool::Take(const std::string& address) {
  for (;;) {
    Conn conn;
    {
      MutexLock lock(&mu_);
      auto it = idle_.find(address);
      if (it == idle_.end() || it->second.empty()) return Conn();
      conn = std::move(it->second.back());
      it->second.pop_back();
      if (it->second.empty()) idle_.erase(it);
      --idle_count_;
    }
    // One that is no longer idle, or too old, is closed as it goes out of scope.
    if (std::chrono::steady_clock::now() - conn.opened >= kMaxConnectionAge) continue;
    if (conn.tls ? conn.tls->StillIdle() : StillIdle(conn.fd.get())) return conn;
  }
}

void ConnectionPool::Give(const std::string& address, Conn conn) {
  MutexLock lock(&mu_);
  if (idle_count_ >= kMaxIdle) return;
  std::vector<Conn>& list = idle_[address];
  if (list.size() >= kMaxIdlePerAddress) return;
  list.push_back(std::move(conn));
  ++idle_count_;
}

const TlsContext* ConnectionPool::Context(std::string* error) {
  MutexLock lock(&tls_mu_);
  if (!tls_) tls_ = TlsContext::Make(trust_, error);
  // Never replaced once made, so it may be used outside the lock.
  return tls_.get();
}

TripFault ConnectionPool::RoundTrip(const TripRequest& request, TripAnswer* answer) {
  const Route& route = *request.url->route;
  const std::string address = (route.tls ? "tls " : "") + route.host + " " + route.port;
  const TlsContext* tls = nullptr;
  if (route.tls && (tls = Context(&answer->reason)) == nullptr) return TripFault::kFailed;
  // Without a token that can be cancelled there is nothing to watch beside the connection.
  std::optional<CancelFd> cancel_fd;
  if (request.cancel != &CancelToken::Never()) cancel_fd.emplace(*request.cancel);
  const int cfd = cancel_fd && cancel_fd->valid() ? cancel_fd->fd() : -1;

  Conn conn = request.fresh ? Conn() : Take(address);
  answer->reused = conn.fd.valid();
  // The connect and the TLS handshake share the connect bound, as well as the exchange's.
  const SteadyTime connect_end = DeadlineIn(request.connect_timeout);
  const bool exchange_first = request.bounded && request.deadline <= connect_end;
  if (!answer->reused) {
    Duration connect = request.connect_timeout;
    if (request.bounded) {
      connect = std::min(connect, std::chrono::duration_cast<Duration>(
                                      request.deadline - std::chrono::steady_clock::now()));
      if (connect <= Duration::zero()) {
        answer->reason = "timed out";
        return TripFault::kTimedOut;
      }
    }
    if (Error err = ConnectTCP(route.host, route.port, connect, *request.cancel, &conn.fd);
        !err.ok()) {
      if (err == ErrCancelled) return TripFault::kCancelled;
      answer->reason = err.message();
      return TripFault::kFailed;
    }
    SetSocketOptions(conn.fd.get());
    conn.opened = std::chrono::steady_clock::now();
    if (route.tls) {
      std::shared_ptr<const TlsClientPair> pair = client_ ? client_->Current() : nullptr;
      conn.tls = TlsSession::Start(*tls, conn.fd.get(), route.host, &answer->reason, pair.get());
      if (!conn.tls) return TripFault::kFailed;
    }
  }

  Wire wire(conn.fd.get(), conn.tls.get(), request, cfd);
  if (route.tls && !answer->reused) {
    switch (wire.Handshake(exchange_first ? request.deadline : connect_end)) {
      case Fault::kNone:
        break;
      case Fault::kCancelled:
        return TripFault::kCancelled;
      case Fault::kTimedOut:
        answer->reason = exchange_first ? "timed out" : "TLS handshake: timed out";
        return exchange_first ? TripFault::kTimedOut : TripFault::kFailed;
      default:
        answer->reason = wire.reason;
        return TripFault::kFailed;
    }
  }
  Head head;
  Fault io = wire.Send(RequestBytes(request, route));
  if (io == Fault::kNone) io = ReadHead(wire, request.method, answer, &head);
  switch (io) {
    case Fault::kNone:
      break;
    case Fault::kCancelled:
      return TripFault::kCancelled;
    case Fault::kTimedOut:
      answer->reason = "timed out";
      return TripFault::kTimedOut;
    case Fault::kEnded:
      answer->reason = wire.got_any ? "the connection ended inside the answer head"
                                    : "the server closed the connection without answering";
      // A kept connection closed unanswered is the server's idle timeout, not its protocol.
      if (!route.tls && !answer->reused && !wire.got_any) answer->reason += kMayBeHttps;
      break;
    default:
      answer->reason = wire.reason;
  }
  if (io != Fault::kNone && !route.tls && wire.StartsLikeTls()) {
    answer->reason =
        "the answer is a TLS record, not HTTP: the server speaks https (try an "
        "https:// URL)";
  }
  if (io != Fault::kNone) {
    // A kept connection the server closed while it waited left the request unanswered.
    const bool lost = io == Fault::kEnded || io == Fault::kSend || io == Fault::kReceive;
    return answer->reused && !wire.got_any && lost ? TripFault::kStale : TripFault::kFailed;
  }

  const bool keep = (*request.keep_body)(answer->code, answer->fields);
  switch (ReadBody(wire, head, keep, request.max_body_size, answer)) {
    case Fault::kNone:
      if (!head.close && !wire.Unread()) Give(address, std::move(conn));
      break;
    case Fault::kCancelled:
      return TripFault::kCancelled;
    case Fault::kTimedOut:
      answer->body_fault = TripFault::kTimedOut;
      answer->reason = "timed out";
      break;
    case Fault::kTooLarge:
      answer->body_fault = TripFault::kTooLarge;
      break;
    default:
      answer->body_fault = TripFault::kFailed;
      answer->reason = wire.reason.empty() ? "the connection ended" : wire.reason;
  }
  return TripFault::kNone;
}

}  // namespace vantorel::platform::http1
