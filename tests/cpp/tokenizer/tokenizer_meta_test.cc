#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "support/lexer_dfa_test_support.h"
#include "tokenizer/tokenizer.h"

namespace kestrum::tokenizer {
namespace {

BitSet bits(uint32_t len, std::initializer_list<uint32_t> members) {
  BitSet b(len);
  for (uint32_t m : members) b.set(m);
  return b;
}

// 0 -eps-> 1 -eps-> 0 (a cycle), 1 -eps-> 2; state 2 accepts terminal 1
// and has no future; state 3 accepts terminal 0 and may still complete 0
// and 2; states 4 and 5 have no edges.
Tokenizer fixture() {
  lexer::DFA d(6);
  d.ensure_group_capacity(3);
  d.add_epsilon_transition(0, 1);
  d.add_epsilon_transition(1, 0);
  d.add_epsilon_transition(1, 2);
  d.add_transition(0, 'x', 3);
  d.overwrite_state_metadata(2, bits(3, {1}), BitSet(3));
  d.overwrite_state_metadata(3, bits(3, {0}), bits(3, {0, 2}));
  return Tokenizer::from_parts(std::move(d), 3, nullptr);
}

std::vector<uint32_t> v(const lexer::StateList& s) { return {s.begin(), s.end()}; }

TEST(TokenizerMeta, EpsilonClosures) {
  const Tokenizer t = fixture();
  EXPECT_EQ(v(t.epsilon_closure_states(std::vector<uint32_t>{5, 3, 5})),
            (std::vector<uint32_t>{3, 5}));
  EXPECT_EQ(v(t.epsilon_closure_states(std::vector<uint32_t>{0})),
            (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(v(t.epsilon_closure_states(std::vector<uint32_t>{1, 4})),
            (std::vector<uint32_t>{0, 1, 2, 4}));
  EXPECT_TRUE(t.epsilon_closure_states({}).empty());
  EXPECT_EQ(t.singleton_epsilon_closure(4), (std::vector<uint32_t>{4}));
  EXPECT_TRUE(t.has_epsilon_transitions());
  EXPECT_TRUE(t.state_has_epsilon_transitions(1));
  EXPECT_FALSE(t.state_has_epsilon_transitions(2));
  EXPECT_FALSE(t.state_has_epsilon_transitions(99));

  EXPECT_EQ(t.cached_singleton_epsilon_closures(), nullptr);
  const auto table = t.all_singleton_epsilon_closures();
  ASSERT_NE(t.cached_singleton_epsilon_closures(), nullptr);
  for (uint32_t s = 0; s < t.num_states(); ++s) {
    const auto got = table->get(s);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(std::vector<uint32_t>(got->begin(), got->end()), t.singleton_epsilon_closure(s));
  }

  const Tokenizer plain = Tokenizer::from_parts(lexer::DFA(2), 0, nullptr);
  EXPECT_FALSE(plain.has_epsilon_transitions());
}

TEST(TokenizerMeta, FinalizersFuturesAndMatches) {
  const Tokenizer t = fixture();
  EXPECT_EQ(t.state_finalizers(3), bits(3, {0}));
  EXPECT_EQ(&t.matched_terminal_bitset(3), &t.state_finalizers(3));
  EXPECT_EQ(t.state_futures(3), bits(3, {0, 2}));
  EXPECT_EQ(&t.tokens_accessible_from_state(3), &t.possible_future_terminals(3));
  std::vector<uint32_t> futures(t.possible_future_terminals_iter(3).begin(),
                                t.possible_future_terminals_iter(3).end());
  EXPECT_EQ(futures, (std::vector<uint32_t>{0, 2}));

  // Accepting only through an epsilon edge: the state itself lists nothing,
  // its closure does.
  EXPECT_EQ(t.matched_terminals_iter(0).begin(), t.matched_terminals_iter(0).end());
  EXPECT_EQ(t.matched_terminals(0), (std::set<uint32_t>{1}));
  EXPECT_TRUE(t.matched_terminals_slice(0).empty());

  // is_end exactly when the future set is empty, accepting or not.
  EXPECT_TRUE(t.is_end(2));
  EXPECT_FALSE(t.is_end(3));
  EXPECT_TRUE(t.is_end(4));

  // No storage covers a state past the DFA: the slice is empty, the set
  // queries are broken invariants.
  EXPECT_TRUE(t.matched_terminals_slice(6).empty());
  EXPECT_THROW((void)t.state_finalizers(6), InternalInvariantViolation);
  EXPECT_THROW((void)t.state_futures(6), InternalInvariantViolation);
}

TEST(TokenizerMeta, MatchedTerminalSlicesAgreeWithFinalizers) {
  std::mt19937 rng(17);
  for (int round = 0; round < 30; ++round) {
    const lexer::DFA d = lexer::testing::random_dfa(rng, 1 + rng() % 20, 5, "ab", 0.5, 0.6);
    const Tokenizer t = Tokenizer::from_parts(d, 5, nullptr);
    for (uint32_t s = 0; s < t.num_states(); ++s) {
      const std::span<const uint32_t> slice = t.matched_terminals_slice(s);
      std::vector<uint32_t> want;
      for (uint64_t g : d.states()[s].finalizers.iter_ones()) want.push_back(static_cast<uint32_t>(g));
      EXPECT_EQ(std::vector<uint32_t>(slice.begin(), slice.end()), want);
      std::vector<uint32_t> iter(t.matched_terminals_iter(s).begin(), t.matched_terminals_iter(s).end());
      EXPECT_EQ(iter, want);
    }
  }
}

}  // namespace
}  // namespace kestrum::tokenizer
