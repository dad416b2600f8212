#include "weight/weight_pool.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <tbb/task_arena.h>

#include "base/bytes.h"
#include "weight/packed_weight_pool.h"
#include "weight/weight_builder.h"
#include "weight/weight_intern.h"

namespace kestrum {
namespace {

// "57 50 4C 33" -> bytes; blanks ignored.
std::vector<uint8_t> hex(std::string_view text) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : text)
    if (c != ' ') digits.push_back(c);
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

std::string to_hex(std::span<const uint8_t> bytes) {
  static const char* kDigits = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ' ';
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

SharedTokenSet ts(std::initializer_list<uint32_t> values) {
  std::vector<uint32_t> v(values);
  return shared_rangeset(RangeSetU32::from_values(v));
}

Weight runs(std::initializer_list<WeightRangeEntry> entries) {
  std::vector<WeightRangeEntry> v(entries);
  return Weight::from_tsid_runs_shared(v);
}

// Invariants every decoded weight must keep.
void expect_canonical(const Weight& w) {
  const auto e = w.range_entries();
  for (size_t i = 0; i < e.size(); ++i) {
    ASSERT_LE(e[i].start, e[i].end);
    ASSERT_FALSE(e[i].value->empty());
    if (i > 0) {
      ASSERT_LT(e[i - 1].end, e[i].start);
      ASSERT_FALSE(e[i - 1].end + 1 == e[i].start && same_shared_token_set(e[i - 1].value, e[i].value))
          << w.debug_string();
    }
  }
}

std::string error_of(const Result<std::vector<Weight>>& r) {
  return r.ok() ? std::string("<ok>") : r.error().message();
}

// Random weights over a small palette of interned token sets (so pools share
// sets), with TSIDs and tokens reaching the top of the u32 domain.
class RandomWeights {
 public:
  explicit RandomWeights(uint32_t seed, size_t palette = 12) : rng_(seed) {
    for (size_t i = 0; i < palette; ++i) palette_.push_back(random_set());
  }

  Weight next() {
    const uint32_t kind = pick(0, 19);
    if (kind == 0) return Weight::all();
    if (kind == 1) return Weight::empty();
    std::vector<WeightRangeEntry> entries;
    uint64_t at = pick(0, 1) ? pick(0, 40) : pick(0, UINT32_MAX - 100);
    const uint32_t n = pick(1, 6);
    for (uint32_t i = 0; i < n && at < UINT32_MAX - 1; ++i) {
      const uint64_t end = std::min<uint64_t>(at + pick(0, 5), UINT32_MAX - 1);
      entries.push_back({static_cast<uint32_t>(at), static_cast<uint32_t>(end),
                         pick(0, 3) ? palette_[pick(0, palette_.size() - 1)] : random_set()});
      at = end + 1 + pick(0, 3);  // gap 0 makes touching entries
    }
    return Weight::from_tsid_runs_shared(entries);
  }

  uint32_t pick(uint64_t lo, uint64_t hi) {
    return static_cast<uint32_t>(std::uniform_int_distribution<uint64_t>(lo, hi)(rng_));
  }

 private:
  SharedTokenSet random_set() {
    RangeSetU32 set;
    const uint32_t n = pick(1, 4);
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t s = pick(0, 3) ? pick(0, 200) : pick(UINT32_MAX - 5, UINT32_MAX);
      set.insert(s, s + std::min<uint32_t>(pick(0, 3), UINT32_MAX - s));
    }
    return shared_rangeset(std::move(set));
  }

  std::mt19937 rng_;
  std::vector<SharedTokenSet> palette_;
};

// --- Writer: exact bytes ---------------------------------------------------------

TEST(WeightPoolTest, PacksExactBytes) {
  const Weight w357 = Weight::from_uniform(3, 5, RangeSetU32::from_values(std::vector<uint32_t>{7, 9, 10}));
  const Weight example = runs({{3, 5, ts({7})}, {9, 9, ts({9, 10})}});
  struct Case {
    const char* name;
    std::vector<Weight> weights;
    const char* bytes;
  } cases[] = {
      {"empty list", {}, "57 50 4C 33 00 00"},
      {"full and empty", {Weight::all(), Weight::empty()}, "57 50 4C 33 00 02 01 01 02 00 00"},
      {"one weight", {w357}, "57 50 4C 33 01 05 02 07 00 01 01 01 05 00 01 03 02 00"},
      {"two sets, full weight",
       {example, Weight::all()},
       "57 50 4C 33 02 03 01 07 00 03 01 09 01 02 08 00 02 03 02 00 03 00 01 01 01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> bytes = pack_pooled_weights(c.weights);
    EXPECT_EQ(to_hex(bytes), to_hex(hex(c.bytes)));
    auto back = unpack_pooled_weights(bytes);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, c.weights);
  }
}

TEST(WeightPoolTest, TokenSetsAreKeyedByIdentity) {
  const SharedTokenSet a = ts({1, 2});
  const SharedTokenSet a_copy = shared_rangeset_artifact_local(RangeSetU32(1, 2));
  const Weight w1 = runs({{0, 0, a}});
  const Weight w2 = runs({{5, 6, a}});
  // Shared set: one record, both entries name index 0.
  EXPECT_EQ(to_hex(pack_pooled_weights(std::vector<Weight>{w1, w2})),
            "57 50 4C 33 01 03 01 01 01 02 05 00 01 00 00 00 05 00 01 05 01 00");
  // Equal content, distinct stored values: two records.
  WeightMap m;
  m.insert(5, 6, a_copy);
  const Weight w2_local = finalize_weight_map_artifact_local(std::move(m));
  auto bytes = pack_pooled_weights(std::vector<Weight>{w1, w2_local});
  EXPECT_EQ(to_hex(bytes),
            "57 50 4C 33 02 03 01 01 01 03 01 01 01 02 05 00 01 00 00 00 05 00 01 05 01 01");
  // The same weight twice: two identical records.
  EXPECT_EQ(to_hex(pack_pooled_weights(std::vector<Weight>{w1, w1})),
            "57 50 4C 33 01 03 01 01 01 02 05 00 01 00 00 00 05 00 01 00 00 00");
}

// --- Reader ----------------------------------------------------------------------

TEST(WeightPoolTest, VarintForms) {
  struct Case {
    const char* bytes;
    bool u64;
    const char* expect;  // value in decimal, or the error text
    size_t consumed;
  } cases[] = {
      {"AC 02", false, "300", 2},
      {"80 00", false, "0", 2},
      {"80 80 80 80 00", false, "0", 5},
      {"FF FF FF FF 0F", false, "4294967295", 5},
      {"FF FF FF FF 10", false, "overflowing packed Weight-pool u32 varint", 0},
      {"80 80 80 80 80 00", false, "overflowing packed Weight-pool u32 varint", 0},
      {"80", false, "truncated packed Weight-pool varint", 0},
      {"", false, "truncated packed Weight-pool varint", 0},
      {"FF FF FF FF FF FF FF FF FF 01", true, "18446744073709551615", 10},
      {"80 80 80 80 80 80 80 80 80 00", true, "0", 10},
      {"80 80 80 80 80 80 80 80 80 02", true, "overflowing packed Weight-pool u64 varint", 0},
      {"80 80", true, "truncated packed Weight-pool varint", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const std::vector<uint8_t> b = hex(c.bytes);
    size_t cursor = 0;
    std::string got;
    if (c.u64) {
      auto r = pooled_take_var_u64(b, cursor);
      got = r.ok() ? std::to_string(*r) : r.error().message();
    } else {
      auto r = pooled_take_var_u32(b, cursor);
      got = r.ok() ? std::to_string(*r) : r.error().message();
    }
    EXPECT_EQ(got, c.expect);
    if (c.consumed) {
      EXPECT_EQ(cursor, c.consumed);
    }
  }
}

TEST(WeightPoolTest, ReadErrors) {
  struct Case {
    const char* name;
    const char* bytes;
    const char* error;
  } cases[] = {
      {"three bytes", "57 50 4C", "invalid packed Weight-pool header"},
      {"unknown magic", "57 50 4C 34 00 00", "invalid packed Weight-pool header"},
      {"magic alone", "57 50 4C 33", "truncated packed Weight-pool varint"},
      {"token-set count overflows", "57 50 4C 33 FF FF FF FF 10",
       "overflowing packed Weight-pool u32 varint"},
      {"huge token-set count", "57 50 4C 33 FF FF FF FF 0F 00", "truncated packed Weight-pool varint"},
      {"token-set record too long", "57 50 4C 33 01 05 01", "truncated packed Weight-pool token set"},
      {"weight record too long", "57 50 4C 33 00 01 05 00", "truncated packed Weight-pool weight"},
      {"trailing byte", "57 50 4C 33 00 00 00", "trailing bytes in packed Weight pool"},
      // The trailing check comes before any weight body is decoded.
      {"trailing byte after a bad body", "57 50 4C 33 00 01 01 02 FF",
       "trailing bytes in packed Weight pool"},
      {"full weight with more bytes", "57 50 4C 33 00 01 02 01 00", "trailing bytes in packed full weight"},
      {"empty weight with more bytes", "57 50 4C 33 00 01 03 00 00 00",
       "trailing bytes in packed empty weight"},
      {"bad tag", "57 50 4C 33 00 01 01 02", "invalid packed Weight-pool tag"},
      {"empty body", "57 50 4C 33 00 01 00", "truncated packed Weight-pool tag"},
      {"listed weight without E", "57 50 4C 33 00 01 01 00", "truncated packed Weight-pool varint"},
      {"token-set index T", "57 50 4C 33 01 03 01 07 00 01 05 00 01 03 00 01",
       "invalid packed Weight-pool token-set index"},
      {"entry after one ending at u32::MAX",
       "57 50 4C 33 01 03 01 07 00 01 0C 00 02 FF FF FF FF 0F 00 00 00 00 00",
       "overflowing packed weight start"},
      {"weight start above u32", "57 50 4C 33 01 03 01 07 00 01 09 00 01 80 80 80 80 10 00 00",
       "overflowing packed weight start"},
      {"weight end above u32", "57 50 4C 33 01 03 01 07 00 01 09 00 01 FF FF FF FF 0F 01 00",
       "overflowing packed weight end"},
      {"weight gap overflows 64 bits",
       "57 50 4C 33 01 03 01 07 00 01 11 00 02 00 00 00 FF FF FF FF FF FF FF FF FF 01 00 00",
       "overflowing packed weight range"},
      {"bytes after the entries", "57 50 4C 33 01 03 01 07 00 01 06 00 01 00 00 00 00",
       "trailing bytes in packed weight"},
      {"token set with trailing byte", "57 50 4C 33 01 04 01 07 00 00 00",
       "trailing bytes in packed token set"},
      {"token end above u32", "57 50 4C 33 01 07 01 FF FF FF FF 0F 01 00",
       "overflowing packed token-set end"},
      {"token start above u32", "57 50 4C 33 01 07 01 80 80 80 80 10 00 00",
       "overflowing packed token-set start"},
      {"token gap overflows 64 bits", "57 50 4C 33 01 0E 02 00 00 FF FF FF FF FF FF FF FF FF 01 00 00",
       "overflowing packed token-set range"},
      // Inputs the writer never makes, refused rather than built malformed.
      {"touching token ranges", "57 50 4C 33 01 05 02 01 00 00 00 00",
       "invalid packed token set: touching ranges"},
      {"touching entries, same set", "57 50 4C 33 01 03 01 07 00 01 08 00 02 03 00 00 00 00 00",
       "invalid packed weight: touching entries with equal token sets"},
      {"touching entries, equal sets", "57 50 4C 33 02 03 01 07 00 03 01 07 00 01 08 00 02 03 00 00 00 00 01",
       "invalid packed weight: touching entries with equal token sets"},
      {"entry naming an empty set", "57 50 4C 33 01 01 00 01 05 00 01 03 00 00",
       "invalid packed weight: entry with an empty token set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(unpack_pooled_weights(hex(c.bytes))), c.error);
  }
}

TEST(WeightPoolTest, TouchingEntriesWithDifferentSetsAreKept) {
  // {7} then {7, 8}: same range count, different content.
  const Weight w = runs({{3, 3, ts({7})}, {4, 4, ts({7, 8})}});
  auto back = unpack_pooled_weights(pack_pooled_weights(std::vector<Weight>{w}));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ((*back)[0], w);
}

TEST(WeightPoolTest, EntryEndingAtTopTsidIsAccepted) {
  // One entry 5..=u32::MAX -> {7}.
  auto back = unpack_pooled_weights(hex("57 50 4C 33 01 03 01 07 00 01 09 00 01 05 FA FF FF FF 0F 00"));
  ASSERT_TRUE(back.ok()) << back.error();
  ASSERT_EQ(back->size(), 1u);
  const auto e = (*back)[0].range_entries();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].start, 5u);
  EXPECT_EQ(e[0].end, UINT32_MAX);
}

TEST(WeightPoolTest, BodyDecodersReportCounts) {
  auto set = decode_pooled_token_set_v2(hex("02 07 00 01 01"));
  ASSERT_TRUE(set.ok()) << set.error();
  EXPECT_EQ(set->first->debug_string(), "{7..=7, 9..=10}");
  EXPECT_EQ(set->second, 2u);
  // An empty token set decodes to a new stored value, not the singleton.
  auto empty = decode_pooled_token_set_v2(hex("00"));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->first->empty());
  EXPECT_NE(empty->first, EMPTY_RANGESET());

