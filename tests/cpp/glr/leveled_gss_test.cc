// Whole-GSS construction, conversion and queries, checked against the plain
// reading of the nodes (gss_test::pairs_of) and against explicit stack sets.
#include "glr/leveled_gss.h"

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "glr/gss_push_pop.h"
#include "glr/gss_traverse.h"
#include "glr/terminals_disallowed.h"
#include "gss_random_support.h"
#include "gss_test_support.h"

namespace kestrum::glr {
namespace {

using namespace gss_random;

std::vector<StackWithAcc<TD>> sw(std::vector<std::pair<Stack, int>> v) {
  std::vector<StackWithAcc<TD>> out;
  for (auto& [s, a] : v) out.emplace_back(s, acc_n(a));
  return out;
}

TEST(LeveledGssTest, FromStacksThenToStacksGivesEachDistinctStackOnceWithMergedAcc) {
  std::mt19937 rng(7);
  for (int iter = 0; iter < 400; ++iter) {
    auto input = random_stacks(rng, 8, 6, 3);
    Ref expected = normalize(input);
    G g = from_stacks<TD>(input);
    EXPECT_EQ(ref_of(g), expected);
    EXPECT_EQ(is_empty(g), expected.empty());
    auto listed = to_stacks(g, expected.size());
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), expected.size()) << "each stack once";
    EXPECT_EQ(normalize(*listed), expected);
    if (!expected.empty()) {
      EXPECT_FALSE(to_stacks(g, expected.size() - 1).has_value());
    }
    std::uint32_t longest = 0;
    for (const auto& [s, a] : expected) longest = std::max<std::uint32_t>(longest, s.size());
    EXPECT_EQ(height(g), longest);
  }
}

TEST(LeveledGssTest, FromStacksShapes) {
  // No stacks: the empty GSS; to_stacks gives an empty list even for limit 0.
  G empty = from_stacks<TD>({});
  EXPECT_TRUE(is_empty(empty));
  EXPECT_EQ(to_stacks(empty, 0)->size(), 0u);

  // Only the empty stack: an Interface over the bottom node.
  G only_empty = from_stacks<TD>(sw({{{}, 1}}));
  ASSERT_TRUE(only_empty.root.is_interface());
  EXPECT_EQ(only_empty.root.as_interface()->acc, acc_n(1));
  EXPECT_EQ(only_empty.root.as_interface()->lower, gss_test::bottom());
  EXPECT_FALSE(is_empty(only_empty));

  // One accumulator: Interface over a General whose two keys share one run.
  G same = from_stacks<TD>(sw({{{1, 2, 3}, 1}, {{1, 2, 4}, 1}}));
  ASSERT_TRUE(same.root.is_interface());
  const General* gen = same.root.as_interface()->lower.as_general();
  ASSERT_NE(gen, nullptr);
  ASSERT_EQ(gen->children.size(), 2u);
  const Lower& under3 = gen->children.find(3)->begin()->second;
  const Lower& under4 = gen->children.find(4)->begin()->second;
  EXPECT_TRUE(under3.same_node(under4));
  ASSERT_TRUE(under3.is_segment());
  EXPECT_EQ(under3.as_segment()->states.to_vec(), (Stack{1, 2}));
  EXPECT_EQ(height(same), 3u);

  // Two accumulators: an UpperBranch with one Interface per top state.
  G diff = from_stacks<TD>(sw({{{1, 2, 3}, 1}, {{1, 2, 4}, 2}}));
  ASSERT_TRUE(diff.root.is_branch());
  EXPECT_FALSE(diff.root.as_branch()->bottom_acc.has_value());
  for (std::uint32_t top : {3u, 4u}) {
    const Upper<TD>& child = diff.root.as_branch()->children.find(top)->begin()->second;
    ASSERT_TRUE(child.is_interface());
    EXPECT_TRUE(child.as_interface()->lower.is_segment());
  }

  // Plus the empty stack with a third accumulator: kept as bottom_acc.
  G with_empty = from_stacks<TD>(sw({{{1, 2, 3}, 1}, {{1, 2, 4}, 2}, {{}, 3}}));
  ASSERT_TRUE(with_empty.root.is_branch());
  EXPECT_EQ(with_empty.root.as_branch()->bottom_acc, acc_n(3));

  // [1, 2] and [3, 2] with distinct accumulators: one top state over an
  // UpperBranch with two Interfaces.
  G deep = from_stacks<TD>(sw({{{1, 2}, 1}, {{3, 2}, 2}}));
  ASSERT_TRUE(deep.root.is_branch());
  ASSERT_EQ(deep.root.as_branch()->children.size(), 1u);
  const Upper<TD>& under2 = deep.root.as_branch()->children.find(2)->begin()->second;
  ASSERT_TRUE(under2.is_branch());
  EXPECT_EQ(under2.as_branch()->children.size(), 2u);

  // The same stack twice: held once with the merged accumulator.
  G twice = from_stacks<TD>(sw({{{5, 6}, 1}, {{5, 6}, 2}}));
  EXPECT_EQ(ref_of(twice), (Ref{{{5, 6}, acc_n(3)}}));
  EXPECT_EQ(to_stacks(twice, 10)->size(), 1u);

  // A stack ending inside a longer one's path: both are held.
  G nested = from_stacks<TD>(sw({{{1, 2, 3}, 1}, {{2, 3}, 1}}));
  EXPECT_EQ(ref_of(nested), (Ref{{{1, 2, 3}, acc_n(1)}, {{2, 3}, acc_n(1)}}));
}

