#include "agent/checks/poster.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/log.hpp"
#include "testing/log_capture.hpp"
#include "testing/manual_timer.hpp"

namespace vantorel::agent::checks {
namespace {

using namespace std::chrono_literals;
using shared::model::CheckStatus;

ResultPoster::Options Options(size_t workers, size_t queue_limit = ResultPoster::kDefaultQueueLimit,
                              ThreadStarter start = nullptr) {
  ResultPoster::Options o;
  o.workers = workers;
  o.queue_limit = queue_limit;
  o.start_thread = std::move(start);
  return o;
}

ResultPost MakePost(std::string name, CheckStatus status = CheckStatus::OK) {
  ResultPost p;
  p.name = std::move(name);
  p.status = status;
  p.result.Status = status;
  return p;
}

TEST(ResultPoster, LogsSuccessAndFailure) {
  testing::LogCapture log;
  ResultPoster poster([](const ResultPost& p) {
    if (p.name == "bad")
      return platform::Error::New("All endpoints failed. See log for individual errors.");
    return platform::Error();
  });
  poster.Post(MakePost("disk", CheckStatus::Critical));
  poster.Post(MakePost("bad"));
  EXPECT_TRUE(log.WaitForText("Recorded disk result 3", 10s));
  EXPECT_TRUE(log.WaitForText("All endpoints failed. See log for individual errors.", 10s));
  EXPECT_FALSE(log.Contains("Recorded bad"));
}

// A send that blocks until released, as a coordinator that does not answer would.
class StuckSend {
 public:
  platform::Error operator()(const ResultPost& p) {
    std::unique_lock<std::mutex> lk(mu_);
    started_.push_back(p.name);
    cv_.notify_all();
    cv_.wait_for(lk, 10s, [&] { return released_; });
    sent_.push_back(p.name);
    cv_.notify_all();
    return platform::Error();
  }
  void Release() {
    std::lock_guard<std::mutex> lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool WaitStarted(size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return started_.size() >= n; });
  }
  bool WaitSent(size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return sent_.size() >= n; });
  }
  std::vector<std::string> Sent() {
    std::lock_guard<std::mutex> lk(mu_);
    return sent_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> started_;
  std::vector<std::string> sent_;
  bool released_ = false;
};

TEST(ResultPoster, BacklogIsBoundedAndDropsTheOldest) {
  testing::LogCapture log;
  testing::ManualTimerService clock;
  StuckSend send;
  ResultPoster::Options options = Options(/*workers=*/2, /*queue_limit=*/3);
  options.clock = &clock;
  ResultPoster poster([&](const ResultPost& p) { return send(p); }, std::move(options));
  poster.Post(MakePost("r0"));
  ASSERT_TRUE(send.WaitStarted(1));
  // A full queue calls the second worker.
  for (const char* name : {"r1", "r2", "r3"}) poster.Post(MakePost(name));
  ASSERT_TRUE(send.WaitStarted(2));  // both workers are stuck; r2 and r3 wait
  clock.Advance(1500ms);
  for (int i = 4; i < 10; ++i) poster.Post(MakePost("r" + std::to_string(i)));  // never blocks
  EXPECT_EQ(poster.dropped_total(), 5u);  // r2..r6 made way for r7, r8, r9
  // The first drop is said at once, while both workers are still stuck, with what was measured:
  // r2 had waited 1.5 s among three. The rest of the drops within the interval wait for the next
  // line.
  EXPECT_EQ(
      log.Count(
          "Dropped 1 check results: 3 results were waiting to be posted, the oldest for 1.5s."),
      1);
  send.Release();
  ASSERT_TRUE(send.WaitSent(5));
  std::vector<std::string> sent = send.Sent();
  std::multiset<std::string> got(sent.begin(), sent.end());
  EXPECT_EQ(got, (std::multiset<std::string>{"r0", "r1", "r7", "r8", "r9"}));
  EXPECT_EQ(log.Count("Dropped"), 1);
}

