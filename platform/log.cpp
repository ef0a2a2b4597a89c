#include "platform/log.hpp"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/fd.hpp"
#include "platform/mutex.hpp"
#include "platform/redact.hpp"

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

// Entries short enough for one write that a pipe keeps whole share it; a longer one, which a
// pipe may split, is written alone. Taking it shared costs no system call, even when several
// checks log at the same moment.
std::shared_mutex& WriteMutex() {
  static std::shared_mutex mu;
  return mu;
}

// The date and time of an entry made at second `at`, and the space after it, into text (at least
// 32 bytes); returns its length. The one place the entries' date format is written.
size_t FormatPrefix(time_t at, char* text, size_t size) {
  struct tm tm;
  localtime_r(&at, &tm);
  int n = std::snprintf(text, size, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return n > 0 ? std::min(static_cast<size_t>(n), size - 1) : 0;
}

// The date and time of an entry, to the second. Each thread keeps the text of the second it last
// wrote in: the local time conversion takes a process-wide lock of the C library, and a thread
// mostly writes several entries within one second.
void AppendPrefix(std::string& out) {
  struct Cached {
    time_t second = -1;
    char text[32] = {0};
    size_t size = 0;
  };
  thread_local Cached cached;
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec != cached.second) {
    cached.size = FormatPrefix(ts.tv_sec, cached.text, sizeof cached.text);
    cached.second = ts.tv_sec;
  }
  out.append(cached.text, cached.size);
}

}  // namespace

namespace log_internal {

void CleanArgument(std::string& out, size_t from) {
  RedactUserinfoFrom(out, from);
  EscapeControlCharacters(out, from);
}

}  // namespace log_internal

std::string FormatEntryAt(time_t at, std::string_view message) {
  char prefix[32];
  std::string entry(prefix, FormatPrefix(at, prefix, sizeof prefix));
  entry.append(message);
  if (entry.back() != '\n') entry.push_back('\n');
  return entry;
}

void LogMessage(std::string_view message) {
  std::string entry;
  entry.reserve(message.size() + 24);
  AppendPrefix(entry);
  const size_t from = entry.size();
  entry.append(message);
  EscapeControlCharacters(entry, from, /*keep_line_feeds=*/true);
  const size_t written = entry.size() - from;  // the message as written, for the observers
  if (entry.back() != '\n') entry.push_back('\n');
  // One write per entry; nowhere is left to report a failing standard error.
  if (entry.size() <= PIPE_BUF) {
    std::shared_lock<std::shared_mutex> lk(WriteMutex());
    static_cast<void>(WriteAll(STDERR_FILENO, entry));
  } else {
    std::unique_lock<std::shared_mutex> lk(WriteMutex());
    static_cast<void>(WriteAll(STDERR_FILENO, entry));
  }
  if (!any_observer.load()) return;
  ObserverList& observers = Observers();
  MutexLock lk(&observers.mu);
  for (LogObserver* o : observers.list)
    o->OnLogEntry(std::string_view(entry).substr(from, written));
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
