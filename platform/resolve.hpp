// LookUp turns a host and a numeric port into the TCP addresses to try, within a deadline and
// cancellable: the name lookup of the plain HTTP connections and the port checks.
//
// What never waits for the DNS is answered at once on the calling thread: a numeric address
// (127.0.0.1, ::1), and a name that the hosts file (/etc/hosts) lists, with its addresses there
// in the file's order. The file is read at every such lookup, so a change to it counts at once;
// names match in any letter case. The system looks there first too ("files" before "dns"), so
// the answer is the one getaddrinfo would give.
//
// Any other name goes to the system's resolver (getaddrinfo), which can neither be bounded nor
// interrupted, so it runs on a lookup thread while the caller waits for it, for its deadline or
// for its cancellation, whichever comes first. A caller that gives up leaves the lookup to finish
// on its thread, which then drops the result.
//
// One name is looked up once at a time: a caller that asks for a name whose lookup is queued or
// running waits for that one and shares its answer (whatever the port), so a name the DNS does
// not answer holds one lookup thread however many callers wait for it, and the other names keep
// the rest. At most kMaxLookups lookups (of as many names) run at once, on as many threads; a
// thread idle for kLookupIdle ends. Beyond the cap a lookup waits in a queue, within its callers'
// deadlines and cancellable, and leaves it when the last of its callers gives up. A host out of
// threads (none running, none to be had) still resolves names, on the caller's thread and
// without the bound.
//
// Thread-safety: LookUp may be called from any number of threads at once.
#ifndef VANTOREL_PLATFORM_RESOLVE_HPP_
#define VANTOREL_PLATFORM_RESOLVE_HPP_

#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/cancel.hpp"
#include "platform/deadline.hpp"

namespace vantorel::platform {

inline constexpr int kMaxLookups = 8;
inline constexpr Duration kLookupIdle = std::chrono::seconds(10);

// One address to connect to, as socket(2) and connect(2) take it.
struct Address {
  int family = 0;
  int socktype = 0;
  int protocol = 0;
  sockaddr_storage storage{};
  socklen_t length = 0;

  const sockaddr* addr() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// What a lookup found, or why it found nothing.
struct LookupResult {
  std::vector<Address> addresses;  // on success: at least one
  int code = 0;                    // the resolver's failure (an EAI_ value), 0 otherwise
  int system_error = 0;            // for EAI_SYSTEM, its errno value
  bool timed_out = false;          // the deadline passed first
  bool cancelled = false;          // the token was cancelled first
};

// Resolves host and port (decimal digits) to stream socket addresses of any family.
LookupResult LookUp(const std::string& host, const std::string& port, SteadyTime deadline,
                    const CancelToken& cancel);

// The resolver as getaddrinfo is called. Tests put one here that hangs or fails, and nullptr back
// when they are done.
using LookupFunction = std::function<int(const char* host, const char* service,
                                         const addrinfo* hints, addrinfo** result)>;
void SetLookupFunctionForTest(LookupFunction lookup);

// The hosts file read instead of /etc/hosts; "" puts /etc/hosts back.
void SetHostsFileForTest(std::string path);

// How many callers wait for the lookup of host now (0 when none is queued or running).
int LookupWaitersForTest(const std::string& host);

}  // namespace vantorel::platform

#endif  // VANTOREL_PLATFORM_RESOLVE_HPP_
