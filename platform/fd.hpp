// Owned file descriptors and whole writes.
//
// Fd owns one file descriptor and closes it when it goes (or on Reset). Movable, not copyable.
//
// Thread-safety: none of its own; one owner at a time.
#ifndef VANTOREL_PLATFORM_FD_HPP_
#define VANTOREL_PLATFORM_FD_HPP_

#include <unistd.h>

#include <string_view>
#include <utility>

namespace vantorel::platform {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Writes all of data to fd, going on after short writes and interruptions; false when a write
// fails. Unbuffered, so what it wrote survives an _exit right after.
bool WriteAll(int fd, std::string_view data);

}  // namespace vantorel::platform

#endif  // VANTOREL_PLATFORM_FD_HPP_