  const std::vector<SharedTokenSet> sets{set->first};
  auto w = decode_pooled_weight_v3(hex("00 02 03 02 00 03 00 00"), sets);
  ASSERT_TRUE(w.ok()) << w.error();
  EXPECT_EQ(w->second, 2u);
  EXPECT_EQ(w->first.debug_string(), "Weight({3..=5: {7..=7, 9..=10}, 9..=9: {7..=7, 9..=10}})");
  auto full = decode_pooled_weight_v3(hex("01"), sets);
  ASSERT_TRUE(full.ok());
  EXPECT_TRUE(full->first.same_stored(ALL_WEIGHT()));
  EXPECT_EQ(full->second, 0u);
  auto none = decode_pooled_weight_v3(hex("00 00"), sets);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->first.same_stored(EMPTY_WEIGHT()));

  auto geometry = decode_pooled_geometry_v2(hex("02 03 02 00 00"));
  ASSERT_TRUE(geometry.ok()) << geometry.error();
  EXPECT_EQ(*geometry, (std::vector<U32Range>{{3, 5}, {6, 6}}));
  EXPECT_EQ(decode_pooled_geometry_v2(hex("01 00 00 00")).error().message(),
            "trailing bytes in packed weight geometry");
  EXPECT_EQ(decode_pooled_geometry_v2(hex("01 80 80 80 80 10 00")).error().message(),
            "overflowing packed weight geometry start");
  EXPECT_EQ(decode_pooled_geometry_v2(hex("01 FF FF FF FF 0F 01")).error().message(),
            "overflowing packed weight geometry end");
  EXPECT_EQ(decode_pooled_geometry_v2(hex("02 00 00 FF FF FF FF FF FF FF FF FF 01 00")).error().message(),
            "overflowing packed weight geometry");
}

