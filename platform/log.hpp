// The process-wide logger. Every entry goes to standard error as the local date and time
// ("2006/01/02 15:04:05 "), the message, and a line feed when the message does not end in one.
// A line feed inside a message starts a line without the prefix.
//
// Each entry is written whole with one write, so entries from different threads never
// interleave. Fatal entries end the process with exit status 1 right after they are written,
// from whichever thread writes them.
//
// Tests can watch the entries through LogCapture.
//
// Thread-safety: every function may be called from any thread at any time.
#ifndef VANTOREL_PLATFORM_LOG_HPP_
#define VANTOREL_PLATFORM_LOG_HPP_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fmt.hpp"

namespace vantorel::platform {

// Writes one entry holding message.
void LogMessage(std::string_view message);

// Writes one entry and ends the process with exit status 1.
[[noreturn]] void LogFatalMessage(std::string_view message);

template <typename... Args>
void Logf(std::string_view format, const Args&... args) {
  LogMessage(Sprintf(format, args...));
}

// Print-line style: the operands in their default forms separated by single spaces.
template <typename... Args>
void Println(const Args&... args) {
  LogMessage(Sprint(args...));
}

template <typename... Args>
[[noreturn]] void Fatalf(std::string_view format, const Args&... args) {
  LogFatalMessage(Sprintf(format, args...));
}

template <typename... Args>
[[noreturn]] void Fatalln(const Args&... args) {
  LogFatalMessage(Sprint(args...));
}

// Records the messages (without prefix, with a final line feed removed) of every entry written
// while it lives. Entries still go to standard error. Several may be alive at once.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The messages so far, in the order they were written.
  std::vector<std::string> Entries() const;
  // Whether some message contains text.
  bool Contains(std::string_view text) const;
  // How many messages contain text.
  int Count(std::string_view text) const;
  // Waits until pred(Entries()) holds or timeout passes; returns whether it holds.
  bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& pred,
               std::chrono::milliseconds timeout) const;
  // Waits until some message contains text.
  bool WaitForText(std::string_view text, std::chrono::milliseconds timeout) const;

  // Called by the logger.
  void Add(std::string_view message);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> entries_;
};

}  // namespace vantorel::platform

#endif  // VANTOREL_PLATFORM_LOG_HPP_
