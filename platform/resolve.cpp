#include "platform/resolve.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/mutex.hpp"
#include "platform/no_destructor.hpp"

namespace vantorel::platform {
namespace {

addrinfo streamHints(int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | flags;
  return hints;
}

// One lookup handed to a lookup thread. The caller and the thread share it; the one that comes
// last frees it (shared_ptr), and the result goes with it unless the caller took it.
struct Lookup {
  Lookup(std::string h, std::string p) : host(std::move(h)), port(std::move(p)) {}

  const std::string host;
  const std::string port;
  Mutex mu;
  CondVar done_cv{&mu};
  bool done GUARDED_BY(mu) = false;
  int code GUARDED_BY(mu) = 0;
  int system_error GUARDED_BY(mu) = 0;
  AddressList addresses GUARDED_BY(mu);
};

struct Resolver {
  Mutex mu;
  CondVar work_cv{&mu};
  std::deque<std::shared_ptr<Lookup>> queue GUARDED_BY(mu);
  int threads GUARDED_BY(mu) = 0;  // lookup threads alive
  int idle GUARDED_BY(mu) = 0;     // of them, waiting for work
  LookupFunction lookup GUARDED_BY(mu);
};

Resolver& resolver() {
  // Lookup threads are never joined and may outlive main.
  static NoDestructor<Resolver> r;
  return *r.get();
}

// The system's resolver, or the one a test put in.
int resolve(const LookupFunction& lookup, const std::string& host, const std::string& port,
            AddressList* addresses, int* system_error) {
  const addrinfo hints = streamHints(0);
  addrinfo* raw = nullptr;
  errno = 0;
  const int code = lookup ? lookup(host.c_str(), port.c_str(), &hints, &raw)
                          : getaddrinfo(host.c_str(), port.c_str(), &hints, &raw);
  *system_error = errno;
  addresses->reset(raw);
  return code;
}

// The next lookup to run; null once the thread has been idle for kLookupIdle.
std::shared_ptr<Lookup> nextLookup(Resolver& r) REQUIRES(r.mu) {
  const SteadyTime idleEnd = DeadlineIn(kLookupIdle);
  while (r.queue.empty()) {
    ++r.idle;
    const bool woken = r.work_cv.WaitUntil(idleEnd);
    --r.idle;
    if (!woken && r.queue.empty()) return nullptr;
  }
  std::shared_ptr<Lookup> next = std::move(r.queue.front());
  r.queue.pop_front();
  return next;
}

void lookupThread() {
  Resolver& r = resolver();
  r.mu.Lock();
  while (std::shared_ptr<Lookup> job = nextLookup(r)) {
    const LookupFunction lookup = r.lookup;
    r.mu.Unlock();
    AddressList addresses;
    int system_error = 0;
    const int code = resolve(lookup, job->host, job->port, &addresses, &system_error);
    {
      // A caller that gave up has gone: the result goes with job.
      MutexLock lk(&job->mu);
      job->code = code;
      job->system_error = system_error;
      job->addresses = std::move(addresses);
      job->done = true;
      job->done_cv.SignalAll();
    }
    r.mu.Lock();
  }
  --r.threads;
  r.mu.Unlock();
}

// Hands job to a lookup thread, starting one when none is idle and the cap allows. False when no
// thread runs nor can be started.
bool enqueue(Resolver& r, const std::shared_ptr<Lookup>& job) REQUIRES(r.mu) {
  r.queue.push_back(job);
  if (static_cast<int>(r.queue.size()) <= r.idle) {
    r.work_cv.Signal();
    return true;
  }
  if (r.threads < kMaxLookups) {
    try {
      std::thread(lookupThread).detach();
      ++r.threads;
    } catch (const std::system_error&) {
      // The threads there are take it in turn, if there are any.
    }
  }
  if (r.threads > 0) return true;
  r.queue.pop_back();
  return false;
}

}  // namespace

LookupResult LookUp(const std::string& host, const std::string& port, SteadyTime deadline,
                    const CancelToken& cancel) {
  LookupResult result;
  // A numeric address needs no resolver: it is read here and now.
  const addrinfo numeric = streamHints(AI_NUMERICHOST);
  addrinfo* raw = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &numeric, &raw) == 0) {
    result.addresses.reset(raw);
    return result;
  }
  if (cancel.Cancelled()) {
    result.cancelled = true;
    return result;
  }

  Resolver& r = resolver();
  auto job = std::make_shared<Lookup>(host, port);
  bool queued = false;
  LookupFunction lookup;
  {
    MutexLock lk(&r.mu);
    queued = enqueue(r, job);
    if (!queued) lookup = r.lookup;
  }
  if (!queued) {
    // A host out of threads: the lookup runs here, without a bound, rather than not at all.
    result.code = resolve(lookup, host, port, &result.addresses, &result.system_error);
    return result;
  }

  // A cancellation wakes the wait below. Its function takes the lookup's lock, so it is made and
  // ended without that lock held.
  CancelToken::Registration woken;
  if (&cancel != &CancelToken::Never()) {
    woken = cancel.OnCancel([job] {
      MutexLock lk(&job->mu);
      job->done_cv.SignalAll();
    });
  }
  {
    MutexLock lk(&job->mu);
    while (!job->done && !result.cancelled && !result.timed_out) {
      if (cancel.Cancelled()) {
        result.cancelled = true;
      } else if (!job->done_cv.WaitUntil(deadline) && !job->done) {
        result.timed_out = true;
      }
    }
    if (job->done) {
      result = LookupResult();
      result.code = job->code;
      result.system_error = job->system_error;
      result.addresses = std::move(job->addresses);
      return result;
    }
  }
  // Given up. Still queued: out of the queue, so that what waits there is only what callers
  // still wait for. Already running: its thread drops the result.
  MutexLock lk(&r.mu);
  auto waiting = std::find(r.queue.begin(), r.queue.end(), job);
  if (waiting != r.queue.end()) r.queue.erase(waiting);
  return result;
}

void SetLookupFunctionForTest(LookupFunction lookup) {
  Resolver& r = resolver();
  MutexLock lk(&r.mu);
  r.lookup = std::move(lookup);
}

}  // namespace vantorel::platform
