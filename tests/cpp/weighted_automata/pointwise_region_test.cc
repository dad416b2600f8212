// Behaviour regions: building, interning, overlays with and without the
// overlay cache, group maps, TSID-range maps and decoding.
#include "weighted_automata/pointwise_region.h"

#include <gtest/gtest.h>

#include "base/invariant.h"
#include "support/scoped_env.h"

namespace kestrum::weighted_automata {
namespace {

using test_support::ScopedEnv;

TokenSet tokens(uint32_t a, uint32_t b) { return TokenSet(a, b); }

struct RegionFixture {
  PointwiseBehaviorInterner behaviors;
  PointwiseRegionInterner interner = PointwiseRegionInterner::with_direct_overlay_slots(0);
  PointwiseRegionBuildMemo memo;

  uint32_t id(std::vector<std::pair<int32_t, uint32_t>> edges, bool is_final) {
    PointwiseBehavior b;
    b.edges.assign(edges.begin(), edges.end());
    b.is_final = is_final;
    return behaviors.intern(std::move(b));
  }
  PointwiseRegion build(const TokenSet& domain, const TokenSet* final_tokens,
                        std::vector<PointwiseEdgeTokens> edges) {
    return build_token_behavior_region(domain, final_tokens, edges, behaviors, interner, memo);
  }
};

TEST(PointwiseRegionTest, BuildsCoalescedRangesPerBehaviour) {
  RegionFixture f;
  const TokenSet d1 = tokens(5, 9), e1 = tokens(0, 100);
  PointwiseRegion r = f.build(d1, nullptr, {{3, 0, &e1}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (TokenBehaviorRanges{{5, 9, f.id({{3, 0}}, false)}}));

  const TokenSet d2 = tokens(0, 9), fin = tokens(0, 4), e2 = tokens(3, 9);
  r = f.build(d2, &fin, {{1, 2, &e2}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (TokenBehaviorRanges{{0, 2, f.id({}, true)},
                                     {3, 4, f.id({{1, 2}}, true)},
                                     {5, 9, f.id({{1, 2}}, false)}}));
  // Equal content is one shared object.
  const TokenSet d1_copy = tokens(5, 9);
  EXPECT_EQ(f.build(d1_copy, nullptr, {{3, 0, &e1}}), f.build(d1, nullptr, {{3, 0, &e1}}));
}

TEST(PointwiseRegionTest, DeadTokensAreNotMemoisedButEmptyDomainsAre) {
  RegionFixture f;
  TokenSet d = tokens(0, 9);
  TokenSet e = TokenSet::from_ranges(std::vector<U32Range>{{0, 6}, {8, 9}});
  EXPECT_FALSE(f.build(d, nullptr, {{1, 0, &e}}));
  EXPECT_FALSE(f.build(d, nullptr, {{1, 0, &e}}));
  EXPECT_EQ(f.memo.misses, 2u);
  EXPECT_EQ(f.memo.entries.size(), 0u);

  const TokenSet empty;
  EXPECT_FALSE(f.build(empty, nullptr, {}));
  EXPECT_FALSE(f.build(empty, nullptr, {}));
  EXPECT_EQ(f.memo.hits, 1u);
  EXPECT_EQ(f.memo.entries.size(), 1u);
}

TEST(PointwiseRegionTest, RangesEndingAtTheLastTokenNeverCoalescePastIt) {
  RegionFixture f;
  const TokenSet d = tokens(UINT32_MAX - 3, UINT32_MAX), fin = tokens(UINT32_MAX - 1, UINT32_MAX);
  const TokenSet e = tokens(0, UINT32_MAX);
  PointwiseRegion r = f.build(d, &fin, {{0, 0, &e}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ(r->back().end, UINT32_MAX);

  std::vector<PointwiseTsidRange> ranges;
  push_pointwise_tsid_range(ranges, 10, UINT32_MAX, r);
  push_pointwise_tsid_range(ranges, 0, 0, r);
  EXPECT_EQ(ranges.size(), 2u);
  push_pointwise_tsid_range(ranges, 5, 4, r);  // reversed: nothing
  push_pointwise_tsid_range(ranges, 1, 3, r);  // follows directly: extends
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges.back().end, 3u);
}

TEST(PointwiseRegionTest, OverlaysCoalesceAndKeepTheFirstBehaviour) {
  struct Case {
    TokenBehaviorRanges a, b, want;
  };
  const Case cases[] = {
      {{{0, 4, 1}}, {{3, 9, 1}}, {{0, 9, 1}}},
      {{{5, 5, 2}}, {{0, 9, 2}}, {{0, 9, 2}}},
      {{{0, 1, 1}, {8, 9, 1}}, {{3, 4, 2}}, {{0, 1, 1}, {3, 4, 2}, {8, 9, 1}}},
      {{{2, 6, 1}}, {{0, 3, 1}, {7, 9, 3}}, {{0, 6, 1}, {7, 9, 3}}},
      {{}, {{0, 1, 1}}, {{0, 1, 1}}},
      {{{0, UINT32_MAX, 4}}, {{7, 8, 4}}, {{0, UINT32_MAX, 4}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(overlay_compatible_token_behavior_ranges(c.a, c.b), c.want);
    EXPECT_EQ(overlay_compatible_token_behavior_ranges(c.b, c.a), c.want);
  }
}

TEST(PointwiseRegionTest, OverlayCacheCountsHitsMissesAndReplacements) {
  PointwiseRegionInterner in = PointwiseRegionInterner::with_direct_overlay_slots(1);
  PointwiseRegion a = in.intern({{0, 1, 0}});
  PointwiseRegion b = in.intern({{2, 3, 0}});
  PointwiseRegion c = in.intern({{5, 6, 0}});
  const DirectOverlayCache& k = *in.direct_overlay();
  EXPECT_EQ(in.overlay_compatible(a, a), a);
  EXPECT_EQ(k.misses + k.hits, 0u);
  PointwiseRegion ab = in.overlay_compatible(a, b);
  EXPECT_EQ(*ab, (TokenBehaviorRanges{{0, 3, 0}}));
  EXPECT_EQ(k.misses, 1u);
  EXPECT_EQ(in.overlay_compatible(b, a), ab);  // either order, one slot
  EXPECT_EQ(k.hits, 1u);
  in.overlay_compatible(a, c);
  in.overlay_compatible(a, b);
  EXPECT_EQ(k.replacements, 2u);
  EXPECT_EQ(k.misses, 3u);
  EXPECT_EQ(k.hits, 1u);
}

TEST(PointwiseRegionTest, OverlaySlotSwitch) {
  const std::pair<const char*, size_t> cases[] = {{" 3 ", 4}, {"+8", 8}, {"1", 1},  {"0", 0},
                                                  {"-1", 0},  {"", 0},  {"4x", 0}, {nullptr, 0}};
  for (const auto& [value, slots] : cases) {
    ScopedEnv env("KESTRUM_WEIGHTED_MINIMIZE_DIRECT_OVERLAY_SLOTS", value);
    PointwiseRegionInterner in = PointwiseRegionInterner::from_env();
    const size_t got = in.direct_overlay() ? in.direct_overlay()->slots.size() : 0;
    EXPECT_EQ(got, slots) << (value ? value : "unset");
  }
  EXPECT_EQ(overlay_slots_from_value((uint64_t{1} << 63) + 1), 0u);
}

TEST(PointwiseRegionTest, GroupMapsMergeProfiles) {
  PointwiseRegionInterner in = PointwiseRegionInterner::with_direct_overlay_slots(0);
  PointwiseRegion a = in.intern({{0, 1, 0}});
  PointwiseRegion b = in.intern({{4, 5, 0}});
  PointwiseMergeGroup dense;
  dense.behaviors = std::vector<PointwiseRegion>(3);
  merge_pointwise_profile_into_group(dense, {{0, a}, {2, a}}, in);
  merge_pointwise_profile_into_group(dense, {{2, b}}, in);
  const auto& slots = std::get<std::vector<PointwiseRegion>>(dense.behaviors);
  EXPECT_EQ(slots[0], a);
  EXPECT_FALSE(slots[1]);
  EXPECT_EQ(*slots[2], (TokenBehaviorRanges{{0, 1, 0}, {4, 5, 0}}));
  EXPECT_THROW(merge_pointwise_profile_into_group(dense, {{3, a}}, in), InternalInvariantViolation);

  PointwiseMergeGroup sparse;
  sparse.behaviors = absl::flat_hash_map<uint32_t, PointwiseRegion>{};
  merge_pointwise_profile_into_group(sparse, {{70000, a}}, in);
  merge_pointwise_profile_into_group(sparse, {{70000, b}}, in);
  EXPECT_EQ(std::get<1>(sparse.behaviors).at(70000)->size(), 2u);
}

TEST(PointwiseRegionTest, RangeMapsMergeByTsidRuns) {
  PointwiseRegionInterner in = PointwiseRegionInterner::with_direct_overlay_slots(0);
  PointwiseRegion a = in.intern({{0, 1, 0}});
  PointwiseRegion b = in.intern({{4, 5, 0}});
  PointwiseRangeBehaviorMap map;
  map.merge_profile({{a, 0, 9}}, in);
  map.merge_profile({{b, 5, 14}, {a, 20, 20}}, in);
  ASSERT_EQ(map.ranges.size(), 4u);
  EXPECT_EQ(map.ranges[0].region, a);
  EXPECT_EQ(std::pair(map.ranges[0].start, map.ranges[0].end), std::pair(0u, 4u));
  EXPECT_EQ(*map.ranges[1].region, (TokenBehaviorRanges{{0, 1, 0}, {4, 5, 0}}));
  EXPECT_EQ(std::pair(map.ranges[1].start, map.ranges[1].end), std::pair(5u, 9u));
  EXPECT_EQ(map.ranges[2].region, b);
  EXPECT_EQ(std::pair(map.ranges[2].start, map.ranges[2].end), std::pair(10u, 14u));
  EXPECT_EQ(map.ranges[3].start, 20u);
  // The same region merged over itself changes nothing.
  map.merge_profile({{a, 0, 4}}, in);
  EXPECT_EQ(map.ranges.size(), 4u);
}

TEST(PointwiseRegionTest, DecodesPerLabelTokenSets) {
  PointwiseBehaviorInterner behaviors;
  PointwiseBehavior x;
  x.edges = {{7, 1}, {2, 0}};
  x.is_final = true;
  PointwiseBehavior y;
  y.edges = {{2, 0}};
  const uint32_t ix = behaviors.intern(x), iy = behaviors.intern(y);
  DecodedPointwiseRegion d = decode_pointwise_region({{0, 3, ix}, {4, 6, iy}}, behaviors.behaviors());
  ASSERT_EQ(d.edges.size(), 2u);
  EXPECT_EQ(std::get<0>(d.edges[0]), 2);
  EXPECT_EQ(*std::get<2>(d.edges[0]), tokens(0, 6));
  EXPECT_EQ(std::get<0>(d.edges[1]), 7);
  EXPECT_EQ(std::get<1>(d.edges[1]), 1u);
  EXPECT_EQ(*std::get<2>(d.edges[1]), tokens(0, 3));
  ASSERT_TRUE(d.final_tokens);
  EXPECT_EQ(**d.final_tokens, tokens(0, 3));
  EXPECT_THROW(decode_pointwise_region({{0, 0, 9}}, behaviors.behaviors()), InternalInvariantViolation);
}

TEST(PointwiseRegionTest, CompatibilityComparesSharedTokensOnly) {
  PointwiseRegionInterner in = PointwiseRegionInterner::with_direct_overlay_slots(0);
  PointwiseRegion a = in.intern({{0, 4, 1}, {6, 9, 2}});
  EXPECT_TRUE(pointwise_regions_compatible(a, in.intern({{5, 5, 3}, {9, 12, 2}})));
  EXPECT_FALSE(pointwise_regions_compatible(a, in.intern({{4, 5, 3}})));
  EXPECT_FALSE(pointwise_regions_compatible(in.intern({{0, 9, 1}}), in.intern({{0, 0, 1}, {9, 9, 2}})));
  EXPECT_TRUE(pointwise_regions_compatible(nullptr, a));
}

}  // namespace
}  // namespace kestrum::weighted_automata