TEST(WeightPoolTest, TakesRecords) {
  const std::vector<uint8_t> b = hex("02 AA BB 00 01 CC");
  size_t cursor = 0;
  auto slices = pooled_take_length_prefixed_slices(b, cursor, 3, "thing");
  ASSERT_TRUE(slices.ok()) << slices.error();
  ASSERT_EQ(slices->size(), 3u);
  EXPECT_EQ(to_hex((*slices)[0]), "AA BB");
  EXPECT_TRUE((*slices)[1].empty());
  EXPECT_EQ(to_hex((*slices)[2]), "CC");
  EXPECT_EQ(cursor, b.size());
  cursor = 0;
  EXPECT_EQ(pooled_take_length_prefixed_slices(b, cursor, 4, "thing").error().message(),
            "truncated packed Weight-pool varint");
  cursor = 0;
  EXPECT_EQ(pooled_take_length_prefixed_slices(hex("05 00"), cursor, 1, "thing").error().message(),
            "truncated packed thing");
  // A count far beyond the input fails on the input, without reserving for it.
  cursor = 0;
  EXPECT_FALSE(pooled_take_length_prefixed_slices(b, cursor, UINT32_MAX, "thing").ok());
}

// The older layouts, hand-built to hold the same weights as the "WPL3"
// worked example: {3..=5 -> {7}, 9 -> {9, 10}}, the full and the empty weight.
std::vector<Weight> older_layout_expectation() {
  return {runs({{3, 5, ts({7})}, {9, 9, ts({9, 10})}}), Weight::all(), Weight::empty()};
}

