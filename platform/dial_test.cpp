/*
 * Tests DialTCP's messages and its bounds: each port form ends in a connection or its reason, and
 * an unanswered connect ends at its bound or its cancellation. Name lookups go through
 * FakeResolver, which replaces the lookup function while it lives and counts calls and concurrent
 * lookups under one mutex. It can also hold every lookup until Release. With it the tests show
 * that a hung lookup ends at the bound or the cancellation, that a later caller of the same name
 * joins the running lookup, and that no more than kMaxLookups lookups run at once.
 */
#include "platform/dial.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "platform/resolve.hpp"
#include "testing/net.hpp"

namespace vantorel::platform {
namespace {

using namespace std::chrono_literals;

TEST(DialTCPTest, ConnectsOrSaysWhyNot) {
  testing::LoopbackSocket listener(8);
  // A port with no listener, so the connect is refused.
  const std::string closed = std::to_string(testing::ClosedPort());
  struct Case {
    std::string port;
    std::string want;  // "" for a connection
  } cases[] = {
      {listener.PortText(), ""},
      {closed, "dial tcp 127.0.0.1:" + closed + ": connect: connection refused"},
      {"", "dial tcp 127.0.0.1:: missing port in address"},
      {"1:2", "dial tcp 127.0.0.1:1:2: too many colons in address"},
      {"70000", "dial tcp 127.0.0.1:70000: invalid port"},
      {"no-such-service", "dial tcp 127.0.0.1:no-such-service: unknown port"},
  };
  for (const Case& c : cases) {
    // A success has an empty message, so one comparison covers both outcomes.
    EXPECT_EQ(DialTCP("127.0.0.1", c.port, 10s).message(), c.want) << c.port;
  }
}

TEST(DialTCPTest, AnUnansweredConnectEndsAtItsBoundOrItsCancellation) {
  // A listener whose accept queue is full drops further connection requests without an answer.
  testing::UnansweringListener listener;
  // 300ms is both the bound and part of the text, since the reason prints the timeout with %v.
  EXPECT_EQ(DialTCP("127.0.0.1", listener.PortText(), 300ms).message(),
            "dial tcp 127.0.0.1:" + listener.PortText() + ": connect: timed out after 300ms");

  CancelToken cancel;
  std::future<Error> dialing = std::async(std::launch::async, [&] {
    return DialTCP("127.0.0.1", listener.PortText(), std::chrono::minutes(1), cancel);
  });
  // Still pending after 200 ms shows that the minute-long dial is waiting on the connect rather
  // than failing at once.
  EXPECT_EQ(dialing.wait_for(200ms), std::future_status::timeout);
  cancel.Cancel();
  ASSERT_EQ(dialing.wait_for(10s), std::future_status::ready);
  // Errors compare by identity, so this checks for the fixed ErrCancelled itself, not just
  // matching text.
  EXPECT_EQ(dialing.get(), ErrCancelled);
}

// Stands in for the system's resolver while it lives: every name is 127.0.0.1, or the failure
// given; a hanging one holds every lookup until Release.
class FakeResolver {
 public:
  explicit FakeResolver(bool hang, int failure = 0) : hang_(hang) {
    SetLookupFunctionForTest([this, failure](const char*, const char* service,
                                             const addrinfo* hints, addrinfo** result) {
      {
        std::unique_lock<std::mutex> lk(mu_);
        ++calls_;
        // max_running_ keeps the peak number of lookups inside at once, which the cap test
        // compares with kMaxLookups.
        max_running_ = std::max(max_running_, ++running_);
        // Wakes WaitCalls and WaitIdle, which wait on the same condition variable.
        cv_.notify_all();
        // The 30 s limit keeps a lookup that is never released from holding its thread forever.
        cv_.wait_for(lk, std::chrono::seconds(30), [this] { return !hang_; });
        --running_;
        cv_.notify_all();
      }
      if (failure != 0) return failure;
      addrinfo numeric = *hints;
      numeric.ai_flags |= AI_NUMERICHOST;
      return getaddrinfo("127.0.0.1", service, &numeric, result);
    });
  }
  // The function is removed first so no new lookup enters; the held ones are then released and
  // given up to 10 s to leave, because they still use this object's mutex and counters.
  ~FakeResolver() {
    SetLookupFunctionForTest(nullptr);
    Release();
    // The lookup threads still inside it leave before it goes.
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(10), [this] { return running_ == 0; });
  }

