#include "weight/weight_serde.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/record.h"
#include "weight/packed_weight_pool.h"
#include "weight/weight_builder.h"
#include "weight/weight_intern.h"
#include "weight/weight_pool.h"

namespace kestrum {
namespace {

std::vector<uint8_t> hex(std::string_view text) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : text)
    if (c != ' ' && c != '|') digits.push_back(c);
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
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

Result<Weight> decode_weight(std::span<const uint8_t> bytes) {
  auto r = decode_record<Weight>(bytes);
  if (!r.ok()) return std::move(r).error();
  return std::move(r)->value;
}

std::string decode_error(std::span<const uint8_t> bytes) {
  auto r = decode_record<Weight>(bytes);
  return r.ok() ? "<ok>" : r.error().message();
}

// Any context a failed test left behind is closed, so tests stay independent.
class WeightSerdeTest : public testing::Test {
 protected:
  void TearDown() override {
    if (pooled_weight_serde_encode_enabled()) {
      (void)catch_internal_invariant([] { end_pooled_weight_serde_encode(); });
    }
    end_pooled_weight_serde_decode();
    (void)take_pooled_weight_serde_deferred_ids();
    (void)take_pooled_weight_serde_encode_error();
  }
};

// --- Plain form ----------------------------------------------------------------------

TEST_F(WeightSerdeTest, PlainFormBytes) {
  const Weight w357 = Weight::from_uniform(3, 5, RangeSetU32::from_values(std::vector<uint32_t>{7, 9, 10}));
  struct Case {
    const char* name;
    Weight weight;
    const char* bytes;
  } cases[] = {
      {"empty", Weight::empty(), "00 00 00 00 00 00 00 00 00"},
      {"full", Weight::all(), "01 00 00 00 00 00 00 00 00"},
      {"3..=5 -> {7, 9, 10}", w357,
       "00 | 01 00 00 00 00 00 00 00 | 03 00 00 00 | 05 00 00 00 | 02 00 00 00 00 00 00 00 |"
       " 07 00 00 00 07 00 00 00 | 09 00 00 00 0A 00 00 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> bytes = encode_record(c.weight);
    EXPECT_EQ(bytes, hex(c.bytes));
    EXPECT_EQ(encoded_size(c.weight), bytes.size());
    EXPECT_EQ(encode_record(weight_to_serde(c.weight)), bytes);
    auto back = decode_weight(bytes);
    ASSERT_TRUE(back.ok()) << back.error();
    // The plain form goes through the global interners: the same stored
    // value as the live original.
    EXPECT_TRUE(back->same_stored(c.weight));
  }
}

TEST_F(WeightSerdeTest, PlainRoundTripOfRandomWeights) {
  std::mt19937 rng(3);
  auto pick = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); };
  for (int round = 0; round < 200; ++round) {
    std::vector<WeightRangeEntry> entries;
    uint32_t at = pick(0, 1) ? pick(0, 10) : UINT32_MAX - 40;
    for (uint32_t k = pick(0, 5); k > 0; --k) {
      const uint32_t end = at + pick(0, 3);
      RangeSetU32 s;
      for (uint32_t j = pick(1, 3); j > 0; --j) {
        const uint32_t a = pick(0, 1) ? pick(0, 100) : pick(UINT32_MAX - 3, UINT32_MAX);
        s.insert(a, a + std::min<uint32_t>(pick(0, 2), UINT32_MAX - a));
      }
      entries.push_back({at, end, shared_rangeset(std::move(s))});
      at = end + 1 + pick(0, 2);
    }
    const Weight w = Weight::from_tsid_runs_shared(entries);
    const std::vector<uint8_t> bytes = encode_record(w);
    EXPECT_EQ(encoded_size(w), bytes.size());
    auto back = decode_weight(bytes);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_TRUE(back->same_stored(w)) << w.debug_string();
    // Every cut of the form fails.
    for (size_t len = 0; len < bytes.size(); ++len)
      ASSERT_FALSE(decode_weight(std::span<const uint8_t>(bytes.data(), len)).ok()) << len;
  }
}

