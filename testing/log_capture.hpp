// LogCapture records the messages (without prefix, with a final line feed removed) of every log
// entry written while it lives; the entries still go to standard error. Several may be alive at
// once.
//
// Thread-safety: every member may be called from any thread.
#ifndef VANTOREL_TESTING_LOG_CAPTURE_HPP_
#define VANTOREL_TESTING_LOG_CAPTURE_HPP_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log.hpp"
#include "platform/mutex.hpp"

namespace vantorel::testing {

class LogCapture final : public platform::LogObserver {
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

  void OnLogEntry(std::string_view message) override;

 private:
  mutable platform::Mutex mu_;
  mutable platform::CondVar cv_{&mu_};
  std::vector<std::string> entries_ GUARDED_BY(mu_);
};

}  // namespace vantorel::testing

#endif  // VANTOREL_TESTING_LOG_CAPTURE_HPP_
