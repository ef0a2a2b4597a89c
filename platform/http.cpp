#include "platform/http.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/curl_transport.hpp"
#include "platform/fmt.hpp"
#include "platform/http1.hpp"
#include "platform/http_url.hpp"
#include "platform/redact.hpp"
#include "platform/strings.hpp"

namespace vantorel::platform {
namespace {

// "GET" -> "Get", as error texts name the method.
std::string OpName(std::string_view method) {
  std::string op(method);
  for (char& c : op) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!op.empty() && op[0] >= 'a' && op[0] <= 'z') op[0] = static_cast<char>(op[0] - 'a' + 'A');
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

bool FollowsRedirect(std::string_view method, int code) {
  if (method == "GET" || method == "HEAD") {
    return code == 301 || code == 302 || code == 303 || code == 307;
  }
  return code == 302 || code == 303;
}

// The first Location field's value, or "".
std::string_view LocationOf(const std::vector<HttpField>& fields) {
  auto it = std::find_if(fields.begin(), fields.end(),
                         [](const HttpField& f) { return EqualFold(f.first, "Location"); });
  return it == fields.end() ? std::string_view() : std::string_view(it->second);
}

// Why a request cannot be sent as it is, or "".
std::string RequestProblem(const std::string& method, const HttpHeaders& headers) {
  if (!IsToken(method)) return Sprintf("invalid method %s", Quote(method));
  for (const auto& [name, value] : headers.entries()) {
    if (!IsToken(name)) return Sprintf("invalid header field name %s", Quote(name));
    if (!IsFieldValue(value)) return Sprintf("invalid header field value for %s", Quote(name));
  }
  return "";
}

std::string TimeLimit(const HttpOptions& options, std::string_view reason) {
  return Sprintf("exchange exceeded its time limit of %v (%s)", options.exchange_timeout, reason);
}

// Why the final answer's body could not be read whole, or "" when it was.
std::string BodyProblem(const HttpOptions& options, const TripAnswer& answer) {
  switch (answer.body_fault) {
    case TripFault::kNone:
      return "";
    case TripFault::kTooLarge:
      return Sprintf("response body exceeds %d bytes", static_cast<int64_t>(options.max_body_size));
    case TripFault::kTimedOut:
      return "reading the response body: " + TimeLimit(options, answer.reason);
    default:
      return "reading the response body: " + answer.reason;
  }
}

// A round trip, sent once more on a fresh connection when a kept connection left it unanswered:
// the connection closed before any byte of an answer, or its server timed it out (a 408 says that
// no whole request arrived). A result keeps its ID, so a coordinator can tell a repeat.
TripFault RoundTrip(HttpTransport& transport, TripRequest* trip, TripAnswer* answer) {
  for (trip->fresh = false;; trip->fresh = true) {
    *answer = TripAnswer();
    TripFault fault = transport.RoundTrip(*trip, answer);
    const bool unanswered = fault == TripFault::kStale ||
                            (fault == TripFault::kNone && answer->reused && answer->code == 408);
    if (!unanswered || trip->fresh) return fault;
  }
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

// ---- HttpClient ---------------------------------------------------------------------------------

// libcurl is set up at its first use, not here: an agent whose exchanges all go over the client's
// own connections never pays for its set-up (its TLS library's among it, about 2 MiB resident).
// The own connections load the TLS library at their first https round trip in the same way.
HttpClient::HttpClient(HttpOptions options)
    : options_(std::move(options)),
      urls_(std::make_unique<UrlReader>(
          options_.proxy ? *options_.proxy : ProxySettings::FromEnvironment(),
          options_.own_connections)) {
  const TlsTrust trust = options_.tls_trust ? *options_.tls_trust : TlsTrust::FromEnvironment();
  own_ = std::make_unique<http1::ConnectionPool>(trust, options_.tls_client);
  // The client of own connections holds its libcurl transfers to the same TLS rules.
  curl_ = std::make_unique<CurlTransport>(trust, &Curl, options_.own_connections);
}

HttpClient::~HttpClient() = default;

Error HttpClient::Do(const HttpRequest& request, HttpResponse* response) {
  return Do(request, response, CancelToken::Never());
}

Error HttpClient::Do(const HttpRequest& request, HttpResponse* response,
                     const CancelToken& cancel) {
  const bool bounded = options_.exchange_timeout > Duration::zero();
  const auto deadline = std::chrono::steady_clock::now() + options_.exchange_timeout;
  std::string method = request.method.empty() ? "GET" : request.method;
  const std::string op = OpName(method);
  std::string url = request.url;
  // A followed redirect may change the fields and drop the body; until then the request's own
  // are sent.
  std::string_view body = request.body;
  const HttpHeaders* headers = &request.headers;
  HttpHeaders changed;
  auto change = [&]() -> HttpHeaders& {
    if (headers != &changed) {
      changed = request.headers;
      headers = &changed;
    }
    return changed;
  };
  // Every error names the method of the request and the URL being fetched, password masked.
  auto fail = [&](std::string_view reason) {
    return Error::New(RedactUserinfo(Sprintf("%s %s: %s", op, Quote(url), reason)));
  };

  if (std::string problem = RequestProblem(method, request.headers); !problem.empty()) {
    return fail(problem);
  }
  // One rule for every transport: the body of a redirect that is followed, and every body of a
  // discarding client, is only counted.
  const KeepBody keep_body = [&](int code, const std::vector<HttpField>& fields) {
    return !options_.discard_body &&
           !(FollowsRedirect(method, code) && !LocationOf(fields).empty());
  };
  TripRequest trip{.connect_timeout = options_.connect_timeout,
                   .bounded = bounded,
                   .deadline = deadline,
                   .max_body_size = options_.max_body_size,
                   .discard_body = options_.discard_body,
                   .keep_body = &keep_body,
                   .cancel = &cancel};

  for (int redirects = 0;;) {
    if (cancel.Cancelled()) return ErrCancelled;
    HttpUrl target;
    UrlProblem problem;
    if (!urls_->Read(url, &target, &problem)) {
      if (!problem.unparsable) return fail(problem.why);
      return Error::New(RedactUserinfo(Sprintf("parse %s: %s", Quote(url), problem.why)));
    }
    if (bounded && deadline - std::chrono::steady_clock::now() < std::chrono::milliseconds(1)) {
      return fail(Sprintf("exchange exceeded its time limit of %v", options_.exchange_timeout));
    }
    trip.method = method;
    trip.url = &target;
    trip.fields = &headers->entries();
    trip.body = body;
    TripAnswer answer;
    if (request.https_only && !target.tls) {
      return fail(redirects == 0 ? "plain http refused: this request goes over https only"
                                 : "redirect to plain http refused: this request goes over "
                                   "https only");
    }
    switch (RoundTrip(target.via == HttpUrl::Via::kOwn ? *own_ : *curl_, &trip, &answer)) {
      case TripFault::kNone:
        break;
      case TripFault::kCancelled:
        return ErrCancelled;
      case TripFault::kTimedOut:
        return fail(TimeLimit(options_, answer.reason));
      default:
        return fail(answer.reason);
    }
    if (answer.status.empty()) answer.status = std::to_string(answer.code);

    if (std::string location(LocationOf(answer.fields));
        FollowsRedirect(method, answer.code) && !location.empty()) {
      std::string next, next_host;
      if (!urls_->Resolve(url, &target, location, &next, &next_host, &problem)) {
        return fail(problem.why);
      }
      if (++redirects >= options_.max_redirects) {
        url = std::move(next);
        return fail(Sprintf("stopped after %d redirects", options_.max_redirects));
      }
      if (method != "GET" && method != "HEAD") {
        method = "GET";
        body = {};
        change().Del("Content-Type");
        change().Del("Content-Length");
      }
      if (!EqualFold(next_host, target.host)) {
        // Credentials meant for one host are not handed to another.
        change().Del("Authorization");
        change().Del("Cookie");
      }
      url = std::move(next);
      continue;
    }

    if (response != nullptr) {
      const std::string problem_text = BodyProblem(options_, answer);
      response->status_code = answer.code;
      response->status = std::move(answer.status);
      response->headers = HttpHeaders(std::move(answer.fields));
      response->body = std::move(answer.body);
      response->body_size = answer.body_size;
      response->body_error = problem_text.empty() ? Error() : fail(problem_text);
      response->url = std::move(url);
    }
    return Error();
  }
}

}  // namespace vantorel::platform
