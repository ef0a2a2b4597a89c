#include "agent/checks/pool.hpp"

#include <malloc.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "platform/deadline.hpp"
#include "platform/log.hpp"

namespace vantorel::agent::checks {

using platform::SteadyTime;

namespace {

// Long sleeps go in steps, so no deadline handed to a wait ever nears the clock's end.
constexpr platform::Duration kLongestSleep = std::chrono::hours(24);

}  // namespace

Pool::Pool(Options options) : options_(std::move(options)) {
  platform::MutexLock lk(&mu_);
  // A worker waits for the first runs from the start, before the host may run short of threads.
  // Should the host have none now, the first run that needs one tries again.
  if (EnsureSchedulerLocked()) StartWorkerLocked();
}

Pool::~Pool() {
  std::vector<std::thread> threads;
  {
    platform::MutexLock lk(&mu_);
    quit_ = true;
    scheduler_cv_.Signal();
    threads.push_back(std::move(scheduler_));
    for (Worker& w : workers_) {
      w.cv.Signal();
      threads.push_back(std::move(w.thread));
    }
    threads.push_back(std::move(retired_));
  }
  for (std::thread& t : threads) {
    if (t.joinable()) t.join();
  }
}

SteadyTime Pool::Now() const {
  return options_.timers != nullptr ? options_.timers->Now() : std::chrono::steady_clock::now();
}

void Pool::Add(std::shared_ptr<Job> job) {
  platform::MutexLock lk(&mu_);
  const Job* key = job.get();
  Slot& s = jobs_[key];
  s.job = std::move(job);
  peak_jobs_ = std::max(peak_jobs_, jobs_.size());
  ReadyLocked(&s, /*wake_scheduler=*/true);
}

void Pool::Wake(Job* job) {
  platform::MutexLock lk(&mu_);
  auto it = jobs_.find(job);
  if (it == jobs_.end()) return;
  Slot& s = it->second;
  switch (s.state) {
    case State::Parked:
      parked_.erase(s.parked);
      ReadyLocked(&s, /*wake_scheduler=*/true);
      break;
    case State::Running:
      s.again = true;
      break;
    case State::Ready:
      break;
  }
}

size_t Pool::Jobs() const {
  platform::MutexLock lk(&mu_);
  return jobs_.size();
}

bool Pool::AwaitJobs(size_t n, platform::Duration timeout) const {
  const SteadyTime deadline = platform::DeadlineIn(timeout);
  platform::MutexLock lk(&mu_);
  while (jobs_.size() > n) {
    if (!changed_cv_.WaitUntil(deadline)) return jobs_.size() <= n;
  }
  return true;
}

bool Pool::AwaitWorkersForTest(size_t n, platform::Duration timeout) const {
  const SteadyTime deadline = platform::DeadlineIn(timeout);
  platform::MutexLock lk(&mu_);
  while (workers_.size() != n) {
    if (!changed_cv_.WaitUntil(deadline)) return workers_.size() == n;
  }
  return true;
}

bool Pool::AwaitParkedForTest(size_t n, platform::Duration timeout) const {
  const SteadyTime deadline = platform::DeadlineIn(timeout);
  platform::MutexLock lk(&mu_);
  for (;;) {
    const SteadyTime earliest = parked_.empty() ? SteadyTime::max() : parked_.begin()->first;
    if (parked_.size() == n && asleep_until_ == earliest) return true;
    if (!changed_cv_.WaitUntil(deadline)) return false;
  }
}

void Pool::ReadyLocked(Slot* s, bool wake_scheduler) {
  s->state = State::Ready;
  // The first job queued has a worker called at once; later ones wait for the next call.
  const bool first = ready_.empty();
  if (first) next_call_ = SteadyTime::min();
  ready_.push_back(s);
  if (wake_scheduler && (first || !scheduler_watching_) && EnsureSchedulerLocked()) {
    scheduler_watching_ = true;
    scheduler_cv_.Signal();
  }
}

void Pool::ParkLocked(Slot* s, SteadyTime due) {
  if (due <= Now()) {
    ReadyLocked(s, /*wake_scheduler=*/false);
    return;
  }
  s->state = State::Parked;
  s->parked = parked_.emplace(due, s);
  if (due < asleep_until_) scheduler_cv_.Signal();
}

void Pool::AfterStepLocked(Slot* s, std::optional<SteadyTime> next) {
  if (next.has_value()) {
    if (s->again) {
      ReadyLocked(s, /*wake_scheduler=*/false);
    } else {
      ParkLocked(s, *next);
    }
    return;
  }
  jobs_.erase(s->job.get());
  changed_cv_.SignalAll();
  MaybeReleaseLocked();
}

void Pool::MaybeReleaseLocked() {
  // A large configuration that shrank leaves its memory free in the heap: that of its tasks at
  // once, that of the workers its runs kept busy once they end. It goes back once the ends that
  // come together are over.
  auto shrank = [](size_t peak, size_t now, size_t enough) {
    return peak - now >= enough && now * 2 <= peak;
  };
  if (release_at_ != SteadyTime::max()) {
    release_at_ = platform::DeadlineIn(kReleaseDelay);
  } else if (shrank(peak_jobs_, jobs_.size(), kReleaseAfterJobs) ||
             shrank(peak_workers_, workers_.size(), kReleaseAfterWorkers)) {
    release_at_ = platform::DeadlineIn(kReleaseDelay);
    scheduler_cv_.Signal();
  }
}

void Pool::CallWorkerLocked(SteadyTime now) {
  if (!idle_.empty()) {
    Worker* w = idle_.back();
    idle_.pop_back();
    w->cv.Signal();
  } else if (!StartWorkerLocked()) {
    next_call_ = platform::DeadlineAfter(now, options_.start_retry);
    return;
  }
  next_call_ = platform::DeadlineAfter(now, kCallGrace);
}

bool Pool::EnsureSchedulerLocked() {
  if (scheduler_.joinable()) return true;
  try {
    scheduler_ = StartThread(options_.start_thread, [this] { SchedulerLoop(); });
  } catch (const std::system_error& e) {
    StartFailedLocked(e.what());
    return false;
  }
  return true;
}

bool Pool::StartWorkerLocked() {
  Worker& w = workers_.emplace_back(&mu_);
  try {
    // The thread waits for mu_ before it looks at w.thread.
    w.thread = StartThread(options_.start_thread, [this, &w] { WorkerLoop(&w); });
  } catch (const std::system_error& e) {
    workers_.pop_back();
    StartFailedLocked(e.what());
    return false;
  }
  start_failing_ = false;
  peak_workers_ = std::max(peak_workers_, workers_.size());
  return true;
}

void Pool::StartFailedLocked(const std::string& why) {
  if (start_failing_) return;
  start_failing_ = true;
  platform::Logf("Cannot start a thread for check runs (%s); runs wait until one can be started.",
                 why);
}

void Pool::SleepLocked(SteadyTime due, SteadyTime by) {
  by = std::min(by, platform::DeadlineIn(kLongestSleep));
  asleep_until_ = due;
  changed_cv_.SignalAll();
  if (options_.timers == nullptr) {
    scheduler_cv_.WaitUntil(std::min(due, by));
  } else {
    // A job's time is on the other clock: one of its timers ends the sleep then.
    platform::TimerId timer = platform::kNoTimer;
    if (due != SteadyTime::max()) {
      timer = options_.timers->Schedule(due - options_.timers->Now(), [this] {
        platform::MutexLock lk(&mu_);
        scheduler_cv_.Signal();
      });
    }
    scheduler_cv_.WaitUntil(by);
    options_.timers->Cancel(timer);
  }
  asleep_until_ = SteadyTime::min();
}

bool Pool::IsIdleLocked(const Worker* w) const {
  return std::find(idle_.begin(), idle_.end(), w) != idle_.end();
}

void Pool::SchedulerLoop() {
  mu_.Lock();
  while (!quit_) {
    scheduler_watching_ = true;
    const SteadyTime now = Now();
    while (!parked_.empty() && parked_.begin()->first <= now) {
      Slot* s = parked_.begin()->second;
      parked_.erase(parked_.begin());
      ReadyLocked(s, /*wake_scheduler=*/false);
    }
    const SteadyTime steady_now = std::chrono::steady_clock::now();
    if (!ready_.empty() && steady_now >= next_call_) CallWorkerLocked(steady_now);
    if (steady_now >= release_at_) {
      release_at_ = SteadyTime::max();
      peak_jobs_ = jobs_.size();
      peak_workers_ = workers_.size();
      mu_.Unlock();
      if (options_.release_memory) {
        options_.release_memory();
      } else {
        ::malloc_trim(0);
      }
      mu_.Lock();
      continue;
    }
    // With jobs queued, the next call is due; without, only a new job wakes the scheduler.
    scheduler_watching_ = !ready_.empty();
    SleepLocked(parked_.empty() ? SteadyTime::max() : parked_.begin()->first,
                std::min(ready_.empty() ? SteadyTime::max() : next_call_, release_at_));
  }
  mu_.Unlock();
}

void Pool::WorkerLoop(Worker* self) {
  mu_.Lock();
  while (!quit_) {
    if (!ready_.empty()) {
      Slot* s = ready_.front();
      ready_.pop_front();
      s->state = State::Running;
      s->again = false;
      Job* job = s->job.get();
      mu_.Unlock();
      std::optional<SteadyTime> next = job->Step();
      mu_.Lock();
      AfterStepLocked(s, next);
      continue;
    }
    idle_.push_back(self);
    const SteadyTime deadline = platform::DeadlineIn(options_.worker_idle);
    bool expired = false;
    while (!quit_ && !expired && IsIdleLocked(self)) {
      // The only idle worker stays for the next run; the others end once idle for long.
      if (idle_.size() == 1) {
        self->cv.Wait();
      } else {
        expired = !self->cv.WaitUntil(deadline);
      }
    }
    if (!IsIdleLocked(self)) continue;  // called
    std::erase(idle_, self);
    if (quit_ || idle_.empty()) continue;
    // Idle for long while another is idle too: this thread is not needed. The one that ended
    // before is joined here, so at most one ended thread is ever left unjoined.
    auto it = std::find_if(workers_.begin(), workers_.end(),
                           [self](const Worker& w) { return &w == self; });
    std::thread previous = std::exchange(retired_, std::move(it->thread));
    workers_.erase(it);
    changed_cv_.SignalAll();
    MaybeReleaseLocked();
    mu_.Unlock();
    if (previous.joinable()) previous.join();
    return;
  }
  mu_.Unlock();
}

}  // namespace vantorel::agent::checks
