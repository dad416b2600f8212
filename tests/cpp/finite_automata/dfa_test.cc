#include "finite_automata/dfa.h"

#include <gtest/gtest.h>

#include "absl/hash/hash.h"

#include "finite_automata/nfa.h"
#include "base/invariant.h"

namespace kestrum::fa {
namespace {

TEST(FaDfaTest, NewAddStateAndTransitions) {
  DFA dfa;
  ASSERT_EQ(dfa.states.size(), 1u);
  EXPECT_EQ(dfa.start_state, 0u);
  EXPECT_FALSE(dfa.states[0].is_accepting);

  const DFA before = dfa;
  dfa.add_transition(5, 1, 0);  // unknown state: ignored
  EXPECT_EQ(dfa, before);

  EXPECT_EQ(dfa.add_state(), 1u);
  dfa.add_transition(0, 7, 1);
  dfa.add_transition(0, -3, 0);
  dfa.add_transition(0, 7, 0);  // replaces
  EXPECT_EQ(dfa.step(0, 7), std::optional<uint32_t>(0));
  EXPECT_EQ(dfa.step(0, 8), std::nullopt);
  EXPECT_EQ(dfa.step(9, 7), std::nullopt);
  std::vector<int32_t> labels;
  for (const auto& [label, target] : dfa.states[0].transitions) labels.push_back(label);
  EXPECT_EQ(labels, (std::vector<int32_t>{-3, 7}));  // signed order
  EXPECT_EQ(dfa.transition_count(), 2u);
}

TEST(FaDfaTest, Acyclicity) {
  DFA empty = DFA::empty();
  EXPECT_TRUE(empty.compute_is_acyclic());

  DFA chain;
  chain.add_state();
  chain.add_state();
  chain.add_transition(0, 1, 1);
  chain.add_transition(1, 2, 2);
  chain.add_transition(2, 3, 99);  // outside the range: ignored
  EXPECT_TRUE(chain.compute_is_acyclic());

  DFA self_loop = chain;
  self_loop.add_transition(1, 4, 1);
  EXPECT_FALSE(self_loop.compute_is_acyclic());

  // A cycle unreachable from the start still counts.
  DFA unreachable_cycle = chain;
  unreachable_cycle.add_state();
  unreachable_cycle.add_state();
  unreachable_cycle.add_transition(3, 0, 4);
  unreachable_cycle.add_transition(4, 0, 3);
  EXPECT_FALSE(unreachable_cycle.compute_is_acyclic());
}

TEST(FaNfaTest, EditingAndAcyclicity) {
  NFA nfa;
  EXPECT_EQ(nfa.start_states, (std::vector<uint32_t>{0}));
  EXPECT_EQ(nfa.add_state(), 1u);
  nfa.add_transition(0, 4, 1);
  nfa.add_transition(0, 4, 1);  // duplicates are kept
  EXPECT_EQ(nfa.states[0].transitions.at(4), (std::vector<uint32_t>{1, 1}));
  nfa.add_epsilon(1, 1000);  // unchecked target
  EXPECT_TRUE(nfa.compute_is_acyclic());

  EXPECT_FALSE(nfa.is_accepting(1));
  nfa.states[1].is_accepting = true;
  EXPECT_TRUE(nfa.is_accepting(1));
  EXPECT_FALSE(nfa.is_accepting(2));

  EXPECT_THROW(nfa.add_transition(2, 0, 0), InternalInvariantViolation);
  EXPECT_THROW(nfa.add_epsilon(2, 0), InternalInvariantViolation);

  NFA epsilon_cycle = nfa;
  epsilon_cycle.add_epsilon(1, 0);
  EXPECT_FALSE(epsilon_cycle.compute_is_acyclic());
  NFA none;
  none.states.clear();
  EXPECT_TRUE(none.compute_is_acyclic());
}

TEST(FaClosureScratchTest, ClosureSortsSkipsAndReusesMarks) {
  NFA nfa;
  for (int i = 0; i < 5; ++i) nfa.add_state();
  nfa.add_epsilon(4, 2);
  nfa.add_epsilon(2, 0);
  nfa.add_epsilon(2, 77);  // outside the range: skipped
  nfa.add_epsilon(0, 4);   // epsilon cycle: closure still terminates
  ClosureScratch scratch(nfa.states.size());
  const std::vector<uint32_t> seeds{4, 4, 99};
  auto c = scratch.epsilon_closure(nfa.states, seeds);
  EXPECT_EQ(std::vector<uint32_t>(c.begin(), c.end()), (std::vector<uint32_t>{0, 2, 4}));
  const std::vector<uint32_t> seeds2{3, 1};
  c = scratch.epsilon_closure(nfa.states, seeds2);
  EXPECT_EQ(std::vector<uint32_t>(c.begin(), c.end()), (std::vector<uint32_t>{1, 3}));

  // Stamp wrap-around clears the marks instead of treating old marks as
  // current.
  scratch.set_stamp_for_test(0xFFFFFFFFu);
  c = scratch.epsilon_closure(nfa.states, seeds);
  EXPECT_EQ(scratch.stamp(), 1u);
  EXPECT_EQ(std::vector<uint32_t>(c.begin(), c.end()), (std::vector<uint32_t>{0, 2, 4}));
  c = scratch.epsilon_closure(nfa.states, seeds);
  EXPECT_EQ(std::vector<uint32_t>(c.begin(), c.end()), (std::vector<uint32_t>{0, 2, 4}));
}

TEST(FaClosureScratchTest, MarksBeyondStatesAreAnInvariantFailure) {
  NFA nfa;  // one state
  ClosureScratch scratch(4);
  const std::vector<uint32_t> seeds{2};
  EXPECT_THROW(scratch.epsilon_closure(nfa.states, seeds), InternalInvariantViolation);
}

}  // namespace
}  // namespace kestrum::fa

