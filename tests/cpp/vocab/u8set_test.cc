#include "vocab/u8set.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bitset>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "absl/container/flat_hash_set.h"

namespace kestrum {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Ref = std::bitset<256>;

std::vector<int> members(const U8Set& s) {
  std::vector<int> out;
  for (std::uint8_t b : s) out.push_back(b);
  return out;
}

std::vector<int> members(const Ref& r) {
  std::vector<int> out;
  for (int b = 0; b < 256; ++b)
    if (r[b]) out.push_back(b);
  return out;
}

void expect_matches(const U8Set& s, const Ref& r) {
  EXPECT_EQ(members(s), members(r));
  EXPECT_EQ(s.count(), r.count());
  EXPECT_EQ(s.is_empty(), r.none());
  EXPECT_EQ(s.is_full(), r.all());
  for (int b = 0; b < 256; ++b) ASSERT_EQ(s.contains(static_cast<std::uint8_t>(b)), r[b]) << b;
  for (unsigned i = 0; i < 4; ++i) {
    std::uint64_t w = 0;
    for (unsigned j = 0; j < 64; ++j)
      if (r[64 * i + j]) w |= std::uint64_t{1} << j;
    EXPECT_EQ(s.word(i), w) << i;
  }
  if (r.none()) {
    EXPECT_FALSE(s.lowest().has_value());
    EXPECT_FALSE(s.highest().has_value());
  } else {
    EXPECT_EQ(*s.lowest(), members(r).front());
    EXPECT_EQ(*s.highest(), members(r).back());
  }
}

std::pair<U8Set, Ref> random_set(std::mt19937_64& rng) {
  const double densities[] = {0.0, 0.02, 0.5, 0.98, 1.0};
  std::bernoulli_distribution pick(densities[rng() % 5]);
  U8Set s;
  Ref r;
  for (int b = 0; b < 256; ++b)
    if (pick(rng)) {
      s.insert(static_cast<std::uint8_t>(b));
      r.set(b);
    }
  return {s, r};
}

TEST(U8SetTest, FromRange) {
  EXPECT_TRUE(U8Set::from_range(10, 9).is_empty());
  const U8Set top = U8Set::from_range(200, 255);
  EXPECT_EQ(top.count(), 56u);
  EXPECT_EQ(members(top).back(), 255);
  EXPECT_EQ(members(top).front(), 200);
  EXPECT_TRUE(U8Set::from_range(0, 255).is_full());
  EXPECT_EQ(U8Set::from_range(0, 255), U8Set::full());
  EXPECT_THAT(members(U8Set::from_range(127, 128)), ElementsAre(127, 128));
  EXPECT_THAT(members(U8Set::from_range(255, 255)), ElementsAre(255));
}

TEST(U8SetTest, FromBytesAndIterationOrder) {
  EXPECT_THAT(members(U8Set::from_bytes(std::string_view("bab"))), ElementsAre(97, 98));
  const std::uint8_t bytes[] = {200, 3};
  EXPECT_THAT(members(U8Set::from_bytes(bytes)), ElementsAre(3, 200));
  EXPECT_TRUE(U8Set::from_bytes(std::string_view()).is_empty());
  U8SetIter it = U8Set::from_bytes(bytes).iter();
  EXPECT_EQ(it.next(), std::optional<std::uint8_t>(3));
  EXPECT_EQ(it.next(), std::optional<std::uint8_t>(200));
  EXPECT_EQ(it.next(), std::nullopt);
  EXPECT_THAT(members(U8Set::from_bytes(std::string_view("\x80\x7f\x00\xff", 4))),
              ElementsAre(0, 127, 128, 255));
}

TEST(U8SetTest, DebugText) {
  EXPECT_EQ(U8Set::from_range(0, 15).debug_string(),
            "U8Set([0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15])");
  EXPECT_EQ(U8Set::from_range(0, 16).debug_string(), "U8Set(17 bytes)");
  EXPECT_EQ(U8Set().debug_string(), "U8Set([])");
  EXPECT_EQ(U8Set::full().debug_string(), "U8Set(256 bytes)");
}

TEST(U8SetTest, HashMapKey) {
  absl::flat_hash_set<U8Set> seen;
  seen.insert(U8Set::from_range(1, 5));
  seen.insert(U8Set::from_range(1, 5));
  seen.insert(U8Set::from_byte(200));
  seen.insert(U8Set::from_byte(72));  // same bit position in the other half
  EXPECT_EQ(seen.size(), 3u);
}

TEST(U8SetTest, RandomOperationsMatchReference) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 500; ++round) {
    auto [a, ra] = random_set(rng);
    auto [b, rb] = random_set(rng);
    SCOPED_TRACE(round);
    expect_matches(a, ra);
    expect_matches(a.union_(b), ra | rb);
    expect_matches(a | b, ra | rb);
    expect_matches(a.intersection(b), ra & rb);
    expect_matches(a & b, ra & rb);
    expect_matches(a.difference(b), ra & ~rb);
    expect_matches(a.complement(), ~ra);
    expect_matches(~a, ~ra);
    EXPECT_EQ(a.is_subset(b), (ra & ~rb).none());
    EXPECT_EQ(a.is_disjoint(b), (ra & rb).none());
    EXPECT_EQ(a == b, ra == rb);
    U8Set c = a;
    Ref rc = ra;
    const std::uint8_t x = static_cast<std::uint8_t>(rng());
    c.remove(x);
    rc.reset(x);
    expect_matches(c, rc);
    const std::uint8_t lo = static_cast<std::uint8_t>(rng()), hi = static_cast<std::uint8_t>(rng());
    Ref range;
    for (int v = lo; v <= hi; ++v) range.set(v);
    expect_matches(U8Set::from_range(lo, hi), range);
  }
}

