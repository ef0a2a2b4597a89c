#include "platform/http.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/curl_api.hpp"
#include "platform/fmt.hpp"
#include "platform/redact.hpp"
#include "platform/strings.hpp"
#include "platform/url.hpp"

namespace vantorel::platform {
namespace {

// Idle curl handles kept for reuse; more than this many at once are cleaned up when returned.
constexpr size_t kMaxIdleHandles = 32;

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

// ---- IP addresses, for loopback and NO_PROXY matching ------------------------------------------

// An address in 16-byte form; IPv4 addresses are held IPv4-mapped (::ffff:a.b.c.d).
struct Ip {
  std::array<uint8_t, 16> bytes{};
  bool v4 = false;
};

std::optional<Ip> ParseIp(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string s(text);
  Ip ip;
  in_addr a4;
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    ip.v4 = true;
    ip.bytes[10] = 0xff;
    ip.bytes[11] = 0xff;
    std::memcpy(&ip.bytes[12], &a4, 4);
    return ip;
  }
  in6_addr a6;
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::memcpy(ip.bytes.data(), &a6, 16);
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    ip.v4 = std::memcmp(ip.bytes.data(), kMapped, 12) == 0;
    return ip;
  }
  return std::nullopt;
}

bool IsLoopback(const Ip& ip) {
  if (ip.v4) return ip.bytes[12] == 127;
  static constexpr std::array<uint8_t, 16> kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                          0, 0, 0, 0, 0, 0, 0, 1};
  return ip.bytes == kV6Loopback;
}

// Whether the first bits bits of a and b agree.
bool SamePrefix(const Ip& a, const Ip& b, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((a.bytes[i] & mask) != (b.bytes[i] & mask)) return false;
  }
  return true;
}

// Whether one NO_PROXY entry (lower case, trimmed, not empty) covers host:port.
bool NoProxyEntryMatches(std::string_view entry, std::string_view host, const std::optional<Ip>& ip,
                         std::string_view port) {
  if (entry == "*") return true;
  if (size_t slash = entry.find('/'); slash != std::string_view::npos) {
    std::optional<Ip> net = ParseIp(entry.substr(0, slash));
    int bits = -1;
    std::string_view b = entry.substr(slash + 1);
    auto [p, ec] = std::from_chars(b.data(), b.data() + b.size(), bits);
    if (!net || !ip || ec != std::errc() || p != b.data() + b.size() || bits < 0) return false;
    if (net->v4) {
      if (bits > 32 || !ip->v4) return false;
      bits += 96;
    } else if (bits > 128) {
      return false;
    }
    return SamePrefix(*net, *ip, bits);
  }
  std::string_view phost = entry;
  std::string_view pport;
  if (std::string_view h, pt; SplitHostPort(entry, &h, &pt)) {
    if (h.empty()) return false;
    phost = h;
    pport = pt;
  }
  if (!pport.empty() && pport != port) return false;
  if (std::optional<Ip> pip = ParseIp(phost)) {
    return ip && pip->bytes == ip->bytes;
  }
  if (phost.size() > 2 && phost.substr(0, 2) == "*.") phost.remove_prefix(1);
  if (phost.front() == '.') {
    // Subdomains only.
    return host.size() > phost.size() && host.substr(host.size() - phost.size()) == phost;
  }
  // The domain itself and its subdomains.
  if (host == phost) return true;
  return host.size() > phost.size() && host.substr(host.size() - phost.size()) == phost &&
         host[host.size() - phost.size() - 1] == '.';
}

// ---- URLs ---------------------------------------------------------------------------------------

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { Curl()->url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

struct CurlStringDeleter {
  void operator()(char* s) const { Curl()->free(s); }
};

std::string UrlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  if (Curl()->url_get(u, part, &raw, flags) != CURLUE_OK || raw == nullptr) return "";
  std::unique_ptr<char, CurlStringDeleter> owned(raw);
  return std::string(raw);
}