namespace kestrum::fa {
namespace {

TEST(FaDfaRecordTest, RoundTripAndLayout) {
  // DFA(): one state count, a false flag, an empty map, start state 0.
  const std::vector<uint8_t> fresh = encode_record(DFA());
  EXPECT_EQ(fresh, (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  DFA d;
  d.add_state();
  d.add_state();
  d.add_transition(0, -7, 1);
  d.add_transition(0, 3, 2);
  d.add_transition(1, 2147483647, 77);  // unchecked target survives
  d.states[2].is_accepting = true;
  d.start_state = 1;
  const auto bytes = encode_record(d);
  auto back = decode_record<DFA>(bytes);
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(back->value, d);
  EXPECT_EQ(back->end, bytes.size());

  // Every truncation is an error, never a crash.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    auto r = decode_record<DFA>(std::span<const uint8_t>(bytes.data(), cut));
    EXPECT_FALSE(r.ok()) << cut;
  }
  // A corrupt state count cannot make the reader reserve memory it lacks.
  std::vector<uint8_t> huge = bytes;
  for (int i = 0; i < 8; ++i) huge[i] = 0xFF;
  EXPECT_FALSE(decode_record<DFA>(huge).ok());
}

TEST(FaNfaRecordTest, RoundTripEqualityAndHash) {
  NFA n = NFA::empty();
  EXPECT_TRUE(n.states.empty());
  EXPECT_TRUE(n.start_states.empty());
  n.add_state();
  n.add_state();
  n.add_transition(0, -1, 1);
  n.add_transition(0, -1, 1);
  n.add_epsilon(1, 0);
  n.add_epsilon(1, 9);
  n.states[1].is_accepting = true;
  n.start_states = {1, 0, 1};
  const auto bytes = encode_record(n);
  auto back = decode_record<NFA>(bytes);
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(back->value, n);
  EXPECT_EQ(absl::HashOf(back->value), absl::HashOf(n));

  // Order matters for equality: insertion order of targets is kept.
  NFA swapped = n;
  swapped.states[1].epsilons = {9, 0};
  EXPECT_NE(swapped, n);
  for (size_t cut = 0; cut < bytes.size(); ++cut)
    EXPECT_FALSE(decode_record<NFA>(std::span<const uint8_t>(bytes.data(), cut)).ok()) << cut;
}

}  // namespace
}  // namespace kestrum::fa

namespace kestrum::fa {
namespace {

TEST(FaDfaTextTest, JsonAndDebugText) {
  DFA d;
  d.add_state();
  d.add_transition(0, 5, 1);
  d.add_transition(0, -1, 0);
  d.states[1].is_accepting = true;
  // Labels as decimal strings in ascending numeric order: "-1" before "5".
  EXPECT_EQ(d.to_json(),
            R"({"states":[{"is_accepting":false,"transitions":{"-1":0,"5":1}},)"
            R"({"is_accepting":true,"transitions":{}}],"start_state":0})");
  EXPECT_EQ(d.debug_string(),
            "DFA { states: [DFAState { is_accepting: false, transitions: {-1: 0, 5: 1} }, "
            "DFAState { is_accepting: true, transitions: {} }], start_state: 0 }");
  EXPECT_EQ(debug_string(std::optional<DFA>()), "None");
  EXPECT_EQ(debug_string(std::optional<DFA>(DFA::empty())),
            "Some(DFA { states: [], start_state: 0 })");
}

TEST(FaDfaRecordTest, OptionalDfaCarriesAPresenceTag) {
  const std::optional<DFA> none;
  EXPECT_EQ(encode_record(none), std::vector<uint8_t>{0});
  const std::optional<DFA> some = DFA::empty();
  const auto bytes = encode_record(some);
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes[0], 1);
  auto back = decode_record<std::optional<DFA>>(bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->value, some);
  std::vector<uint8_t> bad = bytes;
  bad[0] = 2;  // tags other than 0 and 1 are refused
  EXPECT_FALSE(decode_record<std::optional<DFA>>(bad).ok());
}

}  // namespace
}  // namespace kestrum::fa
