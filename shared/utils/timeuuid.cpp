#include "shared/utils/timeuuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vantorel::shared::utils {

namespace {

// Fills buf from the kernel's cryptographic random source. Bytes it cannot fill stay as they are.
void fillRandom(uint8_t* buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = getrandom(buf + done, len - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    done += static_cast<size_t>(n);
  }
}

}  // namespace

platform::Uuid TimeUUIDAt(int64_t unix_nano) {
  platform::Uuid id;
  const auto t = static_cast<uint64_t>(unix_nano);
  for (int i = 0; i < 8; ++i)
    id.bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(t >> (56 - 8 * i));
  fillRandom(id.bytes.data() + 8, 8);
  id.bytes[8] &= 0x3F;
  return id;
}

platform::Uuid NewTimeUUID() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return TimeUUIDAt(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
}

}  // namespace vantorel::shared::utils