TEST(WeightPoolTest, ReadsWpl2) {
  const char* kGood =
      "57 50 4C 32 02 03 01 07 00 03 01 09 01"  // magic, two token sets
      " 02 05 02 03 02 03 00 01 00"              // geometries [3..=5, 9..=9] and []
      " 03 04 00 00 00 01 01 01 02 00 01";       // weights
  auto r = unpack_pooled_weights(hex(kGood));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, older_layout_expectation());
  EXPECT_TRUE((*r)[1].same_stored(ALL_WEIGHT()));
  EXPECT_TRUE((*r)[2].same_stored(EMPTY_WEIGHT()));

  struct Case {
    const char* weights;  // weight table replacing the good one
    const char* error;
  } cases[] = {
      {"01 02 00 02", "invalid packed Weight-pool geometry index"},
      {"01 03 00 01 00", "trailing bytes in packed empty weight"},
      {"01 05 00 00 00 01 01", "trailing bytes in packed weight"},
      {"01 04 00 00 00 02", "invalid packed Weight-pool token-set index"},
      {"01 03 00 00 00", "truncated packed Weight-pool varint"},
      {"01 02 01 00", "trailing bytes in packed full weight"},
      {"01 01 03", "invalid packed Weight-pool tag"},
      {"01 05 00 00 00 01", "truncated packed Weight-pool weight"},
  };
  const std::string prefix = "57 50 4C 32 02 03 01 07 00 03 01 09 01 02 05 02 03 02 03 00 01 00 ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.weights);
    EXPECT_EQ(error_of(unpack_pooled_weights(hex(prefix + c.weights))), c.error);
  }
  // Geometry errors come before the weight table is read.
  EXPECT_EQ(error_of(unpack_pooled_weights(hex("57 50 4C 32 00 01 04 01 00 00 00 FF"))),
            "trailing bytes in packed weight geometry");
  EXPECT_EQ(error_of(unpack_pooled_weights(hex("57 50 4C 32 00 01 09 00"))),
            "truncated packed Weight-pool geometry");
}

