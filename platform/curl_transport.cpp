#include "platform/curl_transport.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <utility>

#include "platform/fmt.hpp"
#include "platform/http_url.hpp"
#include "platform/strings.hpp"

namespace vantorel::platform {
namespace {

// What one transfer's callbacks gather.
struct Hop {
  const TripRequest* request = nullptr;
  int code = 0;
  std::string status;
  std::vector<HttpField> fields;
  bool head_done = false;  // the final (non-1xx) answer's head has been read
  bool discard = false;    // the final answer's body is only counted
  bool too_large = false;
  std::string body;
  int64_t body_size = 0;
};

// curl calls this at least once a second while it waits, and more often while data flows; a
// non-zero return aborts the transfer.
int OnProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const Hop* hop = static_cast<const Hop*>(userdata);
  return hop->request->cancel->Cancelled() ? 1 : 0;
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
      hop->discard = !(*hop->request->keep_body)(hop->code, hop->fields);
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
  if (hop->discard || hop->request->discard_body) return n;
  if (hop->body.size() + n > hop->request->max_body_size) {
    hop->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  hop->body.append(data, n);
  return n;
}

struct SlistFree {
  const CurlApi* api;
  void operator()(curl_slist* l) const { api->slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

bool Append(Slist& list, const std::string& line) {
  curl_slist* next = list.get_deleter().api->slist_append(list.get(), line.c_str());
  if (next == nullptr) return false;
  (void)list.release();
  list.reset(next);
  return true;
}

struct EasyCleanup {
  const CurlApi* api;
  void operator()(CURL* easy) const { api->easy_cleanup(easy); }
};
using Easy = std::unique_ptr<CURL, EasyCleanup>;

// Sets the options of one easy handle. Those whose refusal would let a transfer go where it must
// not, or wait without bound, are required: the first one libcurl refuses is named in refused.
class Options {
 public:
  Options(const CurlApi& api, CURL* easy) : api_(api), easy_(easy) {}

  template <typename T>
  void Set(CURLoption option, T value) {
    (void)api_.easy_setopt(easy_, option, value);
  }

  template <typename T>
  void Require(CURLoption option, const char* name, T value) {
    CURLcode rc = api_.easy_setopt(easy_, option, value);
    if (rc != CURLE_OK && refused.empty()) {
      refused = Sprintf("libcurl refused the option %s: %s", name, api_.easy_strerror(rc));
    }
  }

  std::string refused;

 private:
  const CurlApi& api_;
  CURL* const easy_;
};

int64_t Millis(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

void SetOptions(Options& o, const TripRequest& r, const TlsTrust& trust, bool strict_tls, Hop* hop,
                curl_slist* fields, char* errbuf) {
  o.Require(CURLOPT_CURLU, "CURLOPT_CURLU", r.url->parsed.get());
  // No signals: the transfer runs beside other threads.
  o.Require(CURLOPT_NOSIGNAL, "CURLOPT_NOSIGNAL", 1L);
  o.Set(CURLOPT_ERRORBUFFER, errbuf);
  o.Set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  o.Require(CURLOPT_PROTOCOLS_STR, "CURLOPT_PROTOCOLS_STR", "http,https");
  o.Require(CURLOPT_REDIR_PROTOCOLS_STR, "CURLOPT_REDIR_PROTOCOLS_STR", "http,https");
  // The client follows redirects itself, by its own rules.
  o.Require(CURLOPT_FOLLOWLOCATION, "CURLOPT_FOLLOWLOCATION", 0L);
  o.Require(CURLOPT_CONNECTTIMEOUT_MS, "CURLOPT_CONNECTTIMEOUT_MS",
            static_cast<long>(std::max<int64_t>(1, Millis(r.connect_timeout))));
  if (r.bounded) {
    // Never 0, which would mean no bound at all.
    const int64_t left = Millis(r.deadline - std::chrono::steady_clock::now());
    o.Require(CURLOPT_TIMEOUT_MS, "CURLOPT_TIMEOUT_MS",
              static_cast<long>(std::max<int64_t>(1, left)));
  }
  if (r.fresh) o.Require(CURLOPT_FRESH_CONNECT, "CURLOPT_FRESH_CONNECT", 1L);
  o.Set(CURLOPT_TCP_KEEPALIVE, 1L);
  o.Set(CURLOPT_ACCEPT_ENCODING, "");
  o.Set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // An empty proxy text turns proxying off whatever curl would take from the environment.
  o.Require(CURLOPT_PROXY, "CURLOPT_PROXY", r.url->proxy.c_str());
  o.Require(CURLOPT_NOPROXY, "CURLOPT_NOPROXY", "");
  if (!trust.System()) {
    // Trusted instead of the system's store, not beside it: what is not named is unset (null).
    o.Require(CURLOPT_CAINFO, "CURLOPT_CAINFO",
              trust.file.empty() ? static_cast<const char*>(nullptr) : trust.file.c_str());
    o.Require(CURLOPT_CAPATH, "CURLOPT_CAPATH",
              trust.dir.empty() ? static_cast<const char*>(nullptr) : trust.dir.c_str());
  }
  if (strict_tls) {
    o.Require(CURLOPT_SSLVERSION, "CURLOPT_SSLVERSION", static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    // Some versions let OpenSSL end a chain at any trusted certificate unless told not to.
    o.Require(CURLOPT_SSL_OPTIONS, "CURLOPT_SSL_OPTIONS",
              static_cast<long>(CURLSSLOPT_NO_PARTIALCHAIN));
  }
  o.Set(CURLOPT_HTTPHEADER, fields);
  o.Set(CURLOPT_HEADERFUNCTION, &OnHeader);
  o.Set(CURLOPT_HEADERDATA, hop);
  o.Set(CURLOPT_WRITEFUNCTION, &OnBody);
  o.Set(CURLOPT_WRITEDATA, hop);
  // The progress callback is how a cancel reaches a transfer.
  o.Require(CURLOPT_NOPROGRESS, "CURLOPT_NOPROGRESS", 0L);
  o.Require(CURLOPT_XFERINFOFUNCTION, "CURLOPT_XFERINFOFUNCTION", &OnProgress);
  o.Require(CURLOPT_XFERINFODATA, "CURLOPT_XFERINFODATA", hop);
  if (r.method == "GET") {
    o.Set(CURLOPT_HTTPGET, 1L);
  } else if (r.method == "HEAD") {
    o.Set(CURLOPT_NOBODY, 1L);
  } else {
    // libcurl keeps a copy of the method's text.
    if (r.method != "POST") o.Set(CURLOPT_CUSTOMREQUEST, std::string(r.method).c_str());
    if (r.method == "POST" || !r.body.empty()) {
      o.Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
      // Never a null pointer, with which libcurl would read the body from standard input.
      o.Set(CURLOPT_POSTFIELDS, r.body.empty() ? "" : r.body.data());
    }
  }
}

// Runs the transfer of easy to its end on multi, whose connection cache it uses and leaves its
// connection in. curl's own time limits end the transfer; each wait is bounded as well.
CURLcode Perform(const CurlApi& api, CURLM* multi, CURL* easy, char* errbuf,
                 const CancelToken& cancel) {
  if (CURLMcode mc = api.multi_add_handle(multi, easy); mc != CURLM_OK) {
    std::snprintf(errbuf, CURL_ERROR_SIZE, "%s", api.multi_strerror(mc));
    return CURLE_FAILED_INIT;
  }
  // A cancellation wakes the wait below at once (the progress callback would within a second).
  const CancelToken::Registration wake =
      cancel.OnCancel([&api, multi] { api.multi_wakeup(multi); });
  CURLcode rc = CURLE_OK;
  for (bool done = false; !done;) {
    if (cancel.Cancelled()) {
      rc = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    int running = 0;
    if (CURLMcode mc = api.multi_perform(multi, &running); mc != CURLM_OK) {
      std::snprintf(errbuf, CURL_ERROR_SIZE, "%s", api.multi_strerror(mc));
      rc = CURLE_RECV_ERROR;
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = api.multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        rc = msg->data.result;
        done = true;
      }
    }
    if (!done) api.multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  api.multi_remove_handle(multi, easy);
  return rc;
}

}  // namespace

CurlTransport::Multi CurlTransport::Acquire(const CurlApi* api) {
  {
    MutexLock lock(&mu_);
    if (!idle_.empty()) {
      Multi multi = std::move(idle_.back());
      idle_.pop_back();
      return multi;
    }
  }
  return Multi(api->multi_init(), MultiCleanup{api});
}

void CurlTransport::Release(Multi multi) {
  MutexLock lock(&mu_);
  if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(multi));
}

TripFault CurlTransport::RoundTrip(const TripRequest& request, TripAnswer* answer) {
  const CurlApi* api = load_(&answer->reason);
  if (api == nullptr) return TripFault::kFailed;

  Slist list(nullptr, SlistFree{api});
  bool ok = true;
  for (const auto& [name, value] : *request.fields) {
    // "Name;" is curl's way of sending a field with an empty value.
    ok = ok && Append(list, value.empty() ? name + ";" : name + ": " + value);
  }
  // Keep curl from adding fields of its own choosing.
  auto has = [&](std::string_view name) {
    return std::any_of(request.fields->begin(), request.fields->end(),
                       [&](const HttpField& f) { return EqualFold(f.first, name); });
  };
  if (!has("Expect")) ok = ok && Append(list, "Expect:");
  if (!has("Content-Type")) ok = ok && Append(list, "Content-Type:");
  if (!ok) {
    answer->reason = "out of memory";
    return TripFault::kFailed;
  }

  // The multi handle goes back to the pool when the round trip is over, after the easy handle
  // made below is cleaned up.
  struct Lease {
    CurlTransport* transport;
    Multi multi;
    ~Lease() {
      if (multi) transport->Release(std::move(multi));
    }
  } lease{this, Acquire(api)};
  // What the easy handle below points at outlives it.
  char errbuf[CURL_ERROR_SIZE] = {0};
  Hop hop;
  hop.request = &request;
  // A fresh easy handle for every request: libcurl 7.88 keeps a pointer to a header field of a
  // handle's previous answer after freeing it, and folds a whitespace-led first field of the next
  // answer into it. Connections stay in the multi handle's cache.
  Easy easy(lease.multi ? api->easy_init() : nullptr, EasyCleanup{api});
  if (!easy) {
    answer->reason = "libcurl could not make a handle";
    return TripFault::kFailed;
  }
  Options options(*api, easy.get());
  SetOptions(options, request, trust_, strict_tls_, &hop, list.get(), errbuf);
  if (!options.refused.empty()) {
    answer->reason = std::move(options.refused);
    return TripFault::kFailed;
  }

  CURLcode rc = Perform(*api, lease.multi.get(), easy.get(), errbuf, *request.cancel);
  if (rc == CURLE_ABORTED_BY_CALLBACK && request.cancel->Cancelled()) return TripFault::kCancelled;
  answer->reason = errbuf[0] != '\0' ? std::string(errbuf) : api->easy_strerror(rc);
  const bool timed_out =
      rc == CURLE_OPERATION_TIMEDOUT && request.bounded &&
      std::chrono::steady_clock::now() + std::chrono::milliseconds(2) >= request.deadline;
  if (rc == CURLE_PEER_FAILED_VERIFICATION && strict_tls_) {
    // Worded as the client's own connections word it.
    long verify = 0;
    if (api->easy_getinfo(easy.get(), CURLINFO_SSL_VERIFYRESULT, &verify) == CURLE_OK &&
        verify != 0) {
      std::string host = request.url->host;
      for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
      }
      answer->reason = CertificateFailure(verify, host);
    }
  }
  if (rc != CURLE_OK && !hop.head_done) {
    return timed_out ? TripFault::kTimedOut : TripFault::kFailed;
  }
  if (hop.code == 0) {
    long code = 0;
    api->easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &code);
    hop.code = static_cast<int>(code);
  }
  // No new connection for this transfer: it went over a kept one.
  long connects = -1;
  api->easy_getinfo(easy.get(), CURLINFO_NUM_CONNECTS, &connects);
  answer->reused = connects == 0;
  answer->code = hop.code;
  answer->status = std::move(hop.status);
  answer->fields = std::move(hop.fields);
  answer->body = std::move(hop.body);
  answer->body_size = hop.body_size;
  if (rc != CURLE_OK) {
    answer->body_fault = hop.too_large ? TripFault::kTooLarge
                         : timed_out   ? TripFault::kTimedOut
                                       : TripFault::kFailed;
  } else {
    answer->reason.clear();
  }
  return TripFault::kNone;
}

}  // namespace vantorel::platform
