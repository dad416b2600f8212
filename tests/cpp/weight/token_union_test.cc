#include "weight/token_union.h"

#include "base/invariant.h"
#include "gtest/gtest.h"
#include "weight/weight_memo.h"
#include "weight_ops_reference.h"

namespace kestrum {
namespace {

using namespace weight_test;

SharedTokenSet unshared(std::initializer_list<uint32_t> values) {
  return shared_rangeset_artifact_local(RangeSetU32::from_values(std::vector<uint32_t>(values)));
}

TEST(SharedTokenUnionTest, ReturnsAnOperandWhenItContainsTheOther) {
  const SharedTokenSet a = toks({1, 2});
  const SharedTokenSet b = toks({1, 2, 3});
  EXPECT_EQ(shared_token_union(a, a), a);
  EXPECT_EQ(shared_token_union(a, b), b);
  EXPECT_EQ(shared_token_union(b, a), b);
  // Equal content stored apart: the second operand.
  const SharedTokenSet a2 = unshared({1, 2});
  EXPECT_EQ(shared_token_union(a, a2), a2);
  EXPECT_EQ(shared_token_union(a2, a), a);
}

TEST(SharedTokenUnionTest, GeneralUnionIsInternedAndMemoised) {
  clear_weight_op_caches();
  const SharedTokenSet a = toks({1, 5});
  const SharedTokenSet b = toks({2, 9});
  const SharedTokenSet u = shared_token_union(a, b);
  EXPECT_EQ(*u, *toks({1, 2, 5, 9}));
  EXPECT_EQ(u, toks({1, 2, 5, 9}));
  const auto hit = lookup_memoized_token_set_op(WeightOpKind::Union, b, a);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(*hit, u);
  EXPECT_EQ(shared_token_union(b, a), u);
}

TEST(UnionActiveTokenSetsTest, ByNumberOfSets) {
  TokenUnionCache cache;
  const SharedTokenSet a = toks({1});
  const SharedTokenSet b = toks({2});
  const SharedTokenSet c = toks({3});
  EXPECT_FALSE(union_active_token_sets({}, cache).has_value());
  const SharedTokenSet one[] = {a};
  EXPECT_EQ(*union_active_token_sets(one, cache), a);
  const SharedTokenSet two[] = {a, b};
  EXPECT_EQ(*union_active_token_sets(two, cache), toks({1, 2}));
  EXPECT_TRUE(cache.empty()) << "two sets go to the per-thread memo, not the cache";

  std::vector<SharedTokenSet> three = {a, b, c};
  std::sort(three.begin(), three.end(),
            [](const SharedTokenSet& x, const SharedTokenSet& y) { return identity_of(x) < identity_of(y); });
  const SharedTokenSet u = *union_active_token_sets(three, cache);
  EXPECT_EQ(u, toks({1, 2, 3})) << "the cached value is the interned union itself";
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(*union_active_token_sets(three, cache), u);
  EXPECT_EQ(cache.size(), 1u);
}

TEST(UnionActiveTokenSetsTest, AllEmptySetsGiveNothingAndCacheNothing) {
  TokenUnionCache cache;
  std::vector<SharedTokenSet> empties = {unshared({}), unshared({}), unshared({})};
  std::sort(empties.begin(), empties.end(),
            [](const SharedTokenSet& x, const SharedTokenSet& y) { return identity_of(x) < identity_of(y); });
  EXPECT_FALSE(union_active_token_sets(empties, cache).has_value());
  EXPECT_TRUE(cache.empty());
}

TEST(UnionActiveTokenSetsTest, CacheEntriesKeepTheirKeySetsAlive) {
  // A cache that outlives calls must never match sets stored later at the
  // address of a released set: its entries pin the sets they name.
  TokenUnionCache cache;
  std::vector<WeakTokenSet> watched;
  {
    std::vector<SharedTokenSet> sets = {unshared({1}), unshared({2}), unshared({3})};
    std::sort(sets.begin(), sets.end(),
              [](const SharedTokenSet& x, const SharedTokenSet& y) { return identity_of(x) < identity_of(y); });
    for (const SharedTokenSet& s : sets) watched.push_back(s);
    ASSERT_TRUE(union_active_token_sets(sets, cache).has_value());
  }
  for (const WeakTokenSet& w : watched) EXPECT_FALSE(w.expired());
  cache.clear();
  for (const WeakTokenSet& w : watched) EXPECT_TRUE(w.expired());
}

TEST(MultiwayUnionTest, Table) {
  const SharedTokenSet s1 = toks({1});
  const SharedTokenSet s2 = toks({2});
  const SharedTokenSet s3 = toks({3});
  struct Case {
    const char* name;
    std::vector<Weight> operands;
    Weight want;
  };
  const Case cases[] = {
      {"disjoint join", {runs({{0, 9, s1}}), runs({{10, 19, s1}})}, runs({{0, 19, s1}})},
      {"overlap", {runs({{0, 9, s1}}), runs({{5, 14, s2}})},
       runs({{0, 4, s1}, {5, 9, toks({1, 2})}, {10, 14, s2}})},
      {"end meets start", {runs({{0, 9, s1}}), runs({{10, 19, s2}}), runs({{0, 19, s3}})},
       runs({{0, 9, toks({1, 3})}, {10, 19, toks({2, 3})}})},
      {"gap stays", {runs({{0, 3, s1}}), runs({{2, 5, s2}}), runs({{9, 9, s1}}), runs({{8, 12, s3}})},
       runs({{0, 1, s1}, {2, 3, toks({1, 2})}, {4, 5, s2}, {8, 8, s3}, {9, 9, toks({1, 3})}, {10, 12, s3}})},
      {"up to the last TSID", {runs({{M - 3, M, s1}}), runs({{M - 1, M, s2}})},
       runs({{M - 3, M - 2, s1}, {M - 1, M, toks({1, 2})}})},
  };
  for (const Case& c : cases) {
    const Weight got = union_all_multiway(c.operands);
    EXPECT_EQ(got, c.want) << c.name << ": " << got.debug_string();
    EXPECT_TRUE(got.same_stored(c.want)) << c.name;
  }
}

// Unions that take the sweep (64+ entries) and the rescan (fewer) must agree
// with the brute-force union and with each other.
TEST(MultiwayUnionTest, MatchesReferenceOnBothSegmentPaths) {
  RandomWeights gen(51);
  for (int i = 0; i < 400; ++i) {
    const int n = i % 2 == 0 ? 2 + gen.uniform(0, 4) : 22 + gen.uniform(0, 12);
    std::vector<Weight> ops;
    Pairs want;
    for (int k = 0; k < n; ++k) {
      ops.push_back(gen.weight(6));
      want = set_union(want, pairs_of(ops.back()));
    }
    expect_weight_is(union_all_multiway(ops), want, "multiway");
    std::vector<const Weight*> refs;
    for (const Weight& w : ops) refs.push_back(&w);
    expect_weight_is(union_all_multiway_impl(refs, true), want, "multiway (reconstruction)");
  }
}

TEST(MultiwayUnionTest, SharedCacheServesLaterCalls) {
  const SharedTokenSet s1 = toks({1});
  const SharedTokenSet s2 = toks({2});
  const SharedTokenSet s3 = toks({3});
  const std::vector<Weight> ops = {runs({{0, 9, s1}}), runs({{0, 9, s2}}), runs({{0, 9, s3}})};
  std::vector<const Weight*> refs;
  for (const Weight& w : ops) refs.push_back(&w);
  TokenUnionCache cache;
  const Weight first = union_all_multiway_with_token_cache(refs, cache);
  ASSERT_EQ(cache.size(), 1u);
  const SharedTokenSet cached = first.range_entries()[0].value;
  const Weight second = union_all_multiway_with_token_cache(refs, cache);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(second.range_entries()[0].value, cached);
  EXPECT_TRUE(first.same_stored(second));
}

// Many entries with a few distinct sets: coalescing keeps the result exact.
TEST(MultiwayUnionTest, ReconstructionCoalescesRepeatedBodies) {
  RandomWeights gen(52, 4096, 12);
  std::vector<SharedTokenSet> bodies;
  for (int k = 0; k < 6; ++k) bodies.push_back(gen.random_set());
  std::vector<Weight> ops;
  Pairs want;
  for (int w = 0; w < 40; ++w) {
    CompactRangeBuilder b;
    for (uint32_t t = gen.uniform(0, 3); t < 4000; t += 1 + gen.uniform(0, 60)) {
      const uint32_t end = t + gen.uniform(0, 30);
      b.push(t, end, bodies[gen.uniform(0, 5)]);
      t = end + 1;
    }
    ops.push_back(b.finish());
    want = set_union(want, pairs_of(ops.back()));
  }
  std::vector<const Weight*> refs;
  for (const Weight& w : ops) refs.push_back(&w);
  expect_weight_is(union_all_multiway_impl(refs, true), want, "reconstruction");
  expect_weight_is(union_all_multiway_impl(refs, false), want, "plain");
}

TEST(CoalesceTest, ReplacesOnlyWhenThirtyTwoFoldSmaller) {
  RandomWeights gen(53);
  std::vector<SharedTokenSet> bodies;
  for (uint32_t k = 0; k < 64; ++k) bodies.push_back(toks({k}));
  // 2048 entries, 32 touching ranges per set: 64 merged entries.
  auto make = [&](bool gap_in_one_set) {
    std::vector<WeightRangeEntry> entries;
    for (uint32_t k = 0; k < 64; ++k) {
      for (uint32_t r = 0; r < 32; ++r) {
        const uint32_t base = k * 1000 + r * 10;
        const uint32_t gap = gap_in_one_set && k == 5 && r == 16 ? 1 : 0;
        entries.push_back(WeightRangeEntry{base + gap, base + 9, bodies[k]});
      }
    }
    std::shuffle(entries.begin(), entries.end(), gen.rng());
    return entries;
  };
  std::vector<WeightRangeEntry> touching = make(false);
  EXPECT_TRUE(token_union_internal::coalesce_repeated_token_body_ranges(touching));
  ASSERT_EQ(touching.size(), 64u);
  for (const WeightRangeEntry& e : touching) EXPECT_EQ(e.end - e.start + 1, 320u);

  std::vector<WeightRangeEntry> gapped = make(true);
  EXPECT_FALSE(token_union_internal::coalesce_repeated_token_body_ranges(gapped));
  EXPECT_EQ(gapped.size(), 2048u);

  // Too many distinct sets per entry: left alone.
  std::vector<WeightRangeEntry> varied;
  for (uint32_t k = 0; k < 2048; ++k) varied.push_back(WeightRangeEntry{k, k, toks({k % 100})});
  EXPECT_FALSE(token_union_internal::coalesce_repeated_token_body_ranges(varied));
}

// Entries with empty sets break the weight invariants; only non-interning
// decoding can make them. Three distinct empty sets alone on a segment unite
// to nothing: the sweep stops on its invariant, the rescan leaves a gap.
TEST(MultiwayUnionTest, EmptySetEntriesStopTheSweepAndGapTheRescan) {
  std::vector<Weight> ops;
  for (int k = 0; k < 3; ++k) {
    WeightMap m;
    m.insert(100, 109, shared_rangeset_artifact_local(RangeSetU32()));
    ops.push_back(finalize_weight_map_artifact_local(std::move(m)));
  }
  ops.push_back(runs({{5, 20, toks({1})}}));
  const Weight small = union_all_multiway(ops);
  EXPECT_EQ(small, runs({{5, 20, toks({1})}})) << small.debug_string();

  RandomWeights gen(54);  // TSIDs below 48: 100..109 holds only the empty sets
  while (ops.size() < 40) ops.push_back(gen.weight(6));
  try {
    union_all_multiway(ops);
    ADD_FAILURE() << "expected an internal invariant stop";
  } catch (const InternalInvariantViolation& e) {
    EXPECT_NE(e.message.find("non-empty active set has a token union"), std::string::npos) << e.message;
  }
}

TEST(UnionSortedPointEntriesTest, Table) {
  const SharedTokenSet A = toks({1});
  const SharedTokenSet B = toks({2});
  const SharedTokenSet C = toks({5});
  struct Case {
    const char* name;
    std::vector<TsidSharedTokens> items;
    Weight want;
  };
  const Case cases[] = {
      {"repeat unites", {{3, A}, {3, B}}, runs({{3, 3, toks({1, 2})}})},
      {"non-consecutive repeat replaces", {{2, A}, {5, C}, {2, B}}, runs({{2, 2, B}, {5, 5, C}})},
      {"empty set ignored", {{3, A}, {3, EMPTY_RANGESET()}}, runs({{3, 3, A}})},
      {"touching points join", {{3, A}, {4, A}, {6, A}}, runs({{3, 4, A}, {6, 6, A}})},
      {"nothing", {}, Weight::empty()},
  };
  for (const Case& c : cases) {
    const Weight got = Weight::union_sorted_point_entries(c.items);
    EXPECT_EQ(got, c.want) << c.name << ": " << got.debug_string();
  }
}

}  // namespace
}  // namespace kestrum
