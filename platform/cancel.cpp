#include "platform/cancel.hpp"

#include "platform/deadline.hpp"
#include "platform/mutex.hpp"
#include "platform/no_destructor.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

namespace vantorel::platform {

const Error ErrCancelled = Error::New("cancelled");

struct CancelToken::State {
  Mutex mu;
  CondVar cv{&mu};
  // Signalled when a running function ends, for a Registration being dropped meanwhile.
  CondVar done_cv{&mu};
  bool cancelled GUARDED_BY(mu) = false;
  uint64_t next_id GUARDED_BY(mu) = 1;
  std::map<uint64_t, std::function<void()>> fns GUARDED_BY(mu);
  uint64_t running_id GUARDED_BY(mu) = 0;  // the function running now
};

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

void CancelToken::Cancel() const {
  State& s = *state_;
  s.mu.Lock();
  if (s.cancelled) {
    s.mu.Unlock();
    return;
  }
  s.cancelled = true;
  s.cv.SignalAll();
  // Each function runs without the lock, so that it may take locks of its own; a Registration
  // dropped meanwhile waits for it (done_cv).
  while (!s.fns.empty()) {
    auto it = s.fns.begin();
    const uint64_t id = it->first;
    std::function<void()> fn = std::move(it->second);
    s.fns.erase(it);
    s.running_id = id;
    s.mu.Unlock();
    fn();
    s.mu.Lock();
    s.running_id = 0;
    s.done_cv.SignalAll();
  }
  s.mu.Unlock();
}

bool CancelToken::Cancelled() const {
  MutexLock lk(&state_->mu);
  return state_->cancelled;
}

bool CancelToken::WaitFor(Duration d) const {
  const SteadyTime deadline = DeadlineIn(d);
  MutexLock lk(&state_->mu);
  while (!state_->cancelled) {
    if (!state_->cv.WaitUntil(deadline)) return state_->cancelled;
  }
  return true;
}

CancelToken::Registration CancelToken::OnCancel(std::function<void()> fn) const {
  // Nothing cancels Never(): every exchange without a token of its own would otherwise take its
  // lock and add an entry here.
  if (state_ == Never().state_) return Registration();
  {
    MutexLock lk(&state_->mu);
    if (!state_->cancelled) {
      const uint64_t id = state_->next_id++;
      state_->fns.emplace(id, std::move(fn));
      return Registration(state_, id);
    }
  }
  fn();
  return Registration();
}

const CancelToken& CancelToken::Never() {
  static NoDestructor<CancelToken> never;  // used by threads that may outlive main
  return *never.get();
}

CancelToken::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancelToken::Registration& CancelToken::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

CancelToken::Registration::~Registration() { reset(); }

void CancelToken::Registration::reset() {
  if (state_ == nullptr) return;
  State& s = *state_;
  {
    MutexLock lk(&s.mu);
    s.fns.erase(id_);
    while (s.running_id == id_) s.done_cv.Wait();
  }
  state_.reset();
  id_ = 0;
}

CancelFd::CancelFd(const CancelToken& token) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!fd_.valid()) return;
  const int fd = fd_.get();
  registration_ = token.OnCancel([fd] {
    const uint64_t one = 1;
    // A full counter is still readable, which is all a poller asks.
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  });
}

}  // namespace vantorel::platform
