// Determinization against brute-force evaluation of the NWA over all words
// up to the longest path, and against find_difference between variants.
#include "weighted_automata/determinize.h"

#include <gtest/gtest.h>

#include <tbb/task_arena.h>

#include "support/scoped_env.h"
#include "wa_test_support.h"
#include "weighted_automata/equivalence.h"
#include "weighted_automata/pair_complement.h"

namespace kestrum::weighted_automata {
namespace {

using test::weight_of;
using test_support::ScopedEnv;

void expect_same_language(const NWA& n, const DWA& d, int32_t labels) {
  EXPECT_TRUE(d.is_acyclic());
  test::for_each_word(labels, n.states.size(), [&](std::span<const int32_t> w) {
    ASSERT_EQ(test::pairs_of(d.eval_word(w)), test::reference_eval(n, w))
        << "word " << word_list_text(std::vector<int32_t>(w.begin(), w.end()));
  });
}

TEST(DeterminizeTest, RandomNwasAgreeWithBruteForceInEveryConfiguration) {
  test::Rng rng(202);
  for (int round = 0; round < 120; ++round) {
    test::WeightPalette pal(rng, 1 + rng() % 5);
    NWA n = test::random_acyclic_nwa(rng, 1 + uint32_t(rng() % 7), 3, pal);
    for (bool group : {true, false})
      for (bool normalize : {false, true}) {
        auto d = determinize_impl_with_options(n, group, false, normalize);
        ASSERT_TRUE(d.ok()) << d.error().message();
        expect_same_language(n, *d, 3);
      }
    auto d = determinize(n);
    ASSERT_TRUE(d.ok());
    expect_same_language(n, *d, 3);
  }
}

TEST(DeterminizeTest, PointWeightsAndWavesAgreeWithBruteForce) {
  // Point weights (one TSID each) take the point aggregation; forced waves
  // take the parallel preparation.
  test::Rng rng(303);
  ScopedEnv waves("KESTRUM_DETERMINIZE_PARALLEL_DIRECT_WAVES", "");
  for (int round = 0; round < 60; ++round) {
    std::vector<Weight> points;
    for (uint32_t t = 0; t < 3; ++t)
      for (uint32_t k = 0; k < 2; ++k) points.push_back(weight_of({{t, {k, k + 2}}}));
    test::WeightPalette pal(rng, 1);
    pal.weights = points;
    NWA n = test::random_acyclic_nwa(rng, 2 + uint32_t(rng() % 6), 3, pal, 0.5, 0.0);
    for (bool normalize : {false, true}) {
      tbb::task_arena four(4);
      four.execute([&] {
        auto d = determinize_impl_with_options(n, true, false, normalize);
        ASSERT_TRUE(d.ok());
        expect_same_language(n, *d, 3);
      });
    }
  }
}

TEST(DeterminizeTest, OneAndEightThreadsGiveEqualBytes) {
  test::Rng rng(404);
  test::WeightPalette pal(rng, 20);
  // Above 128 states waves are on by default.
  // Nondeterminism within a window of three states keeps the subsets few;
  // half the weights are full so that paths stay alive.
  for (size_t i = 0; i < pal.weights.size(); i += 2) pal.weights[i] = Weight::all();
  NWA n;
  const uint32_t kStates = 300;
  for (uint32_t q = 0; q < kStates; ++q) n.add_state();
  n.set_start_states({0});
  for (uint32_t q = 0; q + 3 < kStates; ++q) {
    for (int32_t l = 0; l < 4; ++l) {
      if (rng() % 2) n.add_transition(q, l, q + 1 + uint32_t(rng() % 3), pal.pick(rng));
      if (rng() % 5 == 0) n.add_transition(q, l, q + 1 + uint32_t(rng() % 3), pal.pick(rng));
    }
    if (rng() % 10 == 0) n.add_epsilon(q, q + 1, pal.pick(rng));
    if (rng() % 3 == 0) n.set_final_weight(q, pal.pick(rng));
  }
  for (const char* normalize : {"0", ""}) {
    std::optional<ScopedEnv> on;
    std::optional<ScopedEnv> off;
    if (*normalize) {
      off.emplace("KESTRUM_DISABLE_DETERMINIZE_NORMALIZE_SINGLETONS", "");
    } else {
      on.emplace("KESTRUM_DETERMINIZE_NORMALIZE_SINGLETONS", "");
    }
    std::vector<uint8_t> a, b;
    tbb::task_arena one(1), eight(8);
    size_t states = 0;
    one.execute([&] { a = determinize(n).value().to_packed_bytes(); });
    eight.execute([&] {
      DWA d = determinize(n).value();
      states = d.states.size();
      b = d.to_packed_bytes();
    });
    EXPECT_GT(states, 10u);
    EXPECT_EQ(a, b);
  }
}

TEST(DeterminizeTest, SelfChecksAndSwitches) {
  test::Rng rng(505);
  test::WeightPalette pal(rng, 4);
  NWA n = test::random_acyclic_nwa(rng, 6, 3, pal);
  ScopedEnv validate("KESTRUM_VALIDATE_DETERMINIZE_NORMALIZE_SINGLETONS", "");
  ScopedEnv assert_grouped("KESTRUM_ASSERT_GROUPED_DETERMINIZE_EQUIVALENCE", "");
  ScopedEnv on("KESTRUM_DETERMINIZE_NORMALIZE_SINGLETONS", "");
  EXPECT_TRUE(determinize(n).ok());
  {
    ScopedEnv min("KESTRUM_DETERMINIZE_NORMALIZE_SINGLETON_MIN_STATES", "0");
    EXPECT_TRUE(normalize_direct_singletons_enabled(0));
  }
  {
    ScopedEnv off("KESTRUM_DISABLE_DETERMINIZE_NORMALIZE_SINGLETONS", "");
    EXPECT_FALSE(normalize_direct_singletons_enabled(1000000));
  }
  ScopedEnv unset("KESTRUM_DETERMINIZE_NORMALIZE_SINGLETONS", nullptr);
  struct Case {
    const char* value;
    size_t states;
    bool on;
  };
  for (const Case& c : {Case{" 20 ", 20, true}, Case{"+20", 19, false}, Case{"-1", 16383, false},
                        Case{"1e3", 16384, true}, Case{"", 16384, true}}) {
    ScopedEnv min("KESTRUM_DETERMINIZE_NORMALIZE_SINGLETON_MIN_STATES", c.value);
    EXPECT_EQ(normalize_direct_singletons_enabled(c.states), c.on) << c.value;
  }
}

TEST(DeterminizeTest, SmallCases) {
  const Weight f = weight_of({{0, {1, 2}}});
  NWA none;
  none.add_state();
  auto d0 = determinize(none);
  ASSERT_TRUE(d0.ok());
  EXPECT_EQ(d0->states.size(), 1u);
  EXPECT_FALSE(d0->states[0].final_weight);

  NWA one;
  one.add_state();
  one.set_final_weight(0, f);
  one.set_start_states({0, 0});
  auto d1 = determinize(one);
  ASSERT_TRUE(d1.ok());
  ASSERT_EQ(d1->states.size(), 1u);
  EXPECT_EQ(*d1->states[0].final_weight, f);

  // Two edges of one label to one epsilon-free target: one transition a | b.
  const Weight a = weight_of({{0, {1}}}), b = weight_of({{1, {2}}});
  NWA two;
  two.add_state();
  two.add_state();
  two.set_start_states({0});
  two.add_transition(0, 3, 1, a);
  two.add_transition(0, 3, 1, b);
  two.set_final_weight(1, Weight::all());
  auto d2 = determinize_impl_with_options(two, true, false, false);
  ASSERT_TRUE(d2.ok());
  EXPECT_EQ(d2->states[0].transitions.find(3)->weight, a.union_(b));

  NWA cyclic;
  cyclic.add_state();
  cyclic.set_start_states({0});
  cyclic.add_epsilon(0, 0, f);
  EXPECT_EQ(determinize(cyclic).error().display(),
            "Compilation error: weighted determinization currently supports only acyclic NWAs");
}

TEST(PairComplementTest, IsTheSetComplement) {
  const Weight w = weight_of({{1, {0, 5}}, {3, {2}}});
  const Weight c = pair_complement(w);
  EXPECT_TRUE(c.intersection(w).is_empty());
  // Every ordinary pair is in exactly one of the two.
  for (uint32_t t : {0u, 1u, 2u, 3u, 4u, UINT32_MAX - 1}) {
    for (uint32_t k : {0u, 1u, 2u, 5u, UINT32_MAX}) {
      const Weight p = Weight::from_token_set_for_tsid(t, RangeSetU32(k, k));
      EXPECT_NE(p.is_subset(w), p.is_subset(c)) << t << " " << k;
    }
  }
  EXPECT_TRUE(pair_complement(Weight::all()).is_empty());
  EXPECT_TRUE(pair_complement(Weight::empty()).is_full());
}

TEST(DeterminizeDepth2Test, AgreesWithBruteForceAndTheGeneralPath) {
  test::Rng rng(606);
  int checked = 0;
  for (int round = 0; round < 200 && checked < 60; ++round) {
    test::WeightPalette pal(rng, 1 + rng() % 4);
    NWA n = test::random_acyclic_nwa(rng, 2 + uint32_t(rng() % 4), 3, pal);
    auto d = determinize_depth2(n);
    if (!d.ok()) {
      EXPECT_EQ(d.error().message(), "depth-2 determinization received an accepted path deeper than two labels");
      continue;
    }
    ++checked;
    expect_same_language(n, *d, 3);
    auto g = determinize(n);
    ASSERT_TRUE(g.ok());
    EXPECT_FALSE(*find_difference(*d, *g));
  }
  EXPECT_GT(checked, 10);
}

TEST(DeterminizeDepth2Test, LayoutOfTheLanguageTree) {
  // {empty: W0, [1]: W1, [1, 2]: W12, [3, 4]: W34}
  const Weight w0 = weight_of({{0, {0}}}), w1 = weight_of({{0, {1}}}), w12 = weight_of({{0, {2}}}),
               w34 = weight_of({{0, {3}}});
  NWA n;
  for (int i = 0; i < 6; ++i) n.add_state();
  n.set_start_states({0});
  n.set_final_weight(0, w0);
  n.add_transition(0, 1, 1, Weight::all());
  n.set_final_weight(1, w1);
  n.add_transition(1, 2, 2, w12);
  n.set_final_weight(2, Weight::all());
  n.add_transition(0, 3, 3, Weight::all());
  n.add_transition(3, 4, 4, w34);
  n.set_final_weight(4, Weight::all());
  auto d = determinize_depth2(n);
  ASSERT_TRUE(d.ok());
  ASSERT_EQ(d->states.size(), 4u);
  EXPECT_EQ(*d->states[0].final_weight, w0);
  EXPECT_EQ(d->states[0].transitions.find(1)->target, 1u);
  EXPECT_EQ(d->states[0].transitions.find(1)->weight, w1.union_(w12));
  EXPECT_EQ(*d->states[1].final_weight, w1);
  EXPECT_TRUE(d->states[2].final_weight->is_full());
  EXPECT_EQ(d->states[1].transitions.find(2)->target, 2u);
  EXPECT_EQ(d->states[0].transitions.find(3)->target, 3u);
  EXPECT_FALSE(d->states[3].final_weight);
  EXPECT_EQ(d->states[3].transitions.find(4)->target, 2u);
  // A three-label path with an empty weight is dropped; with a weight it fails.
  NWA deep;
  for (int i = 0; i < 4; ++i) deep.add_state();
  deep.set_start_states({1});
  for (uint32_t i = 0; i < 3; ++i) deep.add_transition(i, int32_t(i), i + 1, w0);
  deep.set_final_weight(3, w1);
  EXPECT_TRUE(determinize_depth2(deep).ok());  // w0 and w1 are disjoint
  deep.set_final_weight(3, w0);
  EXPECT_FALSE(determinize_depth2(deep).ok());  // unreachable from the start, still refused
}

}  // namespace
}  // namespace kestrum::weighted_automata
