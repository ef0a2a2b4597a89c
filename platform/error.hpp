// Error is the outcome of an operation that can fail: empty means success, otherwise it carries a
// message. Errors are values; copying one is cheap and shares the message.
//
// Fixed errors (made once, such as the coordinator client's ErrNotModified) are compared by
// identity: two errors are equal only when one is a copy of the other, so an error made elsewhere
// with the same text never equals a fixed one.
//
// Thread-safety: an Error is immutable once made and may be read from any number of threads.
#ifndef VANTOREL_PLATFORM_ERROR_HPP_
#define VANTOREL_PLATFORM_ERROR_HPP_

#include <memory>
#include <string>
#include <utility>

namespace vantorel::platform {

class [[nodiscard]] Error {
 public:
  // Success.
  Error() = default;

  // A new error with its own identity.
  static Error New(std::string message) {
    Error e;
    e.rep_ = std::make_shared<const std::string>(std::move(message));
    return e;
  }

  bool ok() const { return rep_ == nullptr; }

  // The message; empty for success.
  const std::string& message() const {
    static const std::string kEmpty;
    return rep_ ? *rep_ : kEmpty;
  }

  // The text form used by the formatter (%s and %v).
  const std::string& String() const { return message(); }

  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  std::shared_ptr<const std::string> rep_;
};

// The system's text for an errno value ("No such file or directory"); safe from any thread.
std::string ErrnoText(int err);

}  // namespace vantorel::platform

#endif  // VANTOREL_PLATFORM_ERROR_HPP_
