#include "glr/gss_acc_rewrite.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "glr/terminals_disallowed.h"
#include "gss_test_support.h"

namespace kestrum::glr {
namespace {

using TD = TerminalsDisallowed;
using Stack = std::vector<std::uint32_t>;  // bottom first
using Key = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
using Pair = std::pair<Stack, Key>;
using G = LeveledGSS<std::uint32_t, TD>;
using U = Upper<TD>;

TD td(std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> pairs) {
  TD a;
  for (auto [s, t] : pairs) a = a.with_insert(s, t);
  return a;
}
Key key_of(const TD& a) {
  Key k;
  for (const auto& [s, set] : a.to_map()) {
    for (std::uint32_t t : set) k.emplace_back(s, t);
  }
  return k;
}
Key key_of(const EmptyAcc&) { return {}; }

// --- Reference reading: the (stack, accumulator) pairs of a node -------------

void collect_stacks(const Lower& n, Stack& top_first, std::set<Stack>& out) {
  if (const Segment* s = n.as_segment()) {
    auto st = s->states.iter();
    for (auto it = st.rbegin(); it != st.rend(); ++it) top_first.push_back(*it);
    collect_stacks(s->next, top_first, out);
    top_first.resize(top_first.size() - st.size());
    return;
  }
  const General& g = *n.as_general();
  if (g.bottom) out.insert(Stack(top_first.rbegin(), top_first.rend()));
  for_each_child(g.children, [&](std::uint32_t s, std::uint32_t, const Lower& c) {
    top_first.push_back(s);
    collect_stacks(c, top_first, out);
    top_first.pop_back();
  });
}

template <class A>
void collect_pairs(const Upper<A>& n, Stack& top_first, std::set<Pair>& out) {
  if (const Interface<A>* i = n.as_interface()) {
    std::set<Stack> below;
    Stack path;
    collect_stacks(i->lower, path, below);
    for (Stack s : below) {
      s.insert(s.end(), top_first.rbegin(), top_first.rend());
      out.emplace(s, key_of(i->acc));
    }
    return;
  }
  const UpperBranch<A>& b = *n.as_branch();
  if (b.bottom_acc) out.emplace(Stack(top_first.rbegin(), top_first.rend()), key_of(*b.bottom_acc));
  for_each_child(b.children, [&](std::uint32_t s, std::uint32_t d, const Upper<A>& c) {
    EXPECT_EQ(c.depth(), d) << "child filed under a wrong depth";
    top_first.push_back(s);
    collect_pairs(c, top_first, out);
    top_first.pop_back();
  });
}
template <class A>
std::set<Pair> pairs_of(const LeveledGSS<std::uint32_t, A>& g) {
  Stack path;
  std::set<Pair> out;
  collect_pairs(g.root, path, out);
  return out;
}

bool key_includes(const Key& big, const Key& small) {
  return std::includes(big.begin(), big.end(), small.begin(), small.end());
}

// The pruning forms merge two rebuilt children that meet at one depth, so a
// stack held twice may come out with the union of its accumulators. The
// result must hold exactly the reference's stacks, cover every reference
// pair, and invent no accumulator.
void expect_sound(const std::set<Pair>& got, const std::set<Pair>& ref) {
  std::map<Stack, std::vector<Key>> by_stack;
  for (const Pair& p : ref) by_stack[p.first].push_back(p.second);
  std::set<Stack> got_stacks;
  for (const Pair& p : got) got_stacks.insert(p.first);
  std::set<Stack> ref_stacks;
  for (const auto& [s, v] : by_stack) ref_stacks.insert(s);
  ASSERT_EQ(got_stacks, ref_stacks);
  for (const Pair& r : ref) {
    bool covered = false;
    for (const Pair& p : got) covered |= p.first == r.first && key_includes(p.second, r.second);
    EXPECT_TRUE(covered);
  }
  for (const Pair& p : got) {
    std::set<std::pair<std::uint32_t, std::uint32_t>> u;
    for (const Key& k : by_stack[p.first]) {
      if (key_includes(p.second, k)) u.insert(k.begin(), k.end());
    }
    EXPECT_EQ(Key(u.begin(), u.end()), p.second);
  }
}

// --- Fixtures -----------------------------------------------------------------

Lower bottom() { return bottom_lower_node(); }
Lower seg(Stack states, const Lower& rest) { return new_segment(DynStackVec::from_vec(std::move(states)), rest); }
U iface(const Lower& l, TD a) { return new_interface<TD>(l, std::move(a)); }
U branch(std::vector<std::pair<std::uint32_t, U>> edges, std::optional<TD> own) {
  return new_branch<TD>(gss_test::upper_children<TD>(std::move(edges)), std::move(own));
}

const TD kA = td({{5, 1}});
const TD kB = td({{6, 2}});
const TD kC = td({{5, 1}, {6, 2}, {7, 3}, {8, 4}, {9, 5}});  // the shared-map form

class Gen {
 public:
  explicit Gen(std::uint32_t seed) : rng_(seed) {}
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  Lower lower(int max_len) {
    std::set<Stack> stacks;
    int n = 1 + pick(4);
    for (int i = 0; i < n; ++i) {
      Stack s(static_cast<std::size_t>(pick(max_len + 1)));
      for (auto& x : s) x = static_cast<std::uint32_t>(1 + pick(3));
      stacks.insert(s);
    }
    return lower_of(stacks);
  }
  Lower lower_of(const std::set<Stack>& stacks) {
    std::map<std::uint32_t, std::set<Stack>> by_top;
    bool has_empty = false;
    for (const Stack& s : stacks) {
      if (s.empty()) {
        has_empty = true;
      } else {
        by_top[s.back()].insert(Stack(s.begin(), s.end() - 1));
      }
    }
    LowerChildren ch;
    for (auto& [top, rest] : by_top) {
      Lower c = lower_of(rest);
      std::uint32_t d = c.depth();
      ch.insert(top, LowerDepthMap::single(d, c));
    }
    return new_lower(std::move(ch), has_empty);
  }
  TD acc() {
    static const std::vector<TD> pool = {TD(), kA, kB, td({{5, 1}, {6, 2}}), kC};
    return pool[static_cast<std::size_t>(pick(static_cast<int>(pool.size())))];
  }
  // Several children under one top state, at different depths, and upper
  // nodes shared between parents.
  U upper(int levels, std::vector<U>& made) {
    if (!made.empty() && pick(5) == 0) return made[static_cast<std::size_t>(pick(static_cast<int>(made.size())))];
    U out;
    if (levels == 0 || pick(3) == 0) {
      out = iface(lower(3), acc());
    } else {
      UpperChildren<TD> ch;
      int edges = 1 + pick(4);
      for (int e = 0; e < edges; ++e) {
        std::uint32_t s = static_cast<std::uint32_t>(1 + pick(2));
        gss_test::add_upper_child_if_new(ch, s, upper(levels - 1, made));
      }
      std::optional<TD> own;
      if (pick(3) == 0) own = acc();
      out = new_branch<TD>(std::move(ch), own);
    }
    made.push_back(out);
    return out;
  }