// The scheme of a URL text in lower case, or "" when the text does not begin with one.
std::string SchemeOf(std::string_view url) {
  for (size_t i = 0; i < url.size(); ++i) {
    char c = url[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    if (i > 0 && c == ':') return Lower(url.substr(0, i));
    return "";
  }
  return "";
}

// "GET" -> "Get", as error texts name the method.
std::string OpName(std::string_view method) {
  std::string op = Lower(method);
  if (!op.empty()) op[0] = static_cast<char>(op[0] - 'a' + 'A');
  return op;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
    if (!ok || c == '\0') return false;
  }
  return true;
}

bool IsFieldValue(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// ---- One exchange with curl --------------------------------------------------------------------

// What one request/answer round leaves behind.
struct Hop {
  // Set by the client before the transfer.
  const HttpOptions* options = nullptr;
  std::string method;
  const CancelToken* cancel = nullptr;

  // Filled from the answer.
  int code = 0;
  std::string status;
  std::vector<HttpHeaders::Entry> fields;
  bool head_done = false;  // the final (non-1xx) answer's head has been read
  bool discard = false;    // throw the body away (discarding client, or a redirect to follow)
  bool too_large = false;
  std::string body;
  int64_t body_size = 0;
};

// curl calls this at least once a second while it waits, and more often while data flows; a
// non-zero return aborts the transfer.
int OnProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const Hop* hop = static_cast<const Hop*>(userdata);
  return hop->cancel->Cancelled() ? 1 : 0;
}

bool FollowsRedirect(std::string_view method, int code) {
  if (method == "GET" || method == "HEAD") {
    return code == 301 || code == 302 || code == 303 || code == 307;
  }
  return code == 302 || code == 303;
}

// Whether the body of a final answer with this code and these fields is thrown away: a discarding
// client's, or a redirect's that is followed (its first Location field decides, as it does when
// the answer is followed).
bool DiscardsBody(const HttpOptions& options, std::string_view method, int code,
                  const std::vector<HttpHeaders::Entry>& fields) {
  auto location = std::find_if(fields.begin(), fields.end(),
                               [](const auto& f) { return EqualFold(f.first, "Location"); });
  bool has_location = location != fields.end() && !location->second.empty();
  return options.discard_body || (FollowsRedirect(method, code) && has_location);
}

size_t OnHeader(char* data, size_t size, size_t nitems, void* userdata) {
  auto* hop = static_cast<Hop*>(userdata);
  size_t n = size * nitems;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // A new answer (after a 1xx interim one, or the first): start over.
    hop->fields.clear();
    hop->head_done = false;
    hop->code = 0;
    size_t sp = line.find(' ');
    hop->status = sp == std::string_view::npos ? "" : std::string(TrimSpace(line.substr(sp + 1)));
    std::string_view digits = std::string_view(hop->status).substr(0, 3);
    std::from_chars(digits.data(), digits.data() + digits.size(), hop->code);
  } else if (line.empty() || line.front() == '\r') {
    // The end of the head: curl takes any line that starts with a CR for it.
    // Only a 1xx answer is an interim one; a status line without a code from 100 to 599 (curl
    // takes "HTTP/ 3" or "HTTP/1.1 99" too) still starts the final answer.
    if (hop->code < 100 || hop->code >= 200) {
      hop->head_done = true;
      hop->discard = DiscardsBody(*hop->options, hop->method, hop->code, hop->fields);
    }
  } else if ((line.front() == ' ' || line.front() == '\t') && !hop->fields.empty()) {
    // A folded continuation of the previous field.
    hop->fields.back().second += ' ';
    hop->fields.back().second += TrimSpace(line);
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    hop->fields.emplace_back(TrimSpace(line.substr(0, colon)), TrimSpace(line.substr(colon + 1)));
  }
  return n;
}