TEST_F(WeightSerdeTest, PlainFormReading) {
  // Flag 1 with an entry: the full weight; the entry is consumed.
  const std::vector<uint8_t> full_with_entry =
      hex("01 | 01 00 00 00 00 00 00 00 | 03 00 00 00 03 00 00 00 | 01 00 00 00 00 00 00 00 |"
          " 07 00 00 00 07 00 00 00 | EE");
  auto full = decode_record<Weight>(full_with_entry);
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_TRUE(full->value.same_stored(ALL_WEIGHT()));
  EXPECT_EQ(full->end, full_with_entry.size() - 1);  // trailing bytes allowed

  // Entries with no token ranges are dropped.
  auto some = decode_weight(
      hex("00 | 02 00 00 00 00 00 00 00 | 01 00 00 00 01 00 00 00 | 00 00 00 00 00 00 00 00 |"
          " 03 00 00 00 03 00 00 00 | 01 00 00 00 00 00 00 00 | 07 00 00 00 07 00 00 00"));
  ASSERT_TRUE(some.ok()) << some.error();
  EXPECT_TRUE(some->same_stored(runs({{3, 3, ts({7})}})));
  auto none = decode_weight(hex("00 | 01 00 00 00 00 00 00 00 | 01 00 00 00 01 00 00 00 | 00 00 00 00 00 00 00 00"));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->same_stored(EMPTY_WEIGHT()));
}

TEST_F(WeightSerdeTest, PlainFormErrors) {
  const std::string entry_3_7 = "03 00 00 00 03 00 00 00 | 01 00 00 00 00 00 00 00 | 07 00 00 00 07 00 00 00";
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"bad flag", "02 00 00 00 00 00 00 00 00", "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {"short count", "00 00 00 00", "io error: unexpected end of file"},
      {"huge entry count", "00 FF FF FF FF FF FF FF FF 01 00 00 00", "io error: unexpected end of file"},
      {"huge token count", "00 01 00 00 00 00 00 00 00 01 00 00 00 01 00 00 00 FF FF FF FF FF FF FF 7F",
       "io error: unexpected end of file"},
      {"reversed TSID range",
       "00 | 01 00 00 00 00 00 00 00 | 05 00 00 00 03 00 00 00 | 01 00 00 00 00 00 00 00 | 07 00 00 00 07 00 00 00",
       "invalid serialized Weight: reversed TSID range"},
      {"reversed token range",
       "00 | 01 00 00 00 00 00 00 00 | 03 00 00 00 03 00 00 00 | 01 00 00 00 00 00 00 00 | 08 00 00 00 07 00 00 00",
       "invalid serialized Weight: reversed token range"},
      {"touching token ranges",
       "00 | 01 00 00 00 00 00 00 00 | 03 00 00 00 03 00 00 00 | 02 00 00 00 00 00 00 00 |"
       " 07 00 00 00 07 00 00 00 | 08 00 00 00 08 00 00 00",
       "invalid serialized Weight: touching token ranges"},
      {"unsorted token ranges",
       "00 | 01 00 00 00 00 00 00 00 | 03 00 00 00 03 00 00 00 | 02 00 00 00 00 00 00 00 |"
       " 07 00 00 00 07 00 00 00 | 01 00 00 00 01 00 00 00",
       "invalid serialized Weight: token ranges not ascending and disjoint"},
      {"overlapping TSID ranges", "00 | 02 00 00 00 00 00 00 00 | " + entry_3_7 + " | " + entry_3_7,
       "invalid serialized Weight: TSID ranges not ascending and disjoint"},
      {"touching entries with equal sets",
       "00 | 02 00 00 00 00 00 00 00 | " + entry_3_7 +
           " | 04 00 00 00 04 00 00 00 | 01 00 00 00 00 00 00 00 | 07 00 00 00 07 00 00 00",
       "invalid serialized Weight: touching entries with equal token sets"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_error(hex(c.bytes)), c.error);
  }
}

