#include "weight/weight_multiway.h"

#include <algorithm>
#include <ranges>

#include "gtest/gtest.h"
#include "weight/scoped_weight_op_cache.h"
#include "weight/weight_memo.h"
#include "weight_ops_reference.h"

namespace kestrum {
namespace {

using namespace weight_test;

// The four multiway unions, for tables that must hold for each.
struct UnionAllForm {
  const char* name;
  Weight (*run)(std::span<const Weight>);
};
Weight scoped_union_all(std::span<const Weight> ws) {
  ScopedWeightOpCache cache;
  return cache.union_all(ws);
}
const UnionAllForm kForms[] = {
    {"union_all", &Weight::union_all},
    {"union_all_reconstruction", &Weight::union_all_reconstruction},
    {"union_all_direct", &Weight::union_all_direct},
    {"scoped union_all", &scoped_union_all},
};

TEST(UnionAllTest, CollectionRules) {
  const Weight x = runs({{0, 9, toks({1})}, {20, 29, toks({2})}});
  const Weight y = runs({{5, 25, toks({3})}});
  const Weight e = Weight::empty();
  for (const UnionAllForm& f : kForms) {
    EXPECT_TRUE(f.run({}).is_empty()) << f.name;
    const Weight empties[] = {e, e, e};
    EXPECT_TRUE(f.run(std::span<const Weight>(empties)).is_empty()) << f.name;
    const Weight with_full[] = {x, e, Weight::all(), y};
    EXPECT_TRUE(f.run(std::span<const Weight>(with_full)).is_full()) << f.name;
    const Weight lone[] = {e, e, x, e, e, e};
    EXPECT_TRUE(f.run(std::span<const Weight>(lone)).same_stored(x)) << f.name;
    const Weight seven[] = {x, x, x, x, x, x, x};
    EXPECT_TRUE(f.run(std::span<const Weight>(seven)).same_stored(x)) << f.name;
    const Weight three[] = {x, x, x};
    EXPECT_EQ(f.run(std::span<const Weight>(three)), x) << f.name;
  }
}

TEST(UnionAllTest, StopsReadingAtTheFullWeight) {
  const std::vector<Weight> ws = {runs({{0, 1, toks({1})}}), Weight::all(), runs({{5, 6, toks({2})}}),
                                  runs({{7, 8, toks({2})}})};
  int reads = 0;
  auto counted = ws | std::views::transform([&](const Weight& w) -> const Weight& {
                   ++reads;
                   return w;
                 });
  EXPECT_TRUE(union_all_of(counted).is_full());
  EXPECT_EQ(reads, 2);
}

TEST(UnionAllTest, SingleTsidOperands) {
  const Weight a = runs({{3, 3, toks({1, 2})}});
  const Weight b = runs({{3, 3, toks({2, 5})}});
  const Weight c = runs({{4, 4, toks({1, 2})}});
  for (const UnionAllForm& f : kForms) {
    const Weight ab[] = {a, b};
    EXPECT_EQ(f.run(std::span<const Weight>(ab)), runs({{3, 3, toks({1, 2, 5})}})) << f.name;
    const Weight ac[] = {a, c};
    EXPECT_EQ(f.run(std::span<const Weight>(ac)), runs({{3, 4, toks({1, 2})}})) << f.name;
  }
  EXPECT_FALSE(union_all_single_tsid_entries(std::vector<Weight>{a, runs({{3, 4, toks({1})}})}));
  EXPECT_FALSE(union_all_single_tsid_entries(std::vector<Weight>{a, Weight::all()}));
}

// Which machinery runs is visible through the caches it fills.
TEST(UnionAllTest, FewDistinctOperandsAreFoldedManyGoMultiway) {
  RandomWeights gen(61);
  std::vector<Weight> distinct;
  while (distinct.size() < 6) {
    Weight w = gen.weight(6);
    if (w.map().size() >= 2) distinct.push_back(w);
  }
  {
    // Three distinct weights given twice: de-duplicated, then folded.
    const std::vector<Weight> six = {distinct[0], distinct[1], distinct[2],
                                     distinct[2], distinct[1], distinct[0]};
    ScopedWeightOpCache cache;
    EXPECT_EQ(cache.union_all(six), Weight::union_all(six));
    EXPECT_GT(cache.union_size(), 0u);
  }
  {
    // Six distinct weights: the multiway merge, no pairwise union.
    ScopedWeightOpCache cache;
    Pairs want;
    for (const Weight& w : distinct) want = set_union(want, pairs_of(w));
    expect_weight_is(cache.union_all(distinct), want, "scoped multiway");
    EXPECT_EQ(cache.union_size(), 0u);
  }
  {
    // union_all_direct never uses the pairwise union.
    clear_weight_op_caches();
    const std::vector<Weight> two = {distinct[3], distinct[4]};
    const Weight direct = Weight::union_all_direct(two);
    EXPECT_FALSE(lookup_memoized_weight_op(WeightOpKind::Union, two[0], two[1]).has_value());
    const Weight folded = Weight::union_all(two);
    EXPECT_TRUE(lookup_memoized_weight_op(WeightOpKind::Union, two[0], two[1]).has_value());
    EXPECT_TRUE(direct.same_stored(folded));
  }
}

TEST(UnionAllTest, AllFormsMatchReferenceInAnyOrder) {
  RandomWeights gen(62);
  for (int i = 0; i < 300; ++i) {
    const int n = 1 + gen.uniform(0, i % 3 == 0 ? 4 : 14);
    std::vector<Weight> ws;
    Pairs want;
    for (int k = 0; k < n; ++k) {
      const int kind = gen.uniform(0, 9);
      Weight w = kind == 0 ? Weight::empty()
                 : kind <= 2 && !ws.empty() ? ws[gen.uniform(0, static_cast<uint32_t>(ws.size()) - 1)]
                 : i % 4 == 0 ? gen.point()
                              : gen.weight(5);
      want = set_union(want, pairs_of(w));
      ws.push_back(std::move(w));
    }
    const Weight ref = weight_of(want);
    for (const UnionAllForm& f : kForms) {
      expect_weight_is(f.run(ws), want, f.name);
      std::shuffle(ws.begin(), ws.end(), gen.rng());
      EXPECT_TRUE(f.run(ws).same_stored(ref)) << f.name << " (shuffled)";
    }
    EXPECT_TRUE(union_all_of(ws).same_stored(ref));
  }
}

}  // namespace
}  // namespace kestrum
