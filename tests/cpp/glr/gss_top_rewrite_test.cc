// Top rewrites (pure shifts, remaps, top stack effects) on random graphs,
// compared with the same rules applied to every explicit stack.
#include "glr/gss_top_rewrite.h"

#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "glr/gss_push_pop.h"
#include "glr/leveled_gss.h"
#include "gss_random_support.h"
#include "gss_test_support.h"

namespace kestrum::glr {
namespace {

using namespace gss_random;

// The rewrite of every stack by the triples, as a set: the reference.
Ref shifted(const Ref& in, std::span<const TopPureShift> shifts) {
  Ref out;
  for (const auto& [s, a] : in) {
    if (s.empty()) continue;
    for (const TopPureShift& t : shifts) {
      if (s.back() != t.from) continue;
      Stack n = s;
      if (t.replace) n.pop_back();
      n.push_back(t.to);
      add(out, n, a);
    }
  }
  return out;
}

Ref effected(const Ref& in, std::span<const TopStackEffect> effects) {
  Ref out;
  for (const auto& [s, a] : in) {
    if (s.empty()) continue;
    for (const TopStackEffect& e : effects) {
      if (s.back() != e.top) continue;
      Stack n = s;
      if (e.pop_count == 1) n.pop_back();
      n.insert(n.end(), e.pushed.begin(), e.pushed.end());
      add(out, n, a);
    }
  }
  return out;
}

std::vector<TopPureShift> random_shifts(std::mt19937& rng, int max, int alphabet) {
  std::vector<TopPureShift> v;
  int n = std::uniform_int_distribution<int>(0, max)(rng);
  for (int i = 0; i < n; ++i) {
    v.push_back({std::uniform_int_distribution<std::uint32_t>(1, alphabet)(rng),
                 std::uniform_int_distribution<std::uint32_t>(1, alphabet + 2)(rng),
                 std::uniform_int_distribution<int>(0, 1)(rng) == 1});
  }
  return v;
}

TEST(GssTopRewriteTest, PureShiftsAndRemapsMatchTheStackSet) {
  std::mt19937 rng(2201);
  for (int iter = 0; iter < 1500; ++iter) {
    G g = random_gss(rng, 5, 4, 3);
    const Ref before = ref_of(g);
    std::vector<TopPureShift> shifts = random_shifts(rng, 4, 3);
    SCOPED_TRACE(iter);
    EXPECT_EQ(ref_of(apply_top_pure_shifts(g, std::span<const TopPureShift>(shifts))), shifted(before, shifts));
    if (std::optional<G> one = try_apply_selective_top_pure_shifts(g, std::span<const TopPureShift>(shifts))) {
      EXPECT_EQ(shifts.size(), 1u);
      EXPECT_EQ(ref_of(*one), shifted(before, shifts));
    }
    // Remaps: the push-only meaning, with distinct `from` values as the
    // owned form's caller passes them.
    std::vector<TopRemap> pairs;
    std::vector<TopPureShift> as_shifts;
    for (const TopPureShift& t : shifts) {
      bool seen = false;
      for (const TopRemap& p : pairs) seen = seen || p.first == t.from;
      if (seen) continue;
      pairs.emplace_back(t.from, t.to);
      as_shifts.push_back({t.from, t.to, false});
    }
    const Ref want = shifted(before, as_shifts);
    EXPECT_EQ(ref_of(remap_top_values(g, std::span<const TopRemap>(pairs))), want);
    // Shared input (g still held here) and sole input (a private copy).
    EXPECT_EQ(ref_of(remap_top_values_owned(g, std::span<const TopRemap>(pairs))), want);
    const std::vector<StackWithAcc<TD>> listed = gss_test::pairs_of(g);
    G own = from_stacks<TD>(listed);
    EXPECT_EQ(ref_of(remap_top_values_owned(std::move(own), std::span<const TopRemap>(pairs))), want);
    EXPECT_EQ(ref_of(g), before) << "input changed";
  }
}

TEST(GssTopRewriteTest, PureShiftExamples) {
  const TD a = acc_n(1);
  G one = from_single_stack<TD>({7, 8, 1}, a);  // Interface over a Segment [7, 8, 1]
  struct Case {
    std::vector<TopPureShift> shifts;
    Ref want;
  };
  const std::vector<Case> cases = {
      {{{1, 2, true}}, {{{7, 8, 2}, a}}},
      {{{1, 2, false}}, {{{7, 8, 1, 2}, a}}},
      {{{3, 2, false}}, {}},
      {{{1, 2, false}, {1, 3, true}}, {{{7, 8, 1, 2}, a}, {{7, 8, 3}, a}}},
      {{{1, 2, false}, {1, 2, false}}, {{{7, 8, 1, 2}, a}}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    G r = apply_top_pure_shifts(one, std::span<const TopPureShift>(c.shifts));
    EXPECT_EQ(ref_of(r), c.want);
    if (c.want.empty()) EXPECT_TRUE(is_empty(r)) << "no surviving stack must give the empty GSS";
  }
  // Two tops shifting to one target end under one top value.
  G two = from_stacks<TD>(std::vector<StackWithAcc<TD>>{{{5, 1}, a}, {{6, 2}, a}});
  std::vector<TopPureShift> both = {{1, 9, false}, {2, 9, false}};
  G r = apply_top_pure_shifts(two, std::span<const TopPureShift>(both));
  EXPECT_EQ(r.root.children_keys().size(), 1u);
  EXPECT_EQ(ref_of(r), (Ref{{{5, 1, 9}, a}, {{6, 2, 9}, a}}));
}

TEST(GssTopRewriteTest, SelectiveFormDeclinesOutsideItsShape) {
  const TD a = acc_n(1);
  G general = from_stacks<TD>(std::vector<StackWithAcc<TD>>{{{5, 1}, a}, {{6, 2}, a}});
  G segment = from_single_stack<TD>({5, 1}, a);
  G branch = from_stacks<TD>(std::vector<StackWithAcc<TD>>{{{5, 1}, a}, {{6, 2}, acc_n(2)}});
  ASSERT_TRUE(branch.root.is_branch());
  const std::vector<TopPureShift> one = {{1, 3, false}};
  const std::vector<TopPureShift> two = {{1, 3, false}, {2, 3, false}};
  const std::vector<TopPureShift> absent = {{4, 3, false}};
  EXPECT_FALSE(try_apply_selective_top_pure_shifts(general, std::span<const TopPureShift>()));
  EXPECT_FALSE(try_apply_selective_top_pure_shifts(general, std::span<const TopPureShift>(two)));
  EXPECT_FALSE(try_apply_selective_top_pure_shifts(segment, std::span<const TopPureShift>(one)));
  EXPECT_FALSE(try_apply_selective_top_pure_shifts(branch, std::span<const TopPureShift>(one)));
  EXPECT_FALSE(try_apply_selective_top_pure_shifts(general, std::span<const TopPureShift>(absent)));
  std::optional<G> r = try_apply_selective_top_pure_shifts(general, std::span<const TopPureShift>(one));
  ASSERT_TRUE(r);
  EXPECT_EQ(ref_of(*r), (Ref{{{5, 1, 3}, a}}));
}

TEST(GssTopRewriteTest, OwnedRemapReusesASoleGraphAndLeavesASharedOneAlone) {
  const TD a = acc_n(1);
  std::vector<StackWithAcc<TD>> stacks = {{{5, 1}, a}, {{6, 2}, a}, {{7, 3}, a}};
  const std::vector<TopRemap> pairs = {{1, 9}, {3, 9}};
  G shared = from_stacks<TD>(stacks);
  G keep = shared;
  G r = remap_top_values_owned(shared, std::span<const TopRemap>(pairs));
  EXPECT_EQ(ref_of(keep), ref_of(from_stacks<TD>(stacks)));
  EXPECT_EQ(ref_of(r), (Ref{{{5, 1, 9}, a}, {{7, 3, 9}, a}}));
}

TEST(GssTopRewriteTest, TopStackEffectsMatchTheStackSet) {
  std::mt19937 rng(2202);
  int answered = 0;
  for (int iter = 0; iter < 1500; ++iter) {
    G g = random_gss(rng, 5, 4, 3);
    const Ref before = ref_of(g);
    std::vector<std::vector<std::uint32_t>> runs;
    TopStackEffects effects;
    int n = std::uniform_int_distribution<int>(1, 4)(rng);
    runs.reserve(n);
    for (int i = 0; i < n; ++i) {
      std::vector<std::uint32_t> run(std::uniform_int_distribution<int>(1, 3)(rng));
      for (auto& s : run) s = std::uniform_int_distribution<std::uint32_t>(1, 5)(rng);
      runs.push_back(std::move(run));
      effects.push_back({std::uniform_int_distribution<std::uint32_t>(1, 3)(rng),
                         static_cast<std::size_t>(std::uniform_int_distribution<int>(0, 1)(rng)), runs.back()});
    }
    std::optional<G> r = try_apply_top_stack_effects(g, effects);
    const bool segment_root = g.root.is_interface() && g.root.as_interface()->lower.is_segment();
    EXPECT_EQ(r.has_value(), !segment_root) << iter;
    if (!r) continue;
    ++answered;
    EXPECT_EQ(ref_of(*r), effected(before, effects)) << iter;
  }
  EXPECT_GT(answered, 500);
}

TEST(GssTopRewriteTest, TopStackEffectsDeclineOnBadLists) {
  const TD a = acc_n(1);
  G g = from_stacks<TD>(std::vector<StackWithAcc<TD>>{{{5, 1}, a}, {{6, 2}, a}});
  const std::vector<std::uint32_t> run = {3};
  const std::vector<std::uint32_t> none;
  TopStackEffects seventeen(17, TopStackEffect{1, 0, run});
  TopStackEffects sixteen(16, TopStackEffect{1, 0, run});
  EXPECT_FALSE(try_apply_top_stack_effects(g, TopStackEffects{}));
  EXPECT_FALSE(try_apply_top_stack_effects(g, seventeen));
  EXPECT_TRUE(try_apply_top_stack_effects(g, sixteen));
  EXPECT_FALSE(try_apply_top_stack_effects(g, TopStackEffects{{1, 2, run}}));
  EXPECT_FALSE(try_apply_top_stack_effects(g, TopStackEffects{{1, 0, none}}));
  EXPECT_FALSE(try_apply_top_stack_effects(from_single_stack<TD>({5, 1}, a), TopStackEffects{{1, 0, run}}));
  // Two effects ending on one state over equal children merge.
  G twins = from_stacks<TD>(std::vector<StackWithAcc<TD>>{{{5, 1}, a}, {{5, 4}, a}});
  std::optional<G> r = try_apply_top_stack_effects(twins, TopStackEffects{{1, 1, run}, {4, 1, run}});
  ASSERT_TRUE(r);
  EXPECT_EQ(ref_of(*r), (Ref{{{5, 3}, a}}));
}

}  // namespace
}  // namespace kestrum::glr
