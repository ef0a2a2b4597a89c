#include "agent/checks/checkhandler.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/checks/syschecks.hpp"
#include "platform/deadline.hpp"
#include "platform/fd.hpp"
#include "platform/fmt.hpp"
#include "platform/log.hpp"
#include "platform/no_destructor.hpp"
#include "platform/redact.hpp"
#include "platform/sysstats.hpp"
#include "shared/utils/utils.hpp"

namespace vantorel::agent::checks {

using platform::Duration;
using platform::Error;
using platform::Fd;
using platform::Quote;
using platform::RedactUserinfo;
using platform::Sprintf;
using shared::model::CheckStatus;

namespace {

// A missing key reads as empty text.
std::string param(const Params& params, const std::string& key) {
  auto it = params.find(key);
  return it == params.end() ? std::string() : it->second;
}

// ---- URL reading ----------------------------------------------------------------------------

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// The reasons below quote the offending part of the text only when reveal is set: it is cleared
// for a text that holds a password, which a malformed URL may have cut into pieces (a "/" in the
// password ends the authority early and leaves part of it as the "port").
std::string quoted(bool reveal, const std::string& part) { return reveal ? " " + Quote(part) : ""; }

// Why the port of an authority is not one, or "" when it is (empty, or digits up to 65535).
std::string portProblem(std::string_view port, bool reveal) {
  int64_t value = 0;
  for (char c : port) {
    if (!isDigit(c) || (value = value * 10 + (c - '0')) > 65535) {
      return Sprintf("invalid port%s after host", quoted(reveal, ":" + std::string(port)));
    }
  }
  return "";
}

// Why host[:port] (without userinfo) is not an authority's host part, or "" when it is.
std::string hostProblem(std::string_view hostport, bool reveal) {
  if (!hostport.empty() && hostport[0] == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return "missing ']' in host";
    std::string_view literal = hostport.substr(1, close - 1);
    // An IPv6 literal, possibly with a zone after "%" (which may hold any unreserved text).
    std::string_view address = literal.substr(0, literal.find('%'));
    for (char c : address) {
      if (!isHex(c) && c != ':' && c != '.') {
        return Sprintf("invalid IPv6 address%s in host", quoted(reveal, std::string(literal)));
      }
    }
    std::string_view after = hostport.substr(close + 1);
    if (after.empty()) return "";
    if (after[0] != ':') {
      return Sprintf("invalid port%s after host", quoted(reveal, std::string(after)));
    }
    return portProblem(after.substr(1), reveal);
  }
  size_t colon = hostport.find(':');
  std::string_view host = hostport.substr(0, colon);
  for (char c : host) {
    // Bytes above 0x7f belong to international names, which stay as they are.
    if (!isUnreserved(c) && !isSubDelim(c) && c != '%' && static_cast<unsigned char>(c) < 0x80) {
      return Sprintf("invalid character%s in host name", quoted(reveal, std::string(1, c)));
    }
  }
  if (colon == std::string_view::npos) return "";
  return portProblem(hostport.substr(colon + 1), reveal);
}

// Why text does not read as a URL, or "" when it does. This is the reader's judgement only: a
// text that reads as a URL may still be one the client cannot send (no scheme, an unsupported one,
// an empty host), which is a failed send, not an unreadable URL.
std::string urlProblem(std::string_view url, bool reveal) {
  for (char c : url) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return "invalid control character in URL";
  }
  for (size_t i = 0; i < url.size(); ++i) {
    if (url[i] != '%') continue;
    if (i + 2 >= url.size() || !isHex(url[i + 1]) || !isHex(url[i + 2])) {
      return Sprintf("invalid URL escape%s", quoted(reveal, std::string(url.substr(i, 3))));
    }
  }

  std::string_view rest = url;
  size_t end = 0;
  if (!rest.empty() && isAlpha(rest[0])) {
    end = 1;
    while (end < rest.size() && (isAlpha(rest[end]) || isDigit(rest[end]) || rest[end] == '+' ||
                                 rest[end] == '-' || rest[end] == '.')) {
      ++end;
    }
  }
  if (end > 0 && end < rest.size() && rest[end] == ':') {
    rest = rest.substr(end + 1);
  } else if (!rest.empty() && rest[0] == ':') {
    return "missing protocol scheme";
  } else if (rest.substr(0, rest.find_first_of("/?#")).find(':') != std::string_view::npos) {
    // Without a scheme the text is a relative reference, whose first segment cannot hold a colon.
    return "first path segment in URL cannot contain colon";
  }

  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.substr(0, 2) != "//") return "";
  std::string_view authority = rest.substr(2);
  authority = authority.substr(0, authority.find('/'));
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    for (char c : authority.substr(0, at)) {
      if (!isUnreserved(c) && !isSubDelim(c) && c != ':' && c != '%') return "invalid userinfo";
    }
    authority = authority.substr(at + 1);
  }
  return hostProblem(authority, reveal);
}

