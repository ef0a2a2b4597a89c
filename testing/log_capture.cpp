/*
 * Registers itself as a log observer for its lifetime and appends each message to a list under a
 * mutex, waking every waiter; queries and waits read that list under the same lock, in arrival
 * order.
 */
#include "testing/log_capture.hpp"

#include <algorithm>

namespace vantorel::testing {

LogCapture::LogCapture() { platform::AddLogObserverForTest(this); }

LogCapture::~LogCapture() { platform::RemoveLogObserverForTest(this); }

void LogCapture::OnLogEntry(std::string_view message) {
  std::string m(message);
  // Only one final line feed is removed, so "a\n\n" is stored as "a\n" and an empty message stays
  // empty.
  if (!m.empty() && m.back() == '\n') m.pop_back();
  platform::MutexLock lk(&mu_);
  entries_.push_back(std::move(m));
  cv_.SignalAll();
}

std::vector<std::string> LogCapture::Entries() const {
  platform::MutexLock lk(&mu_);
  return entries_;
}

bool LogCapture::Contains(std::string_view text) const { return Count(text) > 0; }

int LogCapture::Count(std::string_view text) const {
  platform::MutexLock lk(&mu_);
  return static_cast<int>(
      std::count_if(entries_.begin(), entries_.end(),
                    [&](const std::string& e) { return e.find(text) != std::string::npos; }));
}

bool LogCapture::WaitFor(const std::function<bool(const std::vector<std::string>&)>& pred,
                         std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  platform::MutexLock lk(&mu_);
  while (!pred(entries_)) {
    // When the deadline passes, the predicate is checked once more under the lock, so an entry
    // that arrived just before the timeout still counts.
    if (!cv_.WaitUntil(deadline)) return pred(entries_);
  }
  return true;
}

bool LogCapture::WaitForText(std::string_view text, std::chrono::milliseconds timeout) const {
  return WaitFor(
      [&](const std::vector<std::string>& entries) {
        return std::any_of(entries.begin(), entries.end(),
                           [&](const std::string& e) { return e.find(text) != std::string::npos; });
      },
      timeout);
}

}  // namespace vantorel::testing