// ---- binary form ----

TEST(U8SetBinaryTest, LayoutAndRoundTrip) {
  const std::uint8_t bytes[] = {0, 64, 127, 128, 255};
  const U8Set s = U8Set::from_bytes(bytes);
  ByteWriter w;
  s.write_binary(w);
  const std::vector<std::uint8_t> out = w.take();
  ASSERT_EQ(out.size(), 32u);
  EXPECT_EQ(out[0], 1);          // byte 0: lo, bit 0
  EXPECT_EQ(out[8], 1);          // byte 64: lo, bit 64 (second 8 bytes)
  EXPECT_EQ(out[15], 0x80);      // byte 127: top bit of lo
  EXPECT_EQ(out[16], 1);         // byte 128: hi, bit 0
  EXPECT_EQ(out[31], 0x80);      // byte 255
  ByteReader in(out);
  Result<U8Set> back = U8Set::read_binary(in);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, s);
  EXPECT_TRUE(in.at_end());
  for (std::size_t cut = 0; cut < out.size(); ++cut) {
    ByteReader part(std::span<const std::uint8_t>(out).first(cut));
    Result<U8Set> r = U8Set::read_binary(part);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(), HasSubstr("end of input"));
    EXPECT_EQ(part.position(), 0u);
  }
}

// ---- JSON form ----

TEST(U8SetJsonTest, AcceptedShapes) {
  const std::uint8_t bytes[] = {0, 127, 128, 255};
  const U8Set expect = U8Set::from_bytes(bytes);
  // lo = 2^127 + 1, hi = 2^127 + 1.
  const std::string v = "170141183460469231731687303715884105729";
  for (const std::string& text : {
           R"({"lo": )" + v + R"(, "hi": )" + v + "}",
           R"({"hi": )" + v + R"(, "other": [1, 2], "lo": )" + v + "}",
           "[" + v + ", " + v + "]",
       }) {
    SCOPED_TRACE(text);
    Result<U8Set> r = U8Set::from_json_text(text);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(*r, expect);
  }
  Result<U8Set> full = U8Set::from_json_text(
      R"({"lo": 340282366920938463463374607431768211455, "hi": 340282366920938463463374607431768211455})");
  ASSERT_TRUE(full.ok()) << full.error().display();
  EXPECT_TRUE(full->is_full());
  Result<U8Set> small = U8Set::from_json_text(R"({"lo": 6, "hi": 0})");
  ASSERT_TRUE(small.ok());
  EXPECT_THAT(members(*small), ElementsAre(1, 2));
}

TEST(U8SetJsonTest, Errors) {
  struct Case {
    const char* text;
    const char* message;
  };
  const std::vector<Case> cases = {
      {R"({"hi": 0})", "missing field `lo`"},
      {R"({"lo": 0})", "missing field `hi`"},
      {R"({"lo": 0, "lo": 0, "hi": 0})", "duplicate field `lo`"},
      {R"({"lo": 0, "hi": 0, "hi": 1})", "duplicate field `hi`"},
      {R"([1])", "invalid length 1, expected struct U8Set with 2 elements"},
      {R"(true)", "invalid type: boolean `true`, expected struct U8Set"},
      {R"("ab")", "invalid type: string \"ab\", expected struct U8Set"},
      // 2^128 does not fit a half.
      {R"({"lo": 340282366920938463463374607431768211456, "hi": 0})",
       "invalid value: integer `340282366920938463463374607431768211456`, expected u128"},
      {R"({"lo": -3, "hi": 0})", "invalid value: integer `-3`, expected u128"},
      {R"({"lo": 1e3, "hi": 0})", "invalid type: floating point `1e3`, expected u128"},
      {R"({"lo": [], "hi": 0})", "invalid type: sequence, expected u128"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<U8Set> r = U8Set::from_json_text(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), Error::Kind::Serialization);
    EXPECT_THAT(r.error().message(), HasSubstr(c.message));
  }
}

}  // namespace
}  // namespace kestrum