TEST(WeightPoolTest, ReadsWpl1) {
  const char* kGood = "57 50 4C 31 02 01 07 00 01 09 01 03 00 02 03 02 00 03 00 01 01 00 00";
  auto r = unpack_pooled_weights(hex(kGood));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, older_layout_expectation());

  struct Case {
    const char* bytes;
    const char* error;
  } cases[] = {
      {"57 50 4C 31 00 01", "truncated packed Weight-pool tag"},
      {"57 50 4C 31 00 01 02", "invalid packed Weight-pool tag"},
      {"57 50 4C 31 00 01 01 00", "trailing bytes in packed Weight pool"},
      {"57 50 4C 31 01 01 07 00 01 00 01 00 00 01", "invalid packed Weight-pool token-set index"},
      {"57 50 4C 31 01 02 07 00 00 00 00", "invalid packed token set: touching ranges"},
      {"57 50 4C 31 01", "truncated packed Weight-pool varint"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(error_of(unpack_pooled_weights(hex(c.bytes))), c.error);
  }
}

TEST(WeightPoolTest, RoundTripsRandomWeights) {
  RandomWeights gen(7);
  for (int round = 0; round < 40; ++round) {
    std::vector<Weight> weights;
    const uint32_t n = gen.pick(0, 60);
    for (uint32_t i = 0; i < n; ++i) weights.push_back(gen.next());
    if (n > 3) weights.push_back(weights[1]);  // a repeat
    const std::vector<uint8_t> bytes = pack_pooled_weights(weights);
    auto back = unpack_pooled_weights(bytes);
    ASSERT_TRUE(back.ok()) << back.error();
    ASSERT_EQ(back->size(), weights.size());
    for (size_t i = 0; i < weights.size(); ++i) {
      SCOPED_TRACE(weights[i].debug_string());
      EXPECT_EQ((*back)[i], weights[i]);
      expect_canonical((*back)[i]);
      if (weights[i].is_full()) {
        EXPECT_TRUE((*back)[i].same_stored(ALL_WEIGHT()));
        continue;
      }
      if (weights[i].is_empty()) {
        EXPECT_TRUE((*back)[i].same_stored(EMPTY_WEIGHT()));
      }
      // Decoded token sets are the pool's own, never the interned ones.
      for (const WeightMapEntry& e : (*back)[i].range_entries()) {
        EXPECT_NE(e.value, shared_rangeset(*e.value));
      }
    }
    // Re-packing the decoded weights gives the same bytes: the decoded pool
    // shares its token sets exactly as the original did.
    EXPECT_EQ(pack_pooled_weights(*back), bytes);
  }
}

