#include "weight/packed_weight_pool.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "weight/weight_builder.h"
#include "weight/weight_intern.h"
#include "weight/weight_pool.h"

namespace kestrum {
namespace {

std::vector<uint8_t> hex(std::string_view text) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : text)
    if (c != ' ') digits.push_back(c);
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// Two token sets {7} and {9, 10}; weight 0 = {3..=5 -> set 0, 9 -> set 1},
// weight 1 = the full weight.
constexpr const char* kExample =
    "57 50 4C 33 02 03 01 07 00 03 01 09 01 02 08 00 02 03 02 00 03 00 01 01 01";

PackedRuntimeWeightPool load(std::string_view text) {
  auto pool = PackedRuntimeWeightPool::from_packed_bytes(hex(text));
  if (!pool.ok()) ADD_FAILURE() << pool.error();
  return pool.ok() ? std::move(pool).value() : PackedRuntimeWeightPool();
}

std::string load_error(std::string_view text) {
  auto pool = PackedRuntimeWeightPool::from_packed_bytes(hex(text));
  return pool.ok() ? "<ok>" : pool.error().message();
}

std::vector<std::pair<uint32_t, uint32_t>> ranges_of(const PackedRuntimePoolTokenSetRef& set) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  set.for_each_range([&](uint32_t s, uint32_t e) { out.emplace_back(s, e); });
  return out;
}

TEST(PackedRuntimeWeightPoolTest, WorkedExample) {
  const PackedRuntimeWeightPool pool = load(kExample);
  EXPECT_EQ(pool.token_spans()[0], (PackedRuntimeTokenSpan{6, 3}));
  EXPECT_EQ(pool.token_spans()[1], (PackedRuntimeTokenSpan{10, 3}));
  ASSERT_EQ(pool.weight_count(), 2u);
  EXPECT_EQ(pool.weight_spans()[0], (PackedRuntimeWeightSpan{15, 8, 2, false}));
  EXPECT_EQ(pool.weight_spans()[1], (PackedRuntimeWeightSpan{24, 1, 0, true}));
  EXPECT_EQ(*PackedRuntimeWeightPool::peek_weight_count(hex(kExample)), 2u);

  const PackedRuntimePoolWeightRef w0 = pool.weight(0);
  struct Lookup {
    uint32_t tsid;
    int set;  // -1: none
  } lookups[] = {{2, -1}, {3, 0}, {4, 0}, {5, 0}, {6, -1}, {9, 1}, {10, -1}, {UINT32_MAX, -1}};
  for (const Lookup& l : lookups) {
    SCOPED_TRACE(l.tsid);
    const auto found = w0.token_set_for_tsid(l.tsid);
    ASSERT_EQ(found.has_value(), l.set >= 0);
    if (found) {
      EXPECT_EQ(found->index, static_cast<uint32_t>(l.set));
    }
  }
  const auto entries = w0.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].first, (U32Range{3, 5}));
  EXPECT_EQ(entries[0].second.index, 0u);
  EXPECT_EQ(entries[1].first, (U32Range{9, 9}));
  EXPECT_EQ(entries[1].second.index, 1u);
  EXPECT_EQ(ranges_of(entries[1].second), (std::vector<std::pair<uint32_t, uint32_t>>{{9, 10}}));

  const PackedRuntimePoolWeightRef w1 = pool.weight(1);
  EXPECT_TRUE(w1.is_full());
  EXPECT_TRUE(w1.entries().empty());
  EXPECT_FALSE(w1.token_set_for_tsid(0));
  EXPECT_FALSE(w1.token_set_for_tsid(UINT32_MAX));

  EXPECT_EQ(pool.weight_spans()[0].debug_string(),
            "PackedRuntimeWeightSpan { body_start: 15, body_len: 8, entry_count: 2, full: false }");
  EXPECT_EQ(pool.debug_string(),
            "PackedRuntimeWeightPool { wire: <25 bytes>, token_spans: [PackedRuntimeTokenSpan { "
            "offset: 6, length: 3 }, PackedRuntimeTokenSpan { offset: 10, length: 3 }], "
            "weight_spans: [PackedRuntimeWeightSpan { body_start: 15, body_len: 8, entry_count: 2, "
            "full: false }, PackedRuntimeWeightSpan { body_start: 24, body_len: 1, entry_count: 0, "
            "full: true }] }");
}

