#include "platform/log.hpp"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

namespace vantorel::platform {

namespace {

std::mutex& CaptureMutex() {
  static std::mutex mu;
  return mu;
}

std::vector<LogCapture*>& Captures() {
  static std::vector<LogCapture*> captures;
  return captures;
}

// How many captures are alive, so that an entry written with none (the agent's case) takes no
// second lock.
std::atomic<int> live_captures{0};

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

void WriteAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // Nowhere left to report a failing standard error.
    }
    done += static_cast<size_t>(n);
  }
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
    WriteAll(STDERR_FILENO, entry);
  }
  if (live_captures.load(std::memory_order_acquire) == 0) return;
  std::lock_guard<std::mutex> lk(CaptureMutex());
  for (LogCapture* c : Captures()) c->Add(message);
}

void LogFatalMessage(std::string_view message) {
  LogMessage(message);
  std::fflush(stdout);
  // Ends every thread at once, without running destructors under their feet.
  _exit(1);
}

LogCapture::LogCapture() {
  std::lock_guard<std::mutex> lk(CaptureMutex());
  Captures().push_back(this);
  live_captures.fetch_add(1, std::memory_order_release);
}

LogCapture::~LogCapture() {
  std::lock_guard<std::mutex> lk(CaptureMutex());
  auto& v = Captures();
  v.erase(std::remove(v.begin(), v.end(), this), v.end());
  live_captures.fetch_sub(1, std::memory_order_release);
}

void LogCapture::Add(std::string_view message) {
  std::string m(message);
  if (!m.empty() && m.back() == '\n') m.pop_back();
  std::lock_guard<std::mutex> lk(mu_);
  entries_.push_back(std::move(m));
  cv_.notify_all();
}

std::vector<std::string> LogCapture::Entries() const {
  std::lock_guard<std::mutex> lk(mu_);
  return entries_;
}

bool LogCapture::Contains(std::string_view text) const { return Count(text) > 0; }

int LogCapture::Count(std::string_view text) const {
  std::lock_guard<std::mutex> lk(mu_);
  return static_cast<int>(std::count_if(entries_.begin(), entries_.end(), [&](const std::string& e) {
    return e.find(text) != std::string::npos;
  }));
}

bool LogCapture::WaitFor(const std::function<bool(const std::vector<std::string>&)>& pred,
                         std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return pred(entries_); });
}

bool LogCapture::WaitForText(std::string_view text, std::chrono::milliseconds timeout) const {
  return WaitFor(
      [&](const std::vector<std::string>& entries) {
        return std::any_of(entries.begin(), entries.end(), [&](const std::string& e) {
          return e.find(text) != std::string::npos;
        });
      },
      timeout);
}

}  // namespace vantorel::platform