// A pool with many token sets and weights; `bad` weight bodies are replaced.
std::vector<uint8_t> big_pool(size_t sets, size_t weights,
                              const std::vector<std::pair<size_t, const char*>>& bad = {}) {
  ByteWriter w;
  for (char c : std::string_view("WPL3")) w.write_u8(static_cast<uint8_t>(c));
  w.write_uleb128(sets);
  for (size_t i = 0; i < sets; ++i) {
    ByteWriter body;
    body.write_uleb128(1);
    body.write_uleb128(i * 3);
    body.write_uleb128(i % 4);
    w.write_uleb128(body.size());
    w.write_bytes(body.bytes());
  }
  w.write_uleb128(weights);
  for (size_t i = 0; i < weights; ++i) {
    std::vector<uint8_t> body;
    for (const auto& [at, text] : bad)
      if (at == i) body = hex(text);
    if (body.empty()) {
      ByteWriter b;
      b.write_u8(0);
      b.write_uleb128(2);
      b.write_uleb128(i);
      b.write_uleb128(1);
      b.write_uleb128(i % sets);
      b.write_uleb128(2);
      b.write_uleb128(0);
      b.write_uleb128((i + 1) % sets);
      body = b.take();
    }
    w.write_uleb128(body.size());
    w.write_bytes(body);
  }
  return w.take();
}

TEST(WeightPoolTest, ParallelDecodeMatchesSequential) {
  for (size_t n : {255u, 256u, 1000u}) {
    SCOPED_TRACE(n);
    const std::vector<uint8_t> bytes = big_pool(n, n);
    Result<std::vector<Weight>> seq = Error::state("unset");
    Result<std::vector<Weight>> par = Error::state("unset");
    tbb::task_arena(1).execute([&] { seq = unpack_pooled_weights(bytes); });
    tbb::task_arena(4).execute([&] { par = unpack_pooled_weights(bytes); });
    ASSERT_TRUE(seq.ok()) << seq.error();
    ASSERT_TRUE(par.ok()) << par.error();
    EXPECT_EQ(*seq, *par);
    EXPECT_EQ(pack_pooled_weights(*par), bytes);
    // Entries naming one index share one decoded token set.
    EXPECT_EQ((*par)[0].range_entries()[1].value, (*par)[1].range_entries()[0].value);
  }
  // Several bad bodies: both modes report the lowest one.
  const std::vector<uint8_t> bad = big_pool(300, 1000, {{700, "01 00"}, {300, "02"}, {900, "00 00 00"}});
  for (int threads : {1, 4}) {
    Result<std::vector<Weight>> r = Error::state("unset");
    tbb::task_arena(threads).execute([&] { r = unpack_pooled_weights(bad); });
    EXPECT_EQ(error_of(r), "invalid packed Weight-pool tag") << threads;
  }
}

