// LookUp turns a host and a numeric port into the TCP addresses to try, within a deadline and
// cancellable: the name lookup of the plain HTTP connections and the port checks.
//
// A numeric address (127.0.0.1, ::1) is read at once on the calling thread. A name goes to the
// system's resolver (getaddrinfo), which can neither be bounded nor interrupted, so it runs on a
// lookup thread that owns its result while the caller waits for it, for its deadline or for its
// cancellation, whichever comes first. A caller that gives up leaves the lookup to finish on its
// thread, which then frees the result.
//
// At most kMaxLookups lookups are in progress at once, on as many threads; a thread idle for
// kLookupIdle ends. Beyond the cap a lookup waits, within its own deadline and cancellable, for a
// thread to come free, and its caller takes it out of the queue when it gives up: however often
// the resolver hangs, hung lookups hold at most kMaxLookups threads and what waits is bounded by
// the callers waiting. A host out of threads (none running, none to be had) still resolves names,
// on the caller's thread and without the bound.
//
// Thread-safety: LookUp may be called from any number of threads at once.
#ifndef VANTOREL_PLATFORM_RESOLVE_HPP_
#define VANTOREL_PLATFORM_RESOLVE_HPP_

#include <netdb.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/cancel.hpp"
#include "platform/deadline.hpp"

namespace vantorel::platform {

inline constexpr int kMaxLookups = 8;
inline constexpr Duration kLookupIdle = std::chrono::seconds(10);

struct AddrInfoDeleter {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};
using AddressList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// What a lookup found, or why it found nothing.
struct LookupResult {
  AddressList addresses;   // on success: at least one
  int code = 0;            // the resolver's failure (an EAI_ value), 0 otherwise
  int system_error = 0;    // for EAI_SYSTEM, its errno value
  bool timed_out = false;  // the deadline passed first
  bool cancelled = false;  // the token was cancelled first
};

// Resolves host and port (decimal digits) to stream socket addresses of any family.
LookupResult LookUp(const std::string& host, const std::string& port, SteadyTime deadline,
                    const CancelToken& cancel);

// The resolver as getaddrinfo is called. Tests put one here that hangs or fails, and nullptr back
// when they are done.
using LookupFunction = std::function<int(const char* host, const char* service,
                                         const addrinfo* hints, addrinfo** result)>;
void SetLookupFunctionForTest(LookupFunction lookup);

}  // namespace vantorel::platform

#endif  // VANTOREL_PLATFORM_RESOLVE_HPP_
