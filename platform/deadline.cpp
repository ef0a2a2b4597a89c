/*
 * Makes steady-clock deadlines that saturate instead of overflowing, and turns the time left until
 * one into a poll timeout.
 */
#include "platform/deadline.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>

namespace vantorel::platform {

SteadyTime DeadlineAfter(SteadyTime now, Duration delay) {
  if (delay <= Duration::zero()) return now;
  // Written as max() - now so the comparison itself cannot overflow, as now + delay could.
  if (delay >= SteadyTime::max() - now) return SteadyTime::max();
  return now + std::chrono::duration_cast<SteadyTime::duration>(delay);
}

SteadyTime DeadlineIn(Duration delay) {
  return DeadlineAfter(std::chrono::steady_clock::now(), delay);
}

int PollTimeoutMs(SteadyTime deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= SteadyTime::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<int64_t>(ms, INT_MAX));
}

}  // namespace vantorel::platform
