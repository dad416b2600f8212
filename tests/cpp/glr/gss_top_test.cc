// Top and predecessor queries and rewrites, and guarded effects on bounded
// paths, compared with the same rules applied to explicit stacks.
#include "glr/gss_top.h"

#include <map>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "glr/gss_push_pop.h"
#include "glr/leveled_gss.h"
#include "glr/terminals_disallowed.h"
#include "gss_random_support.h"
#include "gss_test_support.h"

namespace kestrum::glr {
namespace {

using namespace gss_random;

TEST(GssTopTest, QueriesMatchTheStackSet) {
  std::mt19937 rng(51);
  for (int iter = 0; iter < 600; ++iter) {
    G g = random_gss(rng, 3, 4, 3);
    Ref r = ref_of(g);
    std::set<std::uint32_t> tops;
    bool has_empty = false;
    for (const auto& [s, a] : r) {
      if (s.empty()) {
        has_empty = true;
      } else {
        tops.insert(s.back());
      }
    }
    std::optional<std::uint32_t> one;
    if (tops.size() == 1) one = *tops.begin();
    EXPECT_EQ(single_top_value(g), one);
    EXPECT_EQ(single_exclusive_top_value(g), has_empty ? std::nullopt : one);
    for (std::uint32_t t = 1; t <= 3; ++t) {
      std::optional<std::uint32_t> want;
      bool ok = g.root.is_interface();
      std::set<std::uint32_t> preds;
      for (const auto& [s, a] : r) {
        if (s.empty() || s.back() != t) continue;
        if (s.size() < 2) ok = false;
        else preds.insert(s[s.size() - 2]);
      }
      if (ok && preds.size() == 1) want = *preds.begin();
      EXPECT_EQ(single_predecessor_below_top(g, t), want) << t;
    }
  }
}

// The look below the top that lets fast paths decline before a pop: the
// states it lists are those of the explicit stacks, and a walk it calls
// complete never missed a state or a stack the pop would end.
TEST(GssTopTest, StatesAtDepthMatchTheStackSet) {
  std::mt19937 rng(53);
  int complete_seen = 0;
  for (int iter = 0; iter < 600; ++iter) {
    G g = random_gss(rng, 4, 5, 3);
    Ref r = ref_of(g);
    for (std::size_t n = 0; n < 4; ++n) {
      std::set<std::uint32_t> want;
      bool all_long = !r.empty();
      for (const auto& [s, a] : r) {
        if (s.size() <= n) {
          all_long = false;
        } else {
          want.insert(s[s.size() - 1 - n]);
        }
      }
      const StatesAtDepth got = states_at_depth(g, n, 16, 1u << 20);
      const std::set<std::uint32_t> listed(got.states.begin(), got.states.end());
      EXPECT_EQ(listed.size(), got.states.size()) << "states listed twice";
      if (got.complete) {
        ++complete_seen;
        EXPECT_TRUE(all_long) << "iter " << iter << " n " << n;
        EXPECT_EQ(listed, want) << "iter " << iter << " n " << n;
      } else if (all_long && g.root.as_interface() != nullptr) {
        ADD_FAILURE() << "gave up on an interface root, iter " << iter << " n " << n;
      }
      // A cap below the number of states, or a budget of one node on a
      // graph that needs more, ends the walk incomplete.
      if (want.size() > 1) EXPECT_FALSE(states_at_depth(g, n, 1, 1u << 20).complete);
      if (n > 0) EXPECT_FALSE(states_at_depth(g, n, 16, 1).complete && want.size() > 1);
    }
  }
  EXPECT_GT(complete_seen, 200);
}

TEST(GssTopTest, LowerWithTop) {
  Lower run = gss_test::run({1, 2});
  Lower one = lower_with_top(5, LowerDepthMap::single(run.depth(), run));
  ASSERT_TRUE(one.is_segment());
  EXPECT_EQ(one.as_segment()->states.to_vec(), (Stack{1, 2, 5}));
  EXPECT_TRUE(one.as_segment()->next.same_node(run.as_segment()->next));
  LowerDepthMap two = LowerDepthMap::single(run.depth(), run);
  two.insert(0, gss_test::bottom());
  EXPECT_EQ(gss_test::stacks_of(lower_with_top(5, two)), (std::vector<Stack>{{1, 2, 5}, {5}}));
}

TEST(GssTopTest, PredecessorReplacementsMatchTheStackSet) {
  std::mt19937 rng(53);
  for (int iter = 0; iter < 400; ++iter) {
    G g = random_gss(rng, 5, 4, 3);
    if (!g.root.is_interface()) {
      EXPECT_FALSE(try_replace_predecessors_below_top(g, 1, [](std::uint32_t) {
                     return PredecessorDecision::replace(1);
                   }).has_value());
      continue;
    }
    Ref r = ref_of(g);
    const TD acc = g.root.as_interface()->acc;
    for (std::uint32_t t = 1; t <= 3; ++t) {
      auto f = [](std::uint32_t p) {
        return p == 2 ? PredecessorDecision::skip() : PredecessorDecision::replace(p + 10);
      };
      Ref expected;
      for (const auto& [s, a] : r) {
        if (s.size() < 2 || s.back() != t || s[s.size() - 2] == 2) continue;
        Stack n(s.begin(), s.end() - 2);
        n.push_back(s[s.size() - 2] + 10);
        add(expected, n, a);
      }
      auto got = try_replace_predecessors_below_top(g, t, f);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(ref_of(*got), expected) << t;
    }
    // Sequences: (t, p) becomes [t + 20, p + 30], or [p + 40] when t == p.
    Ref expected;
    for (const auto& [s, a] : r) {
      if (s.size() < 2) continue;
      std::uint32_t t = s.back(), p = s[s.size() - 2];
      Stack n(s.begin(), s.end() - 2);
      if (t == p) {
        n.push_back(p + 40);
      } else {
        n.push_back(t + 20);
        n.push_back(p + 30);
      }
      add(expected, n, a);
    }
    auto seq = try_replace_top_predecessors_with_sequences(g, 2, [](std::uint32_t t, std::uint32_t p,
                                                                    std::span<const std::uint32_t>) {
      Stack s = t == p ? Stack{p + 40} : Stack{t + 20, p + 30};
      return SequenceDecision::replace(s);
    });
    ASSERT_TRUE(seq.has_value());
    EXPECT_EQ(ref_of(*seq), expected);
    (void)acc;
  }
}

TEST(GssTopTest, ReplacementDeclinesAndWindows) {
  G g = from_single_stack<TD>({5, 6, 7, 8, 9}, acc_n(1));
  EXPECT_FALSE(try_replace_predecessors_below_top(g, 9, [](std::uint32_t) {
                 return PredecessorDecision::decline();
               }).has_value());
  EXPECT_TRUE(is_empty(*try_replace_predecessors_below_top(g, 4, [](std::uint32_t) {
    return PredecessorDecision::replace(1);
  })));
  EXPECT_TRUE(is_empty(*try_replace_predecessors_below_top(g, 9, [](std::uint32_t) {
    return PredecessorDecision::skip();
  })));
  std::vector<Stack> windows;
  auto r = try_replace_top_predecessors_with_sequences(g, 2, [&](std::uint32_t t, std::uint32_t p,
                                                                 std::span<const std::uint32_t> w) {
    EXPECT_EQ(t, 9u);
    EXPECT_EQ(p, 8u);
    windows.emplace_back(w.begin(), w.end());
    return SequenceDecision::replace(Stack{1});
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(windows, (std::vector<Stack>{{7, 6}}));
  EXPECT_EQ(ref_of(*r), (Ref{{{5, 6, 7, 1}, acc_n(1)}}));
  // An empty sequence counts as a decline.
  EXPECT_FALSE(try_replace_top_predecessors_with_sequences(g, 2, [](std::uint32_t, std::uint32_t,
                                                                    std::span<const std::uint32_t>) {
                 return SequenceDecision::replace({});
               }).has_value());
  // The window stops where the stacks below branch.
  Lower below = new_lower(gss_test::lower_children({{1, gss_test::bottom()}, {2, gss_test::bottom()}}), false);
  G branch(new_interface<TD>(gss_test::run({4, 8, 9}, below), acc_n(1)));
  windows.clear();
  try_replace_top_predecessors_with_sequences(branch, 8, [&](std::uint32_t, std::uint32_t,
                                                             std::span<const std::uint32_t> w) {
    windows.emplace_back(w.begin(), w.end());
    return SequenceDecision::skip();
  });
  EXPECT_EQ(windows, (std::vector<Stack>{{4}}));
}

// The guarded-effect rule on one explicit stack.
void ref_guarded(const Stack& s, const TD& a,
                 const std::vector<parse_table::GuardedStackShift>& effects, Ref& out) {
  const std::size_t n = s.size();
  for (const auto& e : effects) {
    if (n < e.pop) continue;
    bool holds = true;
    for (const auto& gd : e.guards) {
      holds = holds && gd.pop < n &&
              std::find(gd.states.begin(), gd.states.end(), s[n - 1 - gd.pop]) != gd.states.end();
    }
    if (!holds) continue;
    Stack t(s.begin(), s.end() - static_cast<std::ptrdiff_t>(e.pop));
    t.insert(t.end(), e.pushes.begin(), e.pushes.end());
    add(out, t, a);
  }
}

TEST(GssTopTest, GuardedEffectsOnBoundedPathsMatchPerStackRule) {
  std::mt19937 rng(57);
  int built = 0;
  for (int iter = 0; iter < 500; ++iter) {
    G g = random_gss(rng, 3, 4, 3);
    std::vector<parse_table::GuardedStackShift> effects;
    int ne = std::uniform_int_distribution<int>(1, 3)(rng);
    for (int i = 0; i < ne; ++i) {
      parse_table::GuardedStackShift e;
      e.pop = std::uniform_int_distribution<std::uint32_t>(0, 2)(rng);
      int np = std::uniform_int_distribution<int>(0, 2)(rng);
      for (int k = 0; k < np; ++k) e.pushes.push_back(std::uniform_int_distribution<std::uint32_t>(1, 3)(rng));
      if (std::uniform_int_distribution<int>(0, 1)(rng)) {
        e.guards.push_back(parse_table::StackShiftGuard{
            std::uniform_int_distribution<std::uint32_t>(0, 2)(rng), {1, 2}});
      }
      effects.push_back(e);
    }
    auto pairs = gss_test::pairs_of(g);
    Ref expected;
    for (const auto& [s, a] : pairs) ref_guarded(s, a, effects, expected);
    auto got = apply_guarded_stack_effects_to_bounded_paths<TD>(g, effects, 16, 64);
    if (pairs.size() > 16 || expected.size() > 16) continue;
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(ref_of(*got), expected);
    ++built;
  }
  EXPECT_GT(built, 100);
}

TEST(GssTopTest, GuardedEffectBoundsDecline) {
  G g = from_stacks<TD>(std::vector<StackWithAcc<TD>>{{{1, 2}, acc_n(1)}, {{3, 2}, acc_n(2)}});
  std::vector<parse_table::GuardedStackShift> effects{
      parse_table::GuardedStackShift{{}, 1, {4, 5}}};
  EXPECT_FALSE(apply_guarded_stack_effects_to_bounded_paths<TD>(g, effects, 0, 8).has_value());
  EXPECT_FALSE(apply_guarded_stack_effects_to_bounded_paths<TD>(g, effects, 17, 8).has_value());
  EXPECT_FALSE(apply_guarded_stack_effects_to_bounded_paths<TD>(g, effects, 4, 65).has_value());
  EXPECT_FALSE(apply_guarded_stack_effects_to_bounded_paths<TD>(g, effects, 1, 8).has_value());  // 2 stacks
  EXPECT_FALSE(apply_guarded_stack_effects_to_bounded_paths<TD>(g, effects, 4, 2).has_value());  // 3 states
  auto ok = apply_guarded_stack_effects_to_bounded_paths<TD>(g, effects, 4, 3);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ref_of(*ok), (Ref{{{1, 4, 5}, acc_n(1)}, {{3, 4, 5}, acc_n(2)}}));
  // Two paths yielding one stack: one output with the merged accumulator.
  std::vector<parse_table::GuardedStackShift> pop_all{parse_table::GuardedStackShift{{}, 2, {9}}};
  auto merged = apply_guarded_stack_effects_to_bounded_paths<TD>(g, pop_all, 4, 8);
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(ref_of(*merged), (Ref{{{9}, acc_n(3)}}));
  // A guard at or past the stack's length never holds.
  std::vector<parse_table::GuardedStackShift> deep_guard{
      parse_table::GuardedStackShift{{parse_table::StackShiftGuard{2, {1, 3}}}, 0, {7}}};
  EXPECT_TRUE(is_empty(*apply_guarded_stack_effects_to_bounded_paths<TD>(g, deep_guard, 4, 8)));
}

}  // namespace
}  // namespace kestrum::glr
