/*
 * Tests CancelToken and CancelFd: cancellation through a copy ending WaitFor, registered functions
 * running once and only while registered, a dropped Registration waiting for its running function,
 * Never staying uncancelled, and a CancelFd turning readable.
 */
#include "platform/cancel.hpp"

#include <poll.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace vantorel::platform {
namespace {

using namespace std::chrono_literals;

TEST(CancelTokenTest, WaitForEndsAtTheCancellation) {
  CancelToken token;
  // Nothing has cancelled the token, so the bounded wait runs its full 10ms and returns false.
  EXPECT_FALSE(token.WaitFor(10ms));
  std::thread canceller([copy = token] { copy.Cancel(); });  // copies share the flag
  EXPECT_TRUE(token.WaitFor(std::chrono::hours(1)));
  canceller.join();
  EXPECT_TRUE(token.Cancelled());
  token.Cancel();  // a second time does nothing
  // Already cancelled, so WaitFor's loop never waits and returns true even for a zero duration.
  EXPECT_TRUE(token.WaitFor(0ms));
}

TEST(CancelTokenTest, RegisteredFunctionsRunOnceAndOnlyWhileRegistered) {
  CancelToken token;
  int kept = 0;
  int dropped = 0;
  CancelToken::Registration keep = token.OnCancel([&] { ++kept; });
  {
    CancelToken::Registration gone = token.OnCancel([&] { ++dropped; });
  }
  EXPECT_EQ(kept, 0);
  token.Cancel();
  token.Cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);

  int late = 0;
  CancelToken::Registration after = token.OnCancel([&] { ++late; });  // already cancelled: at once
  EXPECT_EQ(late, 1);
}

TEST(CancelTokenTest, DroppingARegistrationWaitsForItsFunctionToEnd) {
  // Repeated 200 times because the drop only exercises the wait when it lands while the function
  // is running, which only some rounds manage.
  for (int i = 0; i < 200; ++i) {
    CancelToken token;
    std::atomic<bool> running{false};
    std::atomic<bool> ended_after_drop{false};
    {
      CancelToken::Registration r = token.OnCancel([&] {
        running = true;
        std::this_thread::yield();
        running = false;
      });
      std::thread canceller([&] { token.Cancel(); });
      // Move-assigning an empty Registration calls reset on the old one, which erases its id and
      // blocks on done_cv while running_id still equals it.
      r = CancelToken::Registration();  // must not return while the function runs
      ended_after_drop = !running.load();
      canceller.join();
    }
    ASSERT_TRUE(ended_after_drop.load()) << i;
  }
}

TEST(CancelTokenTest, NeverIsNeverCancelled) {
  EXPECT_FALSE(CancelToken::Never().Cancelled());
  EXPECT_FALSE(CancelToken::Never().WaitFor(1ms));
}

TEST(CancelFdTest, BecomesReadableAtTheCancellation) {
  CancelToken token;
  CancelFd fd(token);
  ASSERT_TRUE(fd.valid());
  pollfd p = {fd.fd(), POLLIN, 0};
  // A zero timeout checks readiness only: nothing has been written to the eventfd yet, so poll
  // reports no ready descriptor.
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  std::thread canceller([&] { token.Cancel(); });
  EXPECT_EQ(::poll(&p, 1, 10000), 1);
  canceller.join();
  // A descriptor made after the cancellation is readable at once.
  CancelFd late(token);
  pollfd q = {late.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&q, 1, 0), 1);
}

}  // namespace
}  // namespace vantorel::platform
