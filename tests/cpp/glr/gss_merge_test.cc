#include "glr/gss_merge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "gss_test_support.h"

namespace kestrum::glr {
namespace {

using Stack = std::vector<std::uint32_t>;  // bottom first

// A test accumulator: a set of small numbers, merged by union; `subsumes` is
// exact. `NoSubsumeAcc` keeps the interface's default (never subsumes), as
// the dense mask accumulator does.
struct SetAcc {
  std::set<int> v;
  friend bool operator==(const SetAcc& a, const SetAcc& b) { return a.v == b.v; }
  friend bool operator<(const SetAcc& a, const SetAcc& b) { return a.v < b.v; }
};
SetAcc merge(const SetAcc& a, const SetAcc& b) {
  SetAcc r = a;
  r.v.insert(b.v.begin(), b.v.end());
  return r;
}
bool subsumes(const SetAcc& a, const SetAcc& b) {
  return std::includes(a.v.begin(), a.v.end(), b.v.begin(), b.v.end());
}

struct NoSubsumeAcc {
  int v = 0;
  friend bool operator==(const NoSubsumeAcc& a, const NoSubsumeAcc& b) { return a.v == b.v; }
};
NoSubsumeAcc merge(const NoSubsumeAcc& a, const NoSubsumeAcc& b) { return NoSubsumeAcc{a.v | b.v}; }
bool subsumes(const NoSubsumeAcc&, const NoSubsumeAcc&) { return false; }

}  // namespace
}  // namespace kestrum::glr

template <>
struct std::hash<kestrum::glr::SetAcc> {
  std::size_t operator()(const kestrum::glr::SetAcc& a) const {
    std::size_t h = 0;
    for (int x : a.v) h = h * 31 + static_cast<std::size_t>(x);
    return h;
  }
};
template <>
struct std::hash<kestrum::glr::NoSubsumeAcc> {
  std::size_t operator()(const kestrum::glr::NoSubsumeAcc& a) const { return static_cast<std::size_t>(a.v); }
};

