#include "agent/checks/pool.hpp"

#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/deadline.hpp"
#include "platform/error.hpp"
#include "platform/log.hpp"

namespace vantorel::agent::checks {

using platform::SteadyTime;

namespace {

// Long sleeps go in steps, so no deadline handed to a wait ever nears the clock's end.
constexpr platform::Duration kLongestSleep = std::chrono::hours(24);

// The production alarm, or null when the pool is given one.
std::unique_ptr<platform::Alarm> OwnAlarm(const Pool::Options& options) {
  if (options.alarm != nullptr) return nullptr;
  auto alarm = std::make_unique<platform::TimerAlarm>(Pool::kCallGrace);
  if (!alarm->ok()) {
    platform::Logf("Cannot make the check scheduler's timer (%s); it looks every %v instead.",
                   platform::ErrnoText(errno), Pool::kCallGrace);
  }
  return alarm;
}

}  // namespace

// The memory hand-back, run by a worker like a job so that the scheduler never waits for it.
class Pool::ReleaseJob final : public Job {
 public:
  explicit ReleaseJob(std::function<void()> release) : release_(std::move(release)) {}
  std::optional<SteadyTime> Step() override {
    if (release_) {
      release_();
    } else {
      ::malloc_trim(0);
    }
    return std::nullopt;
  }