// With every worker inside an exchange that hangs, drops are still said: the first at once, then
// at most one line per interval with the count since the last, so a long outage gives a steady,
// bounded trickle that adds up to every result lost.
TEST(ResultPoster, DropsAreSaidAtOnceThenOncePerInterval) {
  testing::LogCapture log;
  testing::ManualTimerService clock;
  StuckSend send;
  ResultPoster::Options options = Options(/*workers=*/1, /*queue_limit=*/1);
  options.clock = &clock;
  ResultPoster poster([&](const ResultPost& p) { return send(p); }, std::move(options));
  poster.Post(MakePost("stuck"));
  ASSERT_TRUE(send.WaitStarted(1));
  poster.Post(MakePost("waits"));

  int posted = 0;
  auto post = [&](int n) {
    for (int i = 0; i < n; ++i) poster.Post(MakePost("p" + std::to_string(posted++)));
  };
  // Each row: how far the clock moves, then how many results are posted (each drops the one
  // waiting), and the lines about drops there are by then.
  // A line gives the figures of the last drop before it: one result waiting, and how long the
  // one dropped had waited (posted at 0 s, 9 s and 15 s; dropped at 0 s, 10 s and 45 s).
  const std::string first =
      "Dropped 1 check results: 1 results were waiting to be posted, the oldest for 0s.";
  const std::string second =
      "Dropped 6 check results: 1 results were waiting to be posted, the oldest for 1s.";
  const std::string third =
      "Dropped 5 check results: 1 results were waiting to be posted, the oldest for 30s.";
  struct Step {
    platform::Duration advance;
    int posts;
    std::vector<std::string> lines;
  } steps[] = {
      {0s, 1, {first}},         {0s, 3, {first}},         {9s, 2, {first}},
      {1s, 1, {first, second}}, {5s, 4, {first, second}}, {30s, 1, {first, second, third}},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    clock.Advance(steps[i].advance);
    post(steps[i].posts);
    std::vector<std::string> lines;
    for (const std::string& e : log.Entries()) {
      if (e.rfind("Dropped ", 0) == 0) lines.push_back(e);
    }
    EXPECT_EQ(lines, steps[i].lines) << "step " << i;
  }
  EXPECT_EQ(poster.dropped_total(), 12u);
  send.Release();
  ASSERT_TRUE(send.WaitSent(2));
}

// The queue holds the results of every running check, however many there are: a configuration
// of many checks that all fall due together loses none while the coordinators get through them.
// The bound never falls below the one given, and a smaller configuration lowers it again.
TEST(ResultPoster, TheBoundFollowsTheRunningChecks) {
  testing::LogCapture log;
  StuckSend send;
  ResultPoster poster([&](const ResultPost& p) { return send(p); },
                      Options(/*workers=*/1, /*queue_limit=*/3));
  struct Case {
    size_t running;
    size_t limit;
  } cases[] = {{0, 3}, {1, 3}, {2, 4}, {5000, 10000}, {10, 20}};
  for (const Case& c : cases) {
    poster.SetRunningChecks(c.running);
    EXPECT_EQ(poster.queue_limit(), c.limit) << c.running;
  }

  poster.Post(MakePost("stuck"));
  ASSERT_TRUE(send.WaitStarted(1));
  for (int i = 0; i < 20; ++i) poster.Post(MakePost("r" + std::to_string(i)));
  EXPECT_EQ(poster.dropped_total(), 0u);
  EXPECT_FALSE(log.Contains("Dropped"));
  poster.Post(MakePost("r20"));
  EXPECT_EQ(poster.dropped_total(), 1u);  // r0 made way

  // Down to one check: the next post leaves two of the waiting results beside it.
  poster.SetRunningChecks(1);
  poster.Post(MakePost("r21"));
  EXPECT_EQ(poster.dropped_total(), 19u);
  send.Release();
  ASSERT_TRUE(send.WaitSent(4));
  EXPECT_EQ(send.Sent(), (std::vector<std::string>{"stuck", "r19", "r20", "r21"}));
}

// The worker started with the poster keeps results going out when the host has no thread to give
// later (a task limit reached by the commands' children).
TEST(ResultPoster, TheWorkerFromTheStartPostsWhenTheHostLaterHasNoThreads) {
  testing::LogCapture log;
  StuckSend send;
  send.Release();
  std::atomic<int> starts{0};
  ResultPoster poster(
      [&](const ResultPost& p) { return send(p); },
      Options(/*workers=*/4, ResultPoster::kDefaultQueueLimit, [&](std::function<void()> fn) {
        if (starts++ > 0) {
          throw std::system_error(EAGAIN, std::generic_category());
        }
        return std::thread(std::move(fn));
      }));
  EXPECT_EQ(starts.load(), 1);
  for (int i = 0; i < 20; ++i) poster.Post(MakePost("r" + std::to_string(i)));
  ASSERT_TRUE(send.WaitSent(20));
  EXPECT_EQ(poster.dropped_total(), 0u);
  EXPECT_FALSE(log.Contains("Cannot start a thread to post results"));
}

