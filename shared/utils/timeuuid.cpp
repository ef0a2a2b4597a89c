#include "shared/utils/timeuuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>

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

// The same bytes, drawn from the kernel eight identifiers' worth at a time: one system call less
// per check result on most results. Each thread has its own store, so no two identifiers share
// bytes.
void takeRandom(uint8_t* buf, size_t len) {
  struct Store {
    uint8_t bytes[64];
    size_t used = sizeof bytes;
  };
  thread_local Store store;
  if (len > sizeof store.bytes) {
    fillRandom(buf, len);
    return;
  }
  if (store.used + len > sizeof store.bytes) {
    fillRandom(store.bytes, sizeof store.bytes);
    store.used = 0;
  }
  std::memcpy(buf, store.bytes + store.used, len);
  // Bytes handed out are not kept.
  std::memset(store.bytes + store.used, 0, len);
  store.used += len;
}

}  // namespace

platform::Uuid TimeUUIDAt(int64_t unix_nano) {
  platform::Uuid id;
  const auto t = static_cast<uint64_t>(unix_nano);
  for (int i = 0; i < 8; ++i)
    id.bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(t >> (56 - 8 * i));
  takeRandom(id.bytes.data() + 8, 8);
  id.bytes[8] &= 0x3F;
  return id;
}

platform::Uuid NewTimeUUID() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return TimeUUIDAt(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
}

}  // namespace vantorel::shared::utils