namespace kestrum::glr {
namespace {

using U = Upper<SetAcc>;
using Pair = std::pair<Stack, SetAcc>;

SetAcc acc(std::initializer_list<int> xs) { return SetAcc{std::set<int>(xs)}; }

// --- Reference readings of nodes -------------------------------------------

// The stacks of a Lower node and the pairs of an Upper node as sets.
std::set<Stack> stacks_of(const Lower& n) {
  const std::vector<Stack> v = gss_test::stacks_of(n);
  return std::set<Stack>(v.begin(), v.end());
}
std::set<Pair> pairs_of(const U& n) {
  const std::vector<Pair> v = gss_test::pairs_of(n);
  return std::set<Pair>(v.begin(), v.end());
}

// The union reading of a merge: the result holds exactly the stacks of both
// operands; every operand pair is covered by a result pair of its stack with
// a larger-or-equal accumulator; and every result accumulator is the merge of
// the operand accumulators of its stack that it covers (so nothing is
// invented).
void expect_sound_union(const std::set<Pair>& got, const std::set<Pair>& a, const std::set<Pair>& b) {
  std::map<Stack, std::vector<SetAcc>> ref;
  for (const auto* side : {&a, &b}) {
    for (const Pair& p : *side) ref[p.first].push_back(p.second);
  }
  std::set<Stack> got_stacks;
  for (const Pair& p : got) got_stacks.insert(p.first);
  std::set<Stack> ref_stacks;
  for (const auto& [s, v] : ref) ref_stacks.insert(s);
  ASSERT_EQ(got_stacks, ref_stacks);
  for (const auto& [s, accs] : ref) {
    for (const SetAcc& x : accs) {
      bool covered = false;
      for (const Pair& p : got) covered |= p.first == s && subsumes(p.second, x);
      EXPECT_TRUE(covered) << "an operand pair lost its accumulator";
    }
  }
  for (const Pair& p : got) {
    SetAcc u;
    for (const SetAcc& x : ref[p.first]) {
      if (subsumes(p.second, x)) u = merge(u, x);
    }
    EXPECT_EQ(u, p.second) << "a result accumulator is not a merge of operand accumulators";
  }
}

// --- Small fixtures -----------------------------------------------------------

Lower bottom() { return bottom_lower_node(); }
Lower seg(Stack states, const Lower& rest) { return new_segment(DynStackVec::from_vec(std::move(states)), rest); }
Lower general(std::vector<std::pair<std::uint32_t, Lower>> edges, bool has_empty) {
  LowerChildren ch;
  for (auto& [s, c] : edges) {
    LowerDepthMap m;
    if (const LowerDepthMap* old = ch.find(s)) m = *old;
    std::uint32_t d = c.depth();
    m.insert(d, c);
    ch.insert(s, std::move(m));
  }
  return new_lower(std::move(ch), has_empty);
}
U iface(const Lower& l, SetAcc a) { return new_interface<SetAcc>(l, std::move(a)); }
U branch(std::vector<std::pair<std::uint32_t, U>> edges, std::optional<SetAcc> own) {
  return new_branch<SetAcc>(gss_test::upper_children<SetAcc>(std::move(edges)), std::move(own));
}
std::vector<std::uint32_t> keys_of(const LowerChildren& ch) {
  std::vector<std::uint32_t> k;
  for (std::uint32_t s : ch.keys()) k.push_back(s);
  return k;
}

// --- Lower merges -----------------------------------------------------------------

TEST(MergeLower, CommonTopRunIsPeeledAndRejoined) {
  // Two stack sets that share a top run [2, 3] and split below it.
  Lower r = general({{4, bottom()}, {5, bottom()}}, false);
  Lower a = seg({1, 2, 3}, r);
  Lower b = seg({9, 2, 3}, r);
  Lower m = merge_lower(a, b);
  ASSERT_TRUE(m.is_segment());
  EXPECT_EQ(m.as_segment()->states.to_vec(), (Stack{2, 3}));
  const Lower& below = m.as_segment()->next;
  ASSERT_TRUE(below.is_general());
  EXPECT_FALSE(below.as_general()->bottom);
  EXPECT_EQ(keys_of(below.as_general()->children), (std::vector<std::uint32_t>{1, 9}));
  for (std::uint32_t s : {1u, 9u}) {
    const Lower* c = below.as_general()->children.find(s)->find(r.depth());
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->same_node(r));
  }
  std::set<Stack> want = stacks_of(a);
  for (const Stack& s : stacks_of(b)) want.insert(s);
  EXPECT_EQ(stacks_of(m), want);
}

TEST(MergeLower, EqualRunsOverTheSameRestGiveTheFirstOperand) {
  Lower r = general({{4, bottom()}, {5, bottom()}}, true);
  Lower a = seg({1, 2}, r);
  Lower b = seg({1, 2}, r);
  ASSERT_FALSE(a.same_node(b));
  EXPECT_TRUE(merge_lower(a, b).same_node(a));
  EXPECT_TRUE(merge_lower(a, a).same_node(a));
  EXPECT_TRUE(merge_lower(r, r).same_node(r));
}

// Results checked by shape and by the stacks they hold.
TEST(MergeLower, ShapesOfSmallMerges) {
  struct Case {
    const char* name;
    std::function<Lower()> a, b;
    std::function<void(const Lower&)> check;
  };
  std::vector<Case> cases = {
      {"bottom and [7]", [] { return bottom(); }, [] { return seg({7}, bottom()); },
       [](const Lower& m) {
         ASSERT_TRUE(m.is_general());
         EXPECT_TRUE(m.as_general()->bottom);
         EXPECT_EQ(keys_of(m.as_general()->children), (std::vector<std::uint32_t>{7}));
       }},
      {"different tops: first operand's edge first, no empty stack", [] { return seg({1, 2}, bottom()); },
       [] { return seg({3}, bottom()); },
       [](const Lower& m) {
         ASSERT_TRUE(m.is_general());
         EXPECT_FALSE(m.as_general()->bottom);
         EXPECT_EQ(keys_of(m.as_general()->children), (std::vector<std::uint32_t>{2, 3}));
       }},
      {"same top over remainders of different depths", [] { return seg({1, 5}, bottom()); },
       [] { return seg({5}, bottom()); },
       [](const Lower& m) {
         // One child under 5 holding both remainders, not two depths.
         ASSERT_TRUE(m.is_segment());
         EXPECT_EQ(m.as_segment()->states.to_vec(), (Stack{5}));
         ASSERT_TRUE(m.as_segment()->next.is_general());
         EXPECT_TRUE(m.as_segment()->next.as_general()->bottom);
       }},
      {"same top, segment remainder fuses", [] { return seg({1, 2, 5}, bottom()); },
       [] { return seg({1, 2, 5}, seg({4}, bottom())); },
       [](const Lower& m) {
         ASSERT_TRUE(m.is_segment());
         EXPECT_EQ(m.as_segment()->states.len(), 3u);
         EXPECT_EQ(m.depth(), 4u);
       }},
      {"general with empty stack and segment keeps the empty stack",
       [] { return general({{1, bottom()}, {2, seg({3}, bottom())}}, true); },
       [] { return seg({3, 2}, bottom()); },
       [](const Lower& m) {
         ASSERT_TRUE(m.is_general());
         EXPECT_TRUE(m.as_general()->bottom);
       }},
      {"segment first, general second", [] { return seg({3, 2}, bottom()); },
       [] { return general({{1, bottom()}, {2, seg({3}, bottom())}}, true); },
       [](const Lower& m) {
         ASSERT_TRUE(m.is_general());
         EXPECT_TRUE(m.as_general()->bottom);
       }},
      {"two generals: empty stack when either has it", [] { return general({{1, bottom()}, {2, bottom()}}, false); },
       [] { return general({{2, seg({5}, bottom())}, {3, bottom()}}, true); },
       [](const Lower& m) {
         ASSERT_TRUE(m.is_general());
         EXPECT_TRUE(m.as_general()->bottom);
         EXPECT_EQ(keys_of(m.as_general()->children), (std::vector<std::uint32_t>{1, 2, 3}));
       }},
      {"equal runs over different rest objects merge down to the rests",
       [] { return seg({1, 2}, general({{4, bottom()}, {5, bottom()}}, false)); },
       [] { return seg({1, 2}, general({{6, bottom()}, {5, bottom()}}, false)); },
       [](const Lower& m) {
         ASSERT_TRUE(m.is_segment());
         EXPECT_EQ(m.as_segment()->states.to_vec(), (Stack{1, 2}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lower a = c.a();
    Lower b = c.b();
    Lower m = merge_lower(a, b);
    c.check(m);
    std::set<Stack> want = stacks_of(a);
    for (const Stack& s : stacks_of(b)) want.insert(s);
    EXPECT_EQ(stacks_of(m), want);
  }
}

// Random stack sets turned into nodes with a random split of each top
// state's remainders over several depths.
class Gen {
 public:
  explicit Gen(std::uint32_t seed) : rng_(seed) {}
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  std::set<Stack> random_stacks(int max_count, int max_len) {
    std::set<Stack> out;
    int n = 1 + pick(max_count);
    for (int i = 0; i < n; ++i) {
      Stack s(static_cast<std::size_t>(pick(max_len + 1)));
      for (auto& x : s) x = static_cast<std::uint32_t>(1 + pick(3));
      out.insert(s);
    }
    return out;
  }

  Lower lower_of(const std::set<Stack>& stacks) {
    std::map<std::uint32_t, std::set<Stack>> by_top;
    bool has_empty = false;
    for (const Stack& s : stacks) {
      if (s.empty()) {
        has_empty = true;
        continue;
      }
      by_top[s.back()].insert(Stack(s.begin(), s.end() - 1));
    }
    LowerChildren ch;
    for (auto& [top, rest] : by_top) {
      // Split the remainders into groups of distinct depth.
      std::map<std::size_t, std::set<Stack>> by_len;
      for (const Stack& r : rest) by_len[r.size()].insert(r);
      std::vector<std::set<Stack>> groups(1);
      for (auto& [len, ss] : by_len) {
        if (!groups.back().empty() && pick(2) == 0) groups.emplace_back();
        groups.back().insert(ss.begin(), ss.end());
      }
      LowerDepthMap m;
      for (const auto& g : groups) {
        Lower c = lower_of(g);
        std::uint32_t d = c.depth();
        m.insert(d, c);
      }
      ch.insert(top, std::move(m));
    }
    return new_lower(std::move(ch), has_empty);
  }

  SetAcc random_acc() {
    static const std::vector<SetAcc> pool = {acc({}), acc({1}), acc({2}), acc({1, 2}), acc({3})};
    return pool[static_cast<std::size_t>(pick(static_cast<int>(pool.size())))];
  }

  // A random upper node; lower nodes come from `shared` half of the time so
  // that operands meet at the same lower objects.
  U upper(int levels, std::vector<Lower>& shared) {
    if (levels == 0 || pick(3) == 0) {
      Lower l;
      if (!shared.empty() && pick(2) == 0) {
        l = shared[static_cast<std::size_t>(pick(static_cast<int>(shared.size())))];
      } else {
        l = lower_of(random_stacks(4, 3));
        shared.push_back(l);
      }
      return iface(l, random_acc());
    }
    UpperChildren<SetAcc> ch;
    int tops = pick(3);
    for (int t = 0; t < tops; ++t) {
      std::uint32_t s = static_cast<std::uint32_t>(1 + pick(3));
      gss_test::add_upper_child_if_new(ch, s, upper(levels - 1, shared));
    }
    std::optional<SetAcc> own;
    if (pick(3) == 0) own = random_acc();
    return new_branch<SetAcc>(std::move(ch), own);
  }

 private:
  std::mt19937 rng_;
};

// Every General node under `n` shares its equal children of one depth.
void expect_equal_children_shared(const Lower& n) {
  std::vector<Lower> todo{n};
  while (!todo.empty()) {
    Lower x = todo.back();
    todo.pop_back();
    if (const Segment* s = x.as_segment()) {
      todo.push_back(s->next);
      continue;
    }
    std::vector<std::tuple<std::uint32_t, std::uint32_t, Lower>> kids;
    for_each_child(x.as_general()->children, [&](std::uint32_t st, std::uint32_t d, const Lower& c) {
      kids.emplace_back(st, d, c);
      todo.push_back(c);
    });
    for (std::size_t i = 0; i < kids.size(); ++i) {
      for (std::size_t j = i + 1; j < kids.size(); ++j) {
        const auto& [si, di, ci] = kids[i];
        const auto& [sj, dj, cj] = kids[j];
        if (si != sj && di == dj && ci == cj) {
          EXPECT_TRUE(ci.same_node(cj)) << "states " << si << ", " << sj << " depth " << di;
        }
      }
    }
  }
}

TEST(MergeLower, RandomMergesHoldTheUnionOfStacks) {
  Gen g(7);
  // Small operands, and wide ones whose merges add a few children to many.
  for (auto [n, len] : {std::pair(6, 4), std::pair(40, 8)}) {
  for (int round = 0; round < 400; ++round) {
    Lower a = g.lower_of(g.random_stacks(n, len));
    Lower b = g.pick(4) == 0 ? a : g.lower_of(g.random_stacks(g.pick(2) == 0 ? n : 3, len));
    Lower m = merge_lower(a, b);
    std::set<Stack> want = stacks_of(a);
    for (const Stack& s : stacks_of(b)) want.insert(s);
    ASSERT_EQ(stacks_of(m), want) << "round " << round;
    expect_equal_children_shared(m);
    // Canonical: one top state, one child and no empty stack is a Segment
    // whose run sits over a General.
    if (const General* gm = m.as_general()) {
      EXPECT_FALSE(!gm->bottom && gm->children.size() == 1 && gm->children.begin()->second.size() == 1);
    } else {
      EXPECT_TRUE(m.as_segment()->next.is_general());
    }
  }
  }
}

// The level-by-level union of many operands: the union of their stacks, in
// canonical shape (children order may differ from the pairwise fold's, which
// no caller relies on).
TEST(MergeLowerMany, EqualsThePairwiseFold) {
  Gen g(2209);
  for (int round = 0; round < 600; ++round) {
    std::vector<Lower> ops;
    const int count = g.pick(7);
    for (int i = 0; i < count; ++i) {
      // Repeats and operands that share parts with an earlier one.
      if (!ops.empty() && g.pick(4) == 0) {
        ops.push_back(ops[g.pick(static_cast<int>(ops.size()))]);
      } else if (!ops.empty() && g.pick(3) == 0) {
        ops.push_back(merge_lower(ops.back(), g.lower_of(g.random_stacks(3, 4))));
      } else {
        ops.push_back(g.pick(8) == 0 ? new_lower(LowerChildren(), false) : g.lower_of(g.random_stacks(6, 5)));
      }
    }
    Lower many = merge_lower_many(std::span<const Lower>(ops));
    std::set<Stack> want;
    for (const Lower& o : ops) {
      for (const Stack& s : stacks_of(o)) want.insert(s);
    }
    ASSERT_EQ(stacks_of(many), want) << "round " << round;
    expect_equal_children_shared(many);
    if (const General* gm = many.as_general()) {
      EXPECT_FALSE(!gm->bottom && gm->children.size() == 1 && gm->children.begin()->second.size() == 1);
    } else {
      EXPECT_TRUE(many.as_segment()->next.is_general());
    }
  }
  // Wide: 40 operands over one shared deep part.
  Lower shared = g.lower_of(g.random_stacks(30, 8));
  std::vector<Lower> wide;
  for (std::uint32_t i = 0; i < 40; ++i) wide.push_back(general({{i % 7, shared}, {100 + i, bottom()}}, false));
  Lower m = merge_lower_many(std::span<const Lower>(wide));
  std::set<Stack> want;
  for (const Lower& o : wide) {
    for (const Stack& s : stacks_of(o)) want.insert(s);
  }
  EXPECT_EQ(stacks_of(m), want);
  expect_equal_children_shared(m);
}

TEST(MergeLower, DeepOperandsDoNotOverflowTheStack) {
  constexpr std::uint32_t kN = 100000;
  // Two long runs that agree except for their bottom state.
  Stack run(kN, 2);
  Stack other = run;
  other[0] = 3;
  Lower a = seg(run, bottom());
  Lower b = seg(other, bottom());
  Lower m = merge_lower(a, b);
  ASSERT_TRUE(m.is_segment());
  EXPECT_EQ(m.as_segment()->states.len(), kN - 1);
  EXPECT_EQ(m.depth(), kN);
  EXPECT_EQ(keys_of(m.as_segment()->next.as_general()->children), (std::vector<std::uint32_t>{2, 3}));

  // Long chains of General nodes (every level also ends a stack), built
  // separately, so each level is a real merge.
  auto chain = [&](std::uint32_t last) {
    Lower n = general({{last, bottom()}}, true);
    for (std::uint32_t i = 0; i < kN; ++i) n = general({{1, n}}, true);
    return n;
  };
  Lower x = chain(5);
  Lower y = chain(6);
  Lower xy = merge_lower(x, y);
  EXPECT_EQ(xy.depth(), kN + 1);
  const Lower* probe = &xy;
  for (std::uint32_t i = 0; i < kN; ++i) probe = probe->as_general()->children.find(1)->find(kN - i);
  EXPECT_EQ(keys_of(probe->as_general()->children), (std::vector<std::uint32_t>{5, 6}));
}

TEST(MergeChildren, SharedLargeMapsAreReusedAndOthersMerged) {
  LowerChildren big;
  for (std::uint32_t s = 1; s <= 6; ++s) big.insert(s, LowerDepthMap::single(0, bottom()));
  ASSERT_TRUE(big.is_large());
  LowerChildren copy = big;
  EXPECT_TRUE(merge_children(big, copy).shares_root_with(big));

  LowerChildren x;
  x.insert(1, LowerDepthMap::single(0, bottom()));
  x.insert(2, LowerDepthMap::single(1, seg({4}, bottom())));
  LowerChildren y;
  y.insert(3, LowerDepthMap::single(0, bottom()));
  y.insert(2, LowerDepthMap::single(1, seg({5}, bottom())));
  LowerChildren m = merge_children(x, y);
  EXPECT_EQ(keys_of(m), (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(stacks_of(*m.find(2)->find(1)), (std::set<Stack>{{4}, {5}}));
  // Operands unchanged.
  EXPECT_EQ(stacks_of(*x.find(2)->find(1)), (std::set<Stack>{{4}}));
}

TEST(InsertLowerChildShared, SharesEqualChildrenAndMergesAtOneDepth) {
  Lower x = seg({4, 5}, bottom());
  Lower x_again = seg({4, 5}, bottom());
  LowerChildren ch;
  insert_lower_child_shared(ch, 1, 2, x);
  // An equal node elsewhere in the map is used instead of the new one.
  insert_lower_child_shared(ch, 2, 2, x_again);
  EXPECT_TRUE(ch.find(2)->find(2)->same_node(x));
  // A new depth under a present state.
  insert_lower_child_shared(ch, 1, 0, bottom());
  EXPECT_EQ(ch.find(1)->size(), 2u);
  // A second child under (1, 2) merges with the first; state 2 keeps x.
  insert_lower_child_shared(ch, 1, 2, seg({6, 5}, bottom()));
  EXPECT_EQ(stacks_of(*ch.find(1)->find(2)), (std::set<Stack>{{4, 5}, {6, 5}}));
  EXPECT_TRUE(ch.find(2)->find(2)->same_node(x));
  // A merge that gives back a node equal to another child shares it.
  LowerChildren ch2;
  Lower y = seg({7}, bottom());
  insert_lower_child_shared(ch2, 1, 1, y);
  insert_lower_child_shared(ch2, 2, 1, seg({8}, bottom()));
  insert_lower_child_shared(ch2, 2, 1, seg({8}, bottom()));
  EXPECT_EQ(stacks_of(*ch2.find(2)->find(1)), (std::set<Stack>{{8}}));
}

// --- Upper merges -------------------------------------------------------------------

TEST(MergeUpper, IdentityShortcuts) {
  Lower l = seg({1}, bottom());
  U i = iface(l, acc({1}));
  EXPECT_TRUE(merge_upper(i, i).same_node(i));
  // A promotable branch merged with itself comes back unpromoted.
  U br = branch({{1, iface(bottom(), acc({1}))}, {2, iface(bottom(), acc({1}))}}, std::nullopt);
  U same = merge_upperbranches(br, br);
  EXPECT_TRUE(same.same_node(br));
  EXPECT_TRUE(merge_upper(br, br).same_node(br));
}

TEST(MergeInterfaces, SameLowerNodeUsesSubsumption) {
  Lower l = seg({3, 4}, bottom());
  U small = iface(l, acc({1}));
  U big = iface(l, acc({1, 2}));
  EXPECT_TRUE(merge_interfaces(small, big).same_node(big));
  EXPECT_TRUE(merge_interfaces(big, small).same_node(big));
  // Equal accumulators: the second operand.
  U small2 = iface(l, acc({1}));
  EXPECT_TRUE(merge_interfaces(small, small2).same_node(small2));
  // Neither covers the other: a new Interface over the same lower node.
  U other = iface(l, acc({2}));
  U m = merge_interfaces(small, other);
  ASSERT_TRUE(m.is_interface());
  EXPECT_TRUE(m.as_interface()->lower.same_node(l));
  EXPECT_EQ(m.as_interface()->acc, acc({1, 2}));

  // An accumulator that never subsumes always builds a new Interface.
  auto na = new_interface<NoSubsumeAcc>(l, NoSubsumeAcc{1});
  auto nb = new_interface<NoSubsumeAcc>(l, NoSubsumeAcc{1});
  auto nm = merge_interfaces(na, nb);
  EXPECT_FALSE(nm.same_node(na));
  EXPECT_FALSE(nm.same_node(nb));
  EXPECT_TRUE(nm.as_interface()->lower.same_node(l));
}

TEST(MergeInterfaces, DisallowedTerminalAccumulators) {
  using TD = TerminalsDisallowed;
  Lower l = seg({3, 4}, bottom());
  TD a51 = TD().with_insert(5, 1);
  TD a62 = TD().with_insert(6, 2);
  auto x = new_interface<TD>(l, a51);
  auto y = new_interface<TD>(l, a51.with_insert(6, 2));
  EXPECT_TRUE(merge_interfaces(x, y).same_node(y));
  auto z = new_interface<TD>(l, a62);
  auto m = merge_interfaces(x, z);
  ASSERT_TRUE(m.is_interface());
  EXPECT_TRUE(m.as_interface()->lower.same_node(l));
  EXPECT_EQ(m.as_interface()->acc, a51.with_insert(6, 2));
}

TEST(MergeInterfaces, EqualAccumulatorsMergeTheLowerNodes) {
  U a = iface(seg({1, 2}, bottom()), acc({1}));
  U b = iface(seg({3, 2}, bottom()), acc({1}));
  U m = merge_interfaces(a, b);
  ASSERT_TRUE(m.is_interface());
  EXPECT_EQ(stacks_of(m.as_interface()->lower), (std::set<Stack>{{1, 2}, {3, 2}}));
}

TEST(MergeInterfaces, DifferentAccumulatorsBranchBelowTheCommonTop) {
  // No common top: one branch with a child per top state.
  U x = iface(seg({5}, bottom()), acc({1}));
  U y = iface(seg({6}, bottom()), acc({2}));
  U m = merge_interfaces(x, y);
  ASSERT_TRUE(m.is_branch());
  EXPECT_EQ(m.children_keys(), (StateSmallVec{5, 6}));
  EXPECT_EQ(m.as_branch()->children.find(5)->find(0)->as_interface()->acc, acc({1}));
  EXPECT_EQ(m.as_branch()->children.find(6)->find(0)->as_interface()->acc, acc({2}));

  // Common top 8: a branch level for 8 above a branch {4, 5}.
  Lower r = general({{1, bottom()}, {2, bottom()}}, false);
  U a = iface(seg({4, 8}, r), acc({1}));
  U b = iface(seg({5, 8}, r), acc({2}));
  U p = merge_interfaces(a, b);
  ASSERT_TRUE(p.is_branch());
  EXPECT_EQ(p.children_keys(), (StateSmallVec{8}));
  const U& inner = *p.as_branch()->children.find(8)->find(r.depth() + 1);
  ASSERT_TRUE(inner.is_branch());
  EXPECT_EQ(inner.children_keys(), (StateSmallVec{4, 5}));
  const U& under4 = *inner.as_branch()->children.find(4)->find(r.depth());
  EXPECT_TRUE(under4.as_interface()->lower.same_node(r));
  expect_sound_union(pairs_of(p), pairs_of(a), pairs_of(b));

  // A common run over one shared node where one accumulator covers the
  // other: every lifted level folds back into a single Interface.
  Lower rest = general({{1, bottom()}, {2, bottom()}}, true);
  U c = iface(seg({1, 2, 3}, rest), acc({1}));
  U d = iface(seg({1, 2, 3}, rest), acc({1, 2}));
  U f = merge_interfaces(c, d);
  ASSERT_TRUE(f.is_interface());
  EXPECT_EQ(f.as_interface()->acc, acc({1, 2}));
  ASSERT_TRUE(f.as_interface()->lower.is_segment());
  EXPECT_EQ(f.as_interface()->lower.as_segment()->states.to_vec(), (Stack{1, 2, 3}));
  EXPECT_TRUE(f.as_interface()->lower.as_segment()->next.same_node(rest));
}

TEST(MergeUpper, MixedKindsGiveTheSameResultInEitherOrder) {
  U br = branch({{1, iface(seg({2}, bottom()), acc({1}))}}, acc({2}));
  U in = iface(general({{1, seg({3}, bottom())}, {4, bottom()}}, false), acc({3}));
  U ab = merge_upper(br, in);
  U ba = merge_upper(in, br);
  EXPECT_TRUE(ab == ba);
  expect_sound_union(pairs_of(ab), pairs_of(br), pairs_of(in));
}

TEST(InterfaceToUpperbranch, ExpandsOneLevel) {
  U over_bottom = iface(bottom(), acc({4}));
  U b = interface_to_upperbranch(over_bottom);
  ASSERT_TRUE(b.is_branch());
  EXPECT_TRUE(b.as_branch()->children.empty());
  EXPECT_EQ(b.as_branch()->bottom_acc, acc({4}));
  EXPECT_EQ(b.depth(), 0u);

  for (const Lower& l : {seg({1, 2}, bottom()), general({{1, bottom()}, {2, seg({5}, bottom())}}, true)}) {
    U i = iface(l, acc({1}));
    U e = interface_to_upperbranch(i);
    ASSERT_TRUE(e.is_branch());
    EXPECT_EQ(e.depth(), i.depth());
    EXPECT_EQ(pairs_of(e), pairs_of(i));
  }
}

TEST(TryPromote, FoldsOnlyBranchesOfOneAccumulator) {
  struct Case {
    const char* name;
    U node;
    bool promotes;
    bool lower_has_empty;
  };
  U inner_branch = branch({{1, iface(bottom(), acc({1}))}, {2, iface(bottom(), acc({2}))}}, std::nullopt);
  LeveledGSS<std::uint32_t, SetAcc> empty;
  std::vector<Case> cases = {
      {"two tops, one accumulator", branch({{1, iface(bottom(), acc({1}))}, {2, iface(bottom(), acc({1}))}}, {}),
       true, false},
      {"two accumulators", branch({{1, iface(bottom(), acc({1}))}, {2, iface(bottom(), acc({2}))}}, {}), false,
       false},
      {"own accumulator equal to the children's",
       branch({{1, iface(bottom(), acc({1}))}, {2, iface(bottom(), acc({1}))}}, acc({1})), true, true},
      {"own accumulator differs", branch({{1, iface(bottom(), acc({1}))}}, acc({2})), false, false},
      {"a branch child", branch({{1, iface(bottom(), acc({1}))}, {2, inner_branch}}, {}), false, false},
      {"only an own accumulator", branch({}, acc({3})), true, true},
      {"the empty GSS root", empty.root, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    U p = try_promote(c.node);
    EXPECT_EQ(pairs_of(p), pairs_of(c.node));
    if (!c.promotes) {
      EXPECT_TRUE(p.same_node(c.node));
      continue;
    }
    ASSERT_TRUE(p.is_interface());
    const Lower& l = p.as_interface()->lower;
    EXPECT_EQ(l.is_general() && l.as_general()->bottom, c.lower_has_empty);
  }
  // Equal lower nodes under different top states become one shared node.
  U two = branch({{1, iface(seg({5}, bottom()), acc({1}))}, {2, iface(seg({5}, bottom()), acc({1}))}}, {});
  U p = try_promote(two);
  ASSERT_TRUE(p.is_interface());
  const General& g = *p.as_interface()->lower.as_general();
  EXPECT_TRUE(g.children.find(1)->find(1)->same_node(*g.children.find(2)->find(1)));
  // One top over one child becomes a Segment joined with the child's run.
  U one = branch({{9, iface(seg({4, 5}, bottom()), acc({1}))}}, {});
  U q = try_promote(one);
  ASSERT_TRUE(q.is_interface());
  ASSERT_TRUE(q.as_interface()->lower.is_segment());
  EXPECT_EQ(q.as_interface()->lower.as_segment()->states.to_vec(), (Stack{4, 5, 9}));
}

TEST(MergeUpper, RandomMergesHoldTheUnionOfPairs) {
  Gen g(11);
  for (int round = 0; round < 400; ++round) {
    std::vector<Lower> shared;
    U a = g.upper(3, shared);
    U b = g.pick(5) == 0 ? a : g.upper(3, shared);
    U m = merge_upper(a, b);
    SCOPED_TRACE(round);
    expect_sound_union(pairs_of(m), pairs_of(a), pairs_of(b));
    // Promotion keeps the pairs.
    EXPECT_EQ(pairs_of(try_promote(a)), pairs_of(a));
  }
}

TEST(MergeUpper, LongCommonTopWithDifferentAccumulators) {
  constexpr std::uint32_t kN = 100000;
  Stack run(kN, 2);
  Lower ra = general({{1, bottom()}, {3, bottom()}}, false);
  Lower rb = general({{4, bottom()}, {3, bottom()}}, false);
  U a = iface(seg(run, ra), acc({1}));
  U b = iface(seg(run, rb), acc({2}));
  U m = merge_upper(a, b);
  // The run stays one path: kN branch levels above the split.
  EXPECT_EQ(m.depth(), kN + 1);
  const U* probe = &m;
  for (std::uint32_t i = 0; i < kN; ++i) {
    ASSERT_TRUE(probe->is_branch());
    probe = probe->as_branch()->children.find(2)->find(kN - i);
  }
  ASSERT_TRUE(probe->is_branch());
  // Merging the result with itself rebuilt from scratch walks all levels.
  U again = merge_upper(a, b);
  U mm = merge_upper(m, again);
  EXPECT_EQ(mm.depth(), kN + 1);
}

}  // namespace
}  // namespace kestrum::glr
