#include "glr/gss_semantic_key.h"

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "glr/gss_merge.h"
#include "glr/terminals_disallowed.h"

namespace kestrum::glr {
namespace {

using TD = TerminalsDisallowed;
using Stack = std::vector<std::uint32_t>;  // bottom first
using Stacks = std::set<Stack>;
using Interner = GssSemanticKeyInterner<TD>;

// The set of a trie node, enumerated independently of the interner's code
// (stacks bottom first).
Stacks trie_set(const GssSemanticTrie& t, std::uint32_t id) {
  Stacks out;
  std::vector<std::pair<std::uint32_t, Stack>> work{{id, {}}};  // node, path top first
  while (!work.empty()) {
    auto [x, path] = work.back();
    work.pop_back();
    const SemanticTrieNode& n = t.node(x);
    if (n.ends) out.insert(Stack(path.rbegin(), path.rend()));
    for (auto [label, child] : n.edges) {
      Stack p = path;
      p.push_back(label);
      work.emplace_back(child, p);
    }
  }
  return out;
}

// Groups stacks by top state and then by the length of the rest, so that
// one top state gets several children of distinct depths.
using Groups = std::map<std::uint32_t, std::map<std::size_t, std::vector<Stack>>>;
Groups group_by_top(const std::vector<Stack>& stacks, bool& has_empty) {
  Groups g;
  has_empty = false;
  for (const Stack& st : stacks) {
    if (st.empty()) {
      has_empty = true;
      continue;
    }
    g[st.back()][st.size() - 1].push_back(Stack(st.begin(), st.end() - 1));
  }
  return g;
}

// The stacks as UpperBranch levels; the empty rest is either an Interface
// over the bottom node or a childless branch with the accumulator.
Upper<TD> branch_levels(const std::vector<Stack>& stacks, const TD& acc, bool leaf_interface) {
  bool has_empty = false;
  Groups groups = group_by_top(stacks, has_empty);
  if (groups.empty() && has_empty && leaf_interface) return new_interface<TD>(bottom_lower_node(), acc);
  UpperChildren<TD> children;
  for (const auto& [s, by_len] : groups) {
    UpperDepthMap<TD> inner;
    for (const auto& [len, rests] : by_len) {
      Upper<TD> c = branch_levels(rests, acc, leaf_interface);
      inner.insert(c.depth(), c);
    }
    children.insert(s, std::move(inner));
  }
  return new_branch<TD>(std::move(children), has_empty ? std::optional<TD>(acc) : std::nullopt);
}

// The stacks as Lower nodes (Generals, with Segments where canonical) under
// one Interface.
Lower lower_levels(const std::vector<Stack>& stacks) {
  bool has_empty = false;
  Groups groups = group_by_top(stacks, has_empty);
  LowerChildren children;
  for (const auto& [s, by_len] : groups) {
    for (const auto& [len, rests] : by_len) {
      Lower c = lower_levels(rests);
      insert_lower_child_shared(children, s, c.depth(), c);
    }
  }
  return new_lower(std::move(children), has_empty);
}

// The stacks united one at a time with the node merge.
Gss<TD> as_merged(const Stacks& s, std::mt19937& rng) {
  Gss<TD> g;
  for (const Stack& st : s) {
    Gss<TD> one = from_single_stack<TD>(st, TD().with_insert(rng() % 3, rng() % 3));
    g = is_empty(g) ? one : Gss<TD>(merge_upper(g.root, one.root));
  }
  return g;
}

// Every (stack, accumulator) of a GSS, listed with an explicit work stack so
// that long runs need no recursion.
std::vector<std::pair<Stack, TD>> list_stacks(const Gss<TD>& g) {
  struct Item {
    std::variant<Upper<TD>, Lower> node;
    Stack path;  // top first
    std::optional<TD> acc;
  };
  std::vector<std::pair<Stack, TD>> out;
  std::vector<Item> work{{g.root, {}, std::nullopt}};
  while (!work.empty()) {
    Item it = std::move(work.back());
    work.pop_back();
    auto emit = [&](const TD& acc) { out.emplace_back(Stack(it.path.rbegin(), it.path.rend()), acc); };
    if (it.node.index() == 0) {
      const Upper<TD>& u = std::get<0>(it.node);
      if (const Interface<TD>* i = u.as_interface()) {
        work.push_back({i->lower, it.path, i->acc});
        continue;
      }
      const UpperBranch<TD>& b = *u.as_branch();
      if (b.bottom_acc) emit(*b.bottom_acc);
      for_each_child(b.children, [&](std::uint32_t s, std::uint32_t, const Upper<TD>& c) {
        Stack p = it.path;
        p.push_back(s);
        work.push_back({c, std::move(p), std::nullopt});
      });
      continue;
    }
    const Lower& l = std::get<1>(it.node);
    if (const Segment* seg = l.as_segment()) {
      Stack p = it.path;
      auto run = seg->states.iter();
      p.insert(p.end(), run.rbegin(), run.rend());
      work.push_back({seg->next, std::move(p), it.acc});
      continue;
    }
    const General& gen = *l.as_general();
    if (gen.bottom) emit(*it.acc);
    for_each_child(gen.children, [&](std::uint32_t s, std::uint32_t, const Lower& c) {
      Stack p = it.path;
      p.push_back(s);
      work.push_back({c, std::move(p), it.acc});
    });
  }
  return out;
}

// The worked example: ids are dense and follow creation order.
TEST(GssSemanticKeyTest, NumbersNodesInCreationOrder) {
  Interner in;
  EXPECT_EQ(in.key(from_single_stack<TD>({3, 5, 9}, TD())), 4u);
  EXPECT_EQ(in.node(1).ends, true);
  EXPECT_EQ(in.node(2).edges, (decltype(in.node(2).edges){{3, 1}}));
  EXPECT_EQ(in.node(4).edges, (decltype(in.node(4).edges){{9, 3}}));
  EXPECT_EQ(in.node(4).depth, 3u);

  EXPECT_EQ(in.key(from_single_stack<TD>({4, 5, 9}, TD().with_insert(1, 1))), 7u);
  EXPECT_EQ(in.union_ids(4, 7), 10u);
  EXPECT_EQ(in.node(8).edges, (decltype(in.node(8).edges){{3, 1}, {4, 1}}));
  EXPECT_EQ(in.node(9).edges, (decltype(in.node(9).edges){{5, 8}}));
  EXPECT_EQ(in.node(10).edges, (decltype(in.node(10).edges){{9, 9}}));
  EXPECT_EQ(in.node_count(), 11u);
  EXPECT_EQ(in.union_ids(7, 4), 10u);
  EXPECT_EQ(in.node_count(), 11u);

  std::mt19937 rng(1);
  EXPECT_EQ(in.key(as_merged({{3, 5, 9}, {4, 5, 9}}, rng)), 10u);
  EXPECT_EQ(in.node_count(), 11u);
  EXPECT_FALSE(in.exceeded());
}

// The same stack in every node form and with different accumulators gets one
// key; the empty set and the empty stack are told apart.
TEST(GssSemanticKeyTest, KeyIgnoresFormAndAccumulator) {
  Interner in;
  EXPECT_EQ(in.key(Gss<TD>()), 0u);
  EXPECT_FALSE(in.exceeded());
  EXPECT_EQ(in.node_count(), 1u);

  std::uint32_t only_empty = in.key(from_single_stack<TD>({}, TD()));
  EXPECT_EQ(only_empty, 1u);
  EXPECT_EQ(in.key(Gss<TD>(new_branch<TD>(UpperChildren<TD>(), TD().with_insert(2, 2)))), only_empty);

  std::vector<Stack> one{{3, 5, 9}};
  std::uint32_t k = in.key(from_single_stack<TD>({3, 5, 9}, TD()));
  for (bool leaf_interface : {false, true}) {
    EXPECT_EQ(in.key(Gss<TD>(branch_levels(one, TD().with_insert(7, 7), leaf_interface))), k);
  }
  EXPECT_EQ(in.key(Gss<TD>(new_interface<TD>(lower_levels(one), TD()))), k);
  // A chain of Segments built step by step (not fused when shared).
  Lower mid = new_segment(DynStackVec::from_vec({3, 5}), bottom_lower_node());
  Lower keep = mid;
  EXPECT_EQ(in.key(Gss<TD>(new_interface<TD>(new_segment(DynStackVec::unit(9), mid), TD()))), k);
  EXPECT_NE(in.key(from_single_stack<TD>({3, 5}, TD())), k);
}

// Random stack sets in several node forms, checked against the sets
// themselves: the key's trie node holds exactly the stacks, equal sets get
// equal keys and different sets different keys, unions of keys are keys of
// unions, and rebuilt GSSs hold the same stacks.
TEST(GssSemanticKeyTest, KeysMatchStackSetsAcrossForms) {
  std::mt19937 rng(7);
  Interner in;
  std::map<Stacks, std::uint32_t> seen;  // set -> key
  for (int round = 0; round < 300; ++round) {
    Stacks s;
    int n = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i) {
      Stack st(rng() % 5);
      for (auto& x : st) x = rng() % 4;
      s.insert(st);
    }
    std::vector<Stack> v(s.begin(), s.end());
    std::vector<std::uint32_t> keys{
        in.key(as_merged(s, rng)),
        in.key(Gss<TD>(branch_levels(v, TD(), round % 2 == 0))),
        in.key(Gss<TD>(new_interface<TD>(lower_levels(v), TD().with_insert(1, 2)))),
    };
    for (std::uint32_t k : keys) EXPECT_EQ(k, keys[0]) << "round " << round;
    std::uint32_t k = keys[0];
    EXPECT_EQ(trie_set(in, k), s) << "round " << round;
    auto [it, fresh] = seen.emplace(s, k);
    EXPECT_EQ(it->second, k);
    if (fresh) {
      for (const auto& [other, ok] : seen) {
        if (other != s) {
          EXPECT_NE(ok, k);
        }
      }
    }

    // Union against an earlier set.
    auto pick = std::next(seen.begin(), static_cast<long>(rng() % seen.size()));
    Stacks u = s;
    u.insert(pick->first.begin(), pick->first.end());
    std::uint32_t ku = in.union_ids(k, pick->second);
    EXPECT_EQ(trie_set(in, ku), u);
    EXPECT_EQ(in.union_ids(pick->second, k), ku);
    EXPECT_EQ(in.key(as_merged(u, rng)), ku);

    // Rebuild: same stacks, the given accumulator, keyed by one lookup.
    TD acc = TD().with_insert(static_cast<std::uint32_t>(round), 1);
    Gss<TD> g = in.gss_from_key(k, acc);
    Stacks got;
    for (const auto& [st, a] : list_stacks(g)) {
      got.insert(st);
      EXPECT_EQ(a, acc);
    }
    EXPECT_EQ(got, s);
    std::size_t nodes = in.node_count(), uppers = in.upper_key_count();
    EXPECT_EQ(in.key(g), k);
    EXPECT_EQ(in.node_count(), nodes);
    EXPECT_EQ(in.upper_key_count(), uppers);
  }
  EXPECT_FALSE(in.exceeded());
}

TEST(GssSemanticKeyTest, UnionAndInternShortcuts) {
  Interner in;
  std::uint32_t a = in.key(from_single_stack<TD>({1, 2}, TD()));
  std::uint32_t b = in.key(from_single_stack<TD>({3, 2}, TD()));
  std::size_t nodes = in.node_count();
  EXPECT_EQ(in.union_ids(a, a), a);
  EXPECT_EQ(in.union_ids(a, 0), a);
  EXPECT_EQ(in.union_ids(0, a), a);
  EXPECT_EQ(in.node_count(), nodes);
  // Two stacks with top 2: one edge 2 over {edge 1, edge 3} over {empty}.
  std::uint32_t u = in.union_ids(a, b);
  const SemanticTrieNode& top = in.node(u);
  ASSERT_EQ(top.edges.size(), 1u);
  EXPECT_EQ(top.edges[0].first, 2u);
  const SemanticTrieNode& below = in.node(top.edges[0].second);
  EXPECT_EQ(below.edges, (decltype(below.edges){{1, 1}, {3, 1}}));
  EXPECT_EQ(in.union_entry_count(), 2u);

  nodes = in.node_count();
  EXPECT_EQ(in.intern_node(false, {{5, 0}}), 0u);
  EXPECT_EQ(in.intern_node(false, {}), 0u);
  EXPECT_EQ(in.node_count(), nodes);
  std::uint32_t x = in.intern_node(true, {{7, a}, {4, b}});
  EXPECT_EQ(in.intern_node(true, {{4, b}, {7, a}, {9, 0}}), x);
  EXPECT_EQ(in.node(x).depth, 3u);

  // Ids that this interner never gave out are programming errors.
  std::uint32_t beyond = static_cast<std::uint32_t>(in.node_count());
  EXPECT_THROW(in.intern_node(false, {{1, beyond}}), InternalInvariantViolation);
  EXPECT_THROW(in.union_ids(a, beyond), InternalInvariantViolation);
  EXPECT_THROW(in.gss_from_key(beyond, TD()), InternalInvariantViolation);
}

// Limits: every one sets `exceeded`, answers 0, and stays until `clear`.
TEST(GssSemanticKeyTest, LimitsExhaustUntilClear) {
  Gss<TD> g = from_single_stack<TD>({1, 2, 3}, TD());
  struct Case {
    const char* name;
    std::size_t nodes, cache, unions;
  };
  constexpr std::size_t kMax = GssSemanticTrie::kUnlimited;
  for (Case c : {Case{"one node", 1, kMax, kMax}, Case{"zero nodes", 0, kMax, kMax},
                 Case{"three nodes", 3, kMax, kMax}, Case{"no cache", kMax, 0, kMax}}) {
    SCOPED_TRACE(c.name);
    Interner in = Interner::with_budget(c.nodes, c.cache, c.unions);
    EXPECT_EQ(in.key(g), 0u);
    EXPECT_TRUE(in.exceeded());
    EXPECT_FALSE(in.try_key(g).has_value());
    EXPECT_EQ(in.key(from_single_stack<TD>({}, TD())), 0u);
    EXPECT_EQ(in.union_ids(0, 0), 0u);
    in.clear();
    EXPECT_FALSE(in.exceeded());
    EXPECT_EQ(in.node_count(), 1u);
    EXPECT_EQ(in.key(Gss<TD>()), 0u);
    // Budgets stay after clear.
    EXPECT_EQ(in.key(g), 0u);
    EXPECT_TRUE(in.exceeded());
  }
  // A GSS without stacks needs no node.
  Interner tiny = Interner::with_budget(1, kMax, kMax);
  EXPECT_EQ(tiny.key(Gss<TD>()), 0u);
  EXPECT_FALSE(tiny.exceeded());

  // Union limit 0: a union that needs a new node exhausts.
  Interner un = Interner::with_budget(kMax, kMax, 0);
  std::uint32_t a = un.key(from_single_stack<TD>({1}, TD()));
  std::uint32_t b = un.key(from_single_stack<TD>({2}, TD()));
  EXPECT_EQ(un.union_ids(a, b), 0u);
  EXPECT_TRUE(un.exceeded());
  EXPECT_EQ(un.key(from_single_stack<TD>({5}, TD())), 0u);
  un.clear();
  EXPECT_EQ(un.key(from_single_stack<TD>({1}, TD())), 2u);  // ids restart at 1

  // A rebuilt root is recorded past the cache limit and answered from it.
  Interner capped = Interner::with_budget(kMax, 1, kMax);
  std::uint32_t k = capped.key(g);
  ASSERT_NE(k, 0u);
  Gss<TD> back = capped.gss_from_key(k, TD());
  EXPECT_EQ(capped.key(back), k);
  EXPECT_FALSE(capped.exceeded());
  EXPECT_EQ(capped.key(from_single_stack<TD>({9}, TD())), 0u);
  EXPECT_TRUE(capped.exceeded());
}

// Deep GSSs: past 64 levels keying takes the work-list path and must agree
// with the chain built by hand; 100,000 states neither recurse nor go
// quadratic, in keying or in rebuilding.
TEST(GssSemanticKeyTest, DeepStacksUseWorkLists) {
  Interner in;
  for (std::size_t len : {64u, 65u, 70u}) {
    Stack st(len);
    for (std::size_t i = 0; i < len; ++i) st[i] = static_cast<std::uint32_t>(i % 7);
    std::uint32_t chain = in.intern_node(true, {});
    for (std::uint32_t s : st) chain = in.intern_node(false, {{s, chain}});
    EXPECT_EQ(in.key(from_single_stack<TD>(st, TD())), chain) << len;
    // As UpperBranch levels the bottom sits one level further down.
    EXPECT_EQ(in.key(Gss<TD>(branch_levels({st}, TD(), true))), chain) << len;
  }

  // Two stacks of 64 states as branch levels ending in Interfaces: the bottom
  // is at level 65, so the recursion gives up and the work list finishes.
  Stack x(64, 1), y(64, 1);
  y[0] = 2;
  Interner fresh;
  std::uint32_t both = fresh.key(Gss<TD>(branch_levels({x, y}, TD(), true)));
  std::uint32_t kx = fresh.key(from_single_stack<TD>(x, TD()));
  std::uint32_t ky = fresh.key(from_single_stack<TD>(y, TD()));
  EXPECT_EQ(fresh.union_ids(kx, ky), both);
  EXPECT_EQ(trie_set(fresh, both), (Stacks{x, y}));

  Stack big(100000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint32_t>(i * 31 % 1000);
  Interner deep;
  std::uint32_t kb = deep.key(from_single_stack<TD>(big, TD()));
  ASSERT_NE(kb, 0u);
  EXPECT_EQ(deep.node(kb).depth, 100000u);
  Gss<TD> rebuilt = deep.gss_from_key(kb, TD());
  EXPECT_EQ(rebuilt.root.depth(), 100000u);
  auto listed = list_stacks(rebuilt);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].first, big);
  Interner again;
  EXPECT_EQ(again.key(rebuilt), again.key(from_single_stack<TD>(big, TD())));
}