  void Release() {
    std::lock_guard<std::mutex> lk(mu_);
    hang_ = false;
    cv_.notify_all();
  }
  // True once at least n lookups have entered; false if that takes more than 10 s.
  bool WaitCalls(int n) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return calls_ >= n; });
  }
  // Waits until no lookup is inside it.
  bool WaitIdle() {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [this] { return running_ == 0; });
  }
  int calls() {
    std::lock_guard<std::mutex> lk(mu_);
    return calls_;
  }
  int max_running() {
    std::lock_guard<std::mutex> lk(mu_);
    return max_running_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hang_;
  int calls_ = 0;
  int running_ = 0;
  int max_running_ = 0;
};

// A numeric host makes no lookup call and a name makes one; a failure code appears as the
// resolver's text after "lookup <host>: ".
TEST(DialTCPTest, NamesAreLookedUpAndNumericAddressesAreNot) {
  testing::LoopbackSocket listener(8);
  const std::string port = listener.PortText();
  struct Case {
    std::string host;
    int failure;       // the resolver's answer, when it fails
    std::string want;  // "" for a connection
    int lookups;
  } cases[] = {
      {"127.0.0.1", 0, "", 0},
      {"coordinator.test", 0, "", 1},
      {"nowhere.test", EAI_NONAME,
       "dial tcp nowhere.test:" + port + ": lookup nowhere.test: Name or service not known", 1},
      {"flaky.test", EAI_AGAIN,
       "dial tcp flaky.test:" + port + ": lookup flaky.test: Temporary failure in name resolution",
       1},
  };
  for (const Case& c : cases) {
    // A fresh resolver per case, so calls() counts only this case's lookups.
    FakeResolver resolver(false, c.failure);
    EXPECT_EQ(DialTCP(c.host, port, std::chrono::seconds(10)).message(), c.want) << c.host;
    EXPECT_EQ(resolver.calls(), c.lookups) << c.host;
  }
}

TEST(DialTCPTest, ANameLookupThatHangsEndsAtTheBoundOrTheCancellation) {
  testing::LoopbackSocket listener(8);
  const std::string port = listener.PortText();
  FakeResolver resolver(true);
  // Run on another thread so that a dial hanging past its bound shows up as the 10 s wait failing
  // rather than as a stuck test.
  std::future<Error> bounded =
      std::async(std::launch::async, [&] { return DialTCP("hung.test", port, 300ms); });
  ASSERT_EQ(bounded.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(bounded.get().message(),
            "dial tcp hung.test:" + port + ": lookup hung.test: timed out after 300ms");

  // The next caller of the name waits for the lookup still running rather than starting another.
  CancelToken cancel;
  std::future<Error> cancelled = std::async(std::launch::async, [&] {
    return DialTCP("hung.test", port, std::chrono::minutes(1), cancel);
  });
  EXPECT_EQ(cancelled.wait_for(200ms), std::future_status::timeout);
  // Still one call: the second dial joined the lookup that was already running.
  EXPECT_EQ(resolver.calls(), 1);
  cancel.Cancel();
  ASSERT_EQ(cancelled.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(cancelled.get(), ErrCancelled);

  // Once the resolver answers again, so do lookups.
  resolver.Release();
  EXPECT_EQ(DialTCP("hung.test", port, 10s).message(), "");
}

TEST(DialTCPTest, HungLookupsHoldNoMoreThanTheCap) {
  testing::LoopbackSocket listener(8);
  const std::string port = listener.PortText();
  FakeResolver resolver(true);
  std::vector<std::future<Error>> dials;
  // Three more dials than the cap, each to a distinct name so that no two share a lookup.
  for (int i = 0; i < kMaxLookups + 3; ++i) {
    dials.push_back(std::async(std::launch::async, [&, i] {
      return DialTCP("hung" + std::to_string(i) + ".test", port, 500ms);
    }));
  }
  for (int i = 0; i < kMaxLookups + 3; ++i) {
    ASSERT_EQ(dials[i].wait_for(10s), std::future_status::ready);
    const std::string host = "hung" + std::to_string(i) + ".test";
    EXPECT_EQ(dials[i].get().message(),
              "dial tcp " + host + ":" + port + ": lookup " + host + ": timed out after 500ms");
  }
  // The lookups beyond the cap waited in the queue and left it with their callers: when the
  // resolver answers again, only those that were running finish.
  resolver.Release();
  // Waits for the released lookups to leave, so the counts checked below are final.
  ASSERT_TRUE(resolver.WaitIdle());
  EXPECT_EQ(DialTCP("other.test", port, 10s).message(), "");
  EXPECT_EQ(resolver.max_running(), kMaxLookups);
  // The kMaxLookups held lookups plus the one for other.test; the three queued beyond the cap
  // never reached the resolver.
  EXPECT_EQ(resolver.calls(), kMaxLookups + 1);
}

}  // namespace
}  // namespace vantorel::platform
