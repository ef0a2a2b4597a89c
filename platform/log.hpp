// The process-wide logger. Every entry goes to standard error as the local date and time
// ("2006/01/02 15:04:05 "), the message, and a line feed when the message does not end in one.
// A line feed inside a message starts a line without the prefix.
//
// The arguments of Logf, Println, Fatalf and Fatalln come from outside as often as not (names,
// parameters and errors a coordinator sent, URLs, command lines), while their formats are the
// program's own. So each argument's text, once formatted, has the password of every URL userinfo
// masked (RedactUserinfo: "http://user:xxxxx@host/") and its control characters written escaped
// (\n, \r, \t, \x1b; EscapeControlCharacters): no argument can carry a secret into the log or
// start a line of its own. An argument without "@" or control characters is written exactly as it
// is. LogMessage takes a message as its caller wrote it and masks nothing; it escapes the control
// characters other than line feeds.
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

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

#include "platform/fmt.hpp"

namespace vantorel::platform {

// Writes one entry holding message.
void LogMessage(std::string_view message);

// The entry the logger would write for message at second `at` (local time), line feed included,
// for a writer that cannot call the logger when the entry is due (a signal handler writes it).
std::string FormatEntryAt(time_t at, std::string_view message);

namespace log_internal {
// What the logger does to the text of one argument, out[from:]: passwords masked, control
// characters escaped.
void CleanArgument(std::string& out, size_t from);
}  // namespace log_internal

// Writes one entry and ends the process with exit status 1.
[[noreturn]] void LogFatalMessage(std::string_view message);

template <typename... Args>
void Logf(std::string_view format, const Args&... args) {
  LogMessage(fmt_internal::SprintfEach(&log_internal::CleanArgument, format, args...));
}

// Print-line style: the operands in their default forms separated by single spaces.
template <typename... Args>
void Println(const Args&... args) {
  LogMessage(fmt_internal::SprintEach(&log_internal::CleanArgument, args...));
}

template <typename... Args>
[[noreturn]] void Fatalf(std::string_view format, const Args&... args) {
  LogFatalMessage(fmt_internal::SprintfEach(&log_internal::CleanArgument, format, args...));
}

template <typename... Args>
[[noreturn]] void Fatalln(const Args&... args) {
  LogFatalMessage(fmt_internal::SprintEach(&log_internal::CleanArgument, args...));
}

// Test hook: while added, an observer is handed the message of every entry as it was written,
// escapes included (after it was written). testing/log_capture.hpp builds on it; the product adds
// none.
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