// ---- TCP connect ----------------------------------------------------------------------------

struct AddrInfoDeleter {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};

// The system's text for an errno value, starting in lower case as error texts here do.
std::string errnoText(int err) {
  std::string text = platform::ErrnoText(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || text[1] > 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

// The port number of a port text: decimal digits up to 65535, or the name of a TCP service.
// Everything else (an empty text, a sign, spaces, a colon) is refused here rather than handed to
// the resolver, which would read some of it loosely.
Error portNumber(const std::string& port, int* number) {
  if (port.empty()) return Error::New("missing port in address");
  if (port.find(':') != std::string::npos) return Error::New("too many colons in address");
  if (std::all_of(port.begin(), port.end(), isDigit)) {
    int64_t value = 0;
    for (char c : port) {
      value = value * 10 + (c - '0');
      if (value > 65535) return Error::New("invalid port");
    }
    *number = static_cast<int>(value);
    return Error();
  }
  bool name = isAlpha(port[0]) && std::all_of(port.begin(), port.end(), [](char c) {
                return isAlpha(c) || isDigit(c) || c == '-';
              });
  if (name) {
    servent entry{};
    servent* found = nullptr;
    char buf[1024];
    if (getservbyname_r(port.c_str(), "tcp", &entry, buf, sizeof buf, &found) == 0 &&
        found != nullptr) {
      *number = ntohs(static_cast<uint16_t>(found->s_port));
      return Error();
    }
  }
  return Error::New("unknown port");
}

// One connection attempt to one address, within deadline. Returns "" when connected (and closed
// again), otherwise the reason; *timed_out tells whether the deadline ended it, *cancelled
// whether the token did.
std::string connectOnce(const addrinfo& ai, std::chrono::steady_clock::time_point deadline,
                        const platform::CancelFd& cancelFd, const CancelToken& cancel,
                        bool* timed_out, bool* cancelled) {
  Fd fd(::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol));
  if (fd.get() < 0) return "socket: " + errnoText(errno);
  if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) == 0) return "";
  if (errno != EINPROGRESS && errno != EINTR) return "connect: " + errnoText(errno);
  for (;;) {
    int wait = platform::PollTimeoutMs(deadline);
    if (wait == 0) {
      *timed_out = true;
      return "connect: timed out";
    }
    if (cancel.Cancelled()) {
      *cancelled = true;
      return "connect: cancelled";
    }
    // Without a cancellation descriptor the token is looked at every 100 ms.
    if (!cancelFd.valid()) wait = std::min(wait, 100);
    pollfd p[2] = {{fd.get(), POLLOUT, 0}, {cancelFd.fd(), POLLIN, 0}};
    int n = ::poll(p, cancelFd.valid() ? 2 : 1, wait);
    if (n < 0) {
      if (errno == EINTR) continue;
      return "poll: " + errnoText(errno);
    }
    if (n == 0 || p[0].revents == 0) continue;  // the deadline and the token are judged at the top
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) {
      return "connect: " + errnoText(errno);
    }
    return soerr == 0 ? "" : "connect: " + errnoText(soerr);
  }
}

