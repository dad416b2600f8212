#include "weight/weight_intersection.h"

#include "gtest/gtest.h"
#include "weight/weight_memo.h"
#include "weight_ops_reference.h"

namespace kestrum {
namespace {

using namespace weight_test;

TEST(WeightIntersectionTest, TrivialOperands) {
  const Weight x = runs({{0, 9, toks({1})}, {12, 14, toks({2})}});
  const Weight full = Weight::all();
  const Weight empty = Weight::empty();
  EXPECT_TRUE(empty.intersection(full).is_empty());
  EXPECT_TRUE(full.intersection(empty).is_empty());
  EXPECT_TRUE(x.intersection(empty).is_empty());
  EXPECT_TRUE(full.intersection(x).same_stored(x));
  EXPECT_TRUE(x.intersection(full).same_stored(x));
  EXPECT_TRUE(x.intersection(x).same_stored(x));
  EXPECT_TRUE(full.intersection(full).is_full());
  EXPECT_TRUE(x.intersection_uncached(full).same_stored(x));
  EXPECT_TRUE(empty.intersection_uncached(x).is_empty());
  // A single run against the full weight is the run itself.
  EXPECT_EQ(full.intersect_single_parts(3, 5, toks({1})), runs({{3, 5, toks({1})}}));
  EXPECT_TRUE(full.intersect_single_parts(3, 5, EMPTY_RANGESET()).is_empty());
}

struct IntersectionCase {
  const char* name;
  Weight a;
  Weight b;
  Weight want;
  int returns_operand;  // 0: none, 1: a itself, 2: b itself
};

TEST(WeightIntersectionTest, Table) {
  const std::vector<IntersectionCase> cases = {
      {"single runs", runs({{0, 9, ranges({{1, 5}})}}), runs({{5, 14, ranges({{3, 8}})}}),
       runs({{5, 9, ranges({{3, 5}})}}), 0},
      {"no shared TSID", runs({{0, 4, toks({1})}, {10, 14, toks({1})}}),
       runs({{5, 9, toks({1})}, {15, 19, toks({1})}}), Weight::empty(), 0},
      {"no shared token", runs({{0, 4, toks({1})}, {6, 9, toks({2})}}),
       runs({{0, 4, toks({3})}, {6, 9, toks({4})}}), Weight::empty(), 0},
      {"second inside first", runs({{0, 4, toks({1, 2})}, {6, 9, toks({1, 2, 3})}}),
       runs({{1, 2, toks({1})}, {7, 8, toks({2})}}), runs({{1, 2, toks({1})}, {7, 8, toks({2})}}), 2},
      {"first inside second", runs({{3, 5, toks({1})}, {7, 7, toks({2})}}),
       runs({{0, 9, toks({1, 2})}, {20, 29, toks({5})}}), runs({{3, 5, toks({1})}, {7, 7, toks({2})}}),
       1},
      {"run starts before the other's coverage", runs({{0, 9, toks({1})}, {20, 21, toks({1})}}),
       runs({{5, 12, toks({1, 2})}, {20, 25, toks({1})}}), runs({{5, 9, toks({1})}, {20, 21, toks({1})}}),
       0},
      {"run ends after the other's coverage", runs({{3, 9, toks({1})}, {20, 21, toks({1})}}),
       runs({{0, 5, toks({1, 2})}, {6, 8, toks({1})}, {20, 25, toks({1})}}),
       runs({{3, 8, toks({1})}, {20, 21, toks({1})}}), 0},
      {"pieces merge", runs({{0, 9, toks({1, 2})}}),
       runs({{0, 4, toks({1, 2, 3})}, {5, 9, toks({1, 2, 4})}}), runs({{0, 9, toks({1, 2})}}), 1},
      {"near the sentinel", runs({{M - 6, M - 1, toks({1, 2})}}), runs({{M - 3, M - 1, toks({2, 3})}}),
       runs({{M - 3, M - 1, toks({2})}}), 0},
      {"point below first run", runs({{3, 3, toks({1})}}), runs({{5, 9, toks({1})}, {12, 13, toks({1})}}),
       Weight::empty(), 0},
      {"point in a later run", runs({{12, 12, toks({1, 4})}}),
       runs({{5, 9, toks({1})}, {12, 13, toks({1, 2})}}), runs({{12, 12, toks({1})}}), 0},
  };
  for (const IntersectionCase& c : cases) {
    for (int swap = 0; swap < 2; ++swap) {
      const Weight& x = swap ? c.b : c.a;
      const Weight& y = swap ? c.a : c.b;
      const Weight got = x.intersection(y);
      const std::string what = std::string(c.name) + (swap ? " (swapped)" : "");
      EXPECT_EQ(got, c.want) << what << ": " << got.debug_string();
      EXPECT_TRUE(got.same_stored(c.want)) << what;
      EXPECT_EQ(x.intersection_uncached(y), c.want) << what;
      EXPECT_EQ(y.intersection_with_index(x.intersection_index()), c.want) << what;
      if (c.returns_operand != 0) {
        const Weight& operand = c.returns_operand == 1 ? c.a : c.b;
        EXPECT_TRUE(Weight::intersection_uncached_impl(x, y).same_stored(operand)) << what;
      }
    }
  }
}

TEST(WeightIntersectionTest, MatchesReferenceOnRandomWeights) {
  RandomWeights gen(21);
  for (int i = 0; i < 2000; ++i) {
    const Weight a = i % 9 == 0 ? gen.point() : gen.weight(i % 4 == 0 ? 1 : 6);
    Weight b = i % 5 == 0 ? gen.weight(1) : gen.weight(7);
    if (i % 7 == 0) b = b.union_(a);  // a ⊆ b: a itself is the result
    if (i % 7 == 3) {
      // Nearly a ⊆ b: a few TSIDs of a are missing from b.
      const uint32_t t = gen.uniform(0, 47);
      b = b.union_(a).difference(runs({{t, std::min<uint32_t>(47, t + gen.uniform(0, 2)), ranges({{0, 15}})}}));
    }
    const Pairs want = set_intersection(pairs_of(a), pairs_of(b));
    const std::string what = a.debug_string() + " & " + b.debug_string();
    expect_weight_is(a.intersection(b), want, "intersection " + what);
    expect_weight_is(a.intersection_uncached(b), want, "intersection_uncached " + what);
    if (!a.is_empty() && !b.is_empty()) {
      expect_weight_is(Weight::intersection_uncached_impl(a, b), want, "impl " + what);
      expect_weight_is(intersect_weight_with_index(a, b.intersection_index().entries), want,
                       "with index " + what);
    }
    expect_weight_is(a.intersection_with_index(b.intersection_index()), want, "index " + what);
    // One run of a against b.
    if (!a.is_empty()) {
      const WeightMapEntry& e = a.range_entries()[0];
      const Pairs run = pairs_of(runs({{e.start, e.end, e.value}}));
      expect_weight_is(b.intersect_single_parts(e.start, e.end, e.value),
                       set_intersection(run, pairs_of(b)), "single parts " + what);
    }
  }
}

TEST(WeightIntersectionTest, IndexSharesTheMemoEntry) {
  const Weight a = runs({{0, 9, toks({1, 2})}, {15, 19, toks({3})}});
  const Weight b = runs({{5, 16, toks({2, 3})}, {18, 30, toks({3})}});
  const Weight r1 = a.intersection_with_index(b.intersection_index());
  ASSERT_TRUE(lookup_public_weight_intersection(b, a).has_value());
  EXPECT_TRUE(lookup_public_weight_intersection(b, a)->same_stored(r1));
  EXPECT_TRUE(b.intersection(a).same_stored(r1));
}

TEST(TokenIntersectionModeTest, EnvironmentValues) {
  struct Case {
    const char* value;
    TokenIntersectionMode want;
  };
  const Case cases[] = {
      {nullptr, TokenIntersectionMode::Sweep},  {"memo", TokenIntersectionMode::Memo},
      {"sweep", TokenIntersectionMode::Sweep},  {"", TokenIntersectionMode::Direct},
      {"Memo", TokenIntersectionMode::Direct},  {" sweep", TokenIntersectionMode::Direct},
      {"memo ", TokenIntersectionMode::Direct}, {"direct", TokenIntersectionMode::Direct},
      {"\xff\xfe", TokenIntersectionMode::Sweep},  // not valid UTF-8: as if unset
      {"\xc3\xa9", TokenIntersectionMode::Direct},  // valid UTF-8, unknown
  };
  for (const Case& c : cases) {
    EXPECT_EQ(token_intersection_mode_from_env(c.value), c.want)
        << (c.value ? c.value : "(unset)");
  }
}

constexpr TokenIntersectionMode kModes[] = {TokenIntersectionMode::Direct,
                                            TokenIntersectionMode::Memo,
                                            TokenIntersectionMode::Sweep};

TEST(SharedTokenIntersectionTest, TableInEveryMode) {
  for (TokenIntersectionMode mode : kModes) {
    // Each mode starts from an empty memo so that its own path runs.
    clear_weight_op_caches();
    const SharedTokenSet a = ranges({{1, 5}});
    const SharedTokenSet b = ranges({{3, 8}});
    for (int round = 0; round < 2; ++round) {  // second round: memo hits
      auto r = shared_token_intersection_in_mode(a, b, mode);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(**r, *ranges({{3, 5}}));
      EXPECT_EQ(*r, ranges({{3, 5}})) << "result is interned";
      const SharedTokenSet wide = ranges({{1, 9}});
      EXPECT_EQ(shared_token_intersection_in_mode(a, wide, mode), a);
      EXPECT_EQ(shared_token_intersection_in_mode(wide, a, mode), a);
      EXPECT_FALSE(shared_token_intersection_in_mode(ranges({{1, 3}}), ranges({{5, 7}}), mode));
      EXPECT_EQ(shared_token_intersection_in_mode(a, a, mode), a);
      // An empty operand comes back itself, present and empty.
      auto e = shared_token_intersection_in_mode(EMPTY_RANGESET(), a, mode);
      ASSERT_TRUE(e.has_value());
      EXPECT_TRUE((*e)->empty());
      auto e2 = shared_token_intersection_in_mode(a, EMPTY_RANGESET(), mode);
      ASSERT_TRUE(e2.has_value());
      EXPECT_TRUE((*e2)->empty());
    }
  }
}

TEST(SharedTokenIntersectionTest, ModesAgreeOnRandomSets) {
  RandomWeights gen(23, 8, 40);
  for (int i = 0; i < 500; ++i) {
    const SharedTokenSet s = gen.random_set();
    const SharedTokenSet t = i % 6 == 0 ? s : gen.random_set();
    const RangeSetU32 want = RangeSetU32::set_intersection(*s, *t);
    for (TokenIntersectionMode mode : kModes) {
      if (i % 2 == 0) clear_weight_op_caches();
      auto r = shared_token_intersection_in_mode(s, t, mode);
      if (want.empty()) {
        EXPECT_FALSE(r.has_value());
      } else {
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(**r, want);
        // Interned, or an operand equal to the result.
        EXPECT_TRUE(*r == shared_rangeset(want) || *r == s || *r == t);
      }
    }
  }
}

}  // namespace
}  // namespace kestrum
