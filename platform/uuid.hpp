// Uuid is a 16-byte identifier held by value. Its text form is canonical: 36 characters of
// lower-case hexadecimal digits in groups of 8, 4, 4, 4 and 12 joined by "-".
//
// Thread-safety: plain value; functions keep no state.
#ifndef VANTOREL_PLATFORM_UUID_HPP_
#define VANTOREL_PLATFORM_UUID_HPP_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace vantorel::platform {

struct Uuid {
  std::array<uint8_t, 16> bytes{};

  // The canonical text form.
  std::string String() const;

  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

// Reads the canonical form, the same behind "urn:uuid:", or behind "{" with or without a closing
// "}"; digits of either case. On failure *out holds the bytes of the groups read before the fault.
// Messages: "uuid: UUID string too short: <text>", "uuid: invalid string format",
// "uuid: UUID string too long: <text>", and one naming a character that is not a hex digit.
Error ParseUuid(std::string_view text, Uuid* out);

}  // namespace vantorel::platform

#endif  // VANTOREL_PLATFORM_UUID_HPP_