size_t OnBody(char* data, size_t size, size_t nmemb, void* userdata) {
  auto* hop = static_cast<Hop*>(userdata);
  size_t n = size * nmemb;
  hop->body_size += static_cast<int64_t>(n);
  // A discarding client keeps nothing, even of bytes curl hands over before the head of a final
  // answer was seen (a broken answer after an interim one).
  if (hop->discard || hop->options->discard_body) return n;
  if (hop->body.size() + n > hop->options->max_body_size) {
    hop->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  hop->body.append(data, n);
  return n;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { Curl()->slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool Append(Slist& list, const std::string& line) {
  curl_slist* next = Curl()->slist_append(list.get(), line.c_str());
  if (next == nullptr) return false;
  (void)list.release();
  list.reset(next);
  return true;
}

struct EasyCleanup {
  void operator()(CURL* easy) const { Curl()->easy_cleanup(easy); }
};
using Easy = std::unique_ptr<CURL, EasyCleanup>;

// Runs the transfer of easy to its end on multi, whose connection cache it uses and leaves its
// connection in. curl's own time limits end the transfer; each wait is bounded as well.
CURLcode Perform(CURLM* multi, CURL* easy, char* errbuf, const CancelToken& cancel) {
  if (CURLMcode mc = Curl()->multi_add_handle(multi, easy); mc != CURLM_OK) {
    std::snprintf(errbuf, CURL_ERROR_SIZE, "%s", Curl()->multi_strerror(mc));
    return CURLE_FAILED_INIT;
  }
  // A cancellation wakes the wait below at once (the progress callback would within a second).
  const CancelToken::Registration wake = cancel.OnCancel([multi] { Curl()->multi_wakeup(multi); });
  CURLcode rc = CURLE_OK;
  for (bool done = false; !done;) {
    if (cancel.Cancelled()) {
      rc = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    int running = 0;
    if (CURLMcode mc = Curl()->multi_perform(multi, &running); mc != CURLM_OK) {
      std::snprintf(errbuf, CURL_ERROR_SIZE, "%s", Curl()->multi_strerror(mc));
      rc = CURLE_RECV_ERROR;
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = Curl()->multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        rc = msg->data.result;
        done = true;
      }
    }
    if (!done) Curl()->multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  Curl()->multi_remove_handle(multi, easy);
  return rc;
}

int64_t Millis(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

// ---- HttpHeaders --------------------------------------------------------------------------------

void HttpHeaders::Set(std::string_view name, std::string_view value) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return EqualFold(e.first, name); });
  if (it == entries_.end()) {
    Add(name, value);
    return;
  }
  it->first = std::string(name);
  it->second = std::string(value);
  entries_.erase(std::remove_if(it + 1, entries_.end(),
                                [&](const Entry& e) { return EqualFold(e.first, name); }),
                 entries_.end());
}

void HttpHeaders::Add(std::string_view name, std::string_view value) {
  entries_.emplace_back(std::string(name), std::string(value));
}

void HttpHeaders::Del(std::string_view name) {
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [&](const Entry& e) { return EqualFold(e.first, name); }),
                 entries_.end());
}

bool HttpHeaders::Has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return EqualFold(e.first, name); });
}

std::string HttpHeaders::Get(std::string_view name) const {
  for (const Entry& e : entries_) {
    if (EqualFold(e.first, name)) return e.second;
  }
  return "";
}

// ---- ProxySettings ------------------------------------------------------------------------------

ProxySettings ProxySettings::FromEnvironment() {
  auto env = [](const char* upper, const char* lower) -> std::string {
    for (const char* name : {upper, lower}) {
      const char* v = std::getenv(name);
      if (v != nullptr && *v != '\0') return v;
    }
    return "";
  };
  ProxySettings p;
  p.http_proxy = env("HTTP_PROXY", "http_proxy");
  p.https_proxy = env("HTTPS_PROXY", "https_proxy");
  p.no_proxy = env("NO_PROXY", "no_proxy");
  return p;
}

