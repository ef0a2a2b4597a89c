// Deadlines on the steady clock, for bounded waits: a deadline some span from now that never
// overflows the clock, and the milliseconds left until one in the form poll(2) takes.
//
// Thread-safety: stateless.
#ifndef VANTOREL_PLATFORM_DEADLINE_HPP_
#define VANTOREL_PLATFORM_DEADLINE_HPP_

#include <chrono>

#include "platform/time.hpp"

namespace vantorel::platform {

using SteadyTime = std::chrono::steady_clock::time_point;

// now + delay, a negative delay counting as zero and saturating at the end of the clock's range.
SteadyTime DeadlineAfter(SteadyTime now, Duration delay);

// The same from the steady clock's present.
SteadyTime DeadlineIn(Duration delay);

// Milliseconds left until deadline, rounded up so that a bound under one millisecond still waits;
// 0 once it has passed; capped so that it fits poll's timeout.
int PollTimeoutMs(SteadyTime deadline);

}  // namespace vantorel::platform

#endif  // VANTOREL_PLATFORM_DEADLINE_HPP_
