// The whole-graph sharing pass: equal nodes anywhere in the graph become one,
// and the stacks and accumulators stay exactly those of the input.
#include "glr/gss_share.h"

#include <gtest/gtest.h>

#include <random>

#include "glr/gss_traverse.h"
#include "gss_random_support.h"
#include "gss_test_support.h"

namespace kestrum::glr {
namespace {

using gss_random::G;
using gss_random::TD;
using gss_test::bottom;
using gss_test::run;

// A General with the given (state, child) pairs filed in this order.
Lower general(std::vector<std::pair<std::uint32_t, Lower>> children, bool has_bottom = false) {
  return new_lower(gss_test::lower_children(std::move(children)), has_bottom);
}

G over(const Lower& l) { return G(new_interface<TD>(l, TD())); }

TEST(GssShare, EqualCopiesInDifferentPlacesBecomeOneNode) {
  // Two copies of {2 1, 3 1} (children filed in opposite orders, each over
  // its own copy of the run [1]) under different parents, and a third copy
  // of the run under the root.
  Lower x = general({{2, run({1})}, {3, run({1})}});
  Lower y = general({{3, run({1})}, {2, run({1})}});
  ASSERT_FALSE(x == y);  // representation equality sees the order
  Lower root = general({{7, run({4}, x)}, {8, run({5}, y)}, {9, run({1})}});
  const G g = over(root);
  const std::size_t before = node_count_at_most(g, 1000);

  LowerShareMemo memo;
  const G shared = share_equal_nodes(g, memo);
  EXPECT_EQ(gss_random::ref_of(shared), gss_random::ref_of(g));
  EXPECT_GT(memo.replaced(), 0u);
  // root interface + root General + two runs [4]/[5] + one {2,3} General +
  // one run [1] + the bottom node.
  EXPECT_EQ(node_count_at_most(shared, 1000), 7u) << "before: " << before;

  const General& top = *shared.root.as_interface()->lower.as_general();
  const Lower& under7 = top.children.find(7)->begin()->second;
  const Lower& under8 = top.children.find(8)->begin()->second;
  EXPECT_TRUE(under7.segment_next().same_node(under8.segment_next()));
}

TEST(GssShare, NothingToShareGivesTheSameRoot) {
  const Lower b = bottom();
  const G g = over(general({{2, run({1}, b)}, {3, run({4}, b)}}));
  EXPECT_TRUE(share_equal_nodes(g).root.same_node(g.root));
  const G empty;
  EXPECT_TRUE(share_equal_nodes(empty).root.same_node(empty.root));
}

TEST(GssShare, SegmentsNeedEqualRunsOverTheSameNode) {
  // Same top states, different state deep in the run: not shared, although
  // only the top of a run is hashed.
  std::vector<std::uint32_t> a(20, 3), b(20, 3);
  b[2] = 4;
  const G g = over(general({{1, run(a)}, {2, run(b)}, {5, run(a)}}));
  LowerShareMemo memo;
  const G shared = share_equal_nodes(g, memo);
  EXPECT_EQ(gss_random::ref_of(shared), gss_random::ref_of(g));
  const General& top = *shared.root.as_interface()->lower.as_general();
  const Lower& c1 = top.children.find(1)->begin()->second;
  const Lower& c2 = top.children.find(2)->begin()->second;
  const Lower& c5 = top.children.find(5)->begin()->second;
  EXPECT_TRUE(c1.same_node(c5));
  EXPECT_FALSE(c1.same_node(c2));
}

TEST(GssShare, RandomGraphsKeepTheirStacksAndShrink) {
  std::mt19937 rng(20261217);
  for (int round = 0; round < 400; ++round) {
    G g = gss_random::random_gss(rng, 8, 6, 3);
    // Unions of graphs built apart hold many equal but distinct nodes.
    if (round % 2 == 0) g = merge(g, push(gss_random::random_gss(rng, 8, 6, 3), 1));
    const G shared = share_equal_nodes(g);
    ASSERT_EQ(gss_random::ref_of(shared), gss_random::ref_of(g)) << "round " << round;
    EXPECT_LE(node_count_at_most(shared, 100000), node_count_at_most(g, 100000)) << "round " << round;
    // A second pass finds nothing more.
    EXPECT_TRUE(share_equal_nodes(shared).root.same_node(shared.root)) << "round " << round;
  }
}

TEST(GssShare, WithAMarkOnlyNodesThatCanEqualNewOnesAreVisited) {
  // Old: two equal chains of 500 levels built apart (below anything new),
  // one of them under the run [9].
  constexpr std::size_t kLevels = 500;
  auto chain = [] {
    Lower node = bottom();
    for (std::size_t i = 0; i < kLevels; ++i) node = general({{1, run({2}, node)}}, true);
    return node;
  };
  const Lower chain_a = chain();
  const Lower chain_b = chain();
  const Lower old_run = run({9}, chain_b);
  const Lower old = general({{1, chain_a}, {2, old_run}});
  const std::uint64_t mark = lower_birth_mark();
  // New: two equal runs over the old node, and a copy of the old run [9].
  const Lower copy = run({9}, chain_b);
  const G g = over(general({{5, run({6}, old)}, {7, run({6}, old)}, {3, copy}}));

  LowerShareMemo memo(mark);
  const G shared = share_equal_nodes(g, memo);
  EXPECT_EQ(gss_random::ref_of(shared), gss_random::ref_of(g));
  const General& top = *shared.root.as_interface()->lower.as_general();
  const Lower& under5 = top.children.find(5)->begin()->second;
  const Lower& under7 = top.children.find(7)->begin()->second;
  const Lower& under3 = top.children.find(3)->begin()->second;
  EXPECT_TRUE(under5.same_node(under7));
  // The copy and the old run [9] (reached through the old node) are one.
  const General& below = *under5.segment_next().as_general();
  EXPECT_TRUE(below.children.find(2)->begin()->second.same_node(under3));
  EXPECT_TRUE(below.children.find(1)->begin()->second.same_node(chain_a));
  // The old chains lie below every new node: neither walked nor merged.
  EXPECT_LT(memo.visited(), 20u);

  // Without a mark the whole graph is walked and the chains become one.
  LowerShareMemo full;
  const G all = share_equal_nodes(g, full);
  EXPECT_EQ(gss_random::ref_of(all), gss_random::ref_of(g));
  EXPECT_GT(full.visited(), 2 * kLevels);
  const General& old_top = *all.root.as_interface()->lower.as_general()->children.find(5)->begin()->second.segment_next().as_general();
  EXPECT_TRUE(old_top.children.find(1)->begin()->second.same_node(
      old_top.children.find(2)->begin()->second.segment_next()));
}

TEST(GssShare, DeepGraphsOnASmallThreadStack) {
  gss_test::run_on_small_stack([] {
    // Two equal chains of 30,000 branching levels built apart: every node of
    // the second is a copy of one of the first.
    constexpr std::size_t kLevels = 30000;
    auto chain = [] {
      Lower node = bottom();
      for (std::size_t i = 0; i < kLevels; ++i) node = general({{1, run({2}, node)}, {3, run({4}, node)}});
      return node;
    };
    const G g = over(general({{1, chain()}, {2, run({9}, chain())}}));
    LowerShareMemo memo;
    const G shared = share_equal_nodes(g, memo);
    // Per level a General and two runs, and the bottom node.
    EXPECT_EQ(memo.replaced(), 3 * kLevels + 1);
    EXPECT_EQ(shared.root.depth(), g.root.depth());
    EXPECT_EQ(node_count_at_most(shared, 1000000), 3 * kLevels + 4);
  });
}

}  // namespace
}  // namespace kestrum::glr