// A damaged plain form fails, or reads as a well-formed weight.
TEST_F(WeightSerdeTest, PlainFormSurvivesCorruption) {
  const Weight w = runs({{1, 4, ts({1, 2, 9})}, {5, 5, ts({3})}, {9, 12, ts({0, 4000000000u})}});
  const std::vector<uint8_t> original = encode_record(w);
  for (size_t pos = 0; pos < original.size(); ++pos) {
    for (int value : {0x00, 0x01, 0x02, 0x80, 0xFF}) {
      std::vector<uint8_t> bytes = original;
      bytes[pos] = static_cast<uint8_t>(value);
      auto r = decode_weight(bytes);
      if (!r.ok()) continue;
      const auto e = r->range_entries();
      for (size_t i = 0; i < e.size(); ++i) {
        ASSERT_LE(e[i].start, e[i].end);
        ASSERT_FALSE(e[i].value->empty());
        if (i > 0) {
          ASSERT_LT(e[i - 1].end, e[i].start);
          ASSERT_FALSE(e[i - 1].end + 1 == e[i].start && same_shared_token_set(e[i - 1].value, e[i].value));
        }
      }
    }
  }
}

TEST_F(WeightSerdeTest, FromSerdeEntriesNormalisesOtherInput) {
  // Overlapping entries: the later one wins, as in the map's own insert.
  std::vector<WeightSerdeEntry> entries{{{0, 10}, {{1, 1}}}, {{5, 7}, {{3, 2}, {2, 2}}}};
  EXPECT_TRUE(check_serde_entries(entries).has_value());
  const Weight w = weight_from_serde_entries(entries);
  EXPECT_EQ(w.debug_string(), "Weight({0..=4: {1..=1}, 5..=7: {2..=2}, 8..=10: {1..=1}})");
  EXPECT_TRUE(weight_from_serde_entries({}).same_stored(EMPTY_WEIGHT()));
  EXPECT_EQ(rangeset_to_vec(RangeSetU32::from_values(std::vector<uint32_t>{1, 2, 5})),
            (std::vector<std::pair<uint32_t, uint32_t>>{{1, 2}, {5, 5}}));
}

// --- Encode contexts ------------------------------------------------------------------

TEST_F(WeightSerdeTest, IdentityEncoder) {
  const Weight a = runs({{1, 1, ts({1})}});
  const Weight b = runs({{2, 2, ts({2})}});
  const Weight c = runs({{3, 3, ts({3})}});
  const std::vector<Weight> pool{b, c, a, Weight::all(), Weight::empty(), a};
  begin_pooled_weight_serde_encode(pool);
  EXPECT_TRUE(pooled_weight_serde_encode_enabled());
  auto bytes = encode_record_with_weights(std::vector<Weight>{a, b, Weight::empty()});
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  EXPECT_EQ(*bytes, hex("03 00 00 00 00 00 00 00 | 05 00 00 00 | 00 00 00 00 | 04 00 00 00"));
  // A weight not in the list.
  auto missing = encode_record_with_weights(runs({{9, 9, ts({9})}}));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "Weight missing from active pooled serialization context");
  EXPECT_EQ(pooled_weight_serde_encode_index(c), 1u);
  end_pooled_weight_serde_encode();
  EXPECT_FALSE(pooled_weight_serde_encode_enabled());
  EXPECT_FALSE(pooled_weight_serde_encode_index(a));
  // Back to the plain form.
  EXPECT_EQ(encode_record(Weight::empty()).size(), 9u);
}

