#include "platform/dial.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "testing/net.hpp"

namespace vantorel::platform {
namespace {

using namespace std::chrono_literals;

TEST(DialTCPTest, ConnectsOrSaysWhyNot) {
  testing::LoopbackSocket listener(8);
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
    EXPECT_EQ(DialTCP("127.0.0.1", c.port, 10s).message(), c.want) << c.port;
  }
}

TEST(DialTCPTest, AnUnansweredConnectEndsAtItsBoundOrItsCancellation) {
  // A listener whose accept queue is full drops further connection requests without an answer.
  testing::UnansweringListener listener;
  EXPECT_EQ(DialTCP("127.0.0.1", listener.PortText(), 300ms).message(),
            "dial tcp 127.0.0.1:" + listener.PortText() + ": connect: timed out after 300ms");

  CancelToken cancel;
  std::future<Error> dialing = std::async(std::launch::async, [&] {
    return DialTCP("127.0.0.1", listener.PortText(), std::chrono::minutes(1), cancel);
  });
  EXPECT_EQ(dialing.wait_for(200ms), std::future_status::timeout);
  cancel.Cancel();
  ASSERT_EQ(dialing.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(dialing.get(), ErrCancelled);
}

}  // namespace
}  // namespace vantorel::platform