TEST(LeveledGssTest, SingleStackAndSingleValueConstructors) {
  G one = from_single_stack<TD>({4, 5, 6}, acc_n(2));
  ASSERT_TRUE(one.root.is_interface());
  ASSERT_TRUE(one.root.as_interface()->lower.is_segment());
  EXPECT_EQ(ref_of(one), (Ref{{{4, 5, 6}, acc_n(2)}}));
  EXPECT_EQ(ref_of(from_single_stack<TD>({}, acc_n(1))), (Ref{{{}, acc_n(1)}}));

  std::vector<std::uint32_t> states{2, 5, 9, 11, 17, 23};
  G many = from_sorted_unique_single_value_stacks<TD>(states, acc_n(1));
  Ref expected;
  for (std::uint32_t s : states) expected.emplace(Stack{s}, acc_n(1));
  EXPECT_EQ(ref_of(many), expected);

  std::vector<std::uint32_t> single{7};
  EXPECT_EQ(from_sorted_unique_single_value_stacks<TD>(single, acc_n(1)), from_single_stack<TD>({7}, acc_n(1)));
  EXPECT_TRUE(is_empty(from_sorted_unique_single_value_stacks<TD>({}, acc_n(1))));
}

TEST(LeveledGssTest, SmallSliceBuildMatchesFromStacks) {
  std::mt19937 rng(11);
  for (int iter = 0; iter < 300; ++iter) {
    auto input = random_stacks(rng, 16, 6, 3);
    if (input.empty()) continue;
    std::vector<std::span<const std::uint32_t>> slices;
    Ref expected;
    for (const auto& [s, a] : input) {
      slices.emplace_back(s);
      add(expected, s, acc_n(1));
    }
    auto g = from_small_stack_slices_shared_prefix<TD>(slices, acc_n(1));
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(ref_of(*g), expected);
  }
}

