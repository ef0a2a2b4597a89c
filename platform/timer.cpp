#include "platform/timer.hpp"

#include <condition_variable>
#include <exception>
#include <new>
#include <thread>

#include "platform/log.hpp"
#include "platform/mutex.hpp"
#include "platform/no_destructor.hpp"

namespace vantorel::platform {

namespace timer_internal {

TimerId TimerQueue::Add(SteadyTime deadline, std::function<void()> callback) {
  TimerId id = next_id_++;
  by_deadline_.emplace(Key{deadline, id}, std::move(callback));
  deadline_of_.emplace(id, deadline);
  return id;
}

bool TimerQueue::Remove(TimerId id, std::function<void()>* out) {
  auto it = deadline_of_.find(id);
  if (it == deadline_of_.end()) return false;
  auto node = by_deadline_.extract(Key{it->second, id});
  deadline_of_.erase(it);
  *out = std::move(node.mapped());
  return true;
}

std::function<void()> TimerQueue::PopEarliest() {
  auto node = by_deadline_.extract(by_deadline_.begin());
  deadline_of_.erase(node.key().second);
  return std::move(node.mapped());
}

// A callback is the caller's code; an exception from it must not end the timer thread.
void RunCallback(const std::function<void()>& callback) {
  try {
    callback();
  } catch (const std::exception& e) {
    Logf("Timer callback failed: %s", std::string(e.what()));
  } catch (...) {
    Logf("Timer callback failed.");
  }
}

}  // namespace timer_internal

namespace {

using timer_internal::RunCallback;

class SystemTimerService final : public TimerService {
 public:
  SystemTimerService() : thread_([this] { Run(); }) {}

  TimerId Schedule(Duration delay, std::function<void()> callback) override {
    SteadyTime deadline = DeadlineAfter(std::chrono::steady_clock::now(), delay);
    MutexLock lk(&mu_);
    // The thread sleeps until the earliest deadline; only a new earliest one changes that.
    bool earliest = queue_.empty() || deadline < queue_.EarliestDeadline();
    TimerId id = queue_.Add(deadline, std::move(callback));
    if (earliest) wake_.Signal();
    return id;
  }

  bool Cancel(TimerId id) override {
    std::function<void()> dropped;  // destroyed after the lock is released
    MutexLock lk(&mu_);
    // When id was the earliest, the thread wakes once at its old deadline and finds the next one.
    return queue_.Remove(id, &dropped);
  }

  SteadyTime Now() const override { return std::chrono::steady_clock::now(); }

 private:
  void Run() {
    mu_.Lock();
    for (;;) {
      if (queue_.empty()) {
        wake_.Wait();
        continue;
      }
      SteadyTime next = queue_.EarliestDeadline();
      if (std::chrono::steady_clock::now() < next) {
        wake_.WaitUntil(next);
        continue;
      }
      std::function<void()> callback = queue_.PopEarliest();
      mu_.Unlock();
      RunCallback(callback);
      callback = nullptr;  // its captured state goes before the lock is taken again
      mu_.Lock();
    }
  }

  Mutex mu_;
  CondVar wake_{&mu_};
  timer_internal::TimerQueue queue_ GUARDED_BY(mu_);
  std::thread thread_;  // last: it starts running in the constructor
};

}  // namespace

TimerService& SystemTimers() {
  // Built on first use and never destroyed, so that the timer thread can never reach a destroyed
  // service while the process exits.
  static NoDestructor<SystemTimerService> service;
  return *service.get();
}

}  // namespace vantorel::platform
