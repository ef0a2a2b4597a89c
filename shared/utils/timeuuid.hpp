// Time-ordered identifiers: the first 8 bytes are the wall clock's nanoseconds since the Unix epoch
// (signed 64-bit, big-endian), so identifiers made later compare greater byte by byte; the last 8
// bytes come from the system's cryptographic random source, with the top two bits of byte 8
// cleared.
//
// Thread-safety: NewTimeUUID keeps no state and is safe to call from many threads at once.
#ifndef VANTOREL_SHARED_UTILS_TIMEUUID_HPP_
#define VANTOREL_SHARED_UTILS_TIMEUUID_HPP_

#include <cstdint>

#include "platform/uuid.hpp"

namespace vantorel::shared::utils {

// A new identifier stamped with the current wall-clock time. Never fails: if the random source
// cannot be read, the random bytes stay zero.
platform::Uuid NewTimeUUID();

// The same layout for a given instant, in nanoseconds since 1970-01-01T00:00:00Z (negative before
// it). NewTimeUUID is TimeUUIDAt of the current time.
platform::Uuid TimeUUIDAt(int64_t unix_nano);

}  // namespace vantorel::shared::utils

#endif  // VANTOREL_SHARED_UTILS_TIMEUUID_HPP_
