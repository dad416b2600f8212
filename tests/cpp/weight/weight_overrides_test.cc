#include "weight/weight_overrides.h"

#include <algorithm>

#include "gtest/gtest.h"
#include "weight_ops_reference.h"

namespace kestrum {
namespace {

using namespace weight_test;

TEST(SparseTsidOverridesTest, Table) {
  const SharedTokenSet A = toks({1, 2});
  const SharedTokenSet B = toks({3});
  const SharedTokenSet E = EMPTY_RANGESET();
  const Weight a09 = runs({{0, 9, A}});
  EXPECT_TRUE(a09.with_sparse_tsid_overrides({}).same_stored(a09));
  const TsidSharedTokens one[] = {{5, B}};
  EXPECT_TRUE(Weight::all().with_sparse_tsid_overrides(one).is_full());

  struct Case {
    const char* name;
    Weight w;
    std::vector<TsidSharedTokens> overrides;
    Weight want;
  };
  const Case cases[] = {
      {"replace", a09, {{5, B}}, runs({{0, 4, A}, {5, 5, B}, {6, 9, A}})},
      {"remove", a09, {{5, E}}, runs({{0, 4, A}, {6, 9, A}})},
      {"same set", a09, {{5, A}}, runs({{0, 9, A}})},
      {"fills a gap", runs({{0, 4, A}, {6, 9, A}}), {{5, A}}, runs({{0, 9, A}})},
      {"inside and after", runs({{0, 4, A}}), {{2, B}, {7, B}},
       runs({{0, 1, A}, {2, 2, B}, {3, 4, A}, {7, 7, B}})},
      {"before the first run", runs({{4, 6, A}}), {{1, B}, {4, B}}, runs({{1, 1, B}, {4, 4, B}, {5, 6, A}})},
      {"at a run end", runs({{0, 4, A}, {8, 9, A}}), {{4, B}, {8, E}}, runs({{0, 3, A}, {4, 4, B}, {9, 9, A}})},
      {"empty weight", Weight::empty(), {{7, B}}, runs({{7, 7, B}})},
  };
  for (const Case& c : cases) {
    const Weight got = c.w.with_sparse_tsid_overrides(c.overrides);
    EXPECT_EQ(got, c.want) << c.name << ": " << got.debug_string();
    EXPECT_TRUE(got.same_stored(c.want)) << c.name;
  }
}

TEST(SparseTsidRangeOverridesTest, Table) {
  const SharedTokenSet A = toks({1, 2});
  const SharedTokenSet B = toks({3});
  const Weight full = Weight::all();
  const Weight a09 = runs({{0, 9, A}});
  struct Case {
    const char* name;
    Weight w;
    std::vector<WeightRangeEntry> overrides;
    Weight v;
    Weight want;
  };
  const Case cases[] = {
      {"patch", a09, {{3, 5, B}}, full, runs({{0, 2, A}, {3, 5, B}, {6, 9, A}})},
      {"patch then meet", a09, {{3, 5, B}}, runs({{4, 7, toks({1, 2, 3})}}), runs({{4, 5, B}, {6, 7, A}})},
      {"remove", a09, {{3, 5, EMPTY_RANGESET()}}, full, runs({{0, 2, A}, {6, 9, A}})},
      {"covers several runs", runs({{0, 2, A}, {4, 6, B}, {8, 9, A}}), {{1, 8, B}}, full,
       runs({{0, 0, A}, {1, 8, B}, {9, 9, A}})},
      {"outside the weight", runs({{0, 2, A}}), {{5, 6, B}}, full, runs({{0, 2, A}, {5, 6, B}})},
      {"empty weight", Weight::empty(), {{5, 6, B}}, full, Weight::empty()},
      {"empty second weight", a09, {{5, 6, B}}, Weight::empty(), Weight::empty()},
      {"full weight is not patched", full, {{5, 6, B}}, a09, a09},
      {"no overrides", a09, {}, runs({{5, 12, toks({2})}}), runs({{5, 9, toks({2})}})},
  };
  for (const Case& c : cases) {
    const Weight got = c.w.with_sparse_tsid_range_overrides_intersection(c.overrides, c.v);
    EXPECT_EQ(got, c.want) << c.name << ": " << got.debug_string();
    EXPECT_TRUE(got.same_stored(c.want)) << c.name;
  }
}

// Reference: the pairs of w with every overridden TSID replaced.
Pairs patched(const Pairs& w, const std::vector<WeightRangeEntry>& overrides) {
  Pairs out;
  for (const Pair& p : w) {
    const bool replaced = std::any_of(overrides.begin(), overrides.end(), [&](const WeightRangeEntry& o) {
      return o.start <= p.first && p.first <= o.end;
    });
    if (!replaced) out.insert(p);
  }
  for (const WeightRangeEntry& o : overrides) {
    for (uint32_t t = o.start; t <= o.end; ++t) {
      for (const U32Range& r : o.tokens->ranges()) {
        for (uint32_t k = r.start; k <= r.end; ++k) out.emplace(t, k);
      }
    }
  }
  return out;
}

TEST(SparseOverridesTest, MatchReferenceOnRandomWeights) {
  RandomWeights gen(41);
  for (int i = 0; i < 1500; ++i) {
    const Weight w = gen.weight(6);
    const Weight v = i % 5 == 0 ? Weight::all() : gen.weight(7);
    // Ascending, disjoint overrides below the domain's end; some empty sets.
    std::vector<WeightRangeEntry> range_overrides;
    std::vector<TsidSharedTokens> point_overrides;
    uint32_t t = gen.uniform(0, 8);
    const int n = gen.uniform(0, 4);
    for (int k = 0; k < n && t < 48; ++k) {
      const uint32_t end = std::min<uint32_t>(47, t + gen.uniform(0, 6));
      const SharedTokenSet s = gen.uniform(0, 5) == 0 ? EMPTY_RANGESET() : gen.pooled_or_fresh();
      range_overrides.push_back(WeightRangeEntry{t, end, s});
      point_overrides.push_back(TsidSharedTokens{t, s});
      t = end + 1 + gen.uniform(0, 5);
    }
    const Pairs pw = pairs_of(w);
    std::vector<WeightRangeEntry> as_points;
    for (const TsidSharedTokens& p : point_overrides) as_points.push_back(WeightRangeEntry{p.tsid, p.tsid, p.tokens});
    expect_weight_is(w.with_sparse_tsid_overrides(point_overrides), patched(pw, as_points),
                     "point overrides on " + w.debug_string());
    const Weight got = w.with_sparse_tsid_range_overrides_intersection(range_overrides, v);
    if (w.is_empty()) {
      EXPECT_TRUE(got.is_empty());
    } else if (v.is_full()) {
      expect_weight_is(got, patched(pw, range_overrides), "range overrides on " + w.debug_string());
    } else {
      expect_weight_is(got, set_intersection(patched(pw, range_overrides), pairs_of(v)),
                       "range overrides on " + w.debug_string() + " & " + v.debug_string());
    }
  }
}

}  // namespace
}  // namespace kestrum