TEST(PackedRuntimeWeightPoolTest, IndicesPastTheEnd) {
  const PackedRuntimeWeightPool pool = load(kExample);
  EXPECT_FALSE(pool.weight(2).valid());
  EXPECT_FALSE(pool.weight(2).token_set_for_tsid(3));
  EXPECT_TRUE(pool.weight(2).entries().empty());
  EXPECT_FALSE(pool.token_set(2));
}

TEST(PackedRuntimeWeightPoolTest, EmptyPool) {
  const PackedRuntimeWeightPool pool = load("57 50 4C 33 00 00");
  EXPECT_EQ(pool.weight_count(), 0u);
  EXPECT_EQ(pool.token_set_count(), 0u);
  EXPECT_EQ(*PackedRuntimeWeightPool::peek_weight_count(hex("57 50 4C 33 00 00")), 0u);
}

TEST(PackedRuntimeWeightPoolTest, LoadErrors) {
  struct Case {
    const char* name;
    const char* bytes;
    const char* error;
  } cases[] = {
      {"short", "57 50 4C", "packed runtime Weight pool requires WPL3"},
      {"older layout", "57 50 4C 32 00 00 00", "packed runtime Weight pool requires WPL3"},
      {"magic alone", "57 50 4C 33", "truncated packed Weight-pool varint"},
      {"token-set record too long", "57 50 4C 33 01 05 00", "truncated packed Weight-pool token set"},
      {"weight record too long", "57 50 4C 33 00 01 03 00", "truncated packed Weight-pool weight"},
      {"full weight with more bytes", "57 50 4C 33 00 01 02 01 00", "trailing bytes in packed full weight"},
      {"zero-length weight record", "57 50 4C 33 00 01 00", "truncated packed Weight-pool tag"},
      {"bad tag", "57 50 4C 33 00 01 01 02", "invalid packed Weight-pool tag"},
      {"listed weight without E", "57 50 4C 33 00 01 01 00", "truncated packed Weight-pool varint"},
      {"trailing byte", "57 50 4C 33 00 01 01 01 00", "trailing bytes in packed Weight pool"},
      {"E varint overflows", "57 50 4C 33 00 01 06 00 FF FF FF FF 10",
       "overflowing packed Weight-pool u32 varint"},
      // Bodies are checked at load with the pool decoder's errors.
      {"token set with trailing byte", "57 50 4C 33 01 04 01 07 00 00 00",
       "trailing bytes in packed token set"},
      {"touching token ranges", "57 50 4C 33 01 05 02 01 00 00 00 00",
       "invalid packed token set: touching ranges"},
      {"token-set index T",
       "57 50 4C 33 01 03 01 07 00 01 08 00 02 03 00 00 02 00 01",
       "invalid packed Weight-pool token-set index"},
      {"truncated entry", "57 50 4C 33 01 03 01 07 00 01 04 00 02 03 00",
       "truncated packed Weight-pool varint"},
      {"bytes after the entries", "57 50 4C 33 01 03 01 07 00 01 06 00 01 00 00 00 00",
       "trailing bytes in packed weight"},
      {"empty weight with more bytes", "57 50 4C 33 00 01 03 00 00 00",
       "trailing bytes in packed empty weight"},
      {"touching entries, equal sets",
       "57 50 4C 33 02 03 01 07 00 03 01 07 00 01 08 00 02 03 00 00 00 00 01",
       "invalid packed weight: touching entries with equal token sets"},
      {"entry naming an empty set", "57 50 4C 33 01 01 00 01 05 00 01 03 00 00",
       "invalid packed weight: entry with an empty token set"},
      {"entry after one ending at u32::MAX",
       "57 50 4C 33 01 03 01 07 00 01 0C 00 02 FF FF FF FF 0F 00 00 00 00 00",
       "overflowing packed weight start"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(load_error(c.bytes), c.error);
  }
}

TEST(PackedRuntimeWeightPoolTest, PeekChecksOnlyTheTokenSetRecords) {
  EXPECT_EQ(PackedRuntimeWeightPool::peek_weight_count(hex("57 50 4C 32 00 00")).error().message(),
            "packed runtime Weight pool requires WPL3");
  EXPECT_EQ(PackedRuntimeWeightPool::peek_weight_count(hex("57 50 4C 33 01 05 00")).error().message(),
            "truncated packed Weight-pool token set");
  // Weight records are not looked at.
  EXPECT_EQ(*PackedRuntimeWeightPool::peek_weight_count(hex("57 50 4C 33 00 07 FF")), 7u);
}

TEST(PackedRuntimeWeightPoolTest, TopOfTheDomainIsDelivered) {
  // Token set {u32::MAX - 1, u32::MAX}; weight {5..=u32::MAX -> it}.
  const PackedRuntimeWeightPool pool =
      load("57 50 4C 33 01 07 01 FE FF FF FF 0F 01 01 09 00 01 05 FA FF FF FF 0F 00");
  const auto set = pool.weight(0).token_set_for_tsid(UINT32_MAX);
  ASSERT_TRUE(set);
  EXPECT_EQ(ranges_of(*set), (std::vector<std::pair<uint32_t, uint32_t>>{{UINT32_MAX - 1, UINT32_MAX}}));
  const auto entries = pool.weight(0).entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].first, (U32Range{5, UINT32_MAX}));
}

