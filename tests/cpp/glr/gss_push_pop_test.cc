// Push, pop, isolate, fuse and absorb, each compared with the same operation
// on the explicit set of (stack, accumulator) pairs of random graphs.
#include "glr/gss_push_pop.h"

#include <map>
#include <optional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "glr/gss_traverse.h"
#include "glr/leveled_gss.h"
#include "glr/terminals_disallowed.h"
#include "gss_random_support.h"
#include "gss_test_support.h"

namespace kestrum::glr {
namespace {

using namespace gss_random;

Ref ref_push(const Ref& r, std::uint32_t s) {
  Ref out;
  for (const auto& [st, a] : r) {
    Stack t = st;
    t.push_back(s);
    add(out, t, a);
  }
  return out;
}

// A stack of n - 1 states becomes the empty stack; shorter ones are dropped.
Ref ref_popn(const Ref& r, std::size_t n) {
  Ref out;
  for (const auto& [st, a] : r) {
    if (st.size() >= n) {
      add(out, Stack(st.begin(), st.end() - static_cast<std::ptrdiff_t>(n)), a);
    } else if (st.size() + 1 == n) {
      add(out, Stack{}, a);
    }
  }
  return out;
}

Ref ref_isolate(const Ref& r, std::optional<std::uint32_t> top) {
  Ref out;
  for (const auto& [st, a] : r) {
    if (top ? (!st.empty() && st.back() == *top) : st.empty()) add(out, st, a);
  }
  return out;
}

Ref ref_pop_top(const Ref& r, std::uint32_t top) { return ref_popn(ref_isolate(r, top), 1); }

TEST(GssPushPopTest, OperationsMatchTheExplicitStackSet) {
  std::mt19937 rng(21);
  for (int iter = 0; iter < 400; ++iter) {
    G g = random_gss(rng);
    Ref r = ref_of(g);
    for (std::uint32_t s = 1; s <= 5; ++s) {
      EXPECT_EQ(ref_of(push(g, s)), ref_push(r, s));
      EXPECT_EQ(ref_of(isolate(g, s)), ref_isolate(r, s)) << "isolate " << s;
      EXPECT_EQ(ref_of(pop_top_value(g, s)), ref_pop_top(r, s)) << "pop_top_value " << s;
    }
    EXPECT_EQ(ref_of(isolate(g, std::nullopt)), ref_isolate(r, std::nullopt));
    for (std::size_t n = 0; n <= 8; ++n) {
      EXPECT_EQ(ref_of(popn(g, n)), ref_popn(r, n)) << "popn " << n;
      // The single-path shortcut and the general pop agree.
      if (n > 0 && !is_empty(g)) {
        EXPECT_EQ(ref_of(G(gss_push_pop_internal::popn_general(g.root, n))), ref_popn(r, n));
      }
    }
    for (std::optional<std::int64_t> d : {std::optional<std::int64_t>(), std::optional<std::int64_t>(1),
                                          std::optional<std::int64_t>(2), std::optional<std::int64_t>(0)}) {
      G f = fuse(g, d);
      EXPECT_EQ(ref_of(f), r);
      if (!d || *d == 1) {
        // The top level keeps one child per top state.
        if (const UpperBranch<TD>* b = f.root.as_branch()) {
          for (const auto& [s, inner] : b->children) EXPECT_EQ(inner.size(), 1u);
        } else if (const General* gen = f.root.as_interface()->lower.as_general()) {
          for (const auto& [s, inner] : gen->children) EXPECT_EQ(inner.size(), 1u);
        }
      }
    }
  }
}

TEST(GssPushPopTest, AbsorbPushMatchesUnionWithPushedBase) {
  std::mt19937 rng(23);
  for (int iter = 0; iter < 400; ++iter) {
    G v = random_gss(rng);
    G base = random_gss(rng);
    if (iter % 3 == 0) base = with_uniform_accumulator(base, acc_n(1)).value_or(base);
    if (iter % 3 == 0) v = with_uniform_accumulator(v, acc_n(1)).value_or(v);
    Ref before = ref_of(v);
    Ref expected = before;
    for (const auto& [s, a] : ref_push(ref_of(base), 3)) add(expected, s, a);
    G keep = v;  // a second holder: must not see the in-place change
    G out = absorb_push_same_acc(std::move(v), 3, base);
    EXPECT_EQ(ref_of(out), expected);
    EXPECT_EQ(ref_of(keep), before);
  }
}

TEST(GssPushPopTest, SameRootShortcuts) {
  G empty;
  EXPECT_TRUE(push(empty, 4).root.same_node(empty.root));
  EXPECT_TRUE(popn(empty, 3).root.same_node(empty.root));
  G g = from_stacks<TD>(std::vector<StackWithAcc<TD>>{{{1, 2}, acc_n(1)}, {{3, 2}, acc_n(1)}});
  EXPECT_TRUE(popn(g, 0).root.same_node(g.root));
  EXPECT_TRUE(isolate(g, 2).root.same_node(g.root));
  EXPECT_TRUE(fuse(g, 1).root.same_node(g.root));
  EXPECT_TRUE(fuse(g, 0).root.same_node(g.root));
  EXPECT_TRUE(fuse(g, -1).root.same_node(g.root));
  G only_empty = from_single_stack<TD>({}, acc_n(1));
  EXPECT_TRUE(isolate(only_empty, std::nullopt).root.same_node(only_empty.root));
  EXPECT_TRUE(is_empty(isolate(g, std::nullopt)));
  // A pushed single run stays one Segment over the same rest.
  G run = from_single_stack<TD>({1, 2, 3}, acc_n(1));
  G pushed = push(run, 4);
  const Segment* seg = pushed.root.as_interface()->lower.as_segment();
  ASSERT_NE(seg, nullptr);
  EXPECT_EQ(seg->states.to_vec(), (Stack{1, 2, 3, 4}));
  EXPECT_TRUE(seg->next.same_node(run.root.as_interface()->lower.as_segment()->next));
}

TEST(GssPushPopTest, PopPastTheBottomTable) {
  // Single stack [a, b, c]: popping its length leaves the empty stack, one
  // more too, two more nothing.
  G g = from_single_stack<TD>({10, 11, 12}, acc_n(2));
  struct Case {
    std::size_t n;
    Ref expected;
  } cases[] = {
      {2, {{{10}, acc_n(2)}}}, {3, {{{}, acc_n(2)}}}, {4, {{{}, acc_n(2)}}}, {5, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ref_of(popn(g, c.n)), c.expected) << c.n;
  // [x] and [] under one accumulator.
  G xe = from_stacks<TD>(std::vector<StackWithAcc<TD>>{{{7}, acc_n(1)}, {{}, acc_n(1)}});
  EXPECT_EQ(ref_of(popn(xe, 1)), (Ref{{{}, acc_n(1)}}));
  EXPECT_EQ(ref_of(popn(xe, 2)), (Ref{{{}, acc_n(1)}}));
  EXPECT_TRUE(is_empty(popn(xe, 3)));
}

TEST(GssPushPopTest, PopOneOverACommonBase) {
  Lower base = gss_test::run({1, 2});
  G fan(new_interface<TD>(new_lower(gss_test::lower_children({{5, base}, {6, base}, {7, base}}), false), acc_n(1)));
  auto r = pop1_common_interface_base(fan);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->root.as_interface()->lower.same_node(base));
  EXPECT_EQ(ref_of(*r), ref_of(popn(fan, 1)));

  Lower other = gss_test::run({1, 3});
  G differ(new_interface<TD>(new_lower(gss_test::lower_children({{5, base}, {6, other}}), false), acc_n(1)));
  EXPECT_FALSE(pop1_common_interface_base(differ).has_value());
  G with_empty(new_interface<TD>(new_lower(gss_test::lower_children({{5, base}, {6, base}}), true), acc_n(1)));
  EXPECT_FALSE(pop1_common_interface_base(with_empty).has_value());
  EXPECT_FALSE(pop1_common_interface_base(from_single_stack<TD>({1, 2}, acc_n(1))).has_value());
}

TEST(GssPushPopTest, DeepGraphsOnASmallThreadStack) {
  gss_test::run_on_small_stack([] {
    constexpr std::uint32_t kLen = 100000;
    // Pushes onto an UpperBranch root add one Upper level each.
    G g = merge(from_single_stack<TD>({1}, acc_n(1)), from_single_stack<TD>({2}, acc_n(2)));
    for (std::uint32_t i = 0; i < kLen; ++i) g = push(g, i % 5);
    ASSERT_TRUE(g.root.is_branch());
    EXPECT_EQ(path_count_at_most(g, 10), 2u);
    G popped = popn(g, kLen);
    EXPECT_EQ(ref_of(popped), (Ref{{{1}, acc_n(1)}, {{2}, acc_n(2)}}));
    G fused = fuse(g, std::nullopt);
    EXPECT_EQ(path_count_at_most(fused, 10), 2u);
    EXPECT_EQ(to_stacks(isolate(g, (kLen - 1) % 5), 4)->size(), 2u);
    // A deep Lower chain of General nodes (each level also ends a stack).
    G lower(new_interface<TD>(gss_test::bottom(), acc_n(1)));
    Lower node = gss_test::bottom();
    for (std::uint32_t i = 0; i < kLen; ++i) node = new_lower(gss_test::lower_children({{i % 3, node}}), true);
    G chain(new_interface<TD>(node, acc_n(1)));
    EXPECT_EQ(path_count_at_most(chain, kLen + 10), kLen + 1);
    // Lengths 2..kLen lose two states; length 1 also ends empty.
    EXPECT_EQ(path_count_at_most(popn(chain, 2), kLen + 10), kLen - 1);
    EXPECT_EQ(path_count_at_most(fuse(chain, std::nullopt), kLen + 10), kLen + 1);
  });
}

}  // namespace
}  // namespace kestrum::glr