TEST_F(WeightSerdeTest, SequenceEncoder) {
  const Weight x = runs({{1, 1, ts({1})}});
  begin_pooled_weight_serde_encode_ids({7, 7, 3});
  // Sizing does not consume ids.
  EXPECT_EQ(encoded_size(std::vector<Weight>{x, x, x, x}), 8u + 16u);
  auto three = encode_record_with_weights(std::vector<Weight>{x, Weight::all(), Weight::empty()});
  ASSERT_TRUE(three.ok()) << three.error();
  EXPECT_EQ(*three, hex("03 00 00 00 00 00 00 00 | 07 00 00 00 | 07 00 00 00 | 03 00 00 00"));
  auto fourth = encode_record_with_weights(x);
  ASSERT_FALSE(fourth.ok());
  EXPECT_EQ(fourth.error().message(), "Weight missing from active pooled serialization context");
  end_pooled_weight_serde_encode();

  // Ending before every id is used.
  begin_pooled_weight_serde_encode_ids({7, 7, 3});
  ASSERT_TRUE(encode_record_with_weights(std::vector<Weight>{x, x}).ok());
  auto end = catch_internal_invariant([] { end_pooled_weight_serde_encode(); });
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().kind(), Error::Kind::InternalInvariant);
  EXPECT_EQ(end.error().message(),
            "packed Weight encode visitation count mismatch: visited 2 weights, expected 3");
  // The context is gone even so.
  EXPECT_FALSE(pooled_weight_serde_encode_enabled());
  // Ending without a context does nothing.
  end_pooled_weight_serde_encode();
}

TEST_F(WeightSerdeTest, ContextsDoNotNest) {
  struct Case {
    const char* name;
    void (*begin)();
    const char* message;
  } cases[] = {
      {"encode", [] { begin_pooled_weight_serde_encode(std::vector<Weight>{}); },
       "pooled Weight encode context must not nest"},
      {"encode ids", [] { begin_pooled_weight_serde_encode_ids({}); }, "pooled Weight encode context must not nest"},
      {"decode", [] { begin_pooled_weight_serde_decode({}); }, "pooled Weight decode context must not nest"},
      {"deferred", [] { begin_pooled_weight_serde_deferred_decode(1); },
       "deferred pooled Weight decode context must not nest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.begin();
    auto second = catch_internal_invariant([&] { c.begin(); });
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().message(), c.message);
    end_pooled_weight_serde_encode();
    end_pooled_weight_serde_decode();
  }
}

// --- Decode contexts -----------------------------------------------------------------

TEST_F(WeightSerdeTest, DecodeList) {
  const std::vector<Weight> pool{runs({{1, 1, ts({1})}}), Weight::all(), Weight::empty()};
  begin_pooled_weight_serde_decode(pool);
  EXPECT_TRUE(pooled_weight_serde_decode_enabled());
  auto w = decode_weight(hex("00 00 00 00"));
  ASSERT_TRUE(w.ok());
  EXPECT_TRUE(w->same_stored(pool[0]));
  EXPECT_EQ(decode_error(hex("03 00 00 00")), "invalid pooled Weight index");
  EXPECT_EQ(decode_error(hex("02 00 00")), "io error: unexpected end of file");
  end_pooled_weight_serde_decode();
  EXPECT_FALSE(pooled_weight_serde_decode_enabled());
  EXPECT_FALSE(pooled_weight_serde_decode_index(0));
}

