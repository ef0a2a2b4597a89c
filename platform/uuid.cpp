/*
 * Formats a Uuid as canonical text and parses the accepted text forms back. ParseUuid drops an
 * optional "urn:uuid:" or "{" prefix, then walks the five groups of kGroups, requiring a "-"
 * before each group after the first. It writes each hex pair straight into out, and on failure
 * returns one of the fixed messages built by the helpers.
 */
#include "platform/uuid.hpp"

#include <cstdio>
#include <iterator>

namespace vantorel::platform {

namespace {

// Group lengths in hex digits. They add up to 32 digits, which is the 16 bytes, and each is even
// so pairs never straddle a dash.
constexpr size_t kGroups[] = {8, 4, 4, 4, 12};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error TooShort(std::string_view text) {
  return Error::New("uuid: UUID string too short: " + std::string(text));
}

Error TooLong(std::string_view text) {
  return Error::New("uuid: UUID string too long: " + std::string(text));
}

// Printable ASCII is quoted as a character; any other byte is shown in hex, e.g. 0xc3 gives
// "invalid byte 0xc3".
Error BadCharacter(char c) {
  char buf[64];
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) {
    std::snprintf(buf, sizeof buf, "uuid: invalid character '%c' in UUID string", c);
  } else {
    std::snprintf(buf, sizeof buf, "uuid: invalid byte 0x%02x in UUID string", u);
  }
  return Error::New(buf);
}

}  // namespace

std::string Uuid::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 digit groups.
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[bytes[i] >> 4]);
    s.push_back(kHex[bytes[i] & 0x0f]);
  }
  return s;
}

// Bytes are written pair by pair as they are read, so a failure leaves the bytes read before it.
Error ParseUuid(std::string_view text, Uuid* out) {
  // 32 is the digit count without dashes; a 32-digit undashed text passes this check and then
  // fails with "invalid string format". The check also keeps front() off an empty text.
  if (text.size() < 32) return TooShort(text);

  std::string_view t = text;
  bool braced = false;
  // The prefix match is case-sensitive.
  if (t.substr(0, 9) == "urn:uuid:") {
    t.remove_prefix(9);
  } else if (t.front() == '{') {
    braced = true;
    t.remove_prefix(1);
  }

  size_t b = 0;
  for (size_t g = 0; g < std::size(kGroups); ++g) {
    const size_t group = kGroups[g];
    if (g > 0) {
      if (t.empty()) return TooShort(text);
      if (t.front() != '-') return Error::New("uuid: invalid string format");
      t.remove_prefix(1);
    }
    if (t.size() < group) return TooShort(text);
    // The last group may be followed only by the "}" that closes a braced form.
    if (g == 4 && t.size() > group && !(braced && t.size() == group + 1 && t[group] == '}')) {
      return TooLong(text);
    }
    for (size_t i = 0; i < group; i += 2) {
      int hi = HexValue(t[i]);
      if (hi < 0) return BadCharacter(t[i]);
      int lo = HexValue(t[i + 1]);
      if (lo < 0) return BadCharacter(t[i + 1]);
      out->bytes[b++] = static_cast<uint8_t>(hi << 4 | lo);
    }
    t.remove_prefix(group);
  }
  return Error();
}

}  // namespace vantorel::platform