// Connects to every address of "localhost" in turn until one takes the connection, all within
// timeout; the connection is closed at once.
Error dialLocalhost(const std::string& port, Duration timeout, const CancelToken& cancel) {
  const std::string address = "localhost:" + port;
  auto fail = [&](std::string_view reason) {
    return Error::New(RedactUserinfo(Sprintf("dial tcp %s: %s", address, reason)));
  };
  const auto deadline = platform::DeadlineIn(timeout);

  int number = 0;
  if (Error err = portNumber(port, &number); !err.ok()) return fail(err.message());

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* raw = nullptr;
  const std::string service = std::to_string(number);
  if (int rc = getaddrinfo("localhost", service.c_str(), &hints, &raw); rc != 0) {
    std::string reason = rc == EAI_SYSTEM ? errnoText(errno) : gai_strerror(rc);
    return fail("lookup localhost: " + reason);
  }
  std::unique_ptr<addrinfo, AddrInfoDeleter> list(raw);

  // The first address's failure is the one reported, unless the time bound cut the attempts off.
  std::string first;
  const platform::CancelFd cancelFd(cancel);
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    bool timed_out = false;
    bool cancelled = false;
    std::string reason = connectOnce(*ai, deadline, cancelFd, cancel, &timed_out, &cancelled);
    if (reason.empty()) return Error();
    if (cancelled) return platform::ErrCancelled;
    if (timed_out) return fail(Sprintf("connect: timed out after %v", timeout));
    if (first.empty()) first = std::move(reason);
  }
  if (first.empty()) first = "lookup localhost: no addresses";
  return fail(first);
}

}  // namespace

platform::HttpOptions checkClientOptions() {
  platform::HttpOptions options;
  options.connect_timeout = std::chrono::seconds(30);
  options.exchange_timeout = kHttpCheckTimeout;
  options.discard_body = true;
  options.max_redirects = 10;
  return options;
}

platform::HttpClient& checkClient() {
  // Never destroyed: check tasks may still be using it while the process exits.
  static platform::NoDestructor<platform::HttpClient> client(checkClientOptions());
  return *client.get();
}

CheckOutcome executeCheckWith(const Params& params, const shared::utils::ExecOptions& options) {
  std::vector<std::string> args = shared::utils::StringToArgs(param(params, "command"));
  if (args.empty()) return CheckOutcome{CheckStatus::Critical, Error()};
  // Only the exit code counts; the output and the error say nothing the code does not.
  shared::utils::ExecResult result = shared::utils::Execute(args, options);
  if (result.err == platform::ErrCancelled) return CheckOutcome{CheckStatus::None, result.err};
  switch (result.exitCode) {
    case 0:
      return CheckOutcome{CheckStatus::OK, Error()};
    case 1:
      return CheckOutcome{CheckStatus::Warning, Error()};
    default:
      return CheckOutcome{CheckStatus::Critical, Error()};
  }
}

CheckOutcome httpCheckWith(platform::HttpClient& client, const Params& params,
                           const CancelToken& cancel) {
  const std::string url = param(params, "url");
  const std::string masked = platform::MaskPassword(url);
  if (std::string problem = urlProblem(url, masked == url); !problem.empty()) {
    return CheckOutcome{CheckStatus::None, Error::New(RedactUserinfo(
                                               Sprintf("parse %s: %s", Quote(masked), problem)))};
  }
  platform::HttpRequest request;
  request.method = "GET";
  request.url = url;
  platform::HttpResponse response;
  // The client reads every body to its end (counting, not keeping it) before it returns. A body
  // that breaks off after the head does not change the verdict on the status.
  if (Error err = client.Do(request, &response, cancel); !err.ok()) {
    if (err == platform::ErrCancelled) return CheckOutcome{CheckStatus::None, err};
    return CheckOutcome{CheckStatus::Critical, err};
  }
  if (response.status_code > 399) return CheckOutcome{CheckStatus::Critical, Error()};
  return CheckOutcome{CheckStatus::OK, Error()};
}

CheckOutcome portCheckWith(const Params& params, Duration timeout, const CancelToken& cancel) {
  if (Error err = dialLocalhost(param(params, "port"), timeout, cancel); !err.ok()) {
    if (err == platform::ErrCancelled) return CheckOutcome{CheckStatus::None, err};
    return CheckOutcome{CheckStatus::Critical, err};
  }
  return CheckOutcome{CheckStatus::OK, Error()};
}

CheckOutcome executeCheck(const platform::Uuid& /*subjectID*/, const Params& params,
                          const CancelToken& cancel) {
  shared::utils::ExecOptions options;
  options.cancel = cancel;
  return executeCheckWith(params, options);
}

CheckOutcome httpCheck(const platform::Uuid& /*subjectID*/, const Params& params,
                       const CancelToken& cancel) {
  return httpCheckWith(checkClient(), params, cancel);
}

CheckOutcome portCheck(const platform::Uuid& /*subjectID*/, const Params& params,
                       const CancelToken& cancel) {
  return portCheckWith(params, kPortCheckTimeout, cancel);
}

