#include "shared/client/client.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <numeric>
#include <random>
#include <utility>

#include "platform/fmt.hpp"
#include "platform/log.hpp"
#include "platform/mutex.hpp"
#include "platform/no_destructor.hpp"
#include "platform/redact.hpp"
#include "platform/strings.hpp"
#include "shared/version.hpp"

#ifndef VANTOREL_TOOLCHAIN
#define VANTOREL_TOOLCHAIN "unknown"
#endif

namespace vantorel::shared::client {

using platform::Error;
using platform::HttpClient;
using platform::HttpRequest;
using platform::HttpResponse;
using platform::Time;

const Error ErrNotModified = Error::New("Requested object not modified.");
const Error ErrAllEndpointsFailed =
    Error::New("All endpoints failed. See log for individual errors.");

using platform::NoDestructor;

namespace {

struct ClientSlot {
  platform::Mutex mu;
  std::shared_ptr<HttpClient> client GUARDED_BY(mu);
};

ClientSlot& Slot() {
  static NoDestructor<ClientSlot> slot;
  return *slot.get();
}

std::shared_ptr<HttpClient> CurrentClient() {
  ClientSlot& slot = Slot();
  platform::MutexLock lock(&slot.mu);
  if (!slot.client) slot.client = std::make_shared<HttpClient>(CoordinatorHttpOptions());
  return slot.client;
}

struct Random {
  platform::Mutex mu;
  std::mt19937_64 gen GUARDED_BY(mu){1};  // seeded once, never again
};

Random& Rng() {
  static NoDestructor<Random> rng;
  return *rng.get();
}

std::atomic<bool> started_with_https{false};

// Set once by TakeClientIdentity, before any other thread runs; only read after.
std::shared_ptr<platform::TlsClientFiles>& IdentitySlot() {
  static NoDestructor<std::shared_ptr<platform::TlsClientFiles>> slot;
  return *slot.get();
}

// Why the pair in the credentials directory cannot be used; empty when it can or there is none.
// Set once by TakeClientIdentity, like the identity itself.
std::string& IdentityProblemSlot() {
  static NoDestructor<std::string> problem;
  return *problem.get();
}

bool HasScheme(std::string_view endpoint, std::string_view scheme) {
  return endpoint.size() >= scheme.size() &&
         platform::EqualFold(endpoint.substr(0, scheme.size()), scheme);
}

// The URL of path at endpoint; "" when the endpoint is not used.
std::string EndpointUrl(std::string_view endpoint, std::string_view path) {
  const bool https = StartedWithHttps();
  if (HasScheme(endpoint, "https://")) return platform::Sprintf("%s%s", endpoint, path);
  if (HasScheme(endpoint, "http://")) {
    return https ? "" : platform::Sprintf("%s%s", endpoint, path);
  }
  return platform::Sprintf(https ? "https://%s%s" : "http://%s%s", endpoint, path);
}

// The endpoints of the first configuration fetch of an agent started with https (its command-line
// coordinator): what it keeps using when a later list has none it may use.
struct StartEndpoints {
  platform::Mutex mu;
  bool taken GUARDED_BY(mu) = false;
  std::vector<std::string> endpoints GUARDED_BY(mu);
};

StartEndpoints& Start() {
  static NoDestructor<StartEndpoints> start;
  return *start.get();
}

// Notes endpoints as the start's when none were noted yet and they hold one that is used.
void NoteStart(const std::vector<std::string>& endpoints) {
  if (!StartedWithHttps()) return;
  StartEndpoints& start = Start();
  platform::MutexLock lock(&start.mu);
  if (start.taken) return;
  for (const std::string& endpoint : endpoints) {
    if (!EndpointUrl(endpoint, "").empty()) start.endpoints.push_back(endpoint);
  }
  start.taken = !start.endpoints.empty();
}

// The URLs of path at the endpoints that are used, or the error of a call that has none.
Error EndpointUrls(const std::vector<std::string>& endpoints, std::string_view path,
                   std::vector<std::string>* urls) {
  if (endpoints.empty()) return Error::New("No endpoints provided.");
  for (const std::string& endpoint : endpoints) {
    if (std::string url = EndpointUrl(endpoint, path); !url.empty()) urls->push_back(url);
  }
  if (urls->empty() && StartedWithHttps()) {
    // A list of plain http coordinators only: an https agent keeps to the coordinator it was
    // started with rather than lock itself out until a restart.
    StartEndpoints& start = Start();
    platform::MutexLock lock(&start.mu);
    for (const std::string& endpoint : start.endpoints) {
      urls->push_back(EndpointUrl(endpoint, path));
    }
  }
  if (urls->empty()) {
    return Error::New(
        "No endpoints used: an agent started with an https coordinator does not use plain http "
        "ones.");
  }
  return Error();
}

// A uniformly drawn order of the positions 0..n-1.
std::vector<size_t> Permutation(size_t n) {
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  Random& rng = Rng();
  platform::MutexLock lock(&rng.mu);
  std::shuffle(order.begin(), order.end(), rng.gen);
  return order;
}

// Every line this client logs goes through here. The logger masks the password of every URL in
// the arguments and escapes their control characters, so neither a password nor a line forged by
// an answer reaches the log.
template <typename... Args>
void Log(std::string_view format, const Args&... args) {
  platform::Logf(format, args...);
}

// One GET attempt against one full URL.
Error get(const std::string& url, const Headers& headers, model::AgentConfig* payload,
          Time* expires, const platform::CancelToken& cancel) {
  HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.headers.Set("Accept", "application/json");
  request.headers.Set("User-Agent", UserAgent());
  for (const auto& [name, value] : headers) request.headers.Set(name, value);
  request.https_only = StartedWithHttps();

  // The client reads every answer's body to its end and closes it before returning.
  HttpResponse response;
  if (Error err = CurrentClient()->Do(request, &response, cancel); !err.ok()) return err;
  if (response.status_code >= 400) {
    return platform::Errorf("%d: %s", response.status_code, response.status);
  }

  *expires = Time();
  if (Error err = platform::ParseHTTPDate(response.headers.Get("Expires"), expires); !err.ok()) {
    Log("%s", err.message());
    *expires = Time();
  }
  if (response.status_code == 304) return ErrNotModified;
  if (!response.body_error.ok()) return response.body_error;

  // The body is JSON: its strings are masked as they decode, whatever escapes spell them. The
  // logger then writes its line feeds and other control characters escaped, so the body, valid
  // or not, stays within its entry.
  Log("[DEBUG] Config: %s\n", platform::RedactJSONUserinfo(response.body));
  // Decode into a copy so that a bad answer cannot leave a half-written configuration behind.
  model::AgentConfig decoded = *payload;
  if (Error err = model::DecodeAgentConfig(response.body, &decoded); !err.ok()) return err;
  *payload = std::move(decoded);
  return Error();
}

// One attempt to send payload with method to one full URL.
Error send(std::string_view method, const std::string& url, const model::CheckResult& payload) {
  HttpRequest request;
  request.method = std::string(method);
  request.url = url;
  if (Error err = model::EncodeCheckResult(payload, &request.body); !err.ok()) {
    platform::Fatalln(platform::RedactUserinfo(err.message()));
  }
  request.headers.Set("Content-Type", "application/json");
  request.headers.Set("Accept", "application/json");
  request.headers.Set("User-Agent", UserAgent());
  request.https_only = StartedWithHttps();

  HttpResponse response;
  if (Error err = CurrentClient()->Do(request, &response); !err.ok()) return err;
  if (response.status_code < 400) return Error();
  // A body cut short still shows what arrived.
  return Error::New(platform::RedactUserinfo(
      platform::Sprintf("%s returned %s: %s", url, response.status, response.body)));
}

}  // namespace

const std::string& UserAgent() {
  static const std::string text =
      platform::Sprintf("Vantorel/%s (%s; %s) %s", shared::Version, shared::TargetOS,
                        shared::TargetArch, VANTOREL_TOOLCHAIN);
  return text;
}

platform::HttpOptions CoordinatorHttpOptions() {
  platform::HttpOptions options;
  options.connect_timeout = std::chrono::seconds(30);
  options.exchange_timeout = std::chrono::seconds(60);
  options.max_body_size = size_t{16} << 20;
  // Every check result is one POST: the hot path of the agent, over kept connections of the
  // client's own, plain or TLS.
  options.own_connections = true;
  options.tls_client = ClientIdentity();
  return options;
}

void TakeClientIdentity() {
  const char* value = std::getenv("CREDENTIALS_DIRECTORY");
  const std::string dir = value != nullptr ? value : "";
  ::unsetenv("CREDENTIALS_DIRECTORY");
  if (dir.empty()) return;
  std::string error;
  std::unique_ptr<platform::TlsClientFiles> files = platform::TlsClientFiles::Open(dir, &error);
  if (!error.empty()) {
    IdentityProblemSlot() = "Cannot use the client certificate: " + error;
    return;
  }
  IdentitySlot() = std::move(files);
}

std::string ClientIdentityProblem() {
  if (!IdentityProblemSlot().empty()) return IdentityProblemSlot();
  if (const auto& files = IdentitySlot()) {
    platform::Logf("Presenting the client certificate %s to coordinators", files->cert_file());
  }
  return "";
}

std::shared_ptr<platform::TlsClientFiles> ClientIdentity() { return IdentitySlot(); }

bool IsHttpsEndpoint(std::string_view endpoint) { return HasScheme(endpoint, "https://"); }

void SetStartedWithHttps(bool https) {
  started_with_https.store(https);
  StartEndpoints& start = Start();
  platform::MutexLock lock(&start.mu);
  start.taken = false;
  start.endpoints.clear();
}

bool StartedWithHttps() { return started_with_https.load(); }

std::vector<std::string> UnusedEndpoints(const std::vector<std::string>& endpoints) {
  std::vector<std::string> unused;
  for (const std::string& endpoint : endpoints) {
    if (EndpointUrl(endpoint, "").empty()) unused.push_back(endpoint);
  }
  return unused;
}

void Init() {
  (void)UserAgent();
  (void)CurrentClient();
  (void)Rng();
}

std::shared_ptr<HttpClient> ReplaceHttpClientForTest(std::shared_ptr<HttpClient> client) {
  ClientSlot& slot = Slot();
  platform::MutexLock lock(&slot.mu);
  std::swap(slot.client, client);
  return client;
}

Error GetObject(std::string_view path, const Headers& headers,
                const std::vector<std::string>& endpoints, model::AgentConfig* payload,
                Time* expires, const platform::CancelToken& cancel) {
  NoteStart(endpoints);
  std::vector<std::string> urls;
  if (Error err = EndpointUrls(endpoints, path, &urls); !err.ok()) return err;
  for (size_t i : Permutation(urls.size())) {
    if (cancel.Cancelled()) return platform::ErrCancelled;
    const std::string& url = urls[i];
    Time start = platform::Now();
    Time answer_expires;
    Error err = get(url, headers, payload, &answer_expires, cancel);
    // A stop cut the exchange short: nothing to say about this endpoint.
    if (err == platform::ErrCancelled) return err;
    Log("Received object from %s in %v", url, platform::Sub(platform::Now(), start));
    if (err.ok() || err == ErrNotModified) {
      *expires = answer_expires;
      return Error();
    }
    Log("%s => %s\n", url, err.message());
  }
  return ErrAllEndpointsFailed;
}

Error SendObject(std::string_view method, std::string_view path,
                 const std::vector<std::string>& endpoints, const model::CheckResult& payload) {
  std::vector<std::string> urls;
  if (Error err = EndpointUrls(endpoints, path, &urls); !err.ok()) return err;
  for (size_t i : Permutation(urls.size())) {
    const std::string& url = urls[i];
    Time start = platform::Now();
    Error err = send(method, url, payload);
    if (err.ok()) {
      Log("Saved object to %s in %v", url, platform::Sub(platform::Now(), start));
      return Error();
    }
    Log("%s => %s\n", url, err.message());
  }
  return ErrAllEndpointsFailed;
}

}  // namespace vantorel::shared::client
