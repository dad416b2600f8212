#include "weight/weight_subset.h"

#include "gtest/gtest.h"
#include "weight_ops_reference.h"

namespace kestrum {
namespace {

using namespace weight_test;

TEST(WeightSubsetTest, EmptyAndFullOperands) {
  const Weight x = runs({{0, 9, toks({1})}});
  const Weight full = Weight::all();
  const Weight empty = Weight::empty();
  EXPECT_TRUE(empty.is_subset(x));
  EXPECT_TRUE(empty.is_subset(full));
  EXPECT_TRUE(empty.is_subset(empty));
  EXPECT_TRUE(x.is_subset(full));
  EXPECT_TRUE(full.is_subset(full));
  EXPECT_FALSE(x.is_subset(empty));
  EXPECT_FALSE(full.is_subset(x));
  EXPECT_FALSE(full.is_subset(empty));
}

TEST(WeightSubsetTest, Table) {
  struct Case {
    const char* name;
    Weight a;
    Weight b;
    bool want;
  };
  const Case cases[] = {
      {"inside", runs({{3, 5, toks({1})}}), runs({{0, 9, toks({1, 2})}}), true},
      {"extra token", runs({{3, 5, toks({1, 3})}}), runs({{0, 9, toks({1, 2})}}), false},
      {"uncovered TSIDs", runs({{3, 12, toks({1})}}), runs({{0, 9, toks({1, 2})}}), false},
      {"two touching runs cover", runs({{0, 9, toks({1})}}),
       runs({{0, 4, toks({1})}, {5, 9, toks({1, 2})}}), true},
      {"gap at 5", runs({{0, 9, toks({1})}}), runs({{0, 4, toks({1})}, {6, 9, toks({1, 2})}}), false},
      {"two runs in one", runs({{0, 4, toks({1})}, {20, 24, toks({1})}}), runs({{0, 30, toks({1})}}),
       true},
      {"last run uncovered", runs({{0, 4, toks({1})}, {40, 41, toks({1})}}),
       runs({{0, 30, toks({1})}}), false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.a.is_subset(c.b), c.want) << c.name;
  EXPECT_TRUE(cases[0].a.is_subset(cases[0].a));
}

TEST(WeightDisjointTest, EmptyAndFullOperands) {
  const Weight x = runs({{0, 9, toks({1})}});
  const Weight full = Weight::all();
  const Weight empty = Weight::empty();
  EXPECT_TRUE(empty.is_disjoint(full));
  EXPECT_TRUE(full.is_disjoint(empty));
  EXPECT_TRUE(x.is_disjoint(empty));
  EXPECT_TRUE(empty.is_disjoint(x));
  EXPECT_FALSE(full.is_disjoint(x));
  EXPECT_FALSE(x.is_disjoint(full));
  EXPECT_FALSE(full.is_disjoint(full));
  EXPECT_FALSE(x.is_disjoint(x));
}

TEST(WeightDisjointTest, Table) {
  struct Case {
    const char* name;
    Weight a;
    Weight b;
    bool want;
  };
  const Case cases[] = {
      {"apart", runs({{0, 4, toks({1})}}), runs({{5, 9, toks({1})}}), true},
      {"other tokens", runs({{0, 4, toks({1})}}), runs({{3, 9, toks({2})}}), true},
      {"pair (4, 2)", runs({{0, 4, toks({1, 2})}}), runs({{4, 9, toks({2, 3})}}), false},
      {"between runs", runs({{0, 2, toks({1})}, {8, 9, toks({1})}}), runs({{3, 7, toks({1})}}), true},
      {"pair (8, 1)", runs({{0, 2, toks({1})}, {8, 9, toks({1})}}), runs({{3, 8, toks({1})}}), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a.is_disjoint(c.b), c.want) << c.name;
    EXPECT_EQ(c.b.is_disjoint(c.a), c.want) << c.name << " (swapped)";
  }
}

TEST(WeightSubsetTest, PredicatesMatchReferenceOnRandomWeights) {
  RandomWeights gen(31);
  int subsets = 0;
  int disjoint = 0;
  for (int i = 0; i < 3000; ++i) {
    Weight a = gen.weight(i % 3 == 0 ? 2 : 6);
    Weight b = gen.weight(6);
    // Make subsets and near-subsets common enough to matter.
    if (i % 3 == 1) b = b.union_(a);
    if (i % 6 == 1) b = b.difference(runs({{gen.uniform(0, 47), gen.uniform(0, 47), toks({gen.uniform(0, 15)})}}));
    const Pairs pa = pairs_of(a);
    const Pairs pb = pairs_of(b);
    const bool want_subset = set_difference(pa, pb).empty();
    const bool want_disjoint = set_intersection(pa, pb).empty();
    subsets += want_subset;
    disjoint += want_disjoint;
    EXPECT_EQ(a.is_subset(b), want_subset) << a.debug_string() << " <= " << b.debug_string();
    EXPECT_EQ(a.is_disjoint(b), want_disjoint) << a.debug_string() << " # " << b.debug_string();
  }
  EXPECT_GT(subsets, 300);
  EXPECT_GT(disjoint, 300);
}

}  // namespace
}  // namespace kestrum