// Results made together go out from the worker that is awake; another is started only when more
// wait than the awake ones will soon get through.
TEST(ResultPoster, AnotherWorkerIsStartedOnlyForABacklog) {
  StuckSend send;
  std::atomic<int> started{0};
  ResultPoster poster(
      [&](const ResultPost& p) { return send(p); },
      Options(/*workers=*/4, ResultPoster::kDefaultQueueLimit, [&](std::function<void()> fn) {
        ++started;
        return std::thread(std::move(fn));
      }));
  poster.Post(MakePost("first"));
  ASSERT_TRUE(send.WaitStarted(1));  // the one worker is stuck in a post
  for (size_t i = 0; i < ResultPoster::kBacklogPerWorker; ++i) poster.Post(MakePost("waits"));
  EXPECT_EQ(started.load(), 1);
  poster.Post(MakePost("one too many"));
  EXPECT_EQ(started.load(), 2);
  ASSERT_TRUE(send.WaitStarted(2));
  send.Release();
  ASSERT_TRUE(send.WaitSent(6));
}

TEST(ResultPoster, AWorkerThatCannotStartDropsTheResultUntilTheLimitLifts) {
  testing::LogCapture log;
  StuckSend send;
  send.Release();
  std::atomic<bool> limited{true};
  ResultPoster poster(
      [&](const ResultPost& p) { return send(p); },
      Options(/*workers=*/1, ResultPoster::kDefaultQueueLimit, [&](std::function<void()> fn) {
        if (limited) throw std::system_error(EAGAIN, std::generic_category());
        return std::thread(std::move(fn));
      }));
  poster.Post(MakePost("lost"));
  EXPECT_EQ(poster.dropped_total(), 1u);
  EXPECT_TRUE(log.Contains("Cannot start a thread to post results"));
  EXPECT_TRUE(log.Contains("the result of lost is dropped."));
  limited = false;
  poster.Post(MakePost("kept"));
  ASSERT_TRUE(send.WaitSent(1));
  EXPECT_EQ(send.Sent(), std::vector<std::string>{"kept"});
}

// Workers called for a burst end once idle for worker_idle; the only idle one stays and posts on.
TEST(ResultPoster, WorkersBeyondTheLoadEndWhenIdle) {
  StuckSend send;
  ResultPoster::Options options = Options(/*workers=*/3, /*queue_limit=*/2);
  options.worker_idle = 20ms;
  ResultPoster poster([&](const ResultPost& p) { return send(p); }, std::move(options));
  // Each full queue calls another worker, until all three are stuck in a post.
  for (size_t stuck = 1; stuck <= 3; ++stuck) {
    for (int i = 0; i < 1000 && !send.WaitStarted(stuck, 1ms); ++i) poster.Post(MakePost("r"));
    ASSERT_TRUE(send.WaitStarted(stuck)) << stuck;
  }
  EXPECT_TRUE(poster.AwaitWorkersForTest(3, 0ms));
  send.Release();
  EXPECT_TRUE(poster.AwaitWorkersForTest(1, 10s));
  const size_t sent = send.Sent().size();
  poster.Post(MakePost("after"));
  EXPECT_TRUE(send.WaitSent(sent + 1));
}

TEST(ResultPoster, ManyPostersNeverExceedTheWorkerLimit) {
  std::mutex mu;
  int in_flight = 0, peak = 0, done = 0;
  std::condition_variable cv;
  ResultPoster poster(
      [&](const ResultPost&) {
        {
          std::lock_guard<std::mutex> lk(mu);
          peak = std::max(peak, ++in_flight);
        }
        std::this_thread::yield();
        std::lock_guard<std::mutex> lk(mu);
        --in_flight;
        ++done;
        cv.notify_all();
        return platform::Error();
      },
      Options(/*workers=*/3, /*queue_limit=*/100000));
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) poster.Post(MakePost("t" + std::to_string(t)));
      });
    }
  }
  std::unique_lock<std::mutex> lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return done == 1600; }));
  EXPECT_LE(peak, 3);
}

}  // namespace
}  // namespace vantorel::agent::checks