TEST(GssSemanticKeyTest, RebuildShapesAndEmptyKey) {
  Interner in;
  std::uint32_t k = in.key(from_single_stack<TD>({3, 5, 9}, TD()));
  TD acc = TD().with_insert(4, 4);
  Gss<TD> g = in.gss_from_key(k, acc);
  const Interface<TD>* i = g.root.as_interface();
  ASSERT_NE(i, nullptr);
  EXPECT_EQ(i->acc, acc);
  const Segment* seg = i->lower.as_segment();
  ASSERT_NE(seg, nullptr);
  EXPECT_EQ(seg->states.to_vec(), (Stack{3, 5, 9}));
  EXPECT_EQ(seg->next, bottom_lower_node());
  // Rebuilding the same key twice shares the Lower node.
  EXPECT_TRUE(in.gss_from_key(k, TD()).root.as_interface()->lower.same_node(i->lower));

  Gss<TD> none = in.gss_from_key(0, acc);
  EXPECT_TRUE(is_empty(none));
  EXPECT_EQ(in.key(none), 0u);
}

TEST(GssSemanticKeyTest, WorksWithoutAccumulator) {
  GssSemanticKeyInterner<EmptyAcc> in;
  std::uint32_t a = in.key(from_single_stack<EmptyAcc>({1, 2}, EmptyAcc{}));
  GssSemanticKeyInterner<EmptyAcc>::Graph back = in.gss_from_key(a, EmptyAcc{});
  EXPECT_EQ(in.key(back), a);
  EXPECT_EQ(a, 3u);
}

}  // namespace
}  // namespace kestrum::glr
