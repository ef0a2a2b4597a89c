#include "platform/timer.hpp"
#include "testing/manual_timer.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace vantorel::platform {
namespace {

using namespace std::chrono_literals;
using testing::ManualTimerService;

// What ran, in order, with the manual clock at that moment (seconds since the clock's zero).
struct Ran {
  std::string name;
  Duration at;
  friend bool operator==(const Ran&, const Ran&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Ran& r) {
    return os << r.name << "@"
              << std::chrono::duration_cast<std::chrono::milliseconds>(r.at).count() << "ms";
  }
};

class ManualTimersTest : public ::testing::Test {
 protected:
  std::function<void()> Record(const std::string& name) {
    return [this, name] { runs.push_back({name, timers.Now() - SteadyTime{}}); };
  }
  ManualTimerService timers;
  std::vector<Ran> runs;
};

TEST_F(ManualTimersTest, AdvanceRunsDueCallbacksInDeadlineOrderAtTheirDeadlines) {
  struct Case {
    Duration delay;
    const char* name;
  };
  const Case cases[] = {{30s, "c"}, {10s, "a"}, {20s, "b"}, {10s, "a2"}, {45s, "d"}};
  for (const Case& c : cases) timers.Schedule(c.delay, Record(c.name));

  timers.Advance(25s);
  EXPECT_EQ(runs, (std::vector<Ran>{{"a", 10s}, {"a2", 10s}, {"b", 20s}}));
  EXPECT_EQ(timers.Now() - SteadyTime{}, 25s);

  timers.Advance(-5s);  // the clock never goes back
  EXPECT_EQ(timers.Now() - SteadyTime{}, 25s);

  timers.Advance(10s);
  EXPECT_EQ(runs.back(), (Ran{"c", 30s}));
  EXPECT_EQ(runs.size(), 4u);
  EXPECT_EQ(timers.pending(), 1u);  // d, due at 45 s
}

TEST_F(ManualTimersTest, CancelStopsACallbackThatHasNotRun) {
  TimerId gone = timers.Schedule(5s, Record("gone"));
  TimerId kept = timers.Schedule(5s, Record("kept"));
  EXPECT_TRUE(timers.Cancel(gone));
  EXPECT_FALSE(timers.Cancel(gone));
  EXPECT_FALSE(timers.Cancel(kNoTimer));
  timers.Advance(10s);
  EXPECT_EQ(runs, (std::vector<Ran>{{"kept", 5s}}));
  EXPECT_FALSE(timers.Cancel(kept));  // it has run
  EXPECT_EQ(timers.pending(), 0u);
}

TEST_F(ManualTimersTest, CallbacksMayScheduleAndCancelDuringAdvance) {
  TimerId doomed = timers.Schedule(12s, Record("doomed"));
  TimerId self = kNoTimer;
  bool self_cancel = true;
  self = timers.Schedule(10s, [&] {
    Record("a")();
    timers.Schedule(0s, Record("b"));   // due at once: runs in this Advance, after a
    timers.Schedule(5s, Record("c"));   // due at 15 s
    timers.Schedule(15s, Record("d"));  // due at 25 s: after this Advance
    EXPECT_TRUE(timers.Cancel(doomed));
    self_cancel = timers.Cancel(self);
  });
  timers.Advance(20s);
  EXPECT_FALSE(self_cancel);
  EXPECT_EQ(runs, (std::vector<Ran>{{"a", 10s}, {"b", 10s}, {"c", 15s}}));
  EXPECT_EQ(timers.pending(), 1u);
}

TEST_F(ManualTimersTest, DelaysOutOfRangeAreBounded) {
  timers.Schedule(-3s, Record("negative"));
  timers.Schedule(Duration::max(), Record("never"));
  timers.Advance(0s);
  EXPECT_EQ(runs, (std::vector<Ran>{{"negative", 0s}}));
  timers.Advance(24h * 365 * 100);
  EXPECT_EQ(runs.size(), 1u);
  EXPECT_EQ(timers.pending(), 1u);
}

// Collects what the real timer thread ran, for the test thread to wait on.
class Recorder {
 public:
  void Add(const std::string& name) {
    std::lock_guard<std::mutex> lk(mu_);
    names_.push_back(name);
    threads_.push_back(std::this_thread::get_id());
    cv_.notify_all();
  }
  // Waits (bounded) until n callbacks have run.
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return names_.size() >= n; });
  }
  std::vector<std::string> names() {
    std::lock_guard<std::mutex> lk(mu_);
    return names_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard<std::mutex> lk(mu_);
    return threads_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> names_;
  std::vector<std::thread::id> threads_;
};