class ProfileEnv {
 public:
  ProfileEnv() { setenv("KESTRUM_PROFILE_SERIALIZATION", "0", 1); }  // any value counts
  ~ProfileEnv() { unsetenv("KESTRUM_PROFILE_SERIALIZATION"); }
};

TEST(WeightPoolTest, ProfileLine) {
  const std::vector<uint8_t> v3 =
      hex("57 50 4C 33 02 03 01 07 00 03 01 09 01 02 08 00 02 03 02 00 03 00 01 01 01");
  {
    testing::internal::CaptureStderr();
    ASSERT_TRUE(unpack_pooled_weights(v3).ok());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
  ProfileEnv env;
  struct Case {
    std::vector<uint8_t> bytes;
    const char* pattern;
  } cases[] = {
      {v3,
       "\\[kestrum/profile\\]\\[pooled_weight_load\\] format=WPL3 bytes=25 token_sets=2 "
       "token_ranges=2 weights=2 weight_entries=2 token_sets_ms=[0-9]+\\.[0-9][0-9][0-9] "
       "weights_ms=[0-9]+\\.[0-9][0-9][0-9]\n"},
      {hex("57 50 4C 32 02 03 01 07 00 03 01 09 01 02 05 02 03 02 03 00 01 00 03 04 00 00 00 01 01 01 02 00 01"),
       "\\[kestrum/profile\\]\\[pooled_weight_load\\] format=WPL2 bytes=33 token_sets=2 "
       "token_ranges=2 geometries=2 weights=3 weight_entries=2 token_sets_ms=[0-9.]+ weights_ms=[0-9.]+\n"},
      {hex("57 50 4C 31 02 01 07 00 01 09 01 03 00 02 03 02 00 03 00 01 01 00 00"),
       "\\[kestrum/profile\\]\\[pooled_weight_load\\] bytes=23 token_sets=2 token_ranges=2 "
       "weights=3 weight_entries=2 token_sets_ms=[0-9.]+ weights_ms=[0-9.]+\n"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    auto r = unpack_pooled_weights(c.bytes);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(testing::internal::RE::FullMatch(err, testing::internal::RE(c.pattern))) << err;
  }
  // A failed read prints nothing.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(unpack_pooled_weights(hex("57 50 4C 33 00 00 00")).ok());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// --- Damaged input -----------------------------------------------------------------

std::vector<uint8_t> sample_pool() {
  RandomWeights gen(11, 5);
  std::vector<Weight> weights;
  for (int i = 0; i < 24; ++i) weights.push_back(gen.next());
  weights.push_back(Weight::all());
  weights.push_back(Weight::empty());
  return pack_pooled_weights(weights);
}

TEST(WeightPoolTest, EveryTruncationFails) {
  const std::vector<uint8_t> bytes = sample_pool();
  for (size_t len = 0; len < bytes.size(); ++len) {
    const std::span<const uint8_t> cut(bytes.data(), len);
    EXPECT_FALSE(unpack_pooled_weights(cut).ok()) << len;
    EXPECT_FALSE(PackedRuntimeWeightPool::from_packed_bytes(cut).ok()) << len;
  }
}

// Without a checksum, a changed value byte can make another valid pool, so a
// damaged pool must either fail or decode to well-formed weights; and the
// eager decoder and the run-time pool (which checks every body at load) must
// agree on which, and on the contents.
TEST(WeightPoolTest, EveryByteCorruptionFailsOrStaysWellFormed) {
  const std::vector<uint8_t> original = sample_pool();
  const auto reference = unpack_pooled_weights(original);
  ASSERT_TRUE(reference.ok());
  size_t decoded = 0;
  size_t failed = 0;
  for (size_t pos = 0; pos < original.size(); ++pos) {
    for (int variant = 0; variant < 5; ++variant) {
      std::vector<uint8_t> bytes = original;
      const uint8_t b = bytes[pos];
      const uint8_t values[] = {static_cast<uint8_t>(b ^ 0x01), static_cast<uint8_t>(b ^ 0x80), 0x00,
                                0xFF, static_cast<uint8_t>(b + 1)};
      if (values[variant] == b) continue;
      bytes[pos] = values[variant];
      SCOPED_TRACE(testing::Message() << "pos " << pos << " value " << int(values[variant]));
      auto eager = unpack_pooled_weights(bytes);
      const bool v3 = bytes[3] == '3';
      auto lazy = PackedRuntimeWeightPool::from_packed_bytes(bytes);
      if (v3) {
        ASSERT_EQ(eager.ok(), lazy.ok())
            << error_of(eager) << " / " << (lazy.ok() ? "<ok>" : lazy.error().message());
      }
      if (!eager.ok()) {
        ++failed;
        continue;
      }
      ++decoded;
      for (const Weight& w : *eager) expect_canonical(w);
      if (!v3) continue;
      ASSERT_EQ(lazy->weight_count(), eager->size());
      for (uint32_t i = 0; i < lazy->weight_count(); ++i) {
        const Weight& w = (*eager)[i];
        const PackedRuntimePoolWeightRef ref = lazy->weight(i);
        ASSERT_EQ(ref.is_full(), w.is_full());
        if (w.is_full()) continue;
        const auto entries = ref.entries();
        ASSERT_EQ(entries.size(), w.range_entries().size());
        for (size_t k = 0; k < entries.size(); ++k) {
          EXPECT_EQ(entries[k].first.start, w.range_entries()[k].start);
          EXPECT_EQ(entries[k].first.end, w.range_entries()[k].end);
          EXPECT_EQ(entries[k].second.to_range_set(), *w.range_entries()[k].value);
        }
      }
    }
  }
  EXPECT_GT(failed, 0u);
  EXPECT_GT(decoded, 0u);
}

// The older layouts take the same damage: fail, or decode well-formed
// weights.
TEST(WeightPoolTest, OlderLayoutsSurviveCorruption) {
  const char* kPools[] = {
      "57 50 4C 32 02 03 01 07 00 03 01 09 01 02 05 02 03 02 03 00 01 00 03 04 00 00 00 01 01 01 02 00 01",
      "57 50 4C 31 02 01 07 00 01 09 01 03 00 02 03 02 00 03 00 01 01 00 00",
  };
  for (const char* text : kPools) {
    const std::vector<uint8_t> original = hex(text);
    for (size_t len = 0; len < original.size(); ++len)
      EXPECT_FALSE(unpack_pooled_weights(std::span<const uint8_t>(original.data(), len)).ok()) << len;
    for (size_t pos = 4; pos < original.size(); ++pos) {
      for (int value : {0x00, 0x01, 0x02, 0x7F, 0x80, 0xFF}) {
        std::vector<uint8_t> bytes = original;
        bytes[pos] = static_cast<uint8_t>(value);
        auto r = unpack_pooled_weights(bytes);
        if (!r.ok()) continue;
        for (const Weight& w : *r) expect_canonical(w);
      }
    }
  }
}

// Random bytes behind each magic: never a crash, and a success is well formed.
TEST(WeightPoolTest, RandomInputIsHandled) {
  std::mt19937 rng(17);
  for (int i = 0; i < 6000; ++i) {
    std::vector<uint8_t> bytes = {'W', 'P', 'L', static_cast<uint8_t>('1' + i % 3)};
    const size_t len = std::uniform_int_distribution<size_t>(0, 40)(rng);
    for (size_t k = 0; k < len; ++k) {
      // Small values make plausible counts and lengths.
      const uint32_t r = rng();
      bytes.push_back(static_cast<uint8_t>(r % 4 == 0 ? r >> 8 : (r >> 8) % 4));
    }
    auto eager = unpack_pooled_weights(bytes);
    if (eager.ok()) {
      for (const Weight& w : *eager) expect_canonical(w);
    }
    auto lazy = PackedRuntimeWeightPool::from_packed_bytes(bytes);
    if (bytes[3] == '3') {
      EXPECT_EQ(eager.ok(), lazy.ok());
    }
  }
}

}  // namespace
}  // namespace kestrum
