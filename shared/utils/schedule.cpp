#include "shared/utils/schedule.hpp"

#include <algorithm>

namespace vantorel::shared::utils {

namespace {

platform::Duration bounded(platform::Duration interval) {
  return std::max(interval, TickSchedule::kMinInterval);
}

}  // namespace

TickSchedule::TickSchedule(platform::Duration interval, platform::SteadyTime start)
    : interval_(bounded(interval)),
      last_(start),
      next_(platform::DeadlineAfter(start, interval_)) {}

void TickSchedule::advance(platform::SteadyTime now) {
  if (next_ > now || next_ == platform::SteadyTime::max()) return;
  // Counted in one step, so a long pause costs no more than a short one.
  const auto step = std::chrono::duration_cast<platform::SteadyTime::duration>(interval_);
  const auto late = (now - next_) / step;  // whole intervals between next_ and now
  pending_ += static_cast<uint64_t>(late) + 1;
  last_ = next_ + late * step;
  next_ = platform::DeadlineAfter(last_, interval_);
}

bool TickSchedule::Due(platform::SteadyTime now) {
  advance(now);
  return pending_ > 0;
}

bool TickSchedule::Take(platform::SteadyTime now) {
  advance(now);
  if (pending_ == 0) return false;
  --pending_;
  return true;
}

uint64_t TickSchedule::TakeAll(platform::SteadyTime now) {
  advance(now);
  const uint64_t taken = pending_;
  pending_ = 0;
  return taken;
}

void TickSchedule::UpdateInterval(platform::Duration newInterval, platform::SteadyTime now) {
  newInterval = bounded(newInterval);
  // Ticks due under the old interval stay due.
  advance(now);
  if (newInterval == interval_) return;
  interval_ = newInterval;
  next_ = std::max(platform::DeadlineAfter(last_, interval_), now);
}

}  // namespace vantorel::shared::utils
