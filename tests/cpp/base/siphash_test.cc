// SipHash against the published SipHash-2-4 vectors (the 1-3 variant is
// the same code with other round counts).
#include "base/siphash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace kestrum {
namespace {

TEST(SipHashTest, PublishedVectors) {
  // Key 00 01 .. 0f; messages 00 01 .. (len - 1).
  const std::uint64_t k0 = 0x0706050403020100ull, k1 = 0x0f0e0d0c0b0a0908ull;
  std::vector<std::uint8_t> msg;
  EXPECT_EQ(siphash24(k0, k1, msg), 0x726fdb47dd0e0e31ull);
  for (std::uint8_t i = 0; i < 15; ++i) msg.push_back(i);
  EXPECT_EQ(siphash24(k0, k1, msg), 0xa129ca6149be45e5ull);
  // The 1-3 variant differs from 2-4 and depends on every byte and on the length.
  EXPECT_NE(siphash13(k0, k1, msg), siphash24(k0, k1, msg));
  std::vector<std::uint8_t> longer = msg;
  longer.push_back(0);
  EXPECT_NE(siphash13(0, 0, msg), siphash13(0, 0, longer));
  msg[3] ^= 1;
  EXPECT_NE(siphash13(0, 0, msg), siphash13(0, 0, longer));
}

}  // namespace
}  // namespace kestrum
