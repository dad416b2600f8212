// Minimisation checked by brute force over all words and by find_difference,
// on both paths of the driver and after determinization.
#include "weighted_automata/minimize.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "wa_test_support.h"
#include "weighted_automata/determinize.h"
#include "weighted_automata/equivalence.h"

namespace kestrum::weighted_automata {
namespace {

using test::weight_of;
using test_support::ScopedEnv;

void expect_same_language(const DWA& a, const DWA& b, int32_t labels, size_t bound) {
  test::for_each_word(labels, bound, [&](std::span<const int32_t> w) {
    ASSERT_EQ(test::pairs_of(a.eval_word(w)), test::pairs_of(b.eval_word(w)))
        << word_list_text(std::vector<int32_t>(w.begin(), w.end()));
  });
  auto d = find_difference(a, b);
  ASSERT_TRUE(d.ok());
  EXPECT_FALSE(*d);
}

TEST(MinimizeTest, RandomAutomataKeepTheirLanguageOnEveryPath) {
  test::Rng rng(707);
  for (int round = 0; round < 150; ++round) {
    test::WeightPalette pal(rng, 1 + rng() % 4);
    const uint32_t n = 1 + uint32_t(rng() % 8);
    const DWA d = test::random_acyclic_dwa(rng, n, 3, pal, 0.5);
    const DWA small = minimize(d);
    expect_same_language(d, small, 3, n);
    EXPECT_LE(small.states.size(), d.states.size());
    {
      ScopedEnv main_path("KESTRUM_WEIGHTED_MINIMIZE_DISABLE_SMALL_DIRECT", "");
      const DWA main = minimize_owned(d);
      expect_same_language(d, main, 3, n);
      const DWA conditioned = minimize_owned_path_conditioned(d);
      expect_same_language(d, conditioned, 3, n);
    }
    // Minimising again changes nothing but may not grow.
    EXPECT_LE(minimize(small).states.size(), small.states.size());
  }
}

TEST(MinimizeTest, DeterminizedThenMinimizedMatchesTheNwa) {
  test::Rng rng(808);
  for (int round = 0; round < 80; ++round) {
    test::WeightPalette pal(rng, 1 + rng() % 4);
    NWA n = test::random_acyclic_nwa(rng, 1 + uint32_t(rng() % 7), 3, pal);
    auto d = determinize(n);
    ASSERT_TRUE(d.ok());
    const DWA m = minimize(*d);
    test::for_each_word(3, n.states.size(), [&](std::span<const int32_t> w) {
      ASSERT_EQ(test::pairs_of(m.eval_word(w)), test::reference_eval(n, w));
    });
  }
}

TEST(MinimizeTest, MergesEquivalentBranches) {
  // 0 -a-> 1 -c-> 3, 0 -b-> 2 -c-> 4; 3 and 4 final W: 1 and 2 merge, 3 and 4 merge.
  const Weight w = weight_of({{0, {1, 2}}});
  DWA d;
  for (int i = 0; i < 4; ++i) d.add_state();
  d.add_transition(0, 0, 1, Weight::all());
  d.add_transition(0, 1, 2, Weight::all());
  d.add_transition(1, 2, 3, w);
  d.add_transition(2, 2, 4, w);
  d.set_final_weight(3, w);
  d.set_final_weight(4, w);
  for (bool main : {false, true}) {
    std::optional<ScopedEnv> env;
    if (main) env.emplace("KESTRUM_WEIGHTED_MINIMIZE_DISABLE_SMALL_DIRECT", "");
    const DWA m = minimize(d);
    EXPECT_EQ(m.states.size(), 3u) << main;
    expect_same_language(d, m, 3, 5);
  }
}

TEST(MinimizeTest, MergesStatesThatAgreeOnTheirSharedDomain) {
  // Leaves 3 and 4 differ only on pairs that no path into them carries.
  const Weight left = weight_of({{0, {1}}}), right = weight_of({{1, {1}}});
  DWA d;
  for (int i = 0; i < 4; ++i) d.add_state();
  d.add_transition(0, 0, 1, left);
  d.add_transition(0, 1, 2, right);
  d.add_transition(1, 2, 3, Weight::all());
  d.add_transition(2, 2, 4, Weight::all());
  d.set_final_weight(3, weight_of({{0, {1}}, {5, {9}}}));
  d.set_final_weight(4, weight_of({{1, {1}}, {6, {9}}}));
  const DWA m = minimize(d);
  EXPECT_EQ(m.states.size(), 3u);
  expect_same_language(d, m, 3, 5);
}

TEST(MinimizeTest, PathConditionedDomainsDoNotMergeLeavesThatDiffer) {
  // Leaf 2 accepts nothing, leaf 3 accepts X; both are entered with pairs of
  // X. Incoming-edge domains overlap, so the leaves must stay apart.
  const Weight x = weight_of({{0, {1, 2}}});
  DWA d;
  for (int i = 0; i < 3; ++i) d.add_state();
  d.add_transition(0, 0, 1, Weight::all());
  d.add_transition(1, 0, 3, x);
  d.add_transition(1, 2, 2, x);
  d.set_final_weight(3, x);
  ScopedEnv main_path("KESTRUM_WEIGHTED_MINIMIZE_DISABLE_SMALL_DIRECT", "");
  const DWA m = minimize_owned_path_conditioned(d);
  expect_same_language(d, m, 3, 4);
}

TEST(MinimizeTest, EdgeCases) {
  EXPECT_TRUE(minimize(DWA::with_no_states()).states.empty());
  DWA cyclic;
  cyclic.add_transition(0, 1, 0, Weight::all());
  cyclic.set_final_weight(0, Weight::all());
  const DWA same = minimize(cyclic);
  EXPECT_TRUE(same_automaton(same, cyclic));
  EXPECT_TRUE(same_automaton(minimize_acyclic_owned(cyclic), cyclic));
  // Nothing accepted: one state, no edges.
  DWA dead;
  dead.add_state();
  dead.add_transition(0, 1, 1, Weight::all());
  for (bool main : {false, true}) {
    std::optional<ScopedEnv> env;
    if (main) env.emplace("KESTRUM_WEIGHTED_MINIMIZE_DISABLE_SMALL_DIRECT", "");
    const DWA m = minimize(dead);
    ASSERT_EQ(m.states.size(), 1u);
    EXPECT_EQ(m.states[0].transitions.len(), 0u);
    EXPECT_FALSE(m.states[0].final_weight);
  }
}

TEST(MinimizeTest, AStartOutsideTheAutomatonFailsOnBothPaths) {
  DWA d;
  d.add_state();
  d.set_final_weight(1, Weight::all());
  d.start_state = 7;
  EXPECT_THROW(minimize(d), InternalInvariantViolation);
  ScopedEnv main_path("KESTRUM_WEIGHTED_MINIMIZE_DISABLE_SMALL_DIRECT", "");
  EXPECT_THROW(minimize(d), InternalInvariantViolation);
}

TEST(MinimizeTest, WideBucketsTakeTheMainPath) {
  // 200 states, 100 parallel branches: too many for the small path.
  const Weight w = weight_of({{0, {1}}});
  DWA d;
  for (int i = 0; i < 200; ++i) d.add_state();
  for (uint32_t i = 0; i < 100; ++i) {
    d.add_transition(0, int32_t(i), 1 + i, Weight::all());
    d.add_transition(1 + i, 0, 101 + i, w);
    d.set_final_weight(101 + i, i % 2 ? w : Weight::all());
  }
  const DWA m = minimize(d);
  expect_same_language(d, m, 3, 3);
  EXPECT_LE(m.states.size(), 4u);
}

TEST(MinimizeTest, DeepChainsAreWalkedIteratively) {
  // 100,000 states in a chain: no recursion may follow its depth.
  DWA d;
  const uint32_t n = 100000;
  const Weight w = weight_of({{0, {1}}});
  for (uint32_t i = 1; i < n; ++i) d.add_state();
  for (uint32_t i = 0; i + 1 < n; ++i) d.add_transition(i, int32_t(i % 3), i + 1, i % 2 ? w : Weight::all());
  d.set_final_weight(n - 1, w);
  EXPECT_TRUE(d.is_acyclic());
  const DWA m = minimize(d);
  EXPECT_EQ(m.states.size(), n);
  auto diff = find_difference(m, d);
  ASSERT_TRUE(diff.ok());
  EXPECT_FALSE(*diff);
  auto bytes = m.to_packed_bytes();
  auto back = DWA::from_packed_bytes(bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(same_automaton(*back, m));
  NWA nwa = d.to_nwa();
  auto det = determinize(nwa);
  ASSERT_TRUE(det.ok());
  EXPECT_EQ(det->states.size(), n);
}

}  // namespace
}  // namespace kestrum::weighted_automata
