// Chan<T> is an unbuffered queue: a send completes only when a receiver takes the value (a
// rendezvous). A receiver may wait on several queues at once with Select and takes from whichever
// is ready. Closing a queue makes every receive return at once (with no value) and fails every
// send, waiting or later.
//
// Ownership: a Chan is neither copyable nor movable; share it by reference or shared_ptr. It must
// outlive every thread that is sending on or receiving from it.
//
// Thread-safety: every operation may be called from any thread. All queues share one lock, which
// makes waiting on several queues at once simple and correct; the traffic they carry (quit
// requests, control messages, ticks) is light. Each blocked thread waits on a condition variable
// of its own, so a hand-over wakes only the threads that wait on that queue.
#ifndef VANTOREL_PLATFORM_CHAN_HPP_
#define VANTOREL_PLATFORM_CHAN_HPP_

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/deadline.hpp"
#include "platform/mutex.hpp"

namespace vantorel::platform {

namespace chan_internal {

// The one lock of every queue. Constant-initialised, so it is ready before any static
// constructor runs.
inline Mutex chanMu;

// A thread blocked in Select.
struct Waiter {
  CondVar cv{&chanMu};
};

class ChanBase {
 public:
  ChanBase() = default;
  ChanBase(const ChanBase&) = delete;
  ChanBase& operator=(const ChanBase&) = delete;

  void AddReceiverLocked(Waiter* w) REQUIRES(chanMu) { receivers_.push_back(w); }
  void RemoveReceiverLocked(Waiter* w) REQUIRES(chanMu) {
    receivers_.erase(std::remove(receivers_.begin(), receivers_.end(), w), receivers_.end());
  }

 protected:
  ~ChanBase() = default;
  void WakeReceiversLocked() REQUIRES(chanMu) {
    for (Waiter* w : receivers_) w->cv.Signal();
  }

  std::vector<Waiter*> receivers_ GUARDED_BY(chanMu);
  bool closed_ GUARDED_BY(chanMu) = false;
};

// One receive case of a Select: takes a value from ch into *out, if one is ready.
struct RecvCase {
  ChanBase* ch;
  bool (*take_locked)(ChanBase* ch, void* out);
  void* out;
};

int SelectImpl(const RecvCase* cases, size_t n, const SteadyTime* deadline);

}  // namespace chan_internal

// Select's result when the deadline passed with no queue ready.
inline constexpr int kSelectTimedOut = -1;

template <typename T>
class Chan : public chan_internal::ChanBase {
 public:
  Chan() = default;
  ~Chan() = default;

  // Hands v to a receiver and returns true once it has been taken; returns false when the queue
  // is or becomes closed first.
  bool Send(T v) { return SendImpl(std::move(v), nullptr); }

  // Like Send, but also gives up (returning false) when deadline passes before a receiver took v.
  bool SendUntil(T v, SteadyTime deadline) { return SendImpl(std::move(v), &deadline); }

  // Waits for a value; nullopt once the queue is closed.
  std::optional<T> Recv();

  // Fails every waiting and later send, wakes every receiver, and drops offered values.
  void Close() {
    MutexLock lk(&chan_internal::chanMu);
    if (closed_) return;
    closed_ = true;
    offered_ = 0;
    for (PendingSend* s : senders_) s->cv.Signal();
    senders_.clear();
    WakeReceiversLocked();
  }

  bool closed() const {
    MutexLock lk(&chan_internal::chanMu);
    return closed_;
  }

  // For queues of an empty type (ticks): makes n more values ready for receivers without waiting
  // for them to be taken. Offered values are taken in turn, and a receiver that takes one completes
  // its hand-over. Close drops those not yet taken. Returns false on a closed queue.
  bool Offer(uint64_t n = 1) requires std::is_empty_v<T> {
    MutexLock lk(&chan_internal::chanMu);
    if (closed_) return false;
    if (n == 0) return true;
    offered_ += n;
    WakeReceiversLocked();
    return true;
  }

  // The number of offered values not yet taken (for tests and diagnostics).
  uint64_t offeredForTest() const {
    MutexLock lk(&chan_internal::chanMu);
    return offered_;
  }

  // Takes a ready value into *out (nullopt when closed). False when nothing is ready.
  static bool TakeLocked(chan_internal::ChanBase* base, void* out) REQUIRES(chan_internal::chanMu) {
    auto* self = static_cast<Chan*>(base);
    auto* dst = static_cast<std::optional<T>*>(out);
    if constexpr (std::is_empty_v<T>) {
      if (self->offered_ > 0) {
        --self->offered_;
        dst->emplace();
        return true;
      }
    }
    if (!self->senders_.empty()) {
      PendingSend* s = self->senders_.front();
      self->senders_.pop_front();
      dst->emplace(std::move(*s->value));
      s->taken = true;
      s->cv.Signal();
      return true;
    }
    if (self->closed_) {
      dst->reset();
      return true;
    }
    return false;
  }

 private:
  struct PendingSend {
    T* value = nullptr;
    bool taken GUARDED_BY(chan_internal::chanMu) = false;
    CondVar cv{&chan_internal::chanMu};
  };

  bool SendImpl(T v, const SteadyTime* deadline) {
    MutexLock lk(&chan_internal::chanMu);
    if (closed_) return false;
    PendingSend s{&v, false};
    senders_.push_back(&s);
    WakeReceiversLocked();
    while (!s.taken && !closed_) {
      if (deadline == nullptr) {
        s.cv.Wait();
      } else if (!s.cv.WaitUntil(*deadline) && !s.taken && !closed_) {
        senders_.erase(std::remove(senders_.begin(), senders_.end(), &s), senders_.end());
        return false;
      }
    }
    // Close clears senders_, so an untaken send is no longer queued here.
    return s.taken;
  }

  std::deque<PendingSend*> senders_ GUARDED_BY(chan_internal::chanMu);
  uint64_t offered_ GUARDED_BY(chan_internal::chanMu) = 0;
};

// A receive case for Select: on success *out holds the value taken, or nullopt when the queue was
// closed.
template <typename T>
chan_internal::RecvCase Recv(Chan<T>& ch, std::optional<T>& out) {
  return chan_internal::RecvCase{&ch, &Chan<T>::TakeLocked, &out};
}

// Waits until one of the queues has a value or is closed, takes from it, and returns its index in
// cases. When several are ready, which one is taken is not fixed (none has priority).
inline int Select(std::initializer_list<chan_internal::RecvCase> cases) {
  return chan_internal::SelectImpl(cases.begin(), cases.size(), nullptr);
}

// Like Select, but returns kSelectTimedOut once deadline has passed with nothing taken.
inline int SelectUntil(std::chrono::steady_clock::time_point deadline,
                       std::initializer_list<chan_internal::RecvCase> cases) {
  return chan_internal::SelectImpl(cases.begin(), cases.size(), &deadline);
}

template <typename T>
std::optional<T> Chan<T>::Recv() {
  std::optional<T> out;
  Select({platform::Recv(*this, out)});
  return out;
}

}  // namespace vantorel::platform

#endif  // VANTOREL_PLATFORM_CHAN_HPP_