TEST(PackedRuntimeWeightPoolTest, SharesOrCopiesTheBytes) {
  SharedBytes bytes(hex(kExample));
  auto shared = PackedRuntimeWeightPool::from_packed_bytes(bytes);
  ASSERT_TRUE(shared.ok());
  EXPECT_TRUE(shared->wire().shares_storage_with(bytes));
  auto copied = PackedRuntimeWeightPool::from_packed_bytes(bytes.span());
  ASSERT_TRUE(copied.ok());
  EXPECT_FALSE(copied->wire().shares_storage_with(bytes));
  EXPECT_EQ(copied->wire(), bytes);
}

// The in-place reads agree with the decoded weights of the same pool.
TEST(PackedRuntimeWeightPoolTest, AgreesWithDecodedWeights) {
  std::mt19937 rng(5);
  auto pick = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); };
  std::vector<SharedTokenSet> palette;
  for (int i = 0; i < 300; ++i) {
    RangeSetU32 s;
    for (uint32_t k = pick(1, 3); k > 0; --k) {
      const uint32_t a = pick(0, 5000);
      s.insert(a, a + pick(0, 4));
    }
    palette.push_back(shared_rangeset(std::move(s)));
  }
  std::vector<Weight> weights;
  for (int i = 0; i < 400; ++i) {
    if (i % 50 == 0) {
      weights.push_back(Weight::all());
      continue;
    }
    std::vector<WeightRangeEntry> runs;
    uint32_t at = pick(0, 20);
    for (uint32_t k = pick(0, 5); k > 0; --k) {
      const uint32_t end = at + pick(0, 3);
      runs.push_back({at, end, palette[pick(0, palette.size() - 1)]});
      at = end + 1 + pick(0, 2);
    }
    weights.push_back(Weight::from_tsid_runs_shared(runs));
  }
  const std::vector<uint8_t> bytes = pack_pooled_weights(weights);
  auto pool = PackedRuntimeWeightPool::from_packed_bytes(bytes);
  ASSERT_TRUE(pool.ok()) << pool.error();
  ASSERT_EQ(pool->weight_count(), weights.size());
  EXPECT_EQ(*PackedRuntimeWeightPool::peek_weight_count(bytes), weights.size());
  for (uint32_t i = 0; i < weights.size(); ++i) {
    const Weight& w = weights[i];
    const PackedRuntimePoolWeightRef ref = pool->weight(i);
    ASSERT_EQ(ref.is_full(), w.is_full());
    if (w.is_full()) continue;
    EXPECT_EQ(ref.entry_count(), w.range_entries().size());
    const auto entries = ref.entries();
    ASSERT_EQ(entries.size(), w.range_entries().size());
    for (size_t k = 0; k < entries.size(); ++k) {
      EXPECT_EQ(entries[k].first.start, w.range_entries()[k].start);
      EXPECT_EQ(entries[k].first.end, w.range_entries()[k].end);
      EXPECT_EQ(entries[k].second.to_range_set(), *w.range_entries()[k].value);
    }
    for (uint32_t tsid = 0; tsid < 50; ++tsid) {
      const auto found = ref.token_set_for_tsid(tsid);
      const RangeSetU32 expected = w.tokens_for_tsid(tsid);
      ASSERT_EQ(found.has_value(), !expected.empty()) << tsid;
      if (found) {
        EXPECT_EQ(found->to_range_set(), expected);
      }
    }
  }
}

}  // namespace
}  // namespace kestrum
