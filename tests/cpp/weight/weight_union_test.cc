#include "weight/weight_union.h"

#include "gtest/gtest.h"
#include "weight/weight_memo.h"
#include "weight_ops_reference.h"

namespace kestrum {
namespace {

using namespace weight_test;

TEST(WeightUnionTest, TrivialOperands) {
  const Weight x = runs({{0, 9, toks({1})}});
  const Weight full = Weight::all();
  const Weight empty = Weight::empty();
  EXPECT_TRUE(full.union_(empty).is_full());
  EXPECT_TRUE(empty.union_(full).is_full());
  EXPECT_TRUE(x.union_(full).is_full());
  EXPECT_TRUE(full.union_(x).is_full());
  EXPECT_TRUE(empty.union_(x).same_stored(x));
  EXPECT_TRUE(x.union_(empty).same_stored(x));
  EXPECT_TRUE(x.union_(x).same_stored(x));
  EXPECT_TRUE(empty.union_(empty).is_empty());
}

struct UnionCase {
  const char* name;
  Weight a;
  Weight b;
  Weight want;
};

TEST(WeightUnionTest, Table) {
  const SharedTokenSet s = toks({7});
  const SharedTokenSet t = toks({8});
  const std::vector<UnionCase> cases = {
      {"touching spans join", runs({{0, 4, s}}), runs({{5, 9, s}}), runs({{0, 9, s}})},
      {"gap keeps two runs", runs({{0, 4, s}}), runs({{6, 9, s}}), runs({{0, 4, s}, {6, 9, s}})},
      {"second operand first", runs({{10, 12, t}}), runs({{0, 4, s}}),
       runs({{0, 4, s}, {10, 12, t}})},
      {"single runs overlap", runs({{0, 9, toks({1, 2})}}), runs({{5, 14, toks({2, 3})}}),
       runs({{0, 4, toks({1, 2})}, {5, 9, toks({1, 2, 3})}, {10, 14, toks({2, 3})}})},
      {"contained piece joins", runs({{0, 9, toks({1})}}), runs({{3, 5, toks({1})}}),
       runs({{0, 9, toks({1})}})},
      {"general merge", runs({{0, 4, toks({1})}, {10, 14, toks({1})}}), runs({{3, 11, toks({2})}}),
       runs({{0, 2, toks({1})},
             {3, 4, toks({1, 2})},
             {5, 9, toks({2})},
             {10, 11, toks({1, 2})},
             {12, 14, toks({1})}})},
      {"near the sentinel", runs({{M - 2, M - 1, toks({1})}}), runs({{M - 1, M - 1, toks({2})}}),
       runs({{M - 2, M - 2, toks({1})}, {M - 1, M - 1, toks({1, 2})}})},
  };
  for (const UnionCase& c : cases) {
    const Weight got = c.a.union_(c.b);
    EXPECT_EQ(got, c.want) << c.name << ": " << got.debug_string();
    EXPECT_TRUE(got.same_stored(c.want)) << c.name;
    expect_canonical(got);
    EXPECT_EQ(c.b.union_(c.a), c.want) << c.name << " (swapped)";
    EXPECT_EQ(Weight::union_uncached(c.a, c.b), c.want) << c.name << " (uncached)";
  }
}

TEST(WeightUnionTest, MatchesReferenceOnRandomWeights) {
  RandomWeights gen(11);
  for (int i = 0; i < 1500; ++i) {
    const Weight a = i % 7 == 0 ? gen.point() : gen.weight(i % 3 == 0 ? 1 : 6);
    const Weight b = i % 5 == 0 ? gen.weight(1) : gen.weight(6);
    const Pairs want = set_union(pairs_of(a), pairs_of(b));
    expect_weight_is(a.union_(b), want, "union " + a.debug_string() + " | " + b.debug_string());
    expect_weight_is(Weight::union_uncached(a, b), want, "union_uncached");
  }
}

TEST(WeightUnionTest, MemoisedResultIsSharedByBothOrders) {
  const Weight a = runs({{0, 9, toks({1})}, {20, 22, toks({3})}});
  const Weight b = runs({{5, 25, toks({2})}});
  const Weight r1 = a.union_(b);
  EXPECT_TRUE(lookup_memoized_weight_op(WeightOpKind::Union, b, a).has_value());
  const Weight r2 = b.union_(a);
  EXPECT_TRUE(r1.same_stored(r2));
}

TEST(WeightDifferenceTest, TrivialOperands) {
  const Weight x = runs({{0, 9, toks({1, 2})}});
  const Weight full = Weight::all();
  const Weight empty = Weight::empty();
  EXPECT_TRUE(empty.difference(x).is_empty());
  EXPECT_TRUE(empty.difference(full).is_empty());
  EXPECT_TRUE(x.difference(full).is_empty());
  EXPECT_TRUE(x.difference(x).is_empty());
  EXPECT_TRUE(x.difference(empty).same_stored(x));
  EXPECT_TRUE(full.difference(empty).is_full());
  // The full weight is a sentinel: it stays full minus a proper weight.
  EXPECT_TRUE(full.difference(x).is_full());
  EXPECT_TRUE(full.difference(full).is_empty());
}

TEST(WeightDifferenceTest, Table) {
  const Weight a = runs({{0, 9, toks({1, 2})}});
  // Nothing removed: the first operand itself comes back.
  EXPECT_TRUE(a.difference(runs({{20, 29, toks({1})}})).same_stored(a));
  EXPECT_TRUE(a.difference(runs({{0, 9, toks({3})}})).same_stored(a));
  EXPECT_EQ(a.difference(runs({{3, 5, toks({1, 2, 3})}})),
            runs({{0, 2, toks({1, 2})}, {6, 9, toks({1, 2})}}));
  EXPECT_EQ(a.difference(runs({{3, 5, toks({2})}})),
            runs({{0, 2, toks({1, 2})}, {3, 5, toks({1})}, {6, 9, toks({1, 2})}}));
  // Equal content in a different stored map still empties the result.
  WeightMap separate;
  separate.insert(0, 9, shared_rangeset_artifact_local(RangeSetU32::from_values(std::vector<uint32_t>{1, 2})));
  const Weight copy = finalize_weight_map_artifact_local(std::move(separate));
  ASSERT_FALSE(copy.same_stored(a));
  EXPECT_TRUE(a.difference(copy).is_empty());
  EXPECT_TRUE(Weight::difference_uncached(a, copy).is_empty());
}

TEST(WeightDifferenceTest, MatchesReferenceOnRandomWeights) {
  RandomWeights gen(12);
  for (int i = 0; i < 1500; ++i) {
    const Weight a = gen.weight(6);
    Weight b = gen.weight(i % 4 == 0 ? 1 : 6);
    if (i % 6 == 0) b = b.union_(a);  // b covers a: empty result
    const Pairs pa = pairs_of(a);
    const Pairs want = set_difference(pa, pairs_of(b));
    const Weight got = a.difference(b);
    expect_weight_is(got, want, "difference " + a.debug_string() + " - " + b.debug_string());
    expect_weight_is(Weight::difference_uncached(a, b), want, "difference_uncached");
    if (want == pa) {
      EXPECT_TRUE(got.same_stored(a)) << "unchanged minuend must come back itself";
    }
  }
}

TEST(WeightDifferenceTest, KeysKeepOperandOrder) {
  const Weight a = runs({{0, 9, toks({1, 2})}});
  const Weight b = runs({{5, 14, toks({2, 3})}});
  EXPECT_EQ(a.difference(b), runs({{0, 4, toks({1, 2})}, {5, 9, toks({1})}}));
  EXPECT_EQ(b.difference(a), runs({{5, 9, toks({3})}, {10, 14, toks({2, 3})}}));
}

TEST(TokenSetDifferenceTest, Shortcuts) {
  const SharedTokenSet a = toks({1, 2, 3});
  EXPECT_TRUE(token_set_difference(a, a)->empty());
  EXPECT_TRUE(token_set_difference(a, toks({0, 1, 2, 3, 4}))->empty());
  EXPECT_EQ(token_set_difference(a, toks({7})), a);  // disjoint: the set itself
  EXPECT_EQ(*token_set_difference(a, toks({2})), *toks({1, 3}));
}

TEST(WeightComplementTest, OnlyDistinguishesEmpty) {
  EXPECT_TRUE(Weight::empty().complement().is_full());
  EXPECT_TRUE(Weight::all().complement().is_empty());
  // Not a per-TSID complement: any proper weight gives the empty weight.
  EXPECT_TRUE(runs({{0, 9, toks({1})}}).complement().is_empty());
}

}  // namespace
}  // namespace kestrum