// ---- Memory and disk use ----

namespace {

// part / whole × 100; NaN when whole is 0 (a host without swap).
double percentOf(uint64_t part, uint64_t whole) {
  if (whole == 0) return std::numeric_limits<double>::quiet_NaN();
  return static_cast<double>(part) / static_cast<double>(whole) * 100;
}

// Whole MiB used and available, and the used share rounded up to a whole percent. Exact, so a
// value equal to a threshold never exceeds it.
double diskUsedPct(const platform::FilesystemFigures& f) {
  const uint64_t used = f.UsedKiB() / 1024;
  const uint64_t avail = f.AvailableKiB / 1024;
  // Both are below 2^54, so neither the sum nor 100 × used can overflow.
  if (used + avail == 0) return 0;
  uint64_t p = 100 * used / (used + avail);
  if (100 * used % (used + avail) != 0) ++p;
  return static_cast<double>(p);
}

uint64_t kibToBytes(uint64_t kib) {
  return kib > std::numeric_limits<uint64_t>::max() / 1024 ? std::numeric_limits<uint64_t>::max()
                                                           : kib * 1024;
}

}  // namespace

// Reading /proc and statfs do not wait on anything a cancellation could cut short.
CheckOutcome memCheck(const platform::Uuid& subjectID, const Params& params, const CancelToken&) {
  return memCheck(subjectID, params, platform::SystemStats());
}

CheckOutcome memCheck(const platform::Uuid&, const Params& params, platform::SysStats& stats) {
  platform::MemoryFigures mem;
  platform::SwapFigures swap;
  if (Error err = stats.ReadMemoryAndSwap(&mem, &swap); !err.ok()) return {CheckStatus::Failed, err};

  const double pctUsed = percentOf(mem.Used(), mem.Total);
  const double pctSwap = percentOf(swap.Used(), swap.Total);
  platform::Logf("Memory: %s/%s (%.1f%%), Swap: %s/%s (%.1f%%)", sizeText(mem.Used()),
                 sizeText(mem.Total), pctUsed, sizeText(swap.Used()), sizeText(swap.Total),
                 pctSwap);

  // The first test that fires decides; a threshold is parsed only when its test is reached.
  struct Test {
    const char* key;
    double value;
    CheckStatus status;
  };
  const Test tests[] = {
      {"usedcrit", pctUsed, CheckStatus::Critical},
      {"usedwarn", pctUsed, CheckStatus::Warning},
      {"swapcrit", pctSwap, CheckStatus::Critical},
      {"swapwarn", pctSwap, CheckStatus::Warning},
  };
  for (const Test& t : tests) {
    if (params.find(t.key) == params.end()) continue;
    double threshold = 0;
    if (Error e = parseThreshold(params, t.key, &threshold); !e.ok()) {
      return {CheckStatus::Failed, e};
    }
    if (t.value > threshold) return {t.status, Error()};
  }
  return {CheckStatus::OK, Error()};
}

CheckOutcome diskCheck(const platform::Uuid& subjectID, const Params& params, const CancelToken&) {
  return diskCheck(subjectID, params, platform::SystemStats());
}

CheckOutcome diskCheck(const platform::Uuid&, const Params& params, platform::SysStats& stats) {
  auto fs = params.find("filesystem");
  // An absent path is measured as the empty path, which the reader refuses.
  const std::string path = fs == params.end() ? std::string() : fs->second;
  double critical = 0;
  if (Error e = parseThreshold(params, "critical", &critical); !e.ok()) {
    return {CheckStatus::Failed, e};
  }
  double warning = 0;
  if (Error e = parseThreshold(params, "warning", &warning); !e.ok()) {
    return {CheckStatus::Failed, e};
  }

  platform::FilesystemFigures figures;
  if (Error err = stats.ReadFilesystem(path, &figures); !err.ok()) {
    return {CheckStatus::Failed, err};
  }
  const double usedPct = diskUsedPct(figures);
  platform::Logf("%s: %s/%s (%.1f%%)", path, sizeText(kibToBytes(figures.UsedKiB())),
                 sizeText(kibToBytes(figures.TotalKiB)), usedPct);

  if (usedPct > critical) return {CheckStatus::Critical, Error()};
  if (usedPct > warning) return {CheckStatus::Warning, Error()};
  return {CheckStatus::OK, Error()};
}

}  // namespace vantorel::agent::checks
