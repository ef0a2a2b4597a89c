#include "platform/log.hpp"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fd.hpp"
#include "platform/mutex.hpp"

namespace vantorel::platform {

namespace {

struct ObserverList {
  Mutex mu;
  std::vector<LogObserver*> list GUARDED_BY(mu);
};

ObserverList& Observers() {
  static ObserverList observers;
  return observers;
}

// Spares every entry the observers' lock while there are none (always, outside tests).
std::atomic<bool> any_observer{false};

std::mutex& WriteMutex() {
  static std::mutex mu;
  return mu;
}

void AppendPrefix(std::string& out) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  localtime_r(&ts.tv_sec, &tm);
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (n > 0) out.append(buf, static_cast<size_t>(std::min<int>(n, sizeof buf - 1)));
}

}  // namespace

void LogMessage(std::string_view message) {
  std::string entry;
  entry.reserve(message.size() + 24);
  AppendPrefix(entry);
  entry.append(message);
  if (entry.empty() || entry.back() != '\n') entry.push_back('\n');
  {
    // One write per entry; the lock keeps a partial write from being split by another entry.
    std::lock_guard<std::mutex> lk(WriteMutex());
    // Nowhere is left to report a failing standard error.
    static_cast<void>(WriteAll(STDERR_FILENO, entry));
  }
  if (!any_observer.load()) return;
  ObserverList& observers = Observers();
  MutexLock lk(&observers.mu);
  for (LogObserver* o : observers.list) o->OnLogEntry(message);
}

void LogFatalMessage(std::string_view message) {
  LogMessage(message);
  std::fflush(stdout);
  // Ends every thread at once, without running destructors under their feet.
  _exit(1);
}

void AddLogObserverForTest(LogObserver* observer) {
  ObserverList& observers = Observers();
  MutexLock lk(&observers.mu);
  observers.list.push_back(observer);
  any_observer.store(true);
}

void RemoveLogObserverForTest(LogObserver* observer) {
  ObserverList& observers = Observers();
  MutexLock lk(&observers.mu);
  auto& v = observers.list;
  v.erase(std::remove(v.begin(), v.end(), observer), v.end());
  any_observer.store(!v.empty());
}

}  // namespace vantorel::platform
