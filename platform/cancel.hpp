// CancelToken asks work in progress to give up: a flag that is set once and never cleared. Work
// that waits looks at it in one of three ways: a bounded pause that ends early (WaitFor), a
// descriptor a poll loop adds to its set (CancelFd), or a function run at the moment of
// cancellation (OnCancel), for waits that have their own way of being woken.
//
// Work that gives up because of it returns ErrCancelled, compared by identity.
//
// Ownership: copies of a token share one state, so the owner of the work keeps a copy and hands
// another to the work. Registrations and CancelFds must not outlive the token they watch (they
// hold a copy, so they cannot).
//
// Thread-safety: every operation may be called from any thread.
#ifndef VANTOREL_PLATFORM_CANCEL_HPP_
#define VANTOREL_PLATFORM_CANCEL_HPP_

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/error.hpp"
#include "platform/fd.hpp"
#include "platform/time.hpp"

namespace vantorel::platform {

// What cancelled work returns.
extern const Error ErrCancelled;

class CancelToken {
 public:
  // A token that is not cancelled yet.
  CancelToken();

  // Sets the flag, wakes every WaitFor and runs every registered function (once, on this
  // thread). Later calls do nothing.
  void Cancel() const;
  bool Cancelled() const;

  // Waits for d or until the token is cancelled; true when it is cancelled.
  bool WaitFor(Duration d) const;

  // While the returned Registration lives, fn runs once when the token is cancelled (at once, on
  // this thread, when it already is). Once the Registration is gone, fn is neither running nor
  // run again. fn must not block for long nor touch this token's registrations.
  class Registration;
  [[nodiscard]] Registration OnCancel(std::function<void()> fn) const;

  // A token that nothing cancels, for callers with nothing to cut short.
  static const CancelToken& Never();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class CancelToken::Registration {
 public:
  Registration() = default;
  Registration(Registration&& other) noexcept;
  Registration& operator=(Registration&& other) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration();

 private:
  friend class CancelToken;
  Registration(std::shared_ptr<CancelToken::State> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}
  void reset();

  std::shared_ptr<CancelToken::State> state_;
  uint64_t id_ = 0;
};

// A descriptor that becomes readable once the token is cancelled, for poll loops. When the
// descriptor cannot be made (descriptor limit), fd() is -1 and valid() false: the caller then
// looks at Cancelled() between bounded polls instead.
class CancelFd {
 public:
  explicit CancelFd(const CancelToken& token);
  int fd() const { return fd_.get(); }
  bool valid() const { return fd_.valid(); }

 private:
  Fd fd_;
  CancelToken::Registration registration_;
};

}  // namespace vantorel::platform

#endif  // VANTOREL_PLATFORM_CANCEL_HPP_