TEST(LeveledGssTest, SmallSliceBuildSharesPrefixAndDeclinesOutOfRange) {
  Stack a{1, 2}, b{1, 3}, c{1};
  std::vector<std::span<const std::uint32_t>> ab{a, b};
  auto g = from_small_stack_slices_shared_prefix<TD>(ab, acc_n(1));
  ASSERT_TRUE(g.has_value());
  const General* gen = g->root.as_interface()->lower.as_general();
  ASSERT_NE(gen, nullptr);
  EXPECT_TRUE(gen->children.find(2)->begin()->second.same_node(gen->children.find(3)->begin()->second));

  std::vector<std::span<const std::uint32_t>> ca{c, a};
  EXPECT_EQ(ref_of(*from_small_stack_slices_shared_prefix<TD>(ca, acc_n(1))),
            (Ref{{{1}, acc_n(1)}, {{1, 2}, acc_n(1)}}));

  std::vector<std::span<const std::uint32_t>> none;
  EXPECT_FALSE(from_small_stack_slices_shared_prefix<TD>(none, acc_n(1)).has_value());
  std::vector<Stack> many(17);
  std::vector<std::span<const std::uint32_t>> seventeen;
  for (std::uint32_t i = 0; i < 17; ++i) {
    many[i] = {i};
    seventeen.emplace_back(many[i]);
  }
  EXPECT_FALSE(from_small_stack_slices_shared_prefix<TD>(seventeen, acc_n(1)).has_value());

  // Two slices that differ only at the bottom share their whole top, which
  // this build peels one state per level: a new node per level, so 120
  // levels exceed the 96-node table and decline; 40 levels do not.
  for (std::size_t len : {40u, 120u}) {
    Stack p(len, 9), q(len, 9);
    p[0] = 1;
    q[0] = 2;
    std::vector<std::span<const std::uint32_t>> pq{p, q};
    auto r = from_small_stack_slices_shared_prefix<TD>(pq, acc_n(1));
    EXPECT_EQ(r.has_value(), len == 40u) << len;
    if (r) {
      EXPECT_EQ(ref_of(*r), (Ref{{p, acc_n(1)}, {q, acc_n(1)}}));
    }
  }
}

TEST(LeveledGssTest, MergeIsTheUnionOfContents) {
  std::mt19937 rng(13);
  for (int iter = 0; iter < 300; ++iter) {
    G a = random_gss(rng);
    G b = random_gss(rng);
    Ref expected = ref_of(a);
    for (const auto& [s, acc] : ref_of(b)) add(expected, s, acc);
    EXPECT_EQ(ref_of(merge(a, b)), expected);
  }
  G g = from_single_stack<TD>({1}, acc_n(1));
  EXPECT_TRUE(merge(G(), g).root.same_node(g.root));
  EXPECT_TRUE(merge(g, G()).root.same_node(g.root));
}

TEST(LeveledGssTest, SemanticEqualityIgnoresShape) {
  std::mt19937 rng(17);
  for (int iter = 0; iter < 200; ++iter) {
    auto input = random_stacks(rng, 6, 4, 3);
    auto shuffled = input;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    G a = from_stacks<TD>(input);
    // Same content built another way: one stack at a time, united.
    G b;
    for (const auto& p : shuffled) b = merge(b, from_stacks<TD>(std::vector<StackWithAcc<TD>>{p}));
    ASSERT_EQ(ref_of(a), ref_of(b));
    // Equal content compares equal unless the union kept a stack twice.
    if (gss_test::pairs_of(b).size() == ref_of(b).size()) {
      EXPECT_EQ(semantically_eq(a, b, 64), true);
    }
    G c = push(a, 9);
    if (!is_empty(a)) {
      EXPECT_EQ(semantically_eq(a, c, 64), false);
    }
  }
  G x = from_stacks<TD>(sw({{{1, 2}, 1}, {{3, 4}, 1}}));
  G y = from_stacks<TD>(sw({{{3, 4}, 1}}));
  y = merge(y, from_stacks<TD>(sw({{{1, 2}, 1}})));
  EXPECT_EQ(semantically_eq(x, y, 2), true);
  EXPECT_FALSE(semantically_eq(x, y, 1).has_value());
  EXPECT_EQ(semantically_eq(x, x, 0), true);  // same root: no listing
}