TEST_F(WeightSerdeTest, DeferredDecode) {
  begin_pooled_weight_serde_deferred_decode(3);
  auto ws = decode_record<std::vector<Weight>>(
      hex("03 00 00 00 00 00 00 00 | 02 00 00 00 | 00 00 00 00 | 02 00 00 00"));
  ASSERT_TRUE(ws.ok()) << ws.error();
  for (const Weight& w : ws->value) EXPECT_TRUE(w.same_stored(EMPTY_WEIGHT()));
  EXPECT_EQ(decode_error(hex("03 00 00 00")), "invalid deferred pooled Weight index");
  end_pooled_weight_serde_decode();
  // Ending keeps the recorded ids; taking empties them.
  EXPECT_EQ(take_pooled_weight_serde_deferred_ids(), (std::vector<uint32_t>{2, 0, 2}));
  EXPECT_TRUE(take_pooled_weight_serde_deferred_ids().empty());

  // With both a list and a deferred count, the deferred path reads.
  begin_pooled_weight_serde_decode({runs({{1, 1, ts({1})}})});
  begin_pooled_weight_serde_deferred_decode(5);
  auto w = decode_weight(hex("04 00 00 00"));
  ASSERT_TRUE(w.ok());
  EXPECT_TRUE(w->same_stored(EMPTY_WEIGHT()));
  EXPECT_EQ(take_pooled_weight_serde_deferred_ids(), (std::vector<uint32_t>{4}));
  end_pooled_weight_serde_decode();
  EXPECT_FALSE(pooled_weight_serde_decode_enabled());
}

TEST_F(WeightSerdeTest, ContextsArePerThread) {
  begin_pooled_weight_serde_decode({Weight::all()});
  begin_pooled_weight_serde_encode_ids({1});
  bool seen_decode = true;
  bool seen_encode = true;
  std::thread([&] {
    seen_decode = pooled_weight_serde_decode_enabled();
    seen_encode = pooled_weight_serde_encode_enabled();
  }).join();
  EXPECT_FALSE(seen_decode);
  EXPECT_FALSE(seen_encode);
  EXPECT_EQ(pooled_weight_serde_encode_index(Weight::empty()), 1u);
  end_pooled_weight_serde_encode();
  end_pooled_weight_serde_decode();
}

// The whole save / load protocol over a record that holds weights.
struct Holder {
  std::vector<Weight> weights;
  uint32_t tag = 0;
  Weight single;
  KESTRUM_RECORD_FIELDS(weights, tag, single)
};

TEST_F(WeightSerdeTest, SaveAndLoadThroughAPool) {
  const Weight a = runs({{1, 4, ts({1, 2})}, {6, 6, ts({9})}});
  const Weight b = runs({{0, 0, ts({3})}});
  const std::vector<Weight> pool{a, b, Weight::all(), Weight::empty()};
  const Holder h{{b, a, Weight::all(), a}, 42, Weight::empty()};

  begin_pooled_weight_serde_encode(pool);
  auto record = encode_record_with_weights(h);
  end_pooled_weight_serde_encode();
  ASSERT_TRUE(record.ok()) << record.error();
  EXPECT_EQ(record->size(), 8u + 4 * 4 + 4 + 4);
  const std::vector<uint8_t> pool_bytes = pack_pooled_weights(pool);

  // Eager.
  auto decoded_pool = unpack_pooled_weights(pool_bytes);
  ASSERT_TRUE(decoded_pool.ok());
  begin_pooled_weight_serde_decode(*decoded_pool);
  auto eager = decode_record<Holder>(*record);
  end_pooled_weight_serde_decode();
  ASSERT_TRUE(eager.ok()) << eager.error();
  EXPECT_EQ(eager->value.weights, h.weights);
  EXPECT_EQ(eager->value.tag, 42u);
  EXPECT_EQ(eager->value.single, h.single);

  // Deferred, resolved against the run-time pool.
  auto runtime = PackedRuntimeWeightPool::from_packed_bytes(pool_bytes);
  ASSERT_TRUE(runtime.ok());
  begin_pooled_weight_serde_deferred_decode(runtime->weight_count());
  auto deferred = decode_record<Holder>(*record);
  const std::vector<uint32_t> ids = take_pooled_weight_serde_deferred_ids();
  end_pooled_weight_serde_decode();
  ASSERT_TRUE(deferred.ok()) << deferred.error();
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 0, 2, 0, 3}));
  EXPECT_TRUE(runtime->weight(ids[2]).is_full());
  EXPECT_EQ(runtime->weight(ids[1]).entries().size(), 2u);
}

}  // namespace
}  // namespace kestrum
