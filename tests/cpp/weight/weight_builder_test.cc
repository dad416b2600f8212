#include "weight/weight_builder.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "weight/weight_intern.h"

namespace kestrum {
namespace {

SharedTokenSet ts(std::initializer_list<uint32_t> values) {
  std::vector<uint32_t> v(values);
  return shared_rangeset(RangeSetU32::from_values(v));
}
SharedTokenSet local(std::initializer_list<uint32_t> values) {
  std::vector<uint32_t> v(values);
  return shared_rangeset_artifact_local(RangeSetU32::from_values(v));
}

// Invariants 1-3 of every built weight.
void expect_canonical(const Weight& w) {
  const auto e = w.range_entries();
  for (size_t i = 0; i < e.size(); ++i) {
    ASSERT_LE(e[i].start, e[i].end);
    ASSERT_FALSE(e[i].value->empty());
    if (i > 0) {
      ASSERT_LT(e[i - 1].end, e[i].start);
      ASSERT_FALSE(e[i - 1].end + 1 == e[i].start &&
                   same_shared_token_set(e[i - 1].value, e[i].value))
          << w.debug_string();
    }
  }
}

TEST(WeightBuilderTest, FromUniform) {
  const Weight w = Weight::from_uniform(3, 7, RangeSetU32(1, 2));
  EXPECT_EQ(w.debug_string(), "Weight({3..=7: {1..=2}})");
  EXPECT_TRUE(Weight::from_uniform(3, 7, RangeSetU32()).same_stored(Weight::empty()));
  EXPECT_TRUE(Weight::from_uniform(7, 3, RangeSetU32(1, 2)).same_stored(Weight::empty()));
  EXPECT_TRUE(Weight::from_token_set_for_tsid(4, RangeSetU32()).same_stored(Weight::empty()));
  EXPECT_EQ(Weight::from_token_set_for_tsid(4, RangeSetU32(9, 9)).debug_string(),
            "Weight({4..=4: {9..=9}})");
  // Interned: built twice, one stored map.
  EXPECT_TRUE(w.same_stored(Weight::from_uniform(3, 7, RangeSetU32(1, 2))));
}

TEST(WeightBuilderTest, AllWeight) {
  const Weight all = Weight::all();
  EXPECT_TRUE(all.same_stored(Weight::all()));
  ASSERT_EQ(all.map().size(), 1u);
  EXPECT_EQ(all.debug_string(), "Weight({4294967295..=4294967295: {4294967295..=4294967295}})");
  // ALL_WEIGHT is a member of the interner: the same shape built again is it.
  EXPECT_TRUE(Weight::from_uniform(UINT32_MAX, UINT32_MAX, RangeSetU32(UINT32_MAX, UINT32_MAX))
                  .same_stored(all));
}

TEST(WeightBuilderTest, PerTsidConstructors) {
  const SharedTokenSet A = ts({1});
  const SharedTokenSet A2 = local({1});  // equal content, separate stored value
  const TsidSharedTokens touching[] = {{1, A}, {2, A2}, {3, A}};
  EXPECT_EQ(Weight::from_per_tsid_shared(touching).map().size(), 1u);
  const TsidSharedTokens gap[] = {{1, A}, {3, A}};
  EXPECT_EQ(Weight::from_per_tsid_shared(gap).map().size(), 2u);
  const TsidSharedTokens repeat[] = {{3, ts({1})}, {3, ts({2})}};
  EXPECT_EQ(Weight::from_per_tsid_shared(repeat).debug_string(), "Weight({3..=3: {2..=2}})");
  const TsidSharedTokens then_empty[] = {{3, ts({1})}, {3, EMPTY_RANGESET()}};
  EXPECT_EQ(Weight::from_per_tsid_shared(then_empty).debug_string(), "Weight({3..=3: {1..=1}})");
  const TsidSharedTokens only_empty[] = {{3, EMPTY_RANGESET()}, {4, EMPTY_RANGESET()}};
  EXPECT_TRUE(Weight::from_per_tsid_shared(only_empty).same_stored(Weight::empty()));
  EXPECT_TRUE(Weight::from_per_tsid_shared({}).same_stored(Weight::empty()));

  const TsidTokenSet owned[] = {{5, RangeSetU32(1, 3)}, {6, RangeSetU32(1, 3)}, {8, RangeSetU32()}};
  const Weight w = Weight::from_per_tsid_token_sets(owned);
  EXPECT_EQ(w.debug_string(), "Weight({5..=6: {1..=3}})");
  // The set was interned.
  EXPECT_EQ(w.map().front().value, shared_rangeset(RangeSetU32(1, 3)));
}

TEST(WeightBuilderTest, RunsOverlapLaterWins) {
  const SharedTokenSet A = ts({1}), B = ts({2});
  const WeightRangeEntry items[] = {{0, 10, A}, {5, 7, B}};
  EXPECT_EQ(Weight::from_tsid_runs_shared(items).debug_string(),
            "Weight({0..=4: {1..=1}, 5..=7: {2..=2}, 8..=10: {1..=1}})");
}

TEST(WeightBuilderTest, BuilderJoinsTouchingRunsButNeverExtendsPastMax) {
  const SharedTokenSet A = ts({1}), B = ts({2});
  CompactRangeBuilder b;
  b.push(1, 1, A);
  b.push(2, 2, A);
  b.push(3, 3, B);
  EXPECT_EQ(b.flushed_map().size(), 1u);  // 1..=2 flushed when B arrived
  EXPECT_EQ(b.finish().map().size(), 2u);

  // A pending run ending at u32::MAX is flushed, not extended (0 would wrap).
  CompactRangeBuilder c;
  c.push(UINT32_MAX - 1, UINT32_MAX, A);
  c.push(0, 0, A);
  EXPECT_EQ(c.finish().debug_string(),
            "Weight({0..=0: {1..=1}, 4294967294..=4294967295: {1..=1}})");

  // Closing the pending run never changes the result.
  CompactRangeBuilder d;
  d.push(1, 1, A);
  d.close_pending();
  d.push(2, 2, A);
  d.push(9, 4, B);  // reversed: no run
  EXPECT_EQ(d.finish().debug_string(), "Weight({1..=2: {1..=1}})");
}

// Random runs in any order: the builder equals inserting each run into a
// brute-force per-TSID model in push order, and the result is canonical.
TEST(WeightBuilderTest, RandomRunsMatchLastWriterModel) {
  std::mt19937 rng(3);
  const SharedTokenSet sets[] = {ts({1}), local({1}), ts({2}), ts({1, 2})};
  for (int iter = 0; iter < 1000; ++iter) {
    std::vector<WeightRangeEntry> items;
    std::map<uint32_t, RangeSetU32> model;
    const int n = rng() % 10;
    for (int k = 0; k < n; ++k) {
      uint32_t s = rng() % 24;
      uint32_t e = s + rng() % 4;
      if (rng() % 3 == 0 && !items.empty()) {  // ascending touching run
        s = items.back().end + 1;
        e = s + rng() % 3;
      }
      const SharedTokenSet& t = sets[rng() % 4];
      items.push_back({s, e, t});
      for (uint32_t x = s; x <= e; ++x) model[x] = *t;
    }
    const Weight w = Weight::from_tsid_runs_shared(items);
    expect_canonical(w);
    std::map<uint32_t, RangeSetU32> got;
    for (const auto& e : w.range_entries()) {
      for (uint32_t x = e.start; x <= e.end; ++x) got[x] = *e.value;
    }
    ASSERT_EQ(got, model);
    EXPECT_EQ(w.tsid_coverage_len(), model.size());
  }
}

TEST(WeightBuilderTest, Remap) {
  int calls = 0;
  auto count = [&](const SharedTokenSet& s) {
    ++calls;
    return s;
  };
  EXPECT_TRUE(Weight::empty().remap_token_sets_preserving_tsid_ranges(count).same_stored(Weight::empty()));
  EXPECT_TRUE(Weight::all().remap_token_sets_preserving_tsid_ranges(count).same_stored(Weight::all()));
  EXPECT_EQ(calls, 0);

  const SharedTokenSet A = ts({1}), B = ts({2}), C = ts({3});
  const WeightRangeEntry items[] = {{1, 2, A}, {3, 4, B}, {6, 6, C}};
  const Weight w = Weight::from_tsid_runs_shared(items);
  const Weight to_empty = w.remap_token_sets_preserving_tsid_ranges(
      [](const SharedTokenSet&) { return EMPTY_RANGESET(); });
  EXPECT_TRUE(to_empty.same_stored(Weight::empty()));

  // A and B both map to {9}: the touching entries 1..=2 and 3..=4 join.
  std::vector<uintptr_t> order;
  const Weight merged = w.remap_token_sets_preserving_tsid_ranges([&](const SharedTokenSet& s) {
    order.push_back(identity_of(s));
    return s == C ? C : ts({9});
  });
  EXPECT_EQ(merged.debug_string(), "Weight({1..=4: {9..=9}, 6..=6: {3..=3}})");
  EXPECT_EQ(order, (std::vector<uintptr_t>{identity_of(A), identity_of(B), identity_of(C)}));
  EXPECT_EQ(merged.tsid_coverage_len(), 5u);
  EXPECT_TRUE(merged.same_stored(Weight::from_tsid_runs_shared(
      std::vector<WeightRangeEntry>{{1, 4, ts({9})}, {6, 6, C}})));
}

TEST(WeightBuilderTest, LiftSortedCoordinateRuns) {
  const SharedTokenSet A = ts({1}), B = ts({2});
  const Weight w = Weight::from_uniform(3, 5, RangeSetU32(1, 1));
  const CoordinateRun runs[] = {{10, 12, 4}, {20, 20, 9}};
  EXPECT_EQ(w.lift_sorted_coordinate_runs(runs).debug_string(), "Weight({10..=12: {1..=1}})");

  const WeightRangeEntry items[] = {{3, 5, A}, {8, 8, B}};
  const Weight two = Weight::from_tsid_runs_shared(items);
  // The run for source 4 comes after the cursor passed 3..=5: it finds nothing.
  const CoordinateRun late[] = {{0, 0, 8}, {1, 1, 4}};
  EXPECT_EQ(two.lift_sorted_coordinate_runs(late).debug_string(), "Weight({0..=0: {2..=2}})");
  // Overlapping targets: the later run wins.
  const CoordinateRun overlap[] = {{0, 5, 3}, {2, 2, 8}};
  EXPECT_EQ(two.lift_sorted_coordinate_runs(overlap).debug_string(),
            "Weight({0..=1: {1..=1}, 2..=2: {2..=2}, 3..=5: {1..=1}})");
}

}  // namespace
}  // namespace kestrum
