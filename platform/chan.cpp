#include "platform/chan.hpp"

namespace vantorel::platform::chan_internal {

int SelectImpl(const RecvCase* cases, size_t n, const SteadyTime* deadline) {
  if (n == 0) return kSelectTimedOut;
  // Rotate the first case looked at, so that a queue that is always ready cannot starve another.
  static thread_local size_t rotation = 0;
  const size_t start = rotation++ % n;

  MutexLock lk(&chanMu);
  // The take functions require chanMu, which is held for the whole of this function.
  auto try_take = [&]() NO_THREAD_SAFETY_ANALYSIS -> int {
    for (size_t k = 0; k < n; ++k) {
      size_t i = (start + k) % n;
      if (cases[i].take_locked(cases[i].ch, cases[i].out)) return static_cast<int>(i);
    }
    return kSelectTimedOut;
  };

  int taken = try_take();
  if (taken != kSelectTimedOut) return taken;
  if (deadline != nullptr && std::chrono::steady_clock::now() >= *deadline) return kSelectTimedOut;

  Waiter w;
  for (size_t i = 0; i < n; ++i) cases[i].ch->AddReceiverLocked(&w);
  for (;;) {
    bool timed_out = false;
    if (deadline == nullptr) {
      w.cv.Wait();
    } else {
      timed_out = !w.cv.WaitUntil(*deadline);
    }
    taken = try_take();
    if (taken != kSelectTimedOut || timed_out) break;
  }
  for (size_t i = 0; i < n; ++i) cases[i].ch->RemoveReceiverLocked(&w);
  return taken;
}

}  // namespace vantorel::platform::chan_internal
