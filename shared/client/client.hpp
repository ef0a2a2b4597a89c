// The coordinator client: fetches one JSON object from, or sends one JSON object to, a list of
// coordinator endpoints over HTTP or HTTPS, trying the endpoints one after another in a fresh
// random order until one succeeds. The configuration loop fetches its AgentConfig with GetObject;
// every result post sends one CheckResult with SendObject.
//
// An endpoint is "host:port", "https://host:port" or "http://host:port". An agent started with an
// https coordinator never falls back to plain HTTP (SetStartedWithHttps, fixed at start-up):
//
//   endpoint             started with https       otherwise
//   https://host:port    TLS                      TLS
//   host:port            TLS                      plain HTTP
//   http://host:port     not used                 plain HTTP
//
// and its exchanges follow no redirect to an http URL. Such an agent never locks itself out: when
// a list holds no endpoint it may use (only http:// ones), it keeps using the endpoints of its
// first configuration fetch (the coordinator it was started with). A TLS failure (an issuer not
// trusted, a certificate for another name, an expired one, a server that does not speak TLS) fails
// that endpoint like any other failure, and its line names the cause. Trust: the system's store, or
// what SSL_CERT_FILE and SSL_CERT_DIR name instead. The client certificate of TakeClientIdentity,
// when there is one, is presented to coordinators only: the HTTP client of the checks is another.
//
// Process-wide state, made once (at the latest on first use) and then only read: the fixed errors,
// the User-Agent text, the HTTP client (connections pooled for all callers; connect timeout 30 s,
// whole exchange bounded at 60 s, answers capped at 16 MiB) and one pseudo-random generator
// seeded with 1 whose draws are serialised. Tests may swap the HTTP client
// (ReplaceHttpClientForTest), for example for one with a short exchange bound.
//
// Every log line this client writes and every error text it makes show the password of a URL's
// userinfo as "xxxxx".
//
// Thread-safety: GetObject and SendObject may be called from any number of threads at once; a
// payload being fetched into must not be read by another thread meanwhile.
#ifndef VANTOREL_SHARED_CLIENT_CLIENT_HPP_
#define VANTOREL_SHARED_CLIENT_CLIENT_HPP_

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/http.hpp"
#include "platform/time.hpp"
#include "shared/model/model.hpp"

namespace vantorel::shared::client {

// "Requested object not modified."
extern const platform::Error ErrNotModified;
// "All endpoints failed. See log for individual errors."
extern const platform::Error ErrAllEndpointsFailed;

// Extra request headers: name to value.
using Headers = std::map<std::string, std::string>;

// "Vantorel/<shared version> (linux; amd64) <toolchain>".
const std::string& UserAgent();

// The settings of the process-wide HTTP client.
platform::HttpOptions CoordinatorHttpOptions();

// The agent's identity towards its coordinators: when CREDENTIALS_DIRECTORY names a directory
// (the service manager's credentials, or set by hand), the client certificate tls-client.pem and
// its key tls-client.key there. Takes the variable out of the environment (no command the agent
// starts inherits it), reads the pair (both files or neither) and keeps the key in memory from now
// on. Call once, first thing in main, while no other thread runs, and before Init. The pair is
// presented on every TLS connection to a coordinator made over the client's own connections,
// re-read when its files change (see platform::TlsClientFiles).
void TakeClientIdentity();
// Once the agent is past its options (so --help and --version never depend on the files) and
// before any request: the line that says why the pair cannot be used, naming the file and the
// reason, which the agent ends on with exit status 1; empty when it can be used (a pair in use is
// then logged) or there is none.
std::string ClientIdentityProblem();
// The identity taken, or null when there is none.
std::shared_ptr<platform::TlsClientFiles> ClientIdentity();

// Makes the process-wide values now rather than on first use (at process start, before any other
// thread runs, so that the proxy and trust environment is read then).
void Init();

// Whether endpoint is written with the https scheme (in any letter case).
bool IsHttpsEndpoint(std::string_view endpoint);

// Fixes, once at start-up and before any exchange, whether the agent was started with an https
// coordinator: then no exchange goes over plain HTTP (see above). The next GetObject's endpoints
// are then noted as the start's. Tests may set it again between exchanges.
void SetStartedWithHttps(bool https);
bool StartedWithHttps();

// The endpoints of a list that exchanges do not use: the http:// ones of an agent started with an
// https coordinator.
std::vector<std::string> UnusedEndpoints(const std::vector<std::string>& endpoints);

// Installs client as the process-wide HTTP client and returns the one it replaces. Calls already
// under way finish with the client they started with.
std::shared_ptr<platform::HttpClient> ReplaceHttpClientForTest(
    std::shared_ptr<platform::HttpClient> client);

// GETs <endpoint's URL><path> from each endpoint in turn and decodes the first good answer
// into *payload (into a copy first: a failed decode leaves *payload as it was). On success
// *expires holds the answer's Expires time, or the zero time when the header is missing or not an
// RFC 1123 GMT date. A 304 answer is a success that leaves *payload untouched. Errors:
// "No endpoints provided.", one that says no endpoint of the list is used (all are plain http ones
// of an agent started with https), ErrAllEndpointsFailed (each failure has been logged), or
// platform::ErrCancelled, with nothing logged for the endpoint in progress, within about a second
// of cancel being cancelled.
platform::Error GetObject(std::string_view path, const Headers& headers,
                          const std::vector<std::string>& endpoints, model::AgentConfig* payload,
                          platform::Time* expires,
                          const platform::CancelToken& cancel = platform::CancelToken::Never());

// Sends payload as JSON with method to <endpoint's URL><path> of each endpoint in turn until one
// answers with a status below 400. Errors as for GetObject. A result that cannot be encoded ends
// the process (fatal log line, exit status 1).
platform::Error SendObject(std::string_view method, std::string_view path,
                           const std::vector<std::string>& endpoints,
                           const model::CheckResult& payload);

}  // namespace vantorel::shared::client

#endif  // VANTOREL_SHARED_CLIENT_CLIENT_HPP_
