/*
 * Tests Chan, Select and SelectUntil by running senders and receivers on Task threads, checking
 * rendezvous hand-over, deadlines, closes, races and offered tick counts. Every wait is bounded by
 * kBound, and each Task carries functions that close its queues if it is still blocked, so a
 * broken queue fails a test instead of hanging it.
 */
#include "platform/chan.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace vantorel::platform {
namespace {

using namespace std::chrono_literals;

// A bare signal. Queues of an empty type also take offered values.
struct Tick {};
using Ticks = Chan<Tick>;

constexpr auto kBound = 10s;  // no wait in these tests lasts longer unless something is broken

using SteadyTime = std::chrono::steady_clock::time_point;

// A negative d gives a deadline already past, as the past-deadline SelectUntil test uses.
SteadyTime In(std::chrono::nanoseconds d) { return std::chrono::steady_clock::now() + d; }

// A flag that a test can wait on, with a bound.
class Flag {
 public:
  void Set() {
    std::lock_guard<std::mutex> lk(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool WaitFor(std::chrono::nanoseconds d) {
    std::unique_lock<std::mutex> lk(mu_);
    // The predicate makes this return true also when Set ran before the wait began.
    return cv_.wait_for(lk, d, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// Runs fn on a thread of its own; the destructor closes the queues given (so that a failing test
// never leaves the thread blocked) and joins it.
class Task {
 public:
  Task(std::function<void()> fn, std::vector<std::function<void()>> unblock = {})
      : unblock_(std::move(unblock)), done_(std::async(std::launch::async, std::move(fn))) {}
  // The future from std::async blocks in its destructor until fn returns, so once the unblock
  // functions have run, member destruction joins the thread.
  ~Task() {
    if (done_.wait_for(kBound) != std::future_status::ready) {
      ADD_FAILURE() << "task still blocked";
      for (auto& u : unblock_) u();
    }
  }
  // Whether fn returned within d.
  bool Finished(std::chrono::nanoseconds d) {
    return done_.wait_for(d) == std::future_status::ready;
  }

 private:
  std::vector<std::function<void()>> unblock_;
  std::future<void> done_;
};

TEST(ChanTest, SignalHoldsTheCallerUntilAReceiverTakesTheValue) {
  Ticks quit;
  Flag returned;
  Task signaller(
      [&] {
        // quit has no receiver and nothing offered, so Send stays blocked until the SelectUntil
        // below takes the tick.
        quit.Send(Tick{});
        returned.Set();
      },
      {[&] { quit.Close(); }});
  // No receiver: the sender is still held after a while.
  EXPECT_FALSE(returned.WaitFor(50ms));
  std::optional<Tick> got;
  ASSERT_EQ(SelectUntil(In(kBound), {Recv(quit, got)}), 0);
  EXPECT_TRUE(got.has_value());
  EXPECT_TRUE(returned.WaitFor(kBound));
}

TEST(ChanTest, SendUntilGivesUpWithoutAReceiverAndTheValueIsNeverDelivered) {
  Chan<int> ch;
  const SteadyTime deadline = In(20ms);
  // No receiver ever arrives, so SendUntil waits out the deadline, erases its PendingSend from
  // senders_ and returns false.
  EXPECT_FALSE(ch.SendUntil(7, deadline));
  EXPECT_GE(std::chrono::steady_clock::now(), deadline);
  std::optional<int> got;
  // The abandoned 7 was removed from the queue, so a later receive finds nothing and times out
  // instead of getting it.
  EXPECT_EQ(SelectUntil(In(20ms), {Recv(ch, got)}), kSelectTimedOut);
  EXPECT_FALSE(got.has_value());

  // With a receiver it completes, and the receiver has the value.
  Task receiver([&] { got = ch.Recv(); }, {[&] { ch.Close(); }});
  EXPECT_TRUE(ch.SendUntil(8, In(kBound)));
  ASSERT_TRUE(receiver.Finished(kBound));
  EXPECT_EQ(got, 8);
}

TEST(ChanTest, SelectTakesFromWhicheverQueueIsReady) {
  Chan<std::string> texts;
  Chan<int> numbers;
  Ticks signals;
  struct Case {
    const char* what;
    std::function<bool()> send;
    int want_index;
  };
  const Case cases[] = {
      {"text", [&] { return texts.SendUntil("hello", In(kBound)); }, 0},
      {"number", [&] { return numbers.SendUntil(42, In(kBound)); }, 1},
      {"signal", [&] { return signals.SendUntil(Tick{}, In(kBound)); }, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<bool> sent{false};
    // The Task is destroyed at the end of each iteration, so its sender has returned before the
    // next case sends on another queue.
    Task sender([&] { sent = c.send(); });
    std::optional<std::string> text;
    std::optional<int> number;
    std::optional<Tick> signal;
    int got =
        SelectUntil(In(kBound), {Recv(texts, text), Recv(numbers, number), Recv(signals, signal)});
    ASSERT_TRUE(sender.Finished(kBound));
    EXPECT_TRUE(sent);
    EXPECT_EQ(got, c.want_index);
    // TakeLocked writes an optional only when it takes, so the cases not chosen keep nullopt.
    EXPECT_EQ(text, got == 0 ? std::optional<std::string>("hello") : std::nullopt);
    EXPECT_EQ(number, got == 1 ? std::optional<int>(42) : std::nullopt);
    EXPECT_EQ(signal.has_value(), got == 2);
  }

  // Two queues, nothing sent: only the deadline ends the wait.
  std::optional<int> number;
  std::optional<Tick> signal;
  const SteadyTime deadline = In(20ms);
  // Neither queue has a pending send or an offered value, so SelectImpl sleeps on its Waiter until
  // WaitUntil times out.
  EXPECT_EQ(SelectUntil(deadline, {Recv(numbers, number), Recv(signals, signal)}), kSelectTimedOut);
  EXPECT_GE(std::chrono::steady_clock::now(), deadline);
}

TEST(ChanTest, SelectUntilTakesAReadyValueEvenPastItsDeadline) {
  Ticks ch;
  ASSERT_TRUE(ch.Offer());
  std::optional<Tick> got;
  // A deadline one second past: SelectImpl tries a take before it looks at the deadline, so the
  // offered tick is still taken.
  EXPECT_EQ(SelectUntil(In(-1s), {Recv(ch, got)}), 0);
  EXPECT_TRUE(got.has_value());
  EXPECT_EQ(SelectUntil(In(-1s), {Recv(ch, got)}), kSelectTimedOut);
}

TEST(ChanTest, CloseReleasesEveryReceiverAndFailsEverySend) {
  Chan<int> ch;
  Chan<int> other;
  constexpr int kReceivers = 3;
  // Seeded with 0 rather than nullopt so that a receive that never ran cannot pass the nullopt
  // checks below.
  std::vector<std::optional<int>> plain(kReceivers, 0);
  std::vector<int> selected(kReceivers, kSelectTimedOut);
  std::vector<std::optional<int>> selected_value(kReceivers, 0);
  std::vector<std::unique_ptr<Task>> tasks;
  auto unblock = std::vector<std::function<void()>>{[&] { ch.Close(); }};
  for (int i = 0; i < kReceivers; ++i) {
    tasks.push_back(std::make_unique<Task>([&, i] { plain[i] = ch.Recv(); }, unblock));
    tasks.push_back(std::make_unique<Task>(
        [&, i] {
          std::optional<int> unused;
          // other is never sent on or closed, so only ch's close can end this Select.
          selected[i] = Select({Recv(other, unused), Recv(ch, selected_value[i])});
        },
        unblock));
  }
  // Senders blocked on a queue that nobody reads.
  Chan<int> unread;
  std::atomic<int> failed_sends{0};
  std::vector<std::unique_ptr<Task>> senders;
  for (int i = 0; i < 2; ++i) {
    senders.push_back(
        std::make_unique<Task>([&] { failed_sends += !unread.Send(1); },
                               std::vector<std::function<void()>>{[&] { unread.Close(); }}));
  }
  EXPECT_FALSE(senders[0]->Finished(20ms));

  ch.Close();
  unread.Close();
  for (auto& t : tasks) EXPECT_TRUE(t->Finished(kBound));
  for (auto& t : senders) EXPECT_TRUE(t->Finished(kBound));
  for (int i = 0; i < kReceivers; ++i) {
    EXPECT_EQ(plain[i], std::nullopt);
    // Index 1 is ch in the Select's case list; its optional is nullopt because TakeLocked resets
    // it on a closed queue.
    EXPECT_EQ(selected[i], 1);
    EXPECT_EQ(selected_value[i], std::nullopt);
  }
  EXPECT_EQ(failed_sends.load(), 2);

  // Later: every receive returns at once, every send fails at once.
  EXPECT_TRUE(ch.closed());
  EXPECT_EQ(ch.Recv(), std::nullopt);
  EXPECT_FALSE(ch.Send(1));
  EXPECT_FALSE(ch.SendUntil(1, In(kBound)));
  ch.Close();  // twice is harmless
  EXPECT_EQ(ch.Recv(), std::nullopt);
}

TEST(ChanTest, SelectRacingACloseEndsWithAValueOrTheClose) {
  // 300 rounds vary which of the send and the close the Select finds first, so both branches below
  // get exercised.
  for (int i = 0; i < 300; ++i) {
    Chan<int> values;
    Ticks quit;
    std::optional<int> value;
    std::optional<Tick> q;
    std::atomic<bool> sent{false};
    Task sender([&] { sent = values.SendUntil(i, In(kBound)); }, {[&] { values.Close(); }});
    Task closer([&] { quit.Close(); });
    int got = SelectUntil(In(kBound), {Recv(values, value), Recv(quit, q)});
    ASSERT_NE(got, kSelectTimedOut);
    if (got == 0) {
      EXPECT_EQ(value, i);
    } else {
      EXPECT_FALSE(q.has_value());  // closed, not a value
      // The value was not taken: it is still there for the next receive.
      std::optional<int> later;
      // The sender is still waiting with a deadline kBound away, so its PendingSend is still
      // queued and this receive takes it.
      ASSERT_EQ(SelectUntil(In(kBound), {Recv(values, later)}), 0);
      EXPECT_EQ(later, i);
    }
    ASSERT_TRUE(sender.Finished(kBound));
    // sent is true in both branches because the value was always taken, either by the first Select
    // or by the later one.
    EXPECT_TRUE(sent);
  }
}

TEST(ChanTest, OneSendRacingTwoReceiversIsTakenExactlyOnce) {
  for (int i = 0; i < 300; ++i) {
    Chan<int> ch;
    std::mutex mu;
    std::condition_variable cv;
    int returned = 0;
    std::optional<int> got[2] = {-1, -1};
    auto receive = [&](int k) {
      std::optional<int> v = ch.Recv();
      std::lock_guard<std::mutex> lk(mu);
      got[k] = v;
      ++returned;
      cv.notify_all();
    };
    Task ra([&] { receive(0); }, {[&] { ch.Close(); }});
    Task rb([&] { receive(1); }, {[&] { ch.Close(); }});
    // Either receiver may take the value; TakeLocked pops the PendingSend, so the other finds
    // nothing until the close.
    ASSERT_TRUE(ch.SendUntil(i, In(kBound)));
    {
      std::unique_lock<std::mutex> lk(mu);
      ASSERT_TRUE(cv.wait_for(lk, kBound, [&] { return returned >= 1; }));
    }
    // The other receiver has nothing to take and waits until the close.
    ch.Close();
    ASSERT_TRUE(ra.Finished(kBound));
    ASSERT_TRUE(rb.Finished(kBound));
    EXPECT_TRUE((got[0] == i && got[1] == std::nullopt) || (got[1] == i && got[0] == std::nullopt))
        << "got " << got[0].value_or(-2) << " and " << got[1].value_or(-2);
  }
}

TEST(ChanTest, ManySendersAndReceiversEachValueTakenExactlyOnce) {
  constexpr int kSenders = 4, kReceivers = 4, kPerSender = 500;
  Chan<int> ints;
  Ticks ticks;
  std::mutex mu;
  std::vector<int> received;
  std::atomic<int> ticks_taken{0};
  std::atomic<int> sent_ok{0};
  auto unblock = std::vector<std::function<void()>>{[&] { ints.Close(); }, [&] { ticks.Close(); }};

  std::vector<std::unique_ptr<Task>> receivers;
  for (int r = 0; r < kReceivers; ++r) {
    receivers.push_back(std::make_unique<Task>(
        [&, r] {
          for (;;) {
            std::optional<int> v;
            std::optional<Tick> t;
            // Even receivers use plain Recv and odd ones Select over both queues, so ints are
            // taken both ways and ticks only by odd receivers; a closed queue taken by either ends
            // it.
            if (r % 2 == 0) {
              v = ints.Recv();  // plain receive
              if (!v) return;
            } else {
              int got = Select({Recv(ints, v), Recv(ticks, t)});
              if (got == 1) {
                if (!t) return;
                ++ticks_taken;
                continue;
              }
              if (!v) return;
            }
            std::lock_guard<std::mutex> lk(mu);
            received.push_back(*v);
          }
        },
        unblock));
  }
  std::vector<std::unique_ptr<Task>> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.push_back(std::make_unique<Task>(
        [&, s] {
          for (int k = 0; k < kPerSender; ++k) {
            if (ints.SendUntil(s * kPerSender + k, In(kBound))) ++sent_ok;
            // Offers when k is 0, 50, ..., 450: 10 ticks per sender, 40 in all, which the final
            // check counts.
            if (k % 50 == 0) ticks.Offer();
          }
        },
        unblock));
  }
  for (auto& t : senders) ASSERT_TRUE(t->Finished(kBound));
  // The senders are done: take the ticks the receivers have not taken yet, so that the close below
  // drops none of them.
  int ticks_left = 0;
  std::optional<Tick> t;
  while (SelectUntil(In(0s), {Recv(ticks, t)}) == 0) ++ticks_left;
  ints.Close();
  ticks.Close();
  for (auto& t : receivers) ASSERT_TRUE(t->Finished(kBound));

  EXPECT_EQ(sent_ok.load(), kSenders * kPerSender);
  std::sort(received.begin(), received.end());
  std::vector<int> want(kSenders * kPerSender);
  std::iota(want.begin(), want.end(), 0);
  // Sorted because receivers interleave; the values s * 500 + k for s 0 to 3 and k 0 to 499 cover
  // 0 to 1999 once each, as iota builds.
  EXPECT_EQ(received, want);
  // Ticks taken by receivers plus those drained must equal the 4 * 10 = 40 offered, showing that
  // the close dropped none.
  EXPECT_EQ(ticks_taken.load() + ticks_left, kSenders * (kPerSender / 50));
}

TEST(ChanTest, OfferedValuesWaitAsACountAndCloseDropsThem) {
  Ticks ch;
  // A receiver already waiting takes an offered value.
  std::optional<Tick> first;
  Task receiver([&] { first = ch.Recv(); }, {[&] { ch.Close(); }});
  EXPECT_FALSE(receiver.Finished(20ms));
  ASSERT_TRUE(ch.Offer());
  ASSERT_TRUE(receiver.Finished(kBound));
  EXPECT_TRUE(first.has_value());

  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ch.Offer());
  EXPECT_EQ(ch.offeredForTest(), 3u);
  EXPECT_TRUE(ch.Recv().has_value());
  EXPECT_EQ(ch.offeredForTest(), 2u);
  // Several at once, as a Repeater hands over the ticks of a late timer.
  ASSERT_TRUE(ch.Offer(3));
  // Offer(0) returns true without changing the count or waking receivers, so the total is 2 + 3 =
  // 5.
  ASSERT_TRUE(ch.Offer(0));
  EXPECT_EQ(ch.offeredForTest(), 5u);
  ch.Close();
  EXPECT_EQ(ch.offeredForTest(), 0u);
  EXPECT_EQ(ch.Recv(), std::nullopt);
  EXPECT_FALSE(ch.Offer());
  EXPECT_EQ(ch.offeredForTest(), 0u);
}

}  // namespace
}  // namespace vantorel::platform