TEST(LeveledGssTest, UniformAccumulator) {
  EXPECT_FALSE(uniform_accumulator(G()).has_value());
  G same = from_stacks<TD>(sw({{{1, 2}, 1}, {{3}, 1}, {{}, 1}}));
  EXPECT_EQ(uniform_accumulator(same), acc_n(1));
  G diff = from_stacks<TD>(sw({{{1, 2}, 1}, {{3}, 2}}));
  EXPECT_FALSE(uniform_accumulator(diff).has_value());

  auto re = with_uniform_accumulator(same, acc_n(2));
  ASSERT_TRUE(re.has_value());
  EXPECT_EQ(ref_of(*re), (Ref{{{1, 2}, acc_n(2)}, {{3}, acc_n(2)}, {{}, acc_n(2)}}));
  EXPECT_FALSE(with_uniform_accumulator(diff, acc_n(2)).has_value());
  // An UpperBranch root declines even when every stack has one accumulator.
  G branch = push(merge(from_single_stack<TD>({1}, acc_n(1)), from_single_stack<TD>({2}, acc_n(2))), 5);
  branch = pop_top_value(branch, 5);
  ASSERT_TRUE(branch.root.is_branch());
  EXPECT_FALSE(with_uniform_accumulator(branch, acc_n(1)).has_value());
}

TEST(LeveledGssTest, PartitionByAccumulator) {
  std::mt19937 rng(19);
  for (int iter = 0; iter < 200; ++iter) {
    G g = random_gss(rng);
    auto parts = partition_by_accumulator_at_most(g, SIZE_MAX, SIZE_MAX);
    ASSERT_TRUE(parts.has_value());
    // Every pair is in exactly the part of its accumulator.
    auto pairs = gss_test::pairs_of(g);
    std::map<Stack, int> expected_count, got_count;
    for (const auto& [s, a] : pairs) {
      int hits = 0;
      for (const auto& [part, acc] : *parts) {
        if (acc == a) ++hits;
      }
      EXPECT_EQ(hits, 1);
    }
    std::size_t total = 0;
    for (std::size_t i = 0; i < parts->size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) EXPECT_FALSE((*parts)[i].second == (*parts)[j].second);
      std::vector<Stack> want;
      for (const auto& [s, a] : pairs) {
        if (a == (*parts)[i].second) want.push_back(s);
      }
      std::sort(want.begin(), want.end());
      std::vector<Stack> got;
      for (const auto& [s, e] : gss_test::pairs_of((*parts)[i].first)) got.push_back(s);
      EXPECT_EQ(got, want);
      total += got.size();
    }
    EXPECT_EQ(total, pairs.size());
  }
  EXPECT_EQ(partition_by_accumulator_at_most(G(), 0, 1)->size(), 0u);
  G two = from_stacks<TD>(sw({{{1}, 1}, {{2}, 2}}));
  EXPECT_FALSE(partition_by_accumulator_at_most(two, 1, 100).has_value());
  EXPECT_EQ(partition_by_accumulator_at_most(two, 2, 100)->size(), 2u);
  EXPECT_FALSE(partition_by_accumulator_at_most(two, 2, 2).has_value());  // 3 Upper nodes
  G one = from_stacks<TD>(sw({{{1}, 1}, {{2}, 1}}));
  auto p = partition_by_accumulator_at_most(one, 1, 1);
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE((*p)[0].first.root.as_interface()->lower.same_node(one.root.as_interface()->lower));
}

TEST(LeveledGssTest, LongStacksBuildListAndFreeOnASmallThreadStack) {
  gss_test::run_on_small_stack([] {
    constexpr std::uint32_t kLen = 100000;
    Stack run(kLen);
    for (std::uint32_t i = 0; i < kLen; ++i) run[i] = i % 7;
    Stack x = run, y = run;
    x[0] = 100;
    y[0] = 200;
    // Distinct accumulators at the very bottom keep every level an
    // UpperBranch: a chain of 100,000 Upper nodes.
    std::vector<StackWithAcc<TD>> input{{x, acc_n(1)}, {y, acc_n(2)}, {run, acc_n(1)}};
    G g = from_stacks<TD>(input);
    EXPECT_EQ(height(g), kLen);
    auto listed = to_stacks(g, 3);
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(normalize(*listed), normalize(input));
    G same_acc = from_stacks<TD>(std::vector<StackWithAcc<TD>>{{x, acc_n(1)}, {y, acc_n(1)}});
    ASSERT_TRUE(same_acc.root.is_interface());
    EXPECT_EQ(to_stacks(same_acc, 2)->size(), 2u);
    EXPECT_EQ(semantically_eq(g, g, 0), true);
  });
}

}  // namespace
}  // namespace kestrum::glr
