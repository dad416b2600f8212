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

// Weights over TSIDs 0..3 that cover each TSID with probability 0.35.
struct SparsePalette {
  std::vector<Weight> weights;
  SparsePalette(test::Rng& rng, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      std::vector<TsidTokenSet> items;
      for (uint32_t t = 0; t < 4; ++t) {
        if (rng() % 100 >= 35) continue;
        std::vector<uint32_t> toks;
        for (uint32_t k = 0; k < 4; ++k)
          if (rng() % 2) toks.push_back(k);
        items.push_back(TsidTokenSet{t, RangeSetU32::from_values(toks)});
      }
      weights.push_back(Weight::from_per_tsid_token_sets(items));
    }
  }
  const Weight& pick(test::Rng& rng) const { return weights[rng() % weights.size()]; }
};

// State 0 leads into the first of `layers` layers of `width` states; each
// state has up to `labels` edges into the next layer; the last layer is final.
template <class Palette>
DWA layered_dwa(test::Rng& rng, uint32_t layers, uint32_t width, int32_t labels, const Palette& pal) {
  DWA d;
  for (uint32_t i = 0; i < layers * width; ++i) d.add_state();
  for (uint32_t k = 0; k < width; ++k) d.add_transition(0, int32_t(k), 1 + k, Weight::all());
  for (uint32_t layer = 0; layer < layers; ++layer)
    for (uint32_t k = 0; k < width; ++k) {
      const uint32_t s = 1 + layer * width + k;
      if (layer + 1 == layers || rng() % 3 == 0) d.set_final_weight(s, pal.pick(rng));
      if (layer + 1 == layers) continue;
      for (int32_t l = 0; l < labels; ++l)
        if (rng() % 3) d.add_transition(s, l, 1 + (layer + 1) * width + uint32_t(rng() % width), pal.pick(rng));
    }
  return d;
}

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

// Every colouring strategy of the main path, forced onto small buckets, on
// both domain kinds: the language stays and the automaton does not grow.
TEST(MinimizeTest, EveryColouringStrategyKeepsTheLanguage) {
  struct Setting {
    const char* name;
    const char* value;
  };
  const Setting settings[] = {
      {"KESTRUM_WEIGHTED_MINIMIZE_DIRECT_OVERLAY_SLOTS", "0"},
      {"KESTRUM_WEIGHTED_MINIMIZE_DIRECT_OVERLAY_SLOTS", "1"},
      {"KESTRUM_WEIGHTED_MINIMIZE_DIRECT_POINTWISE_RECONSTRUCT", "off"},
      {"KESTRUM_DISABLE_MONOTONE_POINTWISE", ""},
      {"KESTRUM_WEIGHTED_MINIMIZE_FORCE_OVERLAP_INDEXED", "1"},
      {"KESTRUM_POINTWISE_TSID_RANGES", "1"},
      {"KESTRUM_POINTWISE_TSID_RANGES", "auto"},
  };
  ScopedEnv main_path("KESTRUM_WEIGHTED_MINIMIZE_DISABLE_SMALL_DIRECT", "");
  ScopedEnv no_pairwise("KESTRUM_WEIGHTED_MINIMIZE_DISABLE_PAIRWISE_SMALL", "");
  for (const Setting& s : settings) {
    ScopedEnv env(s.name, s.value);
    test::Rng rng(909);
    for (int round = 0; round < 60; ++round) {
      // Uniform random automata, and layered ones whose weights cover few
      // TSIDs, so that a layer holds many classes with disjoint or partly
      // shared domains.
      const bool layered = round % 2;
      DWA d;
      uint32_t bound = 0;
      if (layered) {
        const SparsePalette pal(rng, 6);
        d = layered_dwa(rng, 3, 6, 3, pal);
        bound = 4;
      } else {
        test::WeightPalette pal(rng, 1 + rng() % 4);
        const uint32_t n = 2 + uint32_t(rng() % 8);
        d = test::random_acyclic_dwa(rng, n, 3, pal, 0.6);
        bound = n;
      }
      for (bool conditioned : {false, true}) {
        SCOPED_TRACE(std::string(s.name) + "=" + s.value + (conditioned ? " path-conditioned" : " forward"));
        const DWA m = conditioned ? minimize_owned_path_conditioned(d) : minimize_owned(d);
        expect_same_language(d, m, 3, bound);
        EXPECT_LE(m.states.size(), d.states.size());
      }
    }
  }
}

// Wide layers reach the class-based colourings without any switch.
TEST(MinimizeTest, WideLayersKeepTheLanguageAndShrink) {
  test::Rng rng(1212);
  for (int round = 0; round < 6; ++round) {
    const DWA d = round % 2 ? layered_dwa(rng, 4, 90, 2, SparsePalette(rng, 8))
                            : layered_dwa(rng, 4, 90, 2, test::WeightPalette(rng, 3));
    for (bool conditioned : {false, true}) {
      const DWA m = conditioned ? minimize_owned_path_conditioned(d) : minimize_owned(d);
      expect_same_language(d, m, 5, 3);
      EXPECT_LT(m.states.size(), d.states.size()) << conditioned;
      // Colours follow no hash-map order: a second run gives the same bytes.
      const DWA again = conditioned ? minimize_owned_path_conditioned(d) : minimize_owned(d);
      EXPECT_EQ(again.to_packed_bytes(), m.to_packed_bytes());
    }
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
