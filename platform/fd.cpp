/*
 * WriteAll loops over write(2), dropping from the view the bytes each call wrote, until nothing is
 * left or a call fails.
 */
#include "platform/fd.hpp"

#include <cerrno>

namespace vantorel::platform {

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace vantorel::platform
