#include "lexer/utf8_ranges.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace kestrum::lexer {
namespace {

std::string show(const std::vector<Utf8Sequence>& seqs) {
  std::string out;
  char buf[16];
  for (const auto& s : seqs) {
    for (const auto& r : s.view()) {
      snprintf(buf, sizeof buf, "[%02X-%02X]", r.lo, r.hi);
      out += buf;
    }
    out += ' ';
  }
  return out;
}

// Independent decoder of a well-formed encoding, used to order sequences.
uint32_t decode(const uint8_t* b, size_t n) {
  if (n == 1) return b[0];
  uint32_t cp = b[0] & (0xFF >> (n + 1));
  for (size_t i = 1; i < n; ++i) cp = (cp << 6) | (b[i] & 0x3F);
  return cp;
}

// Checks, against every code point, that [lo, hi] splits into sequences
// that match each member's encoding exactly once and nothing else.
void check_exhaustive(uint32_t lo, uint32_t hi) {
  SCOPED_TRACE(::testing::Message() << std::hex << "range " << lo << ".." << hi);
  auto seqs = utf8_sequences(lo, hi);

  uint64_t product_total = 0;
  uint32_t prev_max = 0;
  bool first = true;
  for (const auto& s : seqs) {
    ASSERT_GE(s.len, 1);
    ASSERT_LE(s.len, 4);
    uint64_t size = 1;
    uint8_t a[4]{}, b[4]{};
    for (size_t i = 0; i < s.len; ++i) {
      ASSERT_LE(s.ranges[i].lo, s.ranges[i].hi);
      size *= s.ranges[i].hi - s.ranges[i].lo + 1;
      a[i] = s.ranges[i].lo;
      b[i] = s.ranges[i].hi;
    }
    product_total += size;
    uint32_t mn = decode(a, s.len), mx = decode(b, s.len);
    if (!first) {
      ASSERT_LT(prev_max, mn) << "sequences not in increasing order";
    }
    prev_max = mx;
    first = false;
  }

  uint64_t members = 0;
  for (uint32_t cp = 0; cp <= kMaxScalarValue; ++cp) {
    if (!is_scalar_value(cp)) continue;
    uint8_t enc[4];
    size_t n = encode_utf8(cp, enc);
    int hits = 0;
    for (const auto& s : seqs) hits += s.matches({enc, n});
    bool member = cp >= lo && cp <= hi;
    members += member;
    ASSERT_EQ(hits, member ? 1 : 0) << "code point " << std::hex << cp;
  }
  // Every member matched once and the products hold nothing else (no
  // surrogate, overlong or out-of-range byte strings).
  ASSERT_EQ(product_total, members);
}

TEST(Utf8Ranges, EncodeMatchesKnownBytes) {
  struct Case {
    uint32_t cp;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {0x00, {0x00}},
      {0x7F, {0x7F}},
      {0x80, {0xC2, 0x80}},
      {0xE9, {0xC3, 0xA9}},
      {0x7FF, {0xDF, 0xBF}},
      {0x800, {0xE0, 0xA0, 0x80}},
      {0xD7FF, {0xED, 0x9F, 0xBF}},
      {0xE000, {0xEE, 0x80, 0x80}},
      {0xFFFF, {0xEF, 0xBF, 0xBF}},
      {0x10000, {0xF0, 0x90, 0x80, 0x80}},
      {0x1F600, {0xF0, 0x9F, 0x98, 0x80}},
      {0x10FFFF, {0xF4, 0x8F, 0xBF, 0xBF}},
  };
  for (const auto& c : cases) {
    uint8_t out[4];
    size_t n = encode_utf8(c.cp, out);
    EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.bytes) << std::hex << c.cp;
  }
}

TEST(Utf8Ranges, KnownDecompositions) {
  struct Case {
    uint32_t lo, hi;
    const char* text;
  } cases[] = {
      {0x61, 0xE9, "[61-7F] [C2-C2][80-BF] [C3-C3][80-A9] "},
      {0x41, 0x41, "[41-41] "},
      {0xE9, 0xE9, "[C3-C3][A9-A9] "},
      {0x0, 0x10FFFF,
       "[00-7F] [C2-DF][80-BF] [E0-E0][A0-BF][80-BF] [E1-EC][80-BF][80-BF] "
       "[ED-ED][80-9F][80-BF] [EE-EF][80-BF][80-BF] [F0-F0][90-BF][80-BF][80-BF] "
       "[F1-F3][80-BF][80-BF][80-BF] [F4-F4][80-8F][80-BF][80-BF] "},
      {0xD800, 0xDFFF, ""},
      {0x10, 0x5, ""},
      {0x10FFFF, 0xFFFFFFFF, "[F4-F4][8F-8F][BF-BF][BF-BF] "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(utf8_sequences(c.lo, c.hi)), c.text) << std::hex << c.lo << ".." << c.hi;
  }
}

TEST(Utf8Ranges, ExhaustiveOverCodePointSpace) {
  const uint32_t edges[] = {0,      0x7F,   0x80,    0x7FF,   0x800,    0xFFF,   0x1000,
                            0xD7FF, 0xD800, 0xDFFF,  0xE000,  0xFFFF,   0x10000, 0x3FFFF,
                            0x40000, 0xFFFFF, 0x100000, 0x10FFFF};
  check_exhaustive(0, kMaxScalarValue);
  check_exhaustive(0x61, 0xE9);
  check_exhaustive(0xD800, 0xE000);
  check_exhaustive(0xD7FF, 0xD800);
  // Ranges between neighbouring boundary values and across several of them.
  for (size_t i = 0; i + 1 < std::size(edges); ++i) {
    check_exhaustive(edges[i], edges[i + 1]);
    if (i + 3 < std::size(edges)) check_exhaustive(edges[i] + 1, edges[i + 3] - 1);
  }
  std::mt19937 rng(12345);
  for (int i = 0; i < 12; ++i) {
    uint32_t a = rng() % (kMaxScalarValue + 1), b = rng() % (kMaxScalarValue + 1);
    if (i % 3 == 0) b = a + rng() % 5000;  // short ranges hit odd alignments
    check_exhaustive(std::min(a, b), std::max(a, b));
  }
}

}  // namespace
}  // namespace kestrum::lexer
