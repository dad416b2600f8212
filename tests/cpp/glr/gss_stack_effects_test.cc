// Stack effects on one path or one stack, compared with the effects applied
// to the explicit stacks; the declines the fast paths rely on.
#include "glr/gss_stack_effects.h"

#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "glr/gss_push_pop.h"
#include "glr/leveled_gss.h"
#include "gss_random_support.h"
#include "gss_test_support.h"
#include "parse_table/glr_action.h"

namespace kestrum::glr {
namespace {

using namespace gss_random;
using parse_table::GuardedStackShift;
using parse_table::StackShift;
using parse_table::StackShiftGuard;

bool guards_hold(const Stack& s, const GuardedStackShift& e) {
  for (const StackShiftGuard& g : e.guards) {
    if (g.pop >= s.size()) return false;
    if (std::find(g.states.begin(), g.states.end(), s[s.size() - 1 - g.pop]) == g.states.end()) return false;
  }
  return true;
}

template <class E>
Ref effects_on(const Ref& in, const std::vector<E>& effects) {
  Ref out;
  for (const auto& [s, a] : in) {
    for (const E& e : effects) {
      if (s.size() < e.pop) continue;
      if constexpr (std::is_same_v<E, GuardedStackShift>) {
        if (!guards_hold(s, e)) continue;
      }
      Stack n(s.begin(), s.end() - e.pop);
      n.insert(n.end(), e.pushes.begin(), e.pushes.end());
      add(out, n, a);
    }
  }
  return out;
}

std::vector<std::uint32_t> random_run(std::mt19937& rng, int min_len, int max_len) {
  std::vector<std::uint32_t> v(std::uniform_int_distribution<int>(min_len, max_len)(rng));
  for (auto& s : v) s = std::uniform_int_distribution<std::uint32_t>(1, 3)(rng);
  return v;
}

// One path: a stack, sometimes over a branching remainder, sometimes pushed
// so that the explicit chain is short over a General node.
G random_path_gss(std::mt19937& rng) {
  switch (std::uniform_int_distribution<int>(0, 3)(rng)) {
    case 0:
      return from_single_stack<TD>(random_run(rng, 0, 5), acc_n(1));
    case 1: {
      G g = from_stacks<TD>(std::vector<StackWithAcc<TD>>{{random_run(rng, 0, 3), acc_n(1)},
                                                          {random_run(rng, 0, 3), acc_n(1)}});
      for (std::uint32_t s : random_run(rng, 1, 3)) g = push(g, s);
      return g;
    }
    default:
      return random_gss(rng, 3, 4, 3);
  }
}

TEST(GssStackEffectsTest, ConcretePathEffectsMatchTheStackSet) {
  std::mt19937 rng(2203);
  int answered = 0;
  for (int iter = 0; iter < 2000; ++iter) {
    G g = random_path_gss(rng);
    const Ref before = ref_of(g);
    std::vector<StackShift> effects(std::uniform_int_distribution<int>(0, 4)(rng));
    for (StackShift& e : effects) {
      e.pop = std::uniform_int_distribution<std::uint32_t>(0, 4)(rng);
      e.pushes = random_run(rng, 0, 3);
    }
    std::optional<G> r = apply_stack_effects_to_single_concrete_path(g, effects, 64);
    if (before.size() == 1) EXPECT_TRUE(r.has_value()) << "one stack must be answered";
    if (!r) continue;
    ++answered;
    EXPECT_EQ(ref_of(*r), effects_on(before, effects)) << iter;
  }
  EXPECT_GT(answered, 800);
}

TEST(GssStackEffectsTest, GuardedConcretePathEffectsMatchTheStackSet) {
  std::mt19937 rng(2204);
  int answered = 0;
  for (int iter = 0; iter < 2000; ++iter) {
    G g = random_path_gss(rng);
    const Ref before = ref_of(g);
    std::vector<GuardedStackShift> effects(std::uniform_int_distribution<int>(0, 3)(rng));
    for (GuardedStackShift& e : effects) {
      e.pop = std::uniform_int_distribution<std::uint32_t>(0, 3)(rng);
      e.pushes = random_run(rng, 0, 2);
      e.guards.resize(std::uniform_int_distribution<int>(0, 2)(rng));
      for (StackShiftGuard& gd : e.guards) {
        gd.pop = std::uniform_int_distribution<std::uint32_t>(0, 4)(rng);
        gd.states = random_run(rng, 0, 2);
      }
    }
    std::optional<G> r = apply_guarded_stack_effects_to_single_concrete_path(g, effects, 64);
    EXPECT_EQ(r.has_value(), before.size() == 1) << iter;
    if (!r) continue;
    ++answered;
    EXPECT_EQ(ref_of(*r), effects_on(before, effects)) << iter;
  }
  EXPECT_GT(answered, 500);
}

TEST(GssStackEffectsTest, ConcretePathEdgeCases) {
  const TD a = acc_n(1);
  G one = from_single_stack<TD>({1, 2, 3}, a);
  std::optional<G> r = apply_stack_effects_to_single_concrete_path(one, std::vector<StackShift>{}, 64);
  ASSERT_TRUE(r);
  EXPECT_TRUE(is_empty(*r)) << "no effect: the empty GSS, not a decline";
  r = apply_stack_effects_to_single_concrete_path(one, std::vector<StackShift>{{4, {1}}}, 64);
  ASSERT_TRUE(r);
  EXPECT_TRUE(is_empty(*r)) << "an effect popping past the stack is skipped";
  r = apply_stack_effects_to_single_concrete_path(one, std::vector<StackShift>{{1, {5}}, {2, {2, 5}}}, 64);
  ASSERT_TRUE(r);
  EXPECT_EQ(ref_of(*r), (Ref{{{1, 2, 5}, a}}));
  // A Segment over a General with two children, popped past the Segment:
  // neither route applies.
  G fork = from_stacks<TD>(std::vector<StackWithAcc<TD>>{{{1}, a}, {{2}, a}});
  fork = push(push(fork, 7), 8);
  EXPECT_FALSE(apply_stack_effects_to_single_concrete_path(fork, std::vector<StackShift>{{3, {1}}}, 64));
  // A stack deeper than max_depth, with no virtual route: declined.
  G deep = from_stacks<TD>(std::vector<StackWithAcc<TD>>{{{1, 2, 3, 4}, a}});
  G deep_branch(new_branch<TD>(gss_test::upper_children<TD>({{9, deep.root}}), std::nullopt));
  EXPECT_FALSE(apply_stack_effects_to_single_concrete_path(deep_branch, std::vector<StackShift>{{1, {1}}}, 4));
  EXPECT_TRUE(apply_stack_effects_to_single_concrete_path(deep_branch, std::vector<StackShift>{{1, {1}}}, 5));
}

TEST(GssStackEffectsTest, GuardEdgeCases) {
  const TD a = acc_n(1);
  G one = from_single_stack<TD>({1, 2, 3}, a);
  struct Case {
    StackShiftGuard guard;
    bool applies;
  };
  const std::vector<Case> cases = {
      {{0, {3}}, true},      // pop 0 tests the top
      {{0, {2}}, false},
      {{2, {1}}, true},      // the bottom state
      {{3, {1, 2, 3}}, false},  // at the stack length: beyond the stack
      {{1, {}}, false},      // no state allowed
  };
  for (const Case& c : cases) {
    std::vector<GuardedStackShift> e = {{{c.guard}, 1, {9}}};
    std::optional<G> r = apply_guarded_stack_effects_to_single_concrete_path(one, e, 64);
    ASSERT_TRUE(r);
    EXPECT_EQ(!is_empty(*r), c.applies) << c.guard.pop;
  }
}

TEST(GssStackEffectsTest, SharedPopBranches) {
  const TD a = acc_n(1);
  G one = from_single_stack<TD>({1, 2, 3}, a);
  std::vector<std::vector<std::uint32_t>> branches = {{5, 6}, {7, 6}, {8}};
  std::optional<G> r = apply_shared_pop_push_branches(one, 1, branches);
  ASSERT_TRUE(r);
  EXPECT_EQ(ref_of(*r), (Ref{{{1, 2, 5, 6}, a}, {{1, 2, 7, 6}, a}, {{1, 2, 8}, a}}));
  std::vector<std::uint32_t> singles = {5, 6, 5};
  r = apply_shared_pop_push_single_branches(one, 2, singles);
  ASSERT_TRUE(r);
  EXPECT_EQ(ref_of(*r), (Ref{{{1, 5}, a}, {{1, 6}, a}}));
  // Past the path, an empty branch, or a branch root: declined.
  EXPECT_FALSE(apply_shared_pop_push_single_branches(one, 4, singles));
  std::vector<std::vector<std::uint32_t>> with_empty = {{5}, {}};
  EXPECT_FALSE(apply_shared_pop_push_branches(one, 1, with_empty));
  G branch = from_stacks<TD>(std::vector<StackWithAcc<TD>>{{{1}, a}, {{2}, acc_n(2)}});
  ASSERT_TRUE(branch.root.is_branch());
  EXPECT_FALSE(apply_shared_pop_push_single_branches(branch, 0, singles));
}

}  // namespace
}  // namespace kestrum::glr