std::string ProxySettings::ProxyFor(std::string_view scheme, std::string_view host_in,
                                    int port) const {
  std::string proxy = scheme == "https" ? https_proxy : scheme == "http" ? http_proxy : "";
  proxy = std::string(TrimSpace(proxy));
  if (proxy.empty()) return "";
  std::string host = Lower(TrimSpace(host_in));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty() || host == "localhost") return "";
  std::optional<Ip> ip = ParseIp(host);
  if (ip && IsLoopback(*ip)) return "";
  std::string port_text = std::to_string(port);
  std::string_view rest = no_proxy;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string entry = Lower(TrimSpace(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (!entry.empty() && NoProxyEntryMatches(entry, host, ip, port_text)) return "";
  }
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

// ---- HttpClient ---------------------------------------------------------------------------------

void HttpClient::MultiDeleter::operator()(void* multi) const { Curl()->multi_cleanup(multi); }

// libcurl is set up at its first use, not here: an agent whose exchanges all go plain never pays
// for its set-up (its TLS library's among it, about 2 MiB resident).
HttpClient::HttpClient(HttpOptions options)
    : options_(std::move(options)),
      proxy_(options_.proxy ? *options_.proxy : ProxySettings::FromEnvironment()) {}

HttpClient::~HttpClient() = default;

HttpClient::HandlePtr HttpClient::Acquire() {
  {
    MutexLock lock(&mu_);
    if (!idle_.empty()) {
      HandlePtr h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  return HandlePtr(Curl()->multi_init());
}

std::optional<HttpClient::PlainRoute> HttpClient::CachedRoute(const std::string& url) {
  MutexLock lock(&routes_mu_);
  auto it = routes_.find(url);
  if (it == routes_.end()) return std::nullopt;
  return it->second;
}

void HttpClient::RememberRoute(const std::string& url, const PlainRoute& route) {
  MutexLock lock(&routes_mu_);
  // Posts go to a few coordinators; anything beyond is not worth keeping.
  if (routes_.size() >= kMaxRoutes) routes_.clear();
  routes_.insert_or_assign(url, route);
}

void HttpClient::Release(HandlePtr handle) {
  MutexLock lock(&mu_);
  if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(handle));
}

Error HttpClient::Do(const HttpRequest& request, HttpResponse* response) {
  return Do(request, response, CancelToken::Never());
}

Error HttpClient::Do(const HttpRequest& request, HttpResponse* response,
                     const CancelToken& cancel) {
  const auto start = std::chrono::steady_clock::now();
  const bool bounded = options_.exchange_timeout > Duration::zero();
  const auto deadline = start + options_.exchange_timeout;

  std::string method = request.method.empty() ? "GET" : request.method;
  const std::string op = OpName(method);
  std::string url = request.url;
  std::string body = request.body;
  HttpHeaders headers = request.headers;

  // Every error names the method of the request and the URL being fetched, password masked.
  auto fail = [&](std::string_view reason) {
    return Error::New(RedactUserinfo(Sprintf("%s %s: %s", op, Quote(url), reason)));
  };

  if (!IsToken(method)) return fail(Sprintf("invalid method %s", Quote(method)));
  for (const auto& [name, value] : headers.entries()) {
    if (!IsToken(name)) return fail(Sprintf("invalid header field name %s", Quote(name)));
    if (!IsFieldValue(value)) {
      return fail(Sprintf("invalid header field value for %s", Quote(name)));
    }
  }
  // A multi handle for the hops that go through libcurl, taken at the first such hop.
  struct Lease {
    HttpClient* client;
    HandlePtr handle;
    ~Lease() {
      if (handle) client->Release(std::move(handle));
    }
  } lease{this, nullptr};

  for (int redirects = 0;;) {
    if (cancel.Cancelled()) return ErrCancelled;
    std::string scheme = SchemeOf(url);
    if (scheme != "http" && scheme != "https") {
      return fail(Sprintf("unsupported protocol scheme %s", Quote(scheme)));
    }
    // A URL that went plain before goes the same way without being parsed again.
    std::optional<PlainRoute> route;
    if (options_.plain_http) route = CachedRoute(url);
    CurlUrl parsed;
    std::string host;
    int port = 0;
    std::string port_text;
    auto parse = [&]() -> Error {
      std::string why;
      if (Curl(&why) == nullptr) return fail(why);
      parsed.reset(Curl()->url());
      if (!parsed) return fail("out of memory");
      if (CURLUcode uc = Curl()->url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
          uc != CURLUE_OK) {
        return Error::New(
            RedactUserinfo(Sprintf("parse %s: %s", Quote(url), Curl()->url_strerror(uc))));
      }
      host = UrlPart(parsed.get(), CURLUPART_HOST);
      port_text = UrlPart(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
      return Error();
    };
    std::string proxy;
    if (!route && options_.plain_http) {
      // A plain http URL is read here; anything else (credentials, an IPv6 address, dot segments,
      // characters to encode) is left to libcurl, reader and transfer.
      if (std::optional<PlainRoute> simple = http1::ReadRoute(url);
          simple &&
          proxy_.ProxyFor("http", simple->host, std::atoi(simple->port.c_str())).empty()) {
        RememberRoute(url, *simple);
        route = std::move(simple);
      }
    }
    if (route) {
      host = route->url_host;
    } else {
      if (Error err = parse(); !err.ok()) return err;
      proxy = proxy_.ProxyFor(scheme, host, port);
    }

    int64_t hop_timeout_ms = 0;
    if (bounded) {
      hop_timeout_ms = Millis(deadline - std::chrono::steady_clock::now());
      if (hop_timeout_ms <= 0) {
        return fail(Sprintf("exchange exceeded its time limit of %v", options_.exchange_timeout));
      }
    }

    Hop hop;
    hop.options = &options_;
    hop.method = method;
    hop.cancel = &cancel;
    bool transfer_ok = true;
    std::string reason;
    if (route) {
      http1::Request plain;
      plain.host = route->host;
      plain.port = route->port;
      plain.authority = route->authority;
      plain.target = route->target;
      plain.method = method;
      plain.fields = &headers.entries();
      plain.body = body;
      http1::Limits limits;
      limits.connect_timeout = options_.connect_timeout;
      limits.bounded = bounded;
      limits.deadline = deadline;
      limits.max_body_size = options_.max_body_size;
      http1::Answer answer;
      Error err = plain_.Exchange(
          plain, limits,
          [&](int code, const std::vector<http1::Field>& fields) {
            return !DiscardsBody(options_, method, code, fields);
          },
          cancel, &answer);
      if (err == ErrCancelled) return err;
      if (!err.ok()) {
        return fail(answer.timed_out ? Sprintf("exchange exceeded its time limit of %v (%s)",
                                               options_.exchange_timeout, err.message())
                                     : err.message());
      }
      hop.head_done = true;
      hop.code = answer.code;
      hop.status = std::move(answer.status);
      hop.fields = std::move(answer.fields);
      hop.body = std::move(answer.body);
      hop.body_size = answer.body_size;
      hop.too_large = answer.too_large;
      if (!answer.body_error.empty()) {
        transfer_ok = false;
        reason = answer.timed_out ? Sprintf("exchange exceeded its time limit of %v (%s)",
                                            options_.exchange_timeout, answer.body_error)
                                  : answer.body_error;
      }
    } else {
      Slist list;
      bool ok = true;
      for (const auto& [name, value] : headers.entries()) {
        // "Name;" is curl's way of sending a field with an empty value.
        ok = ok && Append(list, value.empty() ? name + ";" : name + ": " + value);
      }
      // Keep curl from adding fields of its own choosing.
      if (!headers.Has("Expect")) ok = ok && Append(list, "Expect:");
      if (!headers.Has("Content-Type")) ok = ok && Append(list, "Content-Type:");
      if (!ok) return fail("out of memory");

      if (!lease.handle) {
        // Loaded by parse() above.
        lease.handle = Acquire();
        if (!lease.handle) return fail("libcurl could not make a handle");
      }
      CURLM* multi = lease.handle.get();
      char errbuf[CURL_ERROR_SIZE] = {0};

      // A fresh easy handle for every request: libcurl 7.88 keeps a pointer to a header field of
      // a handle's previous answer after freeing it, and folds a whitespace-led first field of
      // the next answer into it. Connections stay in the multi handle's cache.
      Easy owned(Curl()->easy_init());
      if (!owned) return fail("libcurl could not make a handle");
      CURL* easy = owned.get();
      Curl()->easy_setopt(easy, CURLOPT_CURLU, parsed.get());
      Curl()->easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
      Curl()->easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
      Curl()->easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
      Curl()->easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
      Curl()->easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
      Curl()->easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
      Curl()->easy_setopt(
          easy, CURLOPT_CONNECTTIMEOUT_MS,
          static_cast<long>(std::max<int64_t>(1, Millis(options_.connect_timeout))));
      if (bounded) Curl()->easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(hop_timeout_ms));
      Curl()->easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
      Curl()->easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
      Curl()->easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
      // An empty proxy text turns proxying off whatever curl would take from the environment.
      Curl()->easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
      Curl()->easy_setopt(easy, CURLOPT_NOPROXY, "");
      Curl()->easy_setopt(easy, CURLOPT_HTTPHEADER, list.get());
      Curl()->easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
      Curl()->easy_setopt(easy, CURLOPT_HEADERDATA, &hop);
      Curl()->easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
      Curl()->easy_setopt(easy, CURLOPT_WRITEDATA, &hop);
      Curl()->easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
      Curl()->easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &OnProgress);
      Curl()->easy_setopt(easy, CURLOPT_XFERINFODATA, &hop);
      if (method == "GET") {
        Curl()->easy_setopt(easy, CURLOPT_HTTPGET, 1L);
      } else if (method == "HEAD") {
        Curl()->easy_setopt(easy, CURLOPT_NOBODY, 1L);
      } else {
        if (method != "POST") Curl()->easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
        if (method == "POST" || !body.empty()) {
          Curl()->easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                              static_cast<curl_off_t>(body.size()));
          Curl()->easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
        }
      }

      CURLcode rc = Perform(multi, easy, errbuf, cancel);
      if (rc == CURLE_ABORTED_BY_CALLBACK && cancel.Cancelled()) return ErrCancelled;
      reason = errbuf[0] != '\0' ? std::string(errbuf) : Curl()->easy_strerror(rc);
      if (rc == CURLE_OPERATION_TIMEDOUT && bounded &&
          std::chrono::steady_clock::now() + std::chrono::milliseconds(2) >= deadline) {
        reason = Sprintf("exchange exceeded its time limit of %v (%s)", options_.exchange_timeout,
                         reason);
      }
      if (rc != CURLE_OK && !hop.head_done) return fail(reason);
      if (hop.code == 0) {
        long code = 0;
        Curl()->easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        hop.code = static_cast<int>(code);
      }
      transfer_ok = rc == CURLE_OK;
    }
    if (hop.status.empty()) hop.status = std::to_string(hop.code);

    HttpHeaders answer_headers;
    for (const auto& [name, value] : hop.fields) answer_headers.Add(name, value);
    std::string location = answer_headers.Get("Location");
    if (FollowsRedirect(method, hop.code) && !location.empty()) {
      if (!parsed) {
        if (Error err = parse(); !err.ok()) return err;
      }
      CurlUrl next(Curl()->url_dup(parsed.get()));
      if (!next) return fail("out of memory");
      CURLUcode uc =
          Curl()->url_set(next.get(), CURLUPART_URL, location.c_str(),
                          CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE);
      if (uc != CURLUE_OK) {
        return fail(Sprintf("failed to parse Location header %s: %s", Quote(location),
                            Curl()->url_strerror(uc)));
      }
      std::string next_url = UrlPart(next.get(), CURLUPART_URL);
      if (++redirects >= options_.max_redirects) {
        url = next_url;
        return fail(Sprintf("stopped after %d redirects", options_.max_redirects));
      }
      if (method != "GET" && method != "HEAD") {
        method = "GET";
        body.clear();
        headers.Del("Content-Type");
        headers.Del("Content-Length");
      }
      std::string next_host = UrlPart(next.get(), CURLUPART_HOST);
      if (!EqualFold(next_host, host)) {
        // Credentials meant for one host are not handed to another.
        headers.Del("Authorization");
        headers.Del("Cookie");
      }
      url = std::move(next_url);
      continue;
    }

    if (response != nullptr) {
      response->status_code = hop.code;
      response->status = std::move(hop.status);
      response->headers = std::move(answer_headers);
      response->body = std::move(hop.body);
      response->body_size = hop.body_size;
      response->url = url;
      response->body_error = Error();
      if (!transfer_ok) {
        response->body_error = hop.too_large
                                   ? fail(Sprintf("response body exceeds %d bytes",
                                                  static_cast<int64_t>(options_.max_body_size)))
                                   : fail(Sprintf("reading the response body: %s", reason));
      }
    }
    return Error();
  }
}

}  // namespace vantorel::platform
