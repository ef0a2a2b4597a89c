/*
 * Implements TimerAlarm with an absolute timerfd armed by Set and drained by Wait; without the
 * descriptor, Set only records the time in at_ and Wait polls for the earlier of that time and
 * look_every from now.
 */
#include "platform/alarm.hpp"

#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "platform/deadline.hpp"

namespace vantorel::platform {

TimerAlarm::TimerAlarm(Duration look_every)
    : fd_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)), look_every_(look_every) {}

SteadyTime TimerAlarm::Now() const { return std::chrono::steady_clock::now(); }

void TimerAlarm::Set(SteadyTime at) {
  at_.store(at.time_since_epoch().count(), std::memory_order_relaxed);
  if (!fd_.valid()) return;
  // A time that has passed rings at once; zero would stop the timer instead, as does max().
  int64_t ns = 0;
  if (at != SteadyTime::max()) {
    ns = std::max<int64_t>(
        1, std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
  }
  // it_interval stays zero, so the timer rings once rather than repeating, and the zero it_value
  // left for max() disarms it.
  itimerspec when{};
  when.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
  when.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
  ::timerfd_settime(fd_.get(), TFD_TIMER_ABSTIME, &when, nullptr);
}

void TimerAlarm::Wait() {
  if (!fd_.valid()) {
    const SteadyTime at{SteadyTime::duration(at_.load(std::memory_order_relaxed))};
    ::poll(nullptr, 0, PollTimeoutMs(std::min(at, DeadlineIn(look_every_))));
    return;
  }
  pollfd p{fd_.get(), POLLIN, 0};
  ::poll(&p, 1, -1);
  uint64_t rings = 0;
  // Reading the expiry count clears the readable state, so the next Wait blocks until the timer
  // rings again; the nonblocking read simply fails when poll returned early.
  [[maybe_unused]] ssize_t n = ::read(fd_.get(), &rings, sizeof rings);
}

}  // namespace vantorel::platform
