#include "platform/resolve.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/mutex.hpp"
#include "platform/no_destructor.hpp"

namespace vantorel::platform {
namespace {

constexpr const char* kHostsFile = "/etc/hosts";

addrinfo streamHints(int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | flags;
  return hints;
}

struct AddrInfoDeleter {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// Appends the addresses of list to *out.
void appendAddresses(const addrinfo* list, std::vector<Address>* out) {
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addr == nullptr || ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Address a;
    a.family = ai->ai_family;
    a.socktype = ai->ai_socktype;
    a.protocol = ai->ai_protocol;
    std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
    a.length = ai->ai_addrlen;
    out->push_back(a);
  }
}

// The addresses of a numeric host, with port; false when host is not one.
bool numericAddresses(const std::string& host, const std::string& port, std::vector<Address>* out) {
  const addrinfo hints = streamHints(AI_NUMERICHOST);
  addrinfo* raw = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &raw) != 0) return false;
  AddrInfoList list(raw);
  appendAddresses(list.get(), out);
  return true;
}

bool equalFold(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// The addresses the hosts file at path gives host, with port, in the file's order: each line is
// an address and its names, and '#' starts a comment. False when the file does not list host (or
// cannot be read).
bool hostsAddresses(const std::string& path, const std::string& host, const std::string& port,
                    std::vector<Address>* out) {
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    if (size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream fields(line);
    std::string address;
    std::string name;
    if (!(fields >> address)) continue;
    while (fields >> name) {
      if (equalFold(name, host)) {
        numericAddresses(address, port, out);
        break;
      }
    }
  }
  return !out->empty();
}

// Sets the port of every address (network order from host order).
void setPort(std::vector<Address>* addresses, uint16_t port) {
  for (Address& a : *addresses) {
    if (a.family == AF_INET) {
      reinterpret_cast<sockaddr_in*>(&a.storage)->sin_port = htons(port);
    } else if (a.family == AF_INET6) {
      reinterpret_cast<sockaddr_in6*>(&a.storage)->sin6_port = htons(port);
    }
  }
}

// The lookup of one name, shared by every caller that waits for it and by the lookup thread; the
// last of them frees it (shared_ptr). Its addresses have port 0: each caller sets its own.
struct Lookup {
  explicit Lookup(std::string h) : host(std::move(h)) {}

  const std::string host;
  Mutex mu;
  CondVar done_cv{&mu};
  bool done GUARDED_BY(mu) = false;
  int code GUARDED_BY(mu) = 0;
  int system_error GUARDED_BY(mu) = 0;
  std::vector<Address> addresses GUARDED_BY(mu);
};

// A name's lookup while it is queued or running, and how many callers still wait for it.
struct Flight {
  std::shared_ptr<Lookup> job;
  int waiters = 0;
};

struct Resolver {
  Mutex mu;
  CondVar work_cv{&mu};
  std::deque<std::shared_ptr<Lookup>> queue GUARDED_BY(mu);
  std::map<std::string, Flight> flights GUARDED_BY(mu);  // by name
  int threads GUARDED_BY(mu) = 0;                        // lookup threads alive
  int idle GUARDED_BY(mu) = 0;                           // of them, waiting for work
  LookupFunction lookup GUARDED_BY(mu);
  std::string hosts_file GUARDED_BY(mu) = kHostsFile;
};

Resolver& resolver() {
  // Lookup threads are never joined and may outlive main.
  static NoDestructor<Resolver> r;
  return *r.get();
}

// The system's resolver, or the one a test put in, for host with port 0.
int resolve(const LookupFunction& lookup, const std::string& host, std::vector<Address>* addresses,
            int* system_error) {
  const addrinfo hints = streamHints(0);
  addrinfo* raw = nullptr;
  errno = 0;
  const int code = lookup ? lookup(host.c_str(), "0", &hints, &raw)
                          : getaddrinfo(host.c_str(), "0", &hints, &raw);
  *system_error = errno;
  AddrInfoList list(raw);
  if (code == 0) appendAddresses(list.get(), addresses);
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
    std::vector<Address> addresses;
    int system_error = 0;
    const int code = resolve(lookup, job->host, &addresses, &system_error);
    r.mu.Lock();
    // From here a caller of the name starts a new lookup.
    if (auto it = r.flights.find(job->host); it != r.flights.end() && it->second.job == job) {
      r.flights.erase(it);
    }
    r.mu.Unlock();
    {
      // Callers that gave up have gone: the result goes with job.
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
  if (numericAddresses(host, port, &result.addresses)) return result;

  Resolver& r = resolver();
  std::string hosts_file;
  {
    MutexLock lk(&r.mu);
    hosts_file = r.hosts_file;
  }
  // Nor does a name of the hosts file, which the system would look at first.
  if (hostsAddresses(hosts_file, host, port, &result.addresses)) return result;

  if (cancel.Cancelled()) {
    result.cancelled = true;
    return result;
  }
  uint16_t portNumber = 0;
  std::from_chars(port.data(), port.data() + port.size(), portNumber);

  std::shared_ptr<Lookup> job;
  LookupFunction lookup;
  {
    MutexLock lk(&r.mu);
    auto it = r.flights.find(host);
    if (it == r.flights.end()) {
      auto fresh = std::make_shared<Lookup>(host);
      if (enqueue(r, fresh)) {
        it = r.flights.emplace(host, Flight{std::move(fresh), 0}).first;
      } else {
        lookup = r.lookup;
      }
    }
    if (it != r.flights.end()) {
      ++it->second.waiters;
      job = it->second.job;
    }
  }
  if (job == nullptr) {
    // A host out of threads: the lookup runs here, without a bound, rather than not at all.
    result.code = resolve(lookup, host, &result.addresses, &result.system_error);
    setPort(&result.addresses, portNumber);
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
      // The lookup thread has ended the flight already.
      result = LookupResult();
      result.code = job->code;
      result.system_error = job->system_error;
      result.addresses = job->addresses;
      setPort(&result.addresses, portNumber);
      return result;
    }
  }
  // Given up. The last caller of a lookup still queued takes it out of the queue, so that what
  // waits there is only what callers still wait for. One already running goes on, and later
  // callers of the name wait for it; its thread drops the result.
  MutexLock lk(&r.mu);
  auto it = r.flights.find(host);
  if (it != r.flights.end() && it->second.job == job && --it->second.waiters == 0) {
    auto waiting = std::find(r.queue.begin(), r.queue.end(), job);
    if (waiting != r.queue.end()) {
      r.queue.erase(waiting);
      r.flights.erase(it);
    }
  }
  return result;
}

void SetLookupFunctionForTest(LookupFunction lookup) {
  Resolver& r = resolver();
  MutexLock lk(&r.mu);
  r.lookup = std::move(lookup);
}

void SetHostsFileForTest(std::string path) {
  Resolver& r = resolver();
  MutexLock lk(&r.mu);
  r.hosts_file = path.empty() ? kHostsFile : std::move(path);
}

int LookupWaitersForTest(const std::string& host) {
  Resolver& r = resolver();
  MutexLock lk(&r.mu);
  auto it = r.flights.find(host);
  return it == r.flights.end() ? 0 : it->second.waiters;
}

}  // namespace vantorel::platform
