#include "finite_automata/determinize.h"

#include <gtest/gtest.h>

#include <random>

#include "base/invariant.h"
#include "fa_test_util.h"

namespace kestrum::fa {
namespace {

using testing::dfa_accepts;

TEST(FaDeterminizeTest, MatchesBruteForceOnRandomAcyclicNfas) {
  std::mt19937 rng(12345);
  const std::vector<int32_t> alphabet{-2, 0, 7};
  for (int iter = 0; iter < 300; ++iter) {
    const uint32_t n = 1 + iter % 9;
    const NFA nfa = testing::random_acyclic_nfa(rng, n, alphabet);
    const DFA dfa = determinize(nfa);
    ASSERT_EQ(dfa.start_state, 0u);
    ASSERT_TRUE(dfa.compute_is_acyclic());
    for (const DFAState& s : dfa.states)
      for (const auto& [label, target] : s.transitions) ASSERT_LT(target, dfa.states.size());
    // An acyclic NFA accepts no word longer than its state count.
    ASSERT_EQ(testing::first_difference(nfa, dfa, alphabet, n + 1), std::nullopt)
        << "iter " << iter;
  }
}

TEST(FaDeterminizeTest, DuplicateEdgesGiveOneTransition) {
  NFA nfa;
  nfa.add_state();
  nfa.states[1].is_accepting = true;
  nfa.add_transition(0, 3, 1);
  nfa.add_transition(0, 3, 1);
  const DFA dfa = determinize(nfa);
  ASSERT_EQ(dfa.states.size(), 2u);
  EXPECT_EQ(dfa.states[0].transitions.size(), 1u);
  EXPECT_EQ(dfa.step(0, 3), std::optional<uint32_t>(1));
  EXPECT_TRUE(dfa.states[1].is_accepting);
}

TEST(FaDeterminizeTest, StartClosureAcceptsThroughEpsilon) {
  NFA nfa;
  nfa.add_state();
  nfa.add_epsilon(0, 1);
  nfa.states[1].is_accepting = true;
  const DFA dfa = determinize(nfa);
  ASSERT_EQ(dfa.states.size(), 1u);
  EXPECT_TRUE(dfa.states[0].is_accepting);
}

TEST(FaDeterminizeTest, StatesNumberedBreadthFirstInSignedLabelOrder) {
  // 0 -(5)-> 1, 0 -(-1)-> 2, 0 -(0)-> 3, 2 -(1)-> 4; all targets accepting
  // except 2 so that no two subsets coincide.
  NFA nfa;
  for (int i = 0; i < 4; ++i) nfa.add_state();
  nfa.add_transition(0, 5, 1);
  nfa.add_transition(0, -1, 2);
  nfa.add_transition(0, 0, 3);
  nfa.add_transition(2, 1, 4);
  const DFA dfa = determinize(nfa);
  ASSERT_EQ(dfa.states.size(), 5u);
  EXPECT_EQ(dfa.step(0, -1), std::optional<uint32_t>(1));
  EXPECT_EQ(dfa.step(0, 0), std::optional<uint32_t>(2));
  EXPECT_EQ(dfa.step(0, 5), std::optional<uint32_t>(3));
  EXPECT_EQ(dfa.step(1, 1), std::optional<uint32_t>(4));
}

TEST(FaDeterminizeTest, DegenerateInputs) {
  NFA no_start;
  no_start.add_state();
  no_start.add_transition(0, 1, 1);
  no_start.states[1].is_accepting = true;
  no_start.start_states.clear();
  EXPECT_EQ(determinize(no_start), DFA());

  NFA no_states;
  no_states.states.clear();
  EXPECT_EQ(determinize(no_states), DFA());

  // Out-of-range start states and epsilon targets drop out of the closure.
  NFA odd_start;
  odd_start.start_states = {40, 0};
  odd_start.add_epsilon(0, 50);
  odd_start.states[0].is_accepting = true;
  const DFA d = determinize(odd_start);
  ASSERT_EQ(d.states.size(), 1u);
  EXPECT_TRUE(d.states[0].is_accepting);

  // A bucket of several targets goes through the closure, which drops an
  // out-of-range target; a bucket of that target alone is an invariant
  // failure.
  NFA wide;
  wide.add_state();
  wide.states[1].is_accepting = true;
  wide.add_transition(0, 1, 1);
  wide.add_transition(0, 1, 60);
  const DFA w = determinize(wide);
  EXPECT_TRUE(dfa_accepts(w, {1}));
  NFA lone;
  lone.add_transition(0, 1, 60);
  EXPECT_THROW(determinize(lone), InternalInvariantViolation);
}

TEST(FaDeterminizeTest, CyclicInputIsRefusedEvenWhenUnreachable) {
  NFA nfa;
  nfa.add_state();
  nfa.add_state();
  nfa.add_transition(0, 1, 0);  // a reachable self-loop
  try {
    determinize(nfa);
    FAIL() << "expected a failure";
  } catch (const InternalInvariantViolation& v) {
    EXPECT_EQ(v.message, "determinize: input NFA is cyclic");
  }
  NFA unreachable;
  unreachable.add_state();
  unreachable.add_state();
  unreachable.add_epsilon(1, 2);
  unreachable.add_epsilon(2, 1);
  EXPECT_THROW(determinize(unreachable), InternalInvariantViolation);
}

}  // namespace
}  // namespace kestrum::fa
