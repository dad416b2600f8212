#include "weight/weight.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/invariant.h"
#include "weight/weight_builder.h"
#include "weight/weight_intern.h"

namespace kestrum {
namespace {

SharedTokenSet ts(std::initializer_list<uint32_t> values) {
  std::vector<uint32_t> v(values);
  return shared_rangeset(RangeSetU32::from_values(v));
}

// A weight from (start, end, set) runs through the builder.
Weight runs(std::vector<WeightRangeEntry> items) { return Weight::from_tsid_runs_shared(items); }

// A map built without interning, with stored sets distinct from the interned
// ones: the path of decoded saved weights.
Weight artifact_local(std::vector<WeightRangeEntry> items) {
  WeightMap map;
  for (const auto& e : items) {
    map.insert(e.start, e.end, shared_rangeset_artifact_local(*e.tokens));
  }
  return finalize_weight_map_artifact_local(std::move(map));
}

TEST(WeightTest, EmptySingletonAndQueries) {
  const Weight e = Weight::empty();
  EXPECT_TRUE(e.same_stored(Weight::empty()));
  EXPECT_TRUE(e.same_stored(Weight()));
  EXPECT_TRUE(e.is_empty());
  EXPECT_FALSE(e.is_full());
  EXPECT_EQ(e.tsid_coverage(), RangeSetU32());
  EXPECT_EQ(e.tsid_coverage_len(), 0u);
  ASSERT_TRUE(e.compact_entries().has_value());
  EXPECT_TRUE(e.compact_entries()->empty());
  EXPECT_TRUE(compact_entries(e).empty());
  EXPECT_TRUE(e.tokens_for_tsid(3).empty());
  EXPECT_EQ(e.token_set_for_tsid_ref(3), nullptr);
  EXPECT_EQ(e.shared_tokens_for_tsid(3), EMPTY_RANGESET());
  EXPECT_FALSE(e.single_tsid_shared_entry());
  EXPECT_FALSE(e.single_compact_entry_parts());
  EXPECT_EQ(e.debug_string(), "Weight({})");
}

TEST(WeightTest, FullWeightQueries) {
  const Weight f = Weight::all();
  EXPECT_TRUE(f.is_full());
  EXPECT_FALSE(f.is_empty());
  EXPECT_FALSE(f.tsid_coverage());
  EXPECT_FALSE(f.tsid_coverage_len());
  EXPECT_EQ(f.tokens_for_tsid(7), RangeSetU32(UINT32_MAX, UINT32_MAX));
  EXPECT_EQ(f.token_set_for_tsid_ref(7), nullptr);
  ASSERT_NE(f.token_set_for_tsid_ref(UINT32_MAX), nullptr);
  EXPECT_EQ(f.shared_tokens_for_tsid(7)->debug_string(), "{4294967295..=4294967295}");
  EXPECT_FALSE(f.single_tsid_shared_entry());
  const auto parts = f.single_compact_entry_parts();
  ASSERT_TRUE(parts);
  EXPECT_EQ(std::get<0>(*parts), UINT32_MAX);
  EXPECT_EQ(std::get<1>(*parts), UINT32_MAX);
  EXPECT_EQ(*std::get<2>(*parts), RangeSetU32(UINT32_MAX, UINT32_MAX));
  EXPECT_FALSE(f.compact_entries());
  // The free entry list gives the sentinel entry unchanged.
  ASSERT_EQ(compact_entries(f).size(), 1u);
  const uint32_t tsids[] = {1, 5, UINT32_MAX};
  for (const SharedTokenSet& s : f.shared_tokens_for_sorted_tsids(tsids)) {
    EXPECT_EQ(s, f.shared_tokens_for_tsid(0));
  }
}

TEST(WeightTest, FullnessIsDecidedByShape) {
  // The sentinel range with any other token set is not full.
  EXPECT_FALSE(runs({{UINT32_MAX, UINT32_MAX, ts({1})}}).is_full());
  EXPECT_FALSE(runs({{UINT32_MAX, UINT32_MAX, ts({UINT32_MAX - 1, UINT32_MAX})}}).is_full());
  // The sentinel shape built another way is full and equal to ALL_WEIGHT.
  const Weight built = Weight::from_uniform(UINT32_MAX, UINT32_MAX, RangeSetU32(UINT32_MAX, UINT32_MAX));
  EXPECT_TRUE(built.is_full());
  EXPECT_EQ(built, Weight::all());
  const Weight local = artifact_local({{UINT32_MAX, UINT32_MAX, ts({UINT32_MAX})}});
  EXPECT_FALSE(local.same_stored(Weight::all()));
  EXPECT_EQ(local, Weight::all());
  EXPECT_NE(local, runs({{3, 3, ts({1})}}));
  EXPECT_NE(Weight::all(), Weight::empty());
}

TEST(WeightTest, EqualityIsByContent) {
  const Weight a = runs({{3, 5, ts({1, 2})}, {9, 9, ts({4})}});
  const Weight b = artifact_local({{3, 5, ts({1, 2})}, {9, 9, ts({4})}});
  EXPECT_FALSE(a.same_stored(b));
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.structural_hash_cached(), b.structural_hash_cached());
  // Differences in bounds, sets or entry count.
  EXPECT_NE(a, artifact_local({{3, 5, ts({1, 2})}, {9, 9, ts({5})}}));
  EXPECT_NE(a, artifact_local({{3, 6, ts({1, 2})}, {9, 9, ts({4})}}));
  EXPECT_NE(a, artifact_local({{3, 5, ts({1, 2})}}));
}

TEST(WeightTest, CoverageAndSortedLookup) {
  const SharedTokenSet A = ts({1, 2});
  const SharedTokenSet B = ts({7});
  const Weight w = runs({{3, 5, A}, {9, 9, B}});
  EXPECT_EQ(w.tsid_coverage()->debug_string(), "{3..=5, 9..=9}");
  EXPECT_EQ(w.tsid_coverage_len(), 4u);
  const uint32_t tsids[] = {2, 3, 5, 6, 9, UINT32_MAX};
  const std::vector<SharedTokenSet> got = w.shared_tokens_for_sorted_tsids(tsids);
  const std::vector<SharedTokenSet> want = {EMPTY_RANGESET(), A, A, EMPTY_RANGESET(), B,
                                            EMPTY_RANGESET()};
  EXPECT_EQ(got, want);
  // Per-TSID lookups agree with the sorted pass.
  for (size_t i = 0; i < std::size(tsids); ++i) {
    EXPECT_EQ(w.shared_tokens_for_tsid(tsids[i]), want[i]) << tsids[i];
    EXPECT_EQ(w.tokens_for_tsid(tsids[i]), *want[i]);
  }
  // A TSID below an entry already passed finds nothing.
  const uint32_t unsorted[] = {9, 4};
  EXPECT_EQ(w.shared_tokens_for_sorted_tsids(unsorted)[1], EMPTY_RANGESET());

  // Touching entries with different sets: one covered range.
  const Weight t = runs({{3, 4, A}, {5, 6, B}});
  EXPECT_EQ(t.map().size(), 2u);
  EXPECT_EQ(t.tsid_coverage()->debug_string(), "{3..=6}");
  EXPECT_EQ(t.tsid_coverage_len(), 4u);
}

TEST(WeightTest, SingleEntryViews) {
  const SharedTokenSet A = ts({1});
  const auto one = runs({{4, 4, A}}).single_tsid_shared_entry();
  ASSERT_TRUE(one);
  EXPECT_EQ(one->first, 4u);
  EXPECT_EQ(one->second, A);
  EXPECT_FALSE(runs({{4, 5, A}}).single_tsid_shared_entry());
  const auto parts = runs({{4, 5, A}}).single_compact_entry_parts();
  ASSERT_TRUE(parts);
  EXPECT_EQ(std::get<0>(*parts), 4u);
  EXPECT_EQ(std::get<1>(*parts), 5u);
  EXPECT_EQ(std::get<2>(*parts), A);
  EXPECT_FALSE(runs({{4, 4, A}, {6, 6, A}}).single_compact_entry_parts());
}

TEST(WeightTest, CompactEntriesLeaveInlineStorage) {
  std::vector<WeightRangeEntry> items;
  for (uint32_t i = 0; i < 20; ++i) items.push_back({i * 2, i * 2, ts({i})});
  const Weight w = runs(items);
  const WeightEntryList list = compact_entries(w);
  ASSERT_EQ(list.size(), 20u);
  for (uint32_t i = 0; i < 20; ++i) {
    EXPECT_EQ(list[i].start, i * 2);
    EXPECT_EQ(list[i].tokens, items[i].tokens);
  }
  // Pair count of a weight, the typical range_entries use.
  unsigned __int128 pairs = 0;
  for (const auto& e : w.range_entries()) pairs += (uint64_t{e.end} - e.start + 1) * e.value->len();
  EXPECT_EQ(static_cast<uint64_t>(pairs), 20u);
}

TEST(WeightTest, SameSharedTokenSet) {
  const SharedTokenSet a = ts({1, 2});
  const SharedTokenSet b = shared_rangeset_artifact_local(RangeSetU32(1, 2));
  EXPECT_NE(a, b);
  EXPECT_TRUE(same_shared_token_set(a, b));
  EXPECT_FALSE(same_shared_token_set(a, ts({1, 3})));
  EXPECT_TRUE(same_shared_token_set(EMPTY_RANGESET(), shared_rangeset_artifact_local(RangeSetU32())));
}

TEST(WeightTest, CutPoints) {
  struct Case {
    std::vector<uint64_t> inserts;
    std::vector<uint64_t> want;
  };
  const Case cases[] = {
      {{10, 21, 15, uint64_t{UINT32_MAX} + 1}, {10, 15, 21, 4294967296ull}},
      {{10, 21, 10, 21}, {10, 21}},
      {{5, 3, 9, 1}, {1, 3, 5, 9}},
  };
  for (const Case& c : cases) {
    CutPoints list;
    for (uint64_t v : c.inserts) insert_boundary(list, v);
    EXPECT_EQ(std::vector<uint64_t>(list.begin(), list.end()), c.want);
  }
  CutPoints full;
  for (uint64_t v : {1, 2, 3, 4}) insert_boundary(full, v);
  insert_boundary(full, 2);  // a repeat is still fine
  EXPECT_THROW(insert_boundary(full, 5), InternalInvariantViolation);
}

TEST(WeightTest, DebugText) {
  const Weight w = runs({{3, 5, ts({1, 2})}, {9, 9, ts({4})}});
  EXPECT_EQ(w.debug_string(), "Weight({3..=5: {1..=2}, 9..=9: {4..=4}})");
}

}  // namespace
}  // namespace kestrum
