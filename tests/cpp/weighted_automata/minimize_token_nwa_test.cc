// Epsilon elimination, token-deterministic NWA minimisation and the
// disjoint-source quotient, against brute-force evaluation over all words.
#include "weighted_automata/minimize_token_nwa.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "wa_test_support.h"

namespace kestrum::weighted_automata {
namespace {

using test::weight_of;
using test_support::ScopedEnv;

void expect_same_language(const NWA& a, const NWA& b, int32_t labels, size_t bound) {
  test::for_each_word(labels, bound, [&](std::span<const int32_t> w) {
    ASSERT_EQ(test::reference_eval(a, w), test::reference_eval(b, w));
  });
}

// A weight on one TSID only: edges of one label from one state get
// different TSIDs, so the automaton is token-deterministic.
Weight on_tsid(test::Rng& rng, uint32_t tsid) {
  std::vector<uint32_t> toks;
  for (uint32_t k = 0; k < test::kTokens; ++k)
    if (rng() % 2) toks.push_back(k);
  if (toks.empty()) toks.push_back(0);
  return Weight::from_token_set_for_tsid(tsid, RangeSetU32::from_values(toks));
}

NWA random_token_deterministic(test::Rng& rng, uint32_t n) {
  NWA a;
  for (uint32_t s = 0; s < n; ++s) a.add_state();
  a.set_start_states(n > 1 && rng() % 2 ? std::vector<uint32_t>{0, 1} : std::vector<uint32_t>{0});
  for (uint32_t s = 0; s < n; ++s) {
    if (rng() % 2) a.set_final_weight(s, rng() % 4 ? weight_of({{uint32_t(rng() % 3), {1, 2, 3}}}) : Weight::all());
    if (s + 1 >= n) continue;
    for (int32_t l = 0; l < 3; ++l) {
      const uint32_t edges = uint32_t(rng() % 3);
      for (uint32_t k = 0; k < edges; ++k)
        a.add_transition(s, l, s + 1 + uint32_t(rng() % (n - s - 1)), on_tsid(rng, k));
    }
  }
  return a;
}

TEST(EpsilonEliminationTest, RandomNwasKeepTheirLanguage) {
  test::Rng rng(909);
  for (int round = 0; round < 150; ++round) {
    test::WeightPalette pal(rng, 1 + rng() % 4);
    NWA n = test::random_acyclic_nwa(rng, 1 + uint32_t(rng() % 7), 3, pal, 0.35, 0.4);
    auto e = eliminate_acyclic_epsilons(n);
    ASSERT_TRUE(e.ok());
    for (const NWAState& s : e->states) EXPECT_TRUE(s.epsilons.empty());
    expect_same_language(n, *e, 3, n.states.size());
  }
}

TEST(EpsilonEliminationTest, Errors) {
  NWA self;
  self.add_state();
  self.add_epsilon(0, 0, Weight::all());
  EXPECT_EQ(eliminate_acyclic_epsilons(self).error().message(), "epsilon elimination requires an acyclic NWA");
  NWA far;
  far.add_state();
  far.add_epsilon(0, 1, Weight::all());
  far.add_transition(0, 1, 1, Weight::all());
  EXPECT_EQ(eliminate_acyclic_epsilons(far).error().message(), "epsilon target out of range");
  NWA far2;
  far2.add_state();
  far2.add_transition(0, 1, 1, Weight::all());
  EXPECT_EQ(eliminate_acyclic_epsilons(far2).error().message(), "transition target out of range");
}

TEST(TokenNwaMinimizeTest, RandomAutomataKeepTheirLanguage) {
  test::Rng rng(1001);
  for (int round = 0; round < 150; ++round) {
    const uint32_t n = 1 + uint32_t(rng() % 7);
    NWA a = random_token_deterministic(rng, n);
    ASSERT_TRUE(is_token_deterministic_epsilon_free(a));
    auto m = minimize_token_deterministic_nwa_owned(a);
    ASSERT_TRUE(m.ok());
    EXPECT_LE(m->states.size(), a.states.size());
    expect_same_language(a, *m, 3, n);
    // The trimmed switch on an untrimmed input still keeps the language.
    ScopedEnv trimmed("KESTRUM_EXPERIMENTAL_ASSUME_TOKEN_NWA_TRIMMED", "");
    auto t = minimize_token_deterministic_nwa_owned(a);
    ASSERT_TRUE(t.ok());
    expect_same_language(a, *t, 3, n);
  }
}

TEST(TokenNwaMinimizeTest, AStartStateIsNotMergedIntoForeignPairs) {
  // Starts 0 and 2; 1 (reached from 0 with A) and 2 share a height and have
  // disjoint domains A and C. Merging them would let the start accept A-words
  // it never reads.
  const Weight a = weight_of({{0, {1}}}), c = weight_of({{1, {1}}});
  NWA n;
  for (int i = 0; i < 5; ++i) n.add_state();
  n.set_start_states({0, 2});
  n.add_transition(0, 5, 1, a);
  n.add_transition(1, 7, 3, a);
  n.set_final_weight(3, a);
  n.add_transition(2, 7, 4, c);
  n.set_final_weight(4, c);
  auto m = minimize_token_deterministic_nwa_owned(n);
  ASSERT_TRUE(m.ok());
  expect_same_language(n, *m, 8, 3);
}

TEST(TokenNwaMinimizeTest, Errors) {
  NWA eps;
  eps.add_state();
  eps.add_state();
  eps.add_epsilon(0, 1, Weight::all());
  EXPECT_EQ(minimize_token_deterministic_nwa_owned(eps).error().message(),
            "token-deterministic NWA minimization requires an acyclic epsilon-free automaton");
  EXPECT_FALSE(is_token_deterministic_epsilon_free(eps));
  NWA overlap;
  overlap.add_state();
  overlap.add_state();
  overlap.add_transition(0, 1, 1, weight_of({{0, {1, 2}}}));
  overlap.add_transition(0, 1, 1, weight_of({{0, {2, 3}}}));
  EXPECT_FALSE(is_token_deterministic_epsilon_free(overlap));
}

TEST(SourceQuotientTest, DisjointSourcesMergeAndKeepTheLanguage) {
  test::Rng rng(1101);
  for (int round = 0; round < 80; ++round) {
    // Three automata, source k using only TSID k.
    NWA all;
    std::vector<std::optional<size_t>> sources;
    NwaBody body = all.body();
    for (size_t k = 0; k < 3; ++k) {
      test::WeightPalette pal(rng, 3);
      for (Weight& w : pal.weights) w = w.is_full() ? weight_of({{uint32_t(k), {0, 1, 2, 3, 4, 5}}})
                                                     : w.intersection(weight_of({{uint32_t(k), {0, 1, 2, 3, 4, 5}}}));
      DWA part = test::random_acyclic_dwa(rng, 1 + uint32_t(rng() % 4), 2, pal);
      body = all.union_in_place(part.to_nwa(), body);
      sources.resize(all.states.size(), k);
    }
    all.set_start_states(body.start_states);
    auto q = quotient_disjoint_source_nwa_owned(all, sources);
    ASSERT_TRUE(q.ok()) << q.error().message();
    EXPECT_LE(q->states.size(), all.states.size());
    expect_same_language(all, *q, 2, 4);
  }
}

TEST(SourceQuotientTest, Errors) {
  NWA n;
  n.add_state();
  n.add_state();
  n.set_start_states({0, 1});
  EXPECT_EQ(quotient_disjoint_source_nwa_owned(n, {0}).error().message(),
            "token-deterministic NWA source metadata length mismatch");
  n.set_final_weight(0, weight_of({{0, {1}}}));
  n.set_final_weight(1, weight_of({{0, {1, 2}}}));
  EXPECT_EQ(quotient_disjoint_source_nwa_owned(n, {0, 1}).error().message(),
            "source-domain token NWA quotient requires disjoint source weights");
  // The same states without source indices are never merged.
  auto q = quotient_disjoint_source_nwa_owned(n, {std::nullopt, std::nullopt});
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->states.size(), 2u);
}

}  // namespace
}  // namespace kestrum::weighted_automata
