#include "platform/timer.hpp"

#include <exception>
#include <string>

#include "platform/log.hpp"

namespace vantorel::platform {

namespace timer_internal {

TimerId TimerQueue::Add(SteadyTime deadline, std::function<void()> callback) {
  TimerId id = next_id_++;
  by_deadline_.emplace(Key{deadline, id}, std::move(callback));
  deadline_of_.emplace(id, deadline);
  return id;
}

bool TimerQueue::Remove(TimerId id, std::function<void()>* out) {
  auto it = deadline_of_.find(id);
  if (it == deadline_of_.end()) return false;
  auto node = by_deadline_.extract(Key{it->second, id});
  deadline_of_.erase(it);
  *out = std::move(node.mapped());
  return true;
}

std::function<void()> TimerQueue::PopEarliest() {
  auto node = by_deadline_.extract(by_deadline_.begin());
  deadline_of_.erase(node.key().second);
  return std::move(node.mapped());
}

// A callback is the caller's code; an exception from it must not end the timer thread.
void RunCallback(const std::function<void()>& callback) {
  try {
    callback();
  } catch (const std::exception& e) {
    Logf("Timer callback failed: %s", std::string(e.what()));
  } catch (...) {
    Logf("Timer callback failed.");
  }
}

}  // namespace timer_internal

}  // namespace vantorel::platform
