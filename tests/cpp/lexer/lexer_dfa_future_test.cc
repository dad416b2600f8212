#include "lexer/lexer_dfa_future.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "support/lexer_dfa_test_support.h"

namespace kestrum::lexer {
namespace {

// Futures straight from their definition: the groups of every state that a
// path with at least one byte (epsilon edges anywhere) reaches from s.
std::set<uint32_t> brute_force_futures(const DFA& dfa, uint32_t s) {
  const size_t n = dfa.num_states();
  auto closure = [&](uint32_t q) {
    const uint32_t one[1] = {q};
    return dfa.epsilon_closure(one);
  };
  // States reachable with >= 1 byte: start from the byte successors of the
  // closure of s, then close under (epsilon | byte) steps.
  std::vector<bool> seen(n, false);
  std::vector<uint32_t> stack;
  for (uint32_t q : closure(s)) {
    for (const auto& e : dfa.states()[q].transitions) {
      for (uint32_t u : closure(e.value)) {
        if (!seen[u]) {
          seen[u] = true;
          stack.push_back(u);
        }
      }
    }
  }
  while (!stack.empty()) {
    const uint32_t q = stack.back();
    stack.pop_back();
    auto push = [&](uint32_t u) {
      if (!seen[u]) {
        seen[u] = true;
        stack.push_back(u);
      }
    };
    for (uint32_t t : dfa.states()[q].epsilon_targets) push(t);
    for (const auto& e : dfa.states()[q].transitions) push(e.value);
  }
  std::set<uint32_t> out;
  for (uint32_t u = 0; u < n; ++u) {
    if (!seen[u]) continue;
    for (uint64_t g : dfa.states()[u].finalizers.iter_ones()) {
      if (g < dfa.num_groups()) out.insert(static_cast<uint32_t>(g));
    }
  }
  return out;
}

std::set<uint32_t> members(const BitSet& b) {
  std::set<uint32_t> out;
  for (uint64_t x : b.iter_ones()) out.insert(static_cast<uint32_t>(x));
  return out;
}

// All three procedures (one group, general, epsilon edges) against the
// definition, on random automata.
TEST(LexerDfaFuture, RandomAutomataMatchDefinition) {
  for (uint32_t seed = 0; seed < 400; ++seed) {
    std::mt19937 rng(seed);
    const uint32_t n = 1 + seed % 15;
    const uint32_t groups = seed % 5;  // includes 0 and 1
    DFA dfa = testing::random_dfa(rng, n, groups, "ab", 0.4, 0.3);
    if (seed % 3 == 0) {
      std::uniform_int_distribution<uint32_t> pick(0, n - 1);
      for (int k = 0; k < 3; ++k) dfa.add_epsilon_transition(pick(rng), pick(rng));
    }
    recompute_possible_futures(dfa);
    SCOPED_TRACE("seed=" + std::to_string(seed));
    const bool single = groups == 1 && !dfa.has_epsilon_transitions();
    for (uint32_t s = 0; s < n; ++s) {
      const BitSet& f = dfa.states()[s].possible_future_group_ids;
      EXPECT_EQ(f.len(), single ? 1u : groups);
      EXPECT_EQ(members(f), brute_force_futures(dfa, s)) << "state " << s;
    }
    // Idempotent.
    DFA again = dfa;
    recompute_possible_futures(again);
    EXPECT_EQ(again, dfa);
  }
}

TEST(LexerDfaFuture, DefinitionEdgeCases) {
  // Chain 0 -a-> 1 -b-> 2, only 2 accepts group 1 of 2.
  DFA chain(3);
  chain.ensure_group_capacity(2);
  chain.add_transition(0, 'a', 1);
  chain.add_transition(1, 'b', 2);
  BitSet g1(2);
  g1.set(1);
  chain.overwrite_state_metadata(2, g1, BitSet(2));
  recompute_possible_futures(chain);
  EXPECT_EQ(members(chain.states()[0].possible_future_group_ids), std::set<uint32_t>{1});
  EXPECT_EQ(members(chain.states()[1].possible_future_group_ids), std::set<uint32_t>{1});
  EXPECT_TRUE(chain.states()[2].possible_future_group_ids.is_zero());

  // A self-loop makes a state's own group a future.
  chain.add_transition(2, 'c', 2);
  recompute_possible_futures(chain);
  EXPECT_EQ(members(chain.states()[2].possible_future_group_ids), std::set<uint32_t>{1});

  // An epsilon edge alone does not carry groups; a byte then epsilon does.
  DFA eps(3);
  eps.ensure_group_capacity(2);
  eps.add_epsilon_transition(0, 2);
  eps.add_transition(1, 'x', 0);
  eps.overwrite_state_metadata(2, g1, BitSet(2));
  recompute_possible_futures(eps);
  EXPECT_TRUE(eps.states()[0].possible_future_group_ids.is_zero());
  EXPECT_EQ(members(eps.states()[1].possible_future_group_ids), std::set<uint32_t>{1});

  // Single group: one-word sets of domain 1 whatever the finalizer domain.
  DFA one(2);
  one.ensure_group_capacity(1);
  one.add_transition(0, 'a', 1);
  BitSet wide(5);
  wide.set(0);
  one.overwrite_state_metadata(1, wide, BitSet(5));
  recompute_possible_futures(one);
  EXPECT_EQ(one.states()[0].possible_future_group_ids.len(), 1u);
  EXPECT_TRUE(one.states()[0].possible_future_group_ids.contains(0));
  EXPECT_EQ(one.states()[1].possible_future_group_ids.len(), 1u);

  // No groups: empty sets of domain 0.
  DFA none(2);
  none.add_transition(0, 'a', 1);
  recompute_possible_futures(none);
  EXPECT_EQ(none.states()[0].possible_future_group_ids.len(), 0u);
}

TEST(LexerDfaFuture, OnlyTheHashCacheIsReset) {
  DFA dfa(2);
  dfa.ensure_group_capacity(2);
  dfa.add_transition(0, 'a', 1);
  (void)dfa.derived_stats();
  (void)dfa.min_match_byte_len();
  (void)dfa.structural_hash();
  recompute_possible_futures(dfa);
  EXPECT_TRUE(dfa.derived_stats_cached());
  EXPECT_TRUE(dfa.min_match_byte_len_cached());
  EXPECT_FALSE(dfa.structural_hash_cached());
}

TEST(LexerDfaFuture, GraphHelpers) {
  DFA dfa(3);
  dfa.add_transition(0, 'b', 2);
  dfa.add_transition(0, 'a', 2);
  dfa.add_transition(0, 'c', 1);
  dfa.add_transition(2, 'a', 0);
  const CsrGraph adj = dedup_adjacency(dfa);
  EXPECT_EQ(std::vector<uint32_t>(adj.row(0).begin(), adj.row(0).end()),
            (std::vector<uint32_t>{1, 2}));
  uint32_t count = 0;
  const auto comp = strongly_connected_components(adj, count);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(comp[0], comp[2]);
  EXPECT_LT(comp[1], comp[0]);  // sinks first
  EXPECT_EQ(sink_list(std::vector<uint32_t>{0, 2, 0, 1}), (std::vector<uint32_t>{0, 2}));
}

}  // namespace
}  // namespace kestrum::lexer
