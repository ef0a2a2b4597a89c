/*
 * Tests Uuid formatting and parsing. They cover the canonical text of fixed values, each accepted
 * form against one known value, a round trip over varied bytes, each rejection message, and the
 * bytes a failed parse leaves behind.
 */
#include "platform/uuid.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vantorel::platform {
namespace {

constexpr const char* kText = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
// The bytes of kText read pair by pair: "6b" gives 0x6b, "a7" gives 0xa7, and so on.
constexpr Uuid kUuid{{0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1, 0x80, 0xb4, 0x00, 0xc0, 0x4f,
                      0xd4, 0x30, 0xc8}};

TEST(UuidTest, StringIsCanonicalLowerCase) {
  EXPECT_EQ(kUuid.String(), kText);
  EXPECT_EQ(Uuid{}.String(), "00000000-0000-0000-0000-000000000000");
  Uuid all;
  all.bytes.fill(0xff);
  EXPECT_EQ(all.String(), "ffffffff-ffff-ffff-ffff-ffffffffffff");
}

TEST(UuidTest, AcceptedForms) {
  const std::string s = kText;
  const std::string accepted[] = {
      s,
      "urn:uuid:" + s,
      "{" + s + "}",
      "{" + s,  // the closing brace is optional
      "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
      "{6Ba7b810-9dAd-11d1-80B4-00c04fd430C8}",
  };
  for (const std::string& text : accepted) {
    SCOPED_TRACE(text);
    Uuid u;
    Error err = ParseUuid(text, &u);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(u, kUuid);
    EXPECT_EQ(u.String(), kText);
  }
}

TEST(UuidTest, RoundTrip) {
  Uuid u;
  // Gives bytes 3, 20, 37 and so on; 258 at i = 15 wraps to 2. Both hex digits of each byte
  // therefore vary.
  for (size_t i = 0; i < u.bytes.size(); ++i) u.bytes[i] = static_cast<uint8_t>(i * 17 + 3);
  Uuid back;
  ASSERT_TRUE(ParseUuid(u.String(), &back).ok());
  EXPECT_EQ(back, u);
}

TEST(UuidTest, RejectedForms) {
  const std::string s = kText;
  struct Case {
    std::string text;
    std::string message;
  };
  // "URN:UUID:" matches neither prefix, so its "U" is read as the first hex digit. A "}" with no
  // opening "{" counts as too long. The 34-character text leaves only 10 digits for the last
  // group, so it is reported as too short with the whole text echoed.
  const Case cases[] = {
      {"", "uuid: UUID string too short: "},
      {s.substr(0, 31), "uuid: UUID string too short: " + s.substr(0, 31)},
      {"6ba7b8109dad11d180b400c04fd430c8", "uuid: invalid string format"},
      {s + "}", "uuid: UUID string too long: " + s + "}"},
      {"{" + s + "}x", "uuid: UUID string too long: {" + s + "}x"},
      {"{" + s + ")", "uuid: UUID string too long: {" + s + ")"},
      {s + "0", "uuid: UUID string too long: " + s + "0"},
      {"urn:uuid:" + s.substr(0, 23), "uuid: UUID string too short: urn:uuid:" + s.substr(0, 23)},
      {"URN:UUID:" + s, "uuid: invalid character 'U' in UUID string"},  // the prefix is lower case
      {s.substr(0, 35) + " ", "uuid: invalid character ' ' in UUID string"},
      {"6ba7b810_9dad-11d1-80b4-00c04fd430c8", "uuid: invalid string format"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430", "uuid: UUID string too short: " + s.substr(0, 34)},
      {"6ba7b81g-9dad-11d1-80b4-00c04fd430c8", "uuid: invalid character 'g' in UUID string"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c\xc3", "uuid: invalid byte 0xc3 in UUID string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Uuid u;
    Error err = ParseUuid(c.text, &u);
    // The last group takes the trailing space or the 0xc3 byte as a digit, so those cases fail in
    // BadCharacter rather than on length.
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.message(), c.message);
  }
}

// Bytes are stored pair by pair, so the fault at the last pair "zz" leaves bytes 0 to 14 written
// and byte 15 at its fill value.
TEST(UuidTest, FailureKeepsTheBytesReadBeforeIt) {
  Uuid u;
  u.bytes.fill(0xee);
  Error err = ParseUuid("6ba7b810-9dad-11d1-80b4-00c04fd430zz", &u);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "uuid: invalid character 'z' in UUID string");
  for (size_t i = 0; i < 15; ++i) EXPECT_EQ(u.bytes[i], kUuid.bytes[i]) << i;
  EXPECT_EQ(u.bytes[15], 0xee);

  u.bytes.fill(0xee);
  // The "+" before the third group is found after the first two groups have written 4 and 2 bytes,
  // so 6 bytes are set.
  ASSERT_FALSE(ParseUuid("6ba7b810-9dad+11d1-80b4-00c04fd430c8", &u).ok());
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(u.bytes[i], kUuid.bytes[i]) << i;
  for (size_t i = 6; i < 16; ++i) EXPECT_EQ(u.bytes[i], 0xee) << i;
}

}  // namespace
}  // namespace vantorel::platform