 private:
  std::mt19937 rng_;
};

// --- Random graphs against the per-pair reference ---------------------------------

struct Fn {
  const char* name;
  std::function<std::optional<TD>(const TD&)> f;
};
std::vector<Fn> functions() {
  return {
      {"identity copy", [](const TD& a) { return std::optional<TD>(a); }},
      {"add a pair", [](const TD& a) { return std::optional<TD>(a.with_insert(5, 9)); }},
      {"all to Empty", [](const TD&) { return std::optional<TD>(TD()); }},
      {"reject state 6", [](const TD& a) { return a.get(6) ? std::nullopt : std::optional<TD>(a); }},
      {"reject Empty, strip the rest",
       [](const TD& a) { return a.empty() ? std::nullopt : std::optional<TD>(td({{5, 1}})); }},
      {"reject all", [](const TD&) { return std::optional<TD>(); }},
  };
}

TEST(AccRewrite, RandomGraphsMatchThePerPairReference) {
  Gen gen(3);
  for (int round = 0; round < 150; ++round) {
    std::vector<U> made;
    G g(gen.upper(3, made));
    std::set<Pair> in = pairs_of(g);
    std::set<Key> distinct;
    for (const Pair& p : in) distinct.insert(p.second);
    for (const Fn& fn : functions()) {
      SCOPED_TRACE(::testing::Message() << "round " << round << ", " << fn.name);
      std::set<Pair> ref;
      for (const Pair& p : in) {
        TD a;
        for (auto [s, t] : p.second) a = a.with_insert(s, t);
        if (std::optional<TD> r = fn.f(a)) ref.emplace(p.first, key_of(*r));
      }
      int calls = 0;
      auto counted = [&](const TD& a) {
        ++calls;
        return fn.f(a);
      };
      // apply keeps every stack; rejection is not possible there, so the
      // function's rejections map to a marker accumulator.
      auto mapped = apply(g, [&](const TD& a) {
        ++calls;
        std::optional<TD> r = fn.f(a);
        return r ? *r : td({{99, 99}});
      });
      EXPECT_EQ(static_cast<std::size_t>(calls), distinct.size()) << "apply calls f once per distinct accumulator";
      std::set<Pair> mapped_ref;
      for (const Pair& p : in) {
        TD a;
        for (auto [s, t] : p.second) a = a.with_insert(s, t);
        std::optional<TD> r = fn.f(a);
        mapped_ref.emplace(p.first, key_of(r ? *r : td({{99, 99}})));
      }
      EXPECT_EQ(pairs_of(mapped), mapped_ref);

      calls = 0;
      G pruned = apply_and_prune(g, counted);
      EXPECT_LE(static_cast<std::size_t>(calls), distinct.size());
      expect_sound(pairs_of(pruned), ref);

      calls = 0;
      G kept = apply_and_prune_no_promote(g, counted);
      EXPECT_LE(static_cast<std::size_t>(calls), distinct.size());
      expect_sound(pairs_of(kept), ref);
      if (ref.empty()) {
        EXPECT_TRUE(pruned.root.is_branch() && pruned.root.as_branch()->children.empty() &&
                    !pruned.root.as_branch()->bottom_acc);
      }
    }
  }
}

// --- Edge cases -------------------------------------------------------------------

TEST(AccRewrite, EmptyGssStaysEmptyWithoutCallingF) {
  G empty;
  int calls = 0;
  auto a = apply(empty, [&](const TD& x) {
    ++calls;
    return x;
  });
  auto p = apply_and_prune(empty, [&](const TD& x) {
    ++calls;
    return std::optional<TD>(x);
  });
  auto n = apply_and_prune_no_promote(empty, [&](const TD& x) {
    ++calls;
    return std::optional<TD>(x);
  });
  EXPECT_EQ(calls, 0);
  for (const G* g : {&a, &p, &n}) {
    ASSERT_TRUE(g->root.is_branch());
    EXPECT_TRUE(g->root.as_branch()->children.empty());
    EXPECT_FALSE(g->root.as_branch()->bottom_acc.has_value());
  }
}

TEST(AccRewrite, RejectingABranchOwnAccumulatorRemovesOnlyItsStack) {
  U child = iface(seg({2}, bottom()), kA);
  G g(branch({{1, child}}, kB));
  auto reject_b = [](const TD& x) { return x == kB ? std::nullopt : std::optional<TD>(x); };
  G pruned = apply_and_prune(g, reject_b);
  std::set<Pair> want = {{{2, 1}, key_of(kA)}};
  EXPECT_EQ(pairs_of(pruned), want);
  G kept = apply_and_prune_no_promote(g, reject_b);
  EXPECT_EQ(pairs_of(kept), want);
  // Every child came back unchanged, yet the branch is new and has no `bottom_acc`.
  ASSERT_TRUE(kept.root.is_branch());
  EXPECT_FALSE(kept.root.same_node(g.root));
  EXPECT_FALSE(kept.root.as_branch()->bottom_acc.has_value());
  EXPECT_TRUE(kept.root.as_branch()->children.find(1)->find(1)->same_node(child));
}

TEST(AccRewrite, BranchThatKeepsOnlyItsOwnStack) {
  G g(branch({{1, iface(seg({2}, bottom()), kA)}, {3, iface(bottom(), kA)}}, kB));
  auto reject_a = [](const TD& x) { return x == kA ? std::nullopt : std::optional<TD>(x); };
  G pruned = apply_and_prune(g, reject_a);
  ASSERT_TRUE(pruned.root.is_interface());
  EXPECT_EQ(pruned.root.as_interface()->acc, kB);
  EXPECT_EQ(pairs_of(pruned), (std::set<Pair>{{{}, key_of(kB)}}));
  G kept = apply_and_prune_no_promote(g, reject_a);
  ASSERT_TRUE(kept.root.is_branch());
  EXPECT_TRUE(kept.root.as_branch()->children.empty());
  EXPECT_EQ(kept.root.depth(), 0u);
  EXPECT_EQ(kept.root.as_branch()->bottom_acc, kB);
}

TEST(AccRewrite, TopStateWhoseChildrenAreAllRejectedDisappears) {
  G g(branch({{1, iface(seg({2}, bottom()), kA)}, {4, iface(seg({2}, bottom()), kB)}, {4, iface(bottom(), kB)}},
             std::nullopt));
  auto reject_b = [](const TD& x) { return x == kB ? std::nullopt : std::optional<TD>(x); };
  G kept = apply_and_prune_no_promote(g, reject_b);
  EXPECT_EQ(kept.root.children_keys(), (StateSmallVec{1}));
  G pruned = apply_and_prune(g, reject_b);
  EXPECT_EQ(pruned.root.children_keys(), (StateSmallVec{1}));
}

TEST(AccRewrite, ChildThatLosesItsDeepestStacksMergesWithASibling) {
  // Under top 7: a child of depth 2 and one of depth 3 whose depth-3 stacks
  // carry kB; without them the deep child has depth 2 as well.
  U shallow = iface(seg({1, 8}, bottom()), kA);
  U deep = branch({{2, iface(seg({4, 5}, bottom()), kB)}, {3, iface(seg({6}, bottom()), kA)}}, std::nullopt);
  ASSERT_EQ(deep.depth(), 3u);
  G g(branch({{7, shallow}, {7, deep}}, std::nullopt));
  auto reject_b = [](const TD& x) { return x == kB ? std::nullopt : std::optional<TD>(x); };
  std::set<Pair> want = {{{1, 8, 7}, key_of(kA)}, {{6, 3, 7}, key_of(kA)}};
  for (bool promote : {true, false}) {
    SCOPED_TRACE(promote ? "apply_and_prune" : "apply_and_prune_no_promote");
    G r = promote ? apply_and_prune(g, reject_b) : apply_and_prune_no_promote(g, reject_b);
    EXPECT_EQ(pairs_of(r), want);
    const U* under7 = nullptr;
    if (r.root.is_branch()) {
      const UpperDepthMap<TD>& m = *r.root.as_branch()->children.find(7);
      EXPECT_EQ(m.size(), 1u);
      under7 = m.find(2);
      EXPECT_NE(under7, nullptr);
    } else {
      // Promoted all the way: one Interface holding both stacks.
      EXPECT_TRUE(promote);
      EXPECT_EQ(r.root.as_interface()->acc, kA);
    }
  }
}

TEST(AccRewrite, UnchangedContentKeepsTheSameNodes) {
  U shared = branch({{2, iface(seg({3}, bottom()), kA)}, {4, iface(bottom(), kB)}}, std::nullopt);
  G g(branch({{1, shared}, {5, shared}}, kA));
  auto copy = [](const TD& x) { return std::optional<TD>(x); };
  G same = apply_and_prune_no_promote(g, copy);
  EXPECT_TRUE(same.root.same_node(g.root));
  G rebuilt = apply_and_prune(g, copy);
  EXPECT_FALSE(rebuilt.root.same_node(g.root));
  EXPECT_EQ(pairs_of(rebuilt), pairs_of(g));

  // The root changes (its own accumulator), the shared child does not: it
  // comes back itself under both parents' edges.
  G g2(branch({{1, shared}, {5, shared}}, kB));
  G bumped = apply_and_prune_no_promote(g2, [](const TD& x) {
    return x == kB ? std::optional<TD>(kC) : std::optional<TD>(x);
  });
  ASSERT_TRUE(bumped.root.is_branch());
  const U* c1 = bumped.root.as_branch()->children.find(1)->find(shared.depth());
  const U* c5 = bumped.root.as_branch()->children.find(5)->find(shared.depth());
  ASSERT_TRUE(c1 && c5);
  EXPECT_FALSE(c1->same_node(shared));  // kB under state 4 became kC
  // Without a change below, both edges keep the shared node.
  G g3(branch({{1, shared}, {5, shared}}, kC));
  G bumped3 = apply_and_prune_no_promote(g3, [](const TD& x) {
    return x == kC ? std::optional<TD>(kA) : std::optional<TD>(x);
  });
  EXPECT_TRUE(bumped3.root.as_branch()->children.find(1)->find(shared.depth())->same_node(shared));
  EXPECT_TRUE(bumped3.root.as_branch()->children.find(5)->find(shared.depth())->same_node(shared));
  // apply rebuilds a node once per parent edge.
  auto applied = apply(g3, [](const TD& x) { return x; });
  if (applied.root.is_branch()) {
    const U* a1 = applied.root.as_branch()->children.find(1)->find(shared.depth());
    const U* a5 = applied.root.as_branch()->children.find(5)->find(shared.depth());
    ASSERT_TRUE(a1 && a5);
    EXPECT_FALSE(a1->same_node(*a5));
  }
}

TEST(AccRewrite, EqualAccumulatorsShareOneCallAndOneRejection) {
  // Three Interfaces with equal (separately built) accumulators.
  G g(branch({{1, iface(bottom(), td({{5, 1}}))}, {2, iface(bottom(), td({{5, 1}}))}, {3, iface(bottom(), td({{5, 1}}))}},
             std::nullopt));
  int calls = 0;
  G r = apply_and_prune(g, [&](const TD&) {
    ++calls;
    return std::optional<TD>();
  });
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(pairs_of(r).empty());
  calls = 0;
  G n = apply_and_prune_no_promote(g, [&](const TD&) {
    ++calls;
    return std::optional<TD>();
  });
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(pairs_of(n).empty());
}

TEST(AccRewrite, InterfaceRoot) {
  Lower l = seg({1, 2}, bottom());
  G g(iface(l, kA));
  EXPECT_TRUE(pairs_of(apply_and_prune(g, [](const TD&) { return std::optional<TD>(); })).empty());
  EXPECT_TRUE(pairs_of(apply_and_prune_no_promote(g, [](const TD&) { return std::optional<TD>(); })).empty());
  G same = apply_and_prune_no_promote(g, [](const TD& x) { return std::optional<TD>(x); });
  EXPECT_TRUE(same.root.same_node(g.root));
  G changed = apply_and_prune_no_promote(g, [](const TD&) { return std::optional<TD>(kB); });
  ASSERT_TRUE(changed.root.is_interface());
  EXPECT_TRUE(changed.root.as_interface()->lower.same_node(l));
  EXPECT_EQ(changed.root.as_interface()->acc, kB);
}

TEST(AccRewrite, ASingleOutputValueCollapsesTheUpperLayer) {
  Gen gen(5);
  std::vector<U> made;
  U root;
  do {
    made.clear();
    root = gen.upper(3, made);
  } while (!root.is_branch() || pairs_of(G(root)).empty());
  G g(root);
  auto stripped = apply(g, [](const TD&) { return EmptyAcc{}; });
  ASSERT_TRUE(stripped.root.is_interface());
  std::set<Stack> want;
  for (const Pair& p : pairs_of(g)) want.insert(p.first);
  std::set<Stack> got;
  for (const Pair& p : pairs_of(stripped)) got.insert(p.first);
  EXPECT_EQ(got, want);

  // Back from the empty accumulator: f runs once.
  int calls = 0;
  auto restored = apply(stripped, [&](const EmptyAcc&) {
    ++calls;
    return TD();
  });
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(restored.root.is_interface());

  // Every accumulator to Empty collapses just the same.
  auto to_empty = apply(g, [](const TD&) { return TD(); });
  EXPECT_TRUE(to_empty.root.is_interface());
}

TEST(AccRewrite, DeepUpperLayerDoesNotOverflowTheStack) {
  constexpr std::uint32_t kN = 100000;
  // A chain of branches, each also ending a stack with kA, over two
  // Interfaces with different accumulators.
  U n = branch({{1, iface(bottom(), kA)}, {2, iface(bottom(), kB)}}, std::nullopt);
  for (std::uint32_t i = 0; i < kN; ++i) n = branch({{3, n}}, kA);
  G g(n);
  auto keep_a = [](const TD& x) { return x == kA ? std::optional<TD>(x) : std::nullopt; };
  G pruned = apply_and_prune(g, keep_a);
  // Everything left carries kA: one Interface.
  ASSERT_TRUE(pruned.root.is_interface());
  EXPECT_EQ(pruned.root.depth(), kN + 1);
  G kept = apply_and_prune_no_promote(g, keep_a);
  EXPECT_EQ(kept.root.depth(), kN + 1);
  auto stripped = apply(g, [](const TD&) { return EmptyAcc{}; });
  EXPECT_TRUE(stripped.root.is_interface());
}

}  // namespace
}  // namespace kestrum::glr