 private:
  const std::function<void()> release_;
};

Pool::Pool(Options options)
    : options_(std::move(options)),
      own_alarm_(OwnAlarm(options_)),
      alarm_(options_.alarm != nullptr ? *options_.alarm : *own_alarm_) {
  platform::MutexLock lk(&mu_);
  release_.job = std::make_shared<ReleaseJob>(options_.release_memory);
  // A worker waits for the first runs from the start, before the host may run short of threads.
  // Should the host have none now, the first run that needs one tries again.
  if (EnsureSchedulerLocked()) StartWorkerLocked();
}

Pool::~Pool() {
  std::vector<std::thread> threads;
  {
    platform::MutexLock lk(&mu_);
    quit_ = true;
    WakeByLocked(SteadyTime::min());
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

SteadyTime Pool::Now() const { return alarm_.Now(); }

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
      UnparkLocked(&s);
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
    if (parked_.size() == n && !awake_ && sleep_due_ == earliest) return true;
    if (!changed_cv_.WaitUntil(deadline)) return false;
  }
}

void Pool::ReadyLocked(Slot* s, bool wake_scheduler) {
  s->state = State::Ready;
  // The first job queued has a worker called at once; later ones wait for the next call.
  if (ready_.empty()) next_call_ = SteadyTime::min();
  ready_.push_back(s);
  if (!wake_scheduler || !EnsureSchedulerLocked()) return;
  // A worker on its way takes the queue; otherwise the scheduler calls one by next_call_.
  if (coming_ == 0) WakeByLocked(next_call_);
}

void Pool::ParkLocked(Slot* s, SteadyTime due) {
  if (due <= Now()) {
    ReadyLocked(s, /*wake_scheduler=*/false);
    return;
  }
  s->state = State::Parked;
  s->parked = parked_.emplace(due, s);
  changed_cv_.SignalAll();
  if (due < sleep_due_) DueChangedLocked(due);
}

Pool::Slot* Pool::NextJobLocked() {
  if (!ready_.empty()) {
    Slot* s = ready_.front();
    ready_.pop_front();
    // Every queued job is taken: the call the scheduler would wake for is not needed.
    if (ready_.empty() && !awake_) {
      sleep_by_ = StandByLocked();
      RearmLocked();
    }
    return s;
  }
  if (parked_.empty() || parked_.begin()->first > Now()) return nullptr;
  Slot* s = parked_.begin()->second;
  UnparkLocked(s);
  return s;
}

void Pool::UnparkLocked(Slot* s) {
  const SteadyTime due = s->parked->first;
  parked_.erase(s->parked);
  // The scheduler need not wake for this one.
  if (due == sleep_due_) {
    DueChangedLocked(parked_.empty() ? SteadyTime::max() : parked_.begin()->first);
  }
}

void Pool::AfterStepLocked(Slot* s, std::optional<SteadyTime> next) {
  if (s == &release_) {
    releasing_ = false;
    return;
  }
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

void Pool::UpLocked() {
  --coming_;
  RearmLocked();  // one more worker running
  // The next call is due a while after the last called worker got going, so that a worker slow
  // to wake on a busy host does not have another called.
  if (coming_ > 0 || ready_.empty()) return;
  next_call_ = platform::DeadlineAfter(Now(), kCallGrace);
  WakeByLocked(next_call_);
}

void Pool::MaybeReleaseLocked() {
  // A large configuration that shrank leaves its memory free in the heap: that of its tasks at
  // once, that of the workers its runs kept busy once they end. It goes back once the ends that
  // come together are over.
  auto shrank = [](size_t peak, size_t now, size_t enough) {
    return peak - now >= enough && now * 2 <= peak;
  };
  if (release_at_ != SteadyTime::max()) {
    release_at_ = platform::DeadlineAfter(Now(), kReleaseDelay);
  } else if (shrank(peak_jobs_, jobs_.size(), kReleaseAfterJobs) ||
             shrank(peak_workers_, workers_.size(), kReleaseAfterWorkers)) {
    release_at_ = platform::DeadlineAfter(Now(), kReleaseDelay);
    WakeByLocked(release_at_);
  }
}

Pool::Worker* Pool::CallWorkerLocked(SteadyTime now) {
  if (!idle_.empty()) {
    Worker* called = idle_.back();
    idle_.pop_back();
    ++coming_;
    return called;
  }
  if (!StartWorkerLocked()) next_call_ = platform::DeadlineAfter(now, options_.start_retry);
  return nullptr;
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
  ++coming_;
  peak_workers_ = std::max(peak_workers_, workers_.size());
  return true;
}

void Pool::StartFailedLocked(const std::string& why) {
  if (start_failing_) return;
  start_failing_ = true;
  platform::Logf("Cannot start a thread for check runs (%s); runs wait until one can be started.",
                 why);
}

void Pool::WakeByLocked(SteadyTime by) {
  if (awake_ || by >= sleep_by_) return;
  sleep_by_ = by;
  RearmLocked();
}

void Pool::DueChangedLocked(SteadyTime due) {
  if (awake_) return;
  sleep_due_ = due;
  RearmLocked();
}

SteadyTime Pool::StandByLocked() const {
  return std::min(release_at_, platform::DeadlineAfter(Now(), kLongestSleep));
}

size_t Pool::RunningLocked() const { return workers_.size() - idle_.size() - coming_; }

void Pool::RearmLocked() {
  if (awake_) return;
  SteadyTime at = sleep_by_;
  if (sleep_due_ != SteadyTime::max()) {
    // A job that falls due while a worker runs waits a little for it: that worker most often
    // takes it next, and the scheduler need not wake.
    at = std::min(
        at, RunningLocked() > 0 ? platform::DeadlineAfter(sleep_due_, kCallGrace) : sleep_due_);
  }
  if (at != alarm_at_) {
    alarm_at_ = at;
    alarm_.Set(at);
  }
}

void Pool::SleepLocked(Worker* call) {
  awake_ = false;
  RearmLocked();
  changed_cv_.SignalAll();
  // Signalled under the lock: once the lock is free the called worker may run, go idle again and
  // end, and its condition variable with it.
  if (call != nullptr) call->cv.Signal();
  mu_.Unlock();
  alarm_.Wait();
  mu_.Lock();
  awake_ = true;
  alarm_at_ = SteadyTime::max();  // it rang, so it is not set
}

void Pool::QueueReleaseLocked() {
  release_at_ = SteadyTime::max();
  peak_jobs_ = jobs_.size();
  peak_workers_ = workers_.size();
  if (releasing_) return;  // the last one has not run yet
  releasing_ = true;
  ReadyLocked(&release_, /*wake_scheduler=*/false);
}

bool Pool::IsIdleLocked(const Worker* w) const {
  return std::find(idle_.begin(), idle_.end(), w) != idle_.end();
}

void Pool::SchedulerLoop() {
  mu_.Lock();
  while (!quit_) {
    const SteadyTime now = Now();
    if (!parked_.empty() && parked_.begin()->first <= now && ready_.empty()) {
      // Due while a worker runs: called for once they have waited kCallGrace for it.
      const SteadyTime since = parked_.begin()->first;
      ReadyLocked(parked_.begin()->second, /*wake_scheduler=*/false);
      parked_.erase(parked_.begin());
      if (RunningLocked() > 0) next_call_ = platform::DeadlineAfter(since, kCallGrace);
    }
    while (!parked_.empty() && parked_.begin()->first <= now) {
      Slot* s = parked_.begin()->second;
      parked_.erase(parked_.begin());
      ReadyLocked(s, /*wake_scheduler=*/false);
    }
    // With jobs queued and no worker on its way, a worker is called when the call is due.
    if (now >= release_at_) QueueReleaseLocked();
    const bool calling = !ready_.empty() && coming_ == 0;
    Worker* call = nullptr;
    if (calling && now >= next_call_) call = CallWorkerLocked(now);
    sleep_due_ = parked_.empty() ? SteadyTime::max() : parked_.begin()->first;
    sleep_by_ = StandByLocked();
    if (!ready_.empty() && coming_ == 0) sleep_by_ = std::min(sleep_by_, next_call_);
    SleepLocked(call);
  }
  mu_.Unlock();
}

void Pool::WorkerLoop(Worker* self) {
  mu_.Lock();
  UpLocked();
  while (!quit_) {
    if (Slot* s = NextJobLocked()) {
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
    RearmLocked();  // one fewer worker running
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
    if (!IsIdleLocked(self)) {  // called
      UpLocked();
      continue;
    }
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
