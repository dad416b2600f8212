#include "lexer/lexer_dfa_epsilon.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "base/invariant.h"
#include "support/lexer_dfa_test_support.h"

namespace kestrum::lexer {
namespace {

std::vector<uint32_t> vec(std::span<const uint32_t> s) { return {s.begin(), s.end()}; }

// The table agrees with per-state closures in every form, on random graphs.
TEST(LexerDfaEpsilon, SingletonClosuresMatchSetClosure) {
  int dense = 0, identity = 0;
  for (uint32_t seed = 0; seed < 300; ++seed) {
    std::mt19937 rng(seed);
    const uint32_t n = 1 + seed % 12;
    DFA dfa(n);
    std::uniform_int_distribution<uint32_t> pick(0, n - 1);
    const int edges = static_cast<int>(seed % 6);
    for (int k = 0; k < edges; ++k) {
      uint32_t a = pick(rng), b = pick(rng);
      if (seed % 2 == 0 && a >= b) continue;  // keep half of them acyclic
      dfa.add_epsilon_transition(a, b);
    }
    const SingletonEpsilonClosures table = dfa.all_singleton_epsilon_closures();
    (table.kind() == SingletonEpsilonClosures::Kind::Dense ? dense : identity)++;
    for (uint32_t s = 0; s < n; ++s) {
      const uint32_t one[1] = {s};
      const StateList want = dfa.epsilon_closure(one);
      EXPECT_EQ(vec(table[s]), std::vector<uint32_t>(want.begin(), want.end()));
    }
    EXPECT_FALSE(table.get(n).has_value());
    EXPECT_THROW((void)table[n], InternalInvariantViolation);
  }
  EXPECT_GT(dense, 0);
  EXPECT_GT(identity, 0);
}

TEST(LexerDfaEpsilon, TableForms) {
  DFA none(3);
  const auto t0 = none.all_singleton_epsilon_closures();
  EXPECT_EQ(t0.kind(), SingletonEpsilonClosures::Kind::IdentityWithOverrides);
  EXPECT_EQ(vec(*t0.get(1)), std::vector<uint32_t>{1});
  for (const auto& o : t0.overrides()) EXPECT_FALSE(o.has_value());

  DFA single(8);
  single.add_epsilon_transition(2, 7);
  single.add_epsilon_transition(2, 5);
  const auto t1 = single.all_singleton_epsilon_closures();
  EXPECT_EQ(t1.kind(), SingletonEpsilonClosures::Kind::IdentityWithOverrides);
  EXPECT_EQ(vec(t1[2]), (std::vector<uint32_t>{2, 5, 7}));
  EXPECT_EQ(t1.debug_string(),
            "IdentityWithOverrides { identities: [0, 1, 2, 3, 4, 5, 6, 7], overrides: "
            "[-, -, [2, 5, 7], -, -, -, -, -] }");

  DFA cycle(2);
  cycle.add_epsilon_transition(0, 1);
  cycle.add_epsilon_transition(1, 0);
  const auto t2 = cycle.all_singleton_epsilon_closures();
  EXPECT_EQ(t2.kind(), SingletonEpsilonClosures::Kind::Dense);
  EXPECT_EQ(vec(t2[0]), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(vec(t2[1]), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(t2.debug_string(), "Dense([[0, 1], [0, 1]])");

  const auto t3 = DFA().all_singleton_epsilon_closures();
  EXPECT_FALSE(t3.get(0).has_value());
}

TEST(LexerDfaEpsilon, CondenseEpsilonCycles) {
  // 0 -> 1 -> 0 and 2 -> 0: {0, 1} completes first (0), {2} is 1.
  NFA nfa;
  nfa.states.resize(3);
  nfa.states[0].epsilon_targets = {1};
  nfa.states[1].epsilon_targets = {0};
  nfa.states[2].epsilon_targets = {0};
  nfa.states[1].finalizers = {4};
  nfa.states[0].transitions = {{U8Set::from_byte('a'), 2}};
  nfa.start = 2;
  nfa.condense_epsilon_sccs();
  ASSERT_EQ(nfa.states.size(), 2u);
  EXPECT_EQ(nfa.start, 1u);
  EXPECT_TRUE(nfa.states[0].epsilon_targets.empty());
  EXPECT_EQ(nfa.states[1].epsilon_targets, std::vector<uint32_t>{0});
  EXPECT_EQ(nfa.states[0].finalizers, (absl::btree_set<uint32_t>{4}));
  ASSERT_EQ(nfa.states[0].transitions.size(), 1u);
  EXPECT_EQ(nfa.states[0].transitions[0].second, 1u);

  // Without cycles (self-loops included) nothing changes.
  NFA acyclic;
  acyclic.states.resize(2);
  acyclic.states[0].epsilon_targets = {0, 1};
  const NFA before = acyclic;
  acyclic.condense_epsilon_sccs();
  EXPECT_EQ(acyclic, before);
}

// Condensing keeps the language.
TEST(LexerDfaEpsilon, CondensePreservesLanguage) {
  const auto strings = testing::all_strings("ab", 5);
  for (uint32_t seed = 0; seed < 100; ++seed) {
    std::mt19937 rng(seed);
    const NFA nfa = testing::random_nfa(rng, 2 + seed % 8, 3, "ab", 0.7, 0.3);
    NFA condensed = nfa;
    condensed.condense_epsilon_sccs();
    for (const auto& s : strings) {
      ASSERT_EQ(testing::nfa_accepts(condensed, s), testing::nfa_accepts(nfa, s));
    }
  }
}

TEST(LexerDfaEpsilon, SelectivePostOrderMatchesRecursion) {
  for (uint32_t seed = 0; seed < 100; ++seed) {
    std::mt19937 rng(seed);
    const uint32_t n = 1 + seed % 10;
    std::uniform_int_distribution<uint32_t> pick(0, n - 1);
    std::vector<std::vector<uint32_t>> adj(n);
    for (uint32_t k = 0; k < 2 * n; ++k) adj[pick(rng)].push_back(pick(rng));
    std::vector<uint32_t> offsets{0}, targets, selection(n);
    for (uint32_t v = 0; v < n; ++v) {
      targets.insert(targets.end(), adj[v].begin(), adj[v].end());
      offsets.push_back(static_cast<uint32_t>(targets.size()));
      selection[v] = pick(rng) % 2;
    }
    std::vector<bool> visited(n, false), ref_visited(n, false);
    std::vector<size_t> out, ref;
    std::function<void(uint32_t)> rec = [&](uint32_t v) {
      if (ref_visited[v]) return;
      ref_visited[v] = true;
      for (uint32_t w : adj[v]) rec(w);
      if (selection[v] != 0) ref.push_back(v);
    };
    for (uint32_t v = 0; v < n; ++v) {
      dfs_selective_post_order(v, offsets, targets, selection, visited, out);
      rec(v);
    }
    EXPECT_EQ(out, ref);
  }
}

TEST(LexerDfaEpsilon, SubsetMetadata) {
  std::vector<NFAState> states = build_states(70);
  states[3].finalizers = {1};
  states[65].finalizers = {0, 5};
  std::vector<BitSet> fut(70, BitSet(3));
  fut[3].set(2);
  const std::vector<CompressedStateSet::Pair> subset{{0, 1ull << 3}, {1, 1ull << 1}};
  auto [fin, f] = compute_subset_metadata(subset, states, 3, fut, nullptr, nullptr);
  EXPECT_EQ(fin.len(), 3u);
  EXPECT_TRUE(fin.contains(0) && fin.contains(1));
  EXPECT_TRUE(f.contains(2));

  const std::vector<uint64_t> acc{0, 1ull << 1}, future{1ull << 3, 0};
  auto [sf, sp] = compute_subset_metadata(subset, states, 1, fut, &acc, &future);
  EXPECT_EQ(sf.len(), 1u);
  EXPECT_TRUE(sf.contains(0));
  EXPECT_TRUE(sp.contains(0));
  try {
    (void)compute_subset_metadata(subset, states, 1, fut, nullptr, &future);
    FAIL();
  } catch (const InternalInvariantViolation& e) {
    EXPECT_EQ(e.message, "single-group finalizer mask missing");
  }
  try {
    (void)compute_subset_metadata(subset, states, 1, fut, &acc, nullptr);
    FAIL();
  } catch (const InternalInvariantViolation& e) {
    EXPECT_EQ(e.message, "single-group future mask missing");
  }
}

}  // namespace
}  // namespace kestrum::lexer
