// The process-wide logger. Every entry goes to standard error as the local date and time
// ("2006/01/02 15:04:05 "), the message, and a line feed when the message does not end in one.
// A line feed inside a message starts a line without the prefix.
//
// Each entry is written whole with one write, so entries from different threads never
// interleave. Fatal entries end the process with exit status 1 right after they are written,
// from whichever thread writes them.
//
// Tests can watch the entries through a LogObserver (testing/log_capture.hpp).
//
// Thread-safety: every function may be called from any thread at any time.
#ifndef VANTOREL_PLATFORM_LOG_HPP_
#define VANTOREL_PLATFORM_LOG_HPP_

#include <string>
#include <string_view>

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

// Test hook: while added, an observer is handed the message of every entry (after it was
// written). testing/log_capture.hpp builds on it; the product adds none.
class LogObserver {
 public:
  virtual void OnLogEntry(std::string_view message) = 0;

 protected:
  ~LogObserver() = default;
};
void AddLogObserverForTest(LogObserver* observer);
void RemoveLogObserverForTest(LogObserver* observer);

}  // namespace vantorel::platform

#endif  // VANTOREL_PLATFORM_LOG_HPP_
