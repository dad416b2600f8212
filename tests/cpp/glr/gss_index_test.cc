// Size bounds, summaries, the indexed DAG form and the top-prefix
// projection, checked on fixed shapes and against explicit stack sets.
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "glr/gss_indexed_dag.h"
#include "glr/gss_prefix_projection.h"
#include "glr/gss_push_pop.h"
#include "glr/gss_summary.h"
#include "glr/gss_traverse.h"
#include "glr/leveled_gss.h"
#include "gss_random_support.h"
#include "gss_test_support.h"

namespace kestrum::glr {
namespace {

using namespace gss_random;
using Node = IndexedLeveledGssNode<TD>;

// Distinct nodes reachable from the root, by a plain recursive-free walk
// over identities (the reference for node counts and the index size).
std::size_t distinct_nodes(const G& g) {
  std::set<const void*> seen;
  std::vector<const Upper<TD>*> up{&g.root};
  std::vector<const Lower*> low;
  while (!up.empty()) {
    const Upper<TD>* u = up.back();
    up.pop_back();
    if (!seen.insert(u->id()).second) continue;
    if (const Interface<TD>* i = u->as_interface()) {
      low.push_back(&i->lower);
    } else {
      for_each_child(u->as_branch()->children, [&](std::uint32_t, std::uint32_t, const Upper<TD>& c) { up.push_back(&c); });
    }
  }
  while (!low.empty()) {
    const Lower* l = low.back();
    low.pop_back();
    if (!seen.insert(l->id()).second) continue;
    if (const Segment* s = l->as_segment()) {
      low.push_back(&s->next);
    } else {
      for_each_child(l->as_general()->children, [&](std::uint32_t, std::uint32_t, const Lower& c) { low.push_back(&c); });
    }
  }
  return seen.size();
}

// The stacks an index spells from `root`, read back from the flat array.
Ref stacks_of_index(const IndexedLeveledGss<TD>& dag, std::uint32_t root) {
  Ref out;
  struct Item {
    std::uint32_t node;
    Stack top_first;
    std::optional<TD> acc;
  };
  std::vector<Item> work{{root, {}, std::nullopt}};
  auto finish = [&](const Stack& top_first, const TD& a) { add(out, Stack(top_first.rbegin(), top_first.rend()), a); };
  while (!work.empty()) {
    Item it = std::move(work.back());
    work.pop_back();
    const Node& n = dag.nodes.at(it.node);
    if (const auto* b = std::get_if<Node::UpperBranch>(&n.kind)) {
      if (b->acc) finish(it.top_first, *b->acc);
      for (const auto& [s, c] : b->edges) {
        EXPECT_LT(c, it.node);
        Stack p = it.top_first;
        p.push_back(s);
        work.push_back({c, p, std::nullopt});
      }
    } else if (const auto* i = std::get_if<Node::Interface>(&n.kind)) {
      EXPECT_LT(i->lower, it.node);
      work.push_back({i->lower, it.top_first, i->acc});
    } else if (const auto* gen = std::get_if<Node::General>(&n.kind)) {
      if (gen->has_empty) finish(it.top_first, *it.acc);
      for (const auto& [s, c] : gen->edges) {
        EXPECT_LT(c, it.node);
        Stack p = it.top_first;
        p.push_back(s);
        work.push_back({c, p, it.acc});
      }
    } else {
      const auto& seg = std::get<Node::Segment>(n.kind);
      EXPECT_LT(seg.rest, it.node);
      Stack p = it.top_first;
      p.insert(p.end(), seg.states.rbegin(), seg.states.rend());
      work.push_back({seg.rest, p, it.acc});
    }
  }
  return out;
}

TEST(GssSizeTest, CountsAndSummaryOfFixedShapes) {
  const TD a = acc_n(1);
  G empty;
  EXPECT_EQ(node_count_at_most(empty, 10), 0u);
  EXPECT_EQ(path_count_at_most(empty, 10), 0u);
  LeveledGSSSummary es = summary(empty);
  EXPECT_EQ(es.upperbranch_nodes, 1u);
  EXPECT_EQ(es.total_unique_nodes, 1u);
  EXPECT_EQ(es, (LeveledGSSSummary{0, 1, 0, 0, 0, 0, 1, 0, 0, 0}));

  G one = from_single_stack<TD>({4, 5, 6, 7}, a);
  EXPECT_EQ(path_count_at_most(one, 10), 1u);
  EXPECT_EQ(path_count_at_most(one, 0), 0u);
  EXPECT_EQ(node_count_at_most(one, 10), 3u);
  EXPECT_EQ(summary(one), (LeveledGSSSummary{1, 0, 1, 2, 1, 1, 3, 2, 1, 4}));
  EXPECT_EQ(summary(one).debug_string(),
            "LeveledGSSSummary { top_values_count: 1, upperbranch_nodes: 0, interface_nodes: 1, lower_nodes: 2, "
            "lower_general_nodes: 1, lower_segment_nodes: 1, total_unique_nodes: 3, total_edges: 2, "
            "accumulator_instances: 1, max_depth: 4 }");

  const std::vector<std::uint32_t> tops = {2, 5, 8};
  G fan = from_sorted_unique_single_value_stacks<TD>(tops, a);
  EXPECT_EQ(path_count_at_most(fan, 10), 3u);
  LeveledGSSSummary fs = summary(fan);
  EXPECT_EQ(fs.lower_nodes, 2u);
  EXPECT_EQ(fs.total_edges, 3u + 1u);
  EXPECT_EQ(fs.top_values_count, 3u);

  // A diamond: two tops over one shared node that holds 1000 stacks.
  std::vector<std::uint32_t> many(1000);
  for (std::uint32_t i = 0; i < 1000; ++i) many[i] = i + 10;
  G base = from_sorted_unique_single_value_stacks<TD>(many, a);
  const Lower shared = push(base, 3).root.as_interface()->lower;
  G diamond(new_interface<TD>(new_lower(gss_test::lower_children({{1, shared}, {2, shared}}), false), a));
  EXPECT_EQ(path_count_at_most(diamond, 5000), 2000u);
  EXPECT_EQ(path_count_at_most(diamond, 77), 77u);
  // Interface, top General, the shared [3] run, the 1000-way General, bottom.
  EXPECT_EQ(node_count_at_most(diamond, 100), 5u);
  EXPECT_EQ(node_count_at_most(diamond, 4), 4u);
  EXPECT_EQ(summary(diamond).lower_nodes, 4u);
}

TEST(GssSizeTest, CountsMatchReferenceOnRandomGraphs) {
  std::mt19937 rng(2205);
  for (int iter = 0; iter < 800; ++iter) {
    G g = random_gss(rng, 6, 5, 3);
    const std::size_t paths = gss_test::pairs_of(g).size();
    const std::size_t nodes = is_empty(g) ? 0 : distinct_nodes(g);
    for (std::size_t cap : {0, 1, 2, 3, 5, 100}) {
      EXPECT_EQ(path_count_at_most(g, cap), std::min(cap, paths)) << iter;
      EXPECT_EQ(node_count_at_most(g, cap), std::min(cap, nodes)) << iter;
    }
    LeveledGSSSummary s = summary(g);
    EXPECT_EQ(s.total_unique_nodes, distinct_nodes(g)) << iter;
    EXPECT_EQ(s.max_depth, g.root.depth());
  }
}

TEST(GssIndexTest, IndexSpellsTheSameStacksAndSharesNodes) {
  std::mt19937 rng(2206);
  for (int iter = 0; iter < 600; ++iter) {
    G a = random_gss(rng, 5, 4, 3);
    G b = random_gss(rng, 5, 4, 3);
    G pushed = push(a, 9);  // shares a's nodes below the new top
    IndexedLeveledGss<TD> one = indexed_dag(a);
    EXPECT_EQ(one.nodes.size(), distinct_nodes(a));
    EXPECT_EQ(stacks_of_index(one, one.root), ref_of(a)) << iter;
    const G* list[] = {&a, &b, &pushed, &a};
    IndexedLeveledGss<TD> joint = indexed_dag_many_reusing<TD>(std::span<const G* const>(list), std::move(one));
    ASSERT_EQ(joint.roots.size(), 4u);
    EXPECT_EQ(joint.root, joint.roots[0]);
    EXPECT_EQ(joint.roots[3], joint.roots[0]) << "the same graph twice gets one root";
    EXPECT_EQ(stacks_of_index(joint, joint.roots[1]), ref_of(b));
    EXPECT_EQ(stacks_of_index(joint, joint.roots[2]), ref_of(pushed));
    std::set<std::uintptr_t> keys;
    for (const Node& n : joint.nodes) {
      if (const auto* gen = std::get_if<Node::General>(&n.kind)) EXPECT_TRUE(keys.insert(gen->identity.key).second);
      if (const auto* seg = std::get_if<Node::Segment>(&n.kind)) EXPECT_TRUE(keys.insert(seg->identity.key).second);
    }
    // Reusing the containers gives what fresh ones give.
    IndexedLeveledGss<TD> fresh = indexed_dag_many_reusing<TD>(std::span<const G* const>(list), {});
    IndexedLeveledGss<TD> again = indexed_dag_many_reusing<TD>(std::span<const G* const>(list), std::move(joint));
    EXPECT_EQ(again.roots, fresh.roots);
    EXPECT_EQ(again.nodes.size(), fresh.nodes.size());
  }
}

TEST(GssIndexTest, FixedShapes) {
  IndexedLeveledGss<TD> e = indexed_dag(G());
  ASSERT_EQ(e.nodes.size(), 1u);
  const auto* b = std::get_if<Node::UpperBranch>(&e.nodes[0].kind);
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(b->edges.empty());
  EXPECT_FALSE(b->acc);

  IndexedLeveledGss<TD> one = indexed_dag(from_single_stack<TD>({4, 5, 6}, acc_n(1)));
  ASSERT_EQ(one.nodes.size(), 3u);
  const auto* bottom = std::get_if<Node::General>(&one.nodes[0].kind);
  ASSERT_NE(bottom, nullptr);
  EXPECT_TRUE(bottom->edges.empty());
  EXPECT_TRUE(bottom->has_empty);
  const auto* seg = std::get_if<Node::Segment>(&one.nodes[1].kind);
  ASSERT_NE(seg, nullptr);
  EXPECT_EQ(seg->states, (std::vector<std::uint32_t>{4, 5, 6}));
  EXPECT_EQ(seg->rest, 0u);
  const auto* itf = std::get_if<Node::Interface>(&one.nodes[2].kind);
  ASSERT_NE(itf, nullptr);
  EXPECT_EQ(itf->lower, 1u);
  EXPECT_EQ(one.root, 2u);

  IndexedLeveledGss<TD> none = indexed_dag_many_reusing<TD>(std::span<const G* const>(), {});
  EXPECT_TRUE(none.nodes.empty());
  EXPECT_EQ(none.root, 0u);
}

// The reference projection: each stack's top run up to the first rejected
// state, mapped; empty projections dropped.
template <class F>
Ref projected(const Ref& in, F&& f) {
  Ref out;
  for (const auto& [s, a] : in) {
    Stack top_first;
    for (std::size_t k = s.size(); k-- > 0;) {
      std::optional<std::uint32_t> m = f(s[k]);
      if (!m) break;
      top_first.push_back(*m);
    }
    if (top_first.empty()) continue;
    add(out, Stack(top_first.rbegin(), top_first.rend()), a);
  }
  return out;
}

TEST(GssProjectionTest, MatchesTheStackSetOnRandomGraphs) {
  std::mt19937 rng(2207);
  for (int iter = 0; iter < 1500; ++iter) {
    G g = random_gss(rng, 6, 5, 4);
    // A random partial map onto a smaller alphabet, so that some states
    // merge and some are rejected.
    std::vector<std::optional<std::uint32_t>> table(6);
    for (auto& t : table) {
      if (std::uniform_int_distribution<int>(0, 3)(rng) > 0) t = std::uniform_int_distribution<std::uint32_t>(1, 3)(rng);
    }
    std::map<std::uint32_t, int> calls;
    auto f = [&](std::uint32_t s) -> std::optional<std::uint32_t> {
      ++calls[s];
      return table.at(s);
    };
    G r = map_nonempty_top_prefixes(g, f);
    for (const auto& [s, n] : calls) EXPECT_EQ(n, 1) << "state " << s << " mapped more than once";
    auto plain = [&](std::uint32_t s) { return table.at(s); };
    const Ref want = projected(ref_of(g), plain);
    EXPECT_EQ(ref_of(r), want) << iter;
    if (want.empty()) EXPECT_TRUE(is_empty(r)) << iter;
  }
}

TEST(GssProjectionTest, Examples) {
  const TD a = acc_n(1);
  const TD b = acc_n(2);
  auto f = [](std::uint32_t s) -> std::optional<std::uint32_t> {
    if (s == 9) return 90;
    if (s == 2) return 20;
    return std::nullopt;
  };
  // [1, 2, 9] and [3, 2, 9] (bottom first) both project to [20, 90].
  G two = from_stacks<TD>(std::vector<StackWithAcc<TD>>{{{1, 2, 9}, a}, {{3, 2, 9}, b}});
  EXPECT_EQ(ref_of(map_nonempty_top_prefixes(two, f)), (Ref{{{20, 90}, merge(a, b)}}));
  // A rejected top contributes nothing; a rejected second state leaves the
  // one-state prefix; the empty stack is dropped.
  G mixed = from_stacks<TD>(std::vector<StackWithAcc<TD>>{{{9, 1}, a}, {{1, 9}, a}, {{}, a}});
  EXPECT_EQ(ref_of(map_nonempty_top_prefixes(mixed, f)), (Ref{{{90}, a}}));
  // Everything rejected: the empty GSS.
  G all_out = map_nonempty_top_prefixes(two, [](std::uint32_t) -> std::optional<std::uint32_t> { return std::nullopt; });
  EXPECT_TRUE(is_empty(all_out));
  // A middle state rejected inside one long segment.
  G seg = from_single_stack<TD>({9, 9, 1, 2, 9}, a);
  EXPECT_EQ(ref_of(map_nonempty_top_prefixes(seg, f)), (Ref{{{20, 90}, a}}));
}

}  // namespace
}  // namespace kestrum::glr
