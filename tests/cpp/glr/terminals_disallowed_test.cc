#include "glr/terminals_disallowed.h"

#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum::glr {
namespace {

using PairSet = std::set<TerminalPair>;

PairSet pairs_of(const TerminalsDisallowed& a) {
  PairSet out;
  for (auto e : a.iter()) {
    for (std::uint32_t t : e.terminals) out.emplace(e.state, t);
  }
  return out;
}

TerminalsDisallowed from_set(const PairSet& s) {
  TerminalsDisallowedMap m;
  for (auto [st, t] : s) m[st].insert(t);
  return TerminalsDisallowed::from_map(std::move(m));
}

// The representation a value of `n` pairs must have.
std::size_t canonical_index(std::size_t n) { return n == 0 ? 0 : n == 1 ? 1 : n <= 4 ? 2 : 3; }

// Checks every query of `a` against the pair set it should hold.
void expect_holds(const TerminalsDisallowed& a, const PairSet& want) {
  EXPECT_EQ(pairs_of(a), want) << a;
  EXPECT_EQ(a.repr().index(), canonical_index(want.size())) << a;
  EXPECT_EQ(a.pair_count(), want.size());
  std::set<std::uint32_t> states;
  for (auto [s, t] : want) states.insert(s);
  EXPECT_EQ(a.len(), states.size()) << a;
  // Entries ascend by state; terminals ascend within an entry.
  std::int64_t prev = -1;
  for (auto e : a.iter()) {
    EXPECT_GT(static_cast<std::int64_t>(e.state), prev);
    prev = e.state;
    EXPECT_TRUE(std::is_sorted(e.terminals.begin(), e.terminals.end()));
  }
  for (std::uint32_t s = 0; s < 8; ++s) {
    auto got = a.get(s);
    EXPECT_EQ(got.has_value(), states.count(s) == 1) << a << " state " << s;
    for (std::uint32_t t = 0; t < 8 && got; ++t) {
      EXPECT_EQ(got->contains(t), want.count({s, t}) == 1) << a << " pair " << s << "," << t;
    }
  }
}

// Random values over a small universe, built through every construction
// path, checked against a std::set of pairs: queries, canonical form,
// subset, equality, hash, merge and subsumes.
TEST(TerminalsDisallowedTest, OperationsMatchPairSetReference) {
  std::mt19937 rng(11);
  auto random_set = [&] {
    PairSet s;
    int n = static_cast<int>(rng() % 9);
    for (int i = 0; i < n; ++i) s.emplace(rng() % 5, rng() % 4);
    return s;
  };
  // Builds the same set by repeated with_insert, in a shuffled order.
  auto by_inserts = [&](const PairSet& s) {
    std::vector<TerminalPair> v(s.begin(), s.end());
    std::shuffle(v.begin(), v.end(), rng);
    TerminalsDisallowed a;
    for (auto [st, t] : v) a = a.with_insert(st, t);
    // Re-inserting a present pair changes nothing.
    if (!v.empty()) a = a.with_insert(v[0].first, v[0].second);
    return a;
  };
  for (int round = 0; round < 400; ++round) {
    PairSet sa = random_set(), sb = random_set();
    TerminalsDisallowed a = by_inserts(sa);
    TerminalsDisallowed b = from_set(sb);
    expect_holds(a, sa);
    expect_holds(b, sb);
    expect_holds(from_set(sa), sa);

    bool a_in_b = std::includes(sb.begin(), sb.end(), sa.begin(), sa.end());
    bool b_in_a = std::includes(sa.begin(), sa.end(), sb.begin(), sb.end());
    EXPECT_EQ(a.is_subset_of(b), a_in_b) << a << " " << b;
    EXPECT_EQ(subsumes(a, b), b_in_a) << a << " " << b;
    EXPECT_EQ(a == b, sa == sb);
    if (sa == sb) {
      EXPECT_EQ(a.hash(), b.hash());
    }
    EXPECT_EQ(a, from_set(sa));
    EXPECT_EQ(a.hash(), from_set(sa).hash());
    EXPECT_EQ(a.to_map(), from_set(sa).to_map());

    PairSet su = sa;
    su.insert(sb.begin(), sb.end());
    TerminalsDisallowed u = merge(a, b);
    expect_holds(u, su);
    EXPECT_EQ(u, merge(b, a));
    EXPECT_EQ(merge(u, a), u);
    EXPECT_TRUE(subsumes(u, a));
    EXPECT_TRUE(subsumes(u, b));

    auto inl = a.try_merge_inline(b);
    bool inline_possible = sa.size() <= 4 && sb.size() <= 4 && su.size() <= 4;
    ASSERT_EQ(inl.has_value(), inline_possible) << a << " " << b;
    if (inl) expect_holds(*inl, su);
  }
}

TEST(TerminalsDisallowedTest, ConstructionFollowsPairCount) {
  using TD = TerminalsDisallowed;
  // 4 pairs over 3 states: Few, sorted by state then terminal.
  TerminalsDisallowedMap m4{{9, {1}}, {2, {7, 3}}, {5, {0}}};
  TD few = TD::from_map(m4);
  ASSERT_TRUE(std::holds_alternative<TD::Few>(few.repr()));
  EXPECT_EQ(std::get<TD::Few>(few.repr()).pairs,
            (TerminalPairs{{2, 3}, {2, 7}, {5, 0}, {9, 1}}));
  m4[9].insert(2);
  EXPECT_TRUE(std::holds_alternative<TD::Many>(TD::from_map(m4).repr()));

  EXPECT_TRUE(std::holds_alternative<TD::One>(TD::from_inline_pairs({{4, 2}, {4, 2}}).repr()));
  EXPECT_TRUE(TD::from_inline_pairs({}).empty());
  EXPECT_TRUE(TD::from_map({}).empty());

  // try_with_insert_inline on a full Few: none for a new pair, the same value
  // for a present one; with_insert then goes to Many with 5 pairs.
  EXPECT_FALSE(few.try_with_insert_inline(1, 1).has_value());
  auto same = few.try_with_insert_inline(5, 0);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(std::get<TD::Few>(same->repr()).pairs, std::get<TD::Few>(few.repr()).pairs);
  TD five = few.with_insert(1, 1);
  EXPECT_TRUE(std::holds_alternative<TD::Many>(five.repr()));
  EXPECT_EQ(five.pair_count(), 5u);
  EXPECT_FALSE(five.try_with_insert_inline(1, 1).has_value());
}

TEST(TerminalsDisallowedTest, GetReturnsRunOfState) {
  using TD = TerminalsDisallowed;
  TD a = TD::from_inline_pairs({{7, 1}, {3, 2}, {3, 1}});
  EXPECT_EQ(a.len(), 2u);
  auto g3 = a.get(3);
  ASSERT_TRUE(g3.has_value());
  EXPECT_EQ(g3->kind(), TerminalSetRef::Kind::Pairs);
  EXPECT_EQ(std::vector<std::uint32_t>(g3->begin(), g3->end()), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_FALSE(a.get(5).has_value());
  EXPECT_EQ(TD().with_insert(4, 9).get(4)->kind(), TerminalSetRef::Kind::Single);
}

// Many values built apart are equal by content; merge of a subset keeps the
// covering operand's map; subsumption is one-way unless equal.
TEST(TerminalsDisallowedTest, ManySharingAndSubsumption) {
  using TD = TerminalsDisallowed;
  std::vector<TerminalPair> ps{{1, 1}, {1, 2}, {2, 5}, {3, 0}, {3, 9}, {4, 4}};
  TD fwd, bwd;
  for (auto [s, t] : ps) fwd = fwd.with_insert(s, t);
  for (auto it = ps.rbegin(); it != ps.rend(); ++it) bwd = bwd.with_insert(it->first, it->second);
  EXPECT_FALSE(fwd.shares_map_with(bwd));
  EXPECT_EQ(fwd, bwd);
  EXPECT_EQ(fwd.hash(), bwd.hash());

  TD sub = TD::from_inline_pairs({{1, 2}, {3, 9}});
  TD m = merge(fwd, sub);
  EXPECT_TRUE(m.shares_map_with(fwd));
  EXPECT_TRUE(merge(sub, fwd).shares_map_with(fwd));
  EXPECT_TRUE(merge(TD(), fwd).shares_map_with(fwd));
  EXPECT_TRUE(subsumes(fwd, sub));
  EXPECT_FALSE(subsumes(sub, fwd));
  EXPECT_TRUE(subsumes(fwd, bwd));
  EXPECT_TRUE(subsumes(sub, TD()));
  EXPECT_FALSE(subsumes(TD(), sub));
  EXPECT_TRUE(TD().is_subset_of(TD()));
  EXPECT_FALSE(sub.is_subset_of(TD()));

  // Copies share the map; values are never changed under their holders.
  TD copy = fwd.clone();
  EXPECT_TRUE(copy.shares_map_with(fwd));
  TD grown = copy.with_insert(8, 8);
  EXPECT_EQ(fwd, bwd);
  EXPECT_EQ(grown.pair_count(), 7u);
}

TEST(TerminalsDisallowedTest, RemapSingleStateInline) {
  using TD = TerminalsDisallowed;
  TD a = TD::from_inline_pairs({{5, 1}, {6, 2}});
  struct Case {
    std::vector<std::uint32_t> to;
    std::optional<PairSet> want;
  };
  std::vector<Case> cases{
      {{8, 9}, PairSet{{8, 1}, {9, 1}}},
      {{}, PairSet{}},
      {{9, 9, 8}, PairSet{{8, 1}, {9, 1}}},
      {{1, 2, 3, 4}, PairSet{{1, 1}, {2, 1}, {3, 1}, {4, 1}}},
      {{1, 2, 3, 4, 5}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = a.try_remap_single_state_inline(5, c.to);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) expect_holds(*got, *c.want);
  }
  // No terminals at `from`: empty.
  EXPECT_TRUE(a.try_remap_single_state_inline(7, std::vector<std::uint32_t>{1})->empty());
  // Two terminals onto three states need 6 pairs: none.
  TD two = TD::from_inline_pairs({{5, 1}, {5, 2}});
  EXPECT_FALSE(two.try_remap_single_state_inline(5, std::vector<std::uint32_t>{1, 2, 3}));
  TD many = TD::from_map({{5, {1, 2, 3, 4, 5}}});
  EXPECT_FALSE(many.try_remap_single_state_inline(5, std::vector<std::uint32_t>{1}));
}

TEST(TerminalsDisallowedTest, DebugText) {
  using TD = TerminalsDisallowed;
  EXPECT_EQ(TD().debug_string(), "TerminalsDisallowed(Empty)");
  EXPECT_EQ(TD().with_insert(3, 1).debug_string(),
            "TerminalsDisallowed(One { state: 3, terminal: 1 })");
  EXPECT_EQ(TD::from_inline_pairs({{3, 2}, {3, 1}}).debug_string(),
            "TerminalsDisallowed(Few([(3, 1), (3, 2)]))");
  EXPECT_EQ(TD::from_map({{3, {1, 2}}, {7, {1, 4, 5}}}).debug_string(),
            "TerminalsDisallowed(Many({3: {1, 2}, 7: {1, 4, 5}}))");
}

TEST(TerminalsDisallowedTest, EmptyAccumulatorMerges) {
  EmptyAcc a, b;
  EXPECT_TRUE(a == merge(a, b));
  EXPECT_TRUE(subsumes(a, b));
  EXPECT_EQ(std::hash<EmptyAcc>{}(a), std::hash<EmptyAcc>{}(b));
}

}  // namespace
}  // namespace kestrum::glr