TEST(SystemTimersTest, RunsCallbacksInDeadlineOrderOnOneThreadAndNeverEarly) {
  TimerService& timers = SystemTimers();
  auto rec = std::make_shared<Recorder>();
  struct Case {
    Duration delay;
    const char* name;
  };
  // Scheduled out of deadline order, from two threads.
  const Case cases[] = {{300ms, "late"}, {0ms, "now"}, {150ms, "middle"}};
  auto schedule = [&](const Case& c) {
    SteadyTime not_before = timers.Now() + c.delay;
    timers.Schedule(c.delay, [&timers, rec, c, not_before] {
      rec->Add(timers.Now() < not_before ? std::string(c.name) + " (early)" : c.name);
    });
  };
  schedule(cases[0]);
  std::thread other([&] { schedule(cases[1]); });
  other.join();
  schedule(cases[2]);

  ASSERT_TRUE(rec->WaitFor(3));
  EXPECT_EQ(rec->names(), (std::vector<std::string>{"now", "middle", "late"}));
  std::vector<std::thread::id> threads = rec->threads();
  EXPECT_NE(threads[0], std::this_thread::get_id());
  EXPECT_EQ(threads[1], threads[0]);
  EXPECT_EQ(threads[2], threads[0]);
}

TEST(SystemTimersTest, CancelledCallbackNeverRuns) {
  TimerService& timers = SystemTimers();
  auto rec = std::make_shared<Recorder>();
  TimerId cancelled = timers.Schedule(50ms, [rec] { rec->Add("cancelled"); });
  timers.Schedule(100ms, [rec] { rec->Add("marker"); });
  EXPECT_TRUE(timers.Cancel(cancelled));
  EXPECT_FALSE(timers.Cancel(cancelled));
  // Callbacks run in deadline order, so had it not been cancelled it would come first.
  ASSERT_TRUE(rec->WaitFor(1));
  EXPECT_EQ(rec->names(), (std::vector<std::string>{"marker"}));
}

TEST(SystemTimersTest, CallbackMayCancelAndScheduleTimersWithoutDeadlock) {
  TimerService& timers = SystemTimers();
  auto rec = std::make_shared<Recorder>();
  TimerId far = timers.Schedule(1h, [rec] { rec->Add("far"); });
  struct Self {
    std::mutex mu;  // orders the write of id before the callback reads it
    TimerId id = kNoTimer;
  };
  auto self = std::make_shared<Self>();
  std::unique_lock<std::mutex> hold(self->mu);
  self->id = timers.Schedule(0s, [&timers, rec, self, far] {
    std::lock_guard<std::mutex> lk(self->mu);
    rec->Add(timers.Cancel(self->id) ? "self cancelled" : "self running");
    rec->Add(timers.Cancel(far) ? "far cancelled" : "far not cancelled");
    timers.Schedule(0s, [rec] { rec->Add("scheduled from a callback"); });
  });
  hold.unlock();
  ASSERT_TRUE(rec->WaitFor(3));
  EXPECT_EQ(rec->names(), (std::vector<std::string>{"self running", "far cancelled",
                                                    "scheduled from a callback"}));
}

TEST(SystemTimersTest, CancelDuringTheCallbackReturnsAtOnceAndTheCallbackFinishes) {
  TimerService& timers = SystemTimers();
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool started = false, open = false, finished = false;
  };
  auto gate = std::make_shared<Gate>();
  auto payload = std::make_shared<std::string>("captured state");
  TimerId id = timers.Schedule(0s, [gate, payload] {
    std::unique_lock<std::mutex> lk(gate->mu);
    gate->started = true;
    gate->cv.notify_all();
    gate->cv.wait_for(lk, 10s, [&] { return gate->open; });
    // Still owned by the callback although it was cancelled meanwhile.
    gate->finished = (*payload == "captured state");
    gate->cv.notify_all();
  });
  payload.reset();
  {
    std::unique_lock<std::mutex> lk(gate->mu);
    ASSERT_TRUE(gate->cv.wait_for(lk, 10s, [&] { return gate->started; }));
  }
  EXPECT_FALSE(timers.Cancel(id));  // running: nothing to cancel, and no wait for it
  std::unique_lock<std::mutex> lk(gate->mu);
  EXPECT_FALSE(gate->finished);
  gate->open = true;
  gate->cv.notify_all();
  EXPECT_TRUE(gate->cv.wait_for(lk, 10s, [&] { return gate->finished; }));
}

// Context switches of one thread of this process, from /proc.
long ContextSwitches(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  long total = 0;
  while (std::getline(in, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
        line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
      total += std::stol(line.substr(line.find(':') + 1));
    }
  }
  return total;
}

char ThreadState(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
}

TEST(SystemTimersTest, IdleTimerThreadDoesNotWakeUp) {
  TimerService& timers = SystemTimers();
  auto tid = std::make_shared<std::atomic<pid_t>>(0);
  auto rec = std::make_shared<Recorder>();
  TimerId far = timers.Schedule(1h, [] {});
  timers.Schedule(0s, [tid, rec] {
    tid->store(static_cast<pid_t>(syscall(SYS_gettid)));
    rec->Add("tid");
  });
  ASSERT_TRUE(rec->WaitFor(1));
  const pid_t t = tid->load();
  // Nothing signals the moment the thread has gone back to sleep, so look for it (bounded).
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (ThreadState(t) != 'S' && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(ThreadState(t), 'S');
  const long before = ContextSwitches(t);
  std::this_thread::sleep_for(300ms);  // a window in which a polling loop would run
  EXPECT_EQ(ContextSwitches(t), before);
  EXPECT_TRUE(timers.Cancel(far));
}

}  // namespace
}  // namespace vantorel::platform
