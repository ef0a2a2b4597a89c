/*
 * Checks the identifier layout: big-endian time in bytes 0–7, byte 8 at most 0x3F, distinct random
 * bytes within one instant, and distinct identifiers from several threads, each of which draws
 * from its own random store.
 */
#include "shared/utils/timeuuid.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <set>
#include <thread>
#include <vector>

namespace vantorel::shared::utils {
namespace {

// Reads bytes 0–7 big-endian; casting the result to int64_t gives back the signed instant.
uint64_t timeBits(const platform::Uuid& id) {
  uint64_t t = 0;
  for (size_t i = 0; i < 8; ++i) t = (t << 8) | id.bytes[i];
  return t;
}

// Bytes 8–15; with the top two bits of byte 8 cleared, only 62 of these bits vary.
uint64_t randomBits(const platform::Uuid& id) {
  uint64_t r = 0;
  for (size_t i = 8; i < 16; ++i) r = (r << 8) | id.bytes[i];
  return r;
}

int64_t nowNano() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(TimeUUIDTest, LayoutOfAKnownInstant) {
  // 2016-10-01T12:00:00.25Z
  platform::Uuid id = TimeUUIDAt(1475323200250000000);
  const std::array<uint8_t, 8> want = {0x14, 0x79, 0x66, 0xa2, 0x4f, 0xcb, 0x32, 0x80};
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(id.bytes[i], want[i]) << "byte " << i;
  EXPECT_LE(id.bytes[8], 0x3F);
  const std::string text = id.String();
  ASSERT_EQ(text.size(), 36u);
  EXPECT_EQ(text.substr(0, 19), "147966a2-4fcb-3280-");
  // Byte 8 opens the fourth group at character 19; at most 0x3F, its first hex digit is 0 to 3.
  EXPECT_NE(std::string("0123").find(text[19]), std::string::npos) << text;
}

TEST(TimeUUIDTest, NegativeInstantIsTwosComplementBigEndian) {
  // −2 in two's complement is all one bits except the lowest, so seven bytes 0xFF and a last 0xFE.
  platform::Uuid id = TimeUUIDAt(-2);
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(id.bytes[i], 0xFF) << "byte " << i;
  EXPECT_EQ(id.bytes[7], 0xFE);
}

TEST(TimeUUIDTest, TimeBytesAreTheWallClockAtTheCall) {
  const int64_t before = nowNano();
  platform::Uuid id = NewTimeUUID();
  const int64_t after = nowNano();
  EXPECT_GE(static_cast<int64_t>(timeBits(id)), before);
  EXPECT_LE(static_cast<int64_t>(timeBits(id)), after);
}

TEST(TimeUUIDTest, LaterIdentifiersAreNotSmaller) {
  platform::Uuid prev = NewTimeUUID();
  for (int i = 0; i < 1000; ++i) {
    platform::Uuid next = NewTimeUUID();
    // Only the time bits are compared: identifiers made in the same nanosecond may order either
    // way by their random bytes.
    ASSERT_GE(timeBits(next), timeBits(prev));
    prev = next;
  }
}

TEST(TimeUUIDTest, SameInstantDiffersInRandomBitsAndByte8StaysBelow64) {
  const int64_t instant = nowNano();
  std::set<uint64_t> seen;
  uint8_t byte8_union = 0;
  // Each identifier takes 8 bytes of the 64-byte store, so 2000 draws refill it 250 times.
  for (int i = 0; i < 2000; ++i) {
    platform::Uuid id = TimeUUIDAt(instant);
    ASSERT_EQ(static_cast<int64_t>(timeBits(id)), instant);
    ASSERT_LE(id.bytes[8], 0x3F);
    byte8_union |= id.bytes[8];
    seen.insert(randomBits(id));
  }
  // 62 random bits: a repeat among 2000 draws would mean the random part is not random.
  EXPECT_EQ(seen.size(), 2000u);
  // Every one of the six low bits of byte 8 is used.
  EXPECT_EQ(byte8_union, 0x3F);
}

TEST(TimeUUIDTest, ManyThreadsGetDistinctIdentifiers) {
  constexpr int kThreads = 8;
  constexpr int kEach = 500;
  std::vector<std::vector<platform::Uuid>> made(kThreads);
  {
    // The jthreads join when this block ends, so every list is complete before it is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&made, t] {
        // Each thread appends only to its own list, so no lock is needed.
        for (int i = 0; i < kEach; ++i) made[static_cast<size_t>(t)].push_back(NewTimeUUID());
      });
    }
  }
  std::set<platform::Uuid> all;
  for (const auto& list : made) {
    for (const auto& id : list) {
      EXPECT_LE(id.bytes[8], 0x3F);
      all.insert(id);
    }
  }
  // 8 threads × 500 = 4000 identifiers, all distinct.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace vantorel::shared::utils
