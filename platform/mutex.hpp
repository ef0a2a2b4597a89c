// Mutex is std::mutex made known to clang's lock analysis; MutexLock holds one for a scope, and
// CondVar waits on one. Fields a Mutex guards are marked GUARDED_BY(mu_), functions that need it
// held REQUIRES(mu_) (platform/thread_annotations.hpp).
//
// A CondVar waits while its Mutex is held (through a MutexLock) and returns with it held again;
// write the condition as a loop around Wait, so the analysis sees every read of a guarded field
// under the lock.
//
// Thread-safety: what a mutex is for.
#ifndef VANTOREL_PLATFORM_MUTEX_HPP_
#define VANTOREL_PLATFORM_MUTEX_HPP_

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/thread_annotations.hpp"

namespace vantorel::platform {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() RELEASE() { mu_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* const mu_;
};

class CondVar {
 public:
  explicit CondVar(Mutex* mu) : mu_(mu) {}
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // With mu held: releases it while waiting, and holds it again on return. (Not annotated: the
  // analysis cannot tell that mu is the lock the caller holds.)
  void Wait() {
    std::unique_lock<std::mutex> lk(mu_->mu_, std::adopt_lock);
    cv_.wait(lk);
    lk.release();
  }
  // Like Wait, for at most until deadline; false once the deadline has passed.
  template <typename Clock, typename D>
  bool WaitUntil(std::chrono::time_point<Clock, D> deadline) {
    std::unique_lock<std::mutex> lk(mu_->mu_, std::adopt_lock);
    const bool in_time = cv_.wait_until(lk, deadline) == std::cv_status::no_timeout;
    lk.release();
    return in_time;
  }
  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  Mutex* const mu_;
  std::condition_variable cv_;
};

}  // namespace vantorel::platform

#endif  // VANTOREL_PLATFORM_MUTEX_HPP_
