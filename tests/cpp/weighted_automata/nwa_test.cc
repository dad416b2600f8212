// NWA builders, fragments and queries, and the terminal automaton.
#include "weighted_automata/nwa.h"

#include <gtest/gtest.h>

#include "wa_test_support.h"
#include "weighted_automata/terminal_automaton.h"

namespace kestrum::weighted_automata {
namespace {

using test::weight_of;

TEST(NwaTest, BuildersAndCaches) {
  NWA n;
  EXPECT_EQ(n.add_state(), 0u);
  EXPECT_EQ(n.add_state(), 1u);
  EXPECT_TRUE(n.start_states.empty());
  const Weight w = weight_of({{0, {1}}});
  for (int i = 0; i < 3; ++i) n.add_transition(0, 4, 1, w);
  n.add_epsilon(0, 1, w);
  n.add_epsilon(0, 1, Weight::empty());
  EXPECT_EQ(n.num_transitions(), 5u);
  n.add_transition(2, 1, 0, w);  // ignored, but the count is recomputed
  EXPECT_EQ(n.num_transitions(), 5u);
  n.add_transition(1, 9, 7, w);  // a target that does not exist is kept and counted
  EXPECT_EQ(n.num_transitions(), 6u);
  EXPECT_TRUE(n.is_acyclic());
  NWA copy = n;
  copy.add_epsilon(1, 1, w);  // epsilon self-loop
  EXPECT_FALSE(copy.is_acyclic());
  EXPECT_TRUE(n.is_acyclic());
  n.state_mut(0).transitions[8];  // an empty list
  n.prune_empty_outgoing(0);
  EXPECT_FALSE(n.states[0].transitions.contains(8));
}

TEST(NwaTest, FragmentsRenumber) {
  NWA frag;
  frag.add_state();
  frag.add_state();
  frag.add_transition(0, 1, 1, Weight::all());
  frag.set_start_states({1, 0});
  NWA n;
  for (int i = 0; i < 5; ++i) n.add_state();
  const NwaBody body = n.append_with_body(frag);
  EXPECT_EQ(body.start_states, (std::vector<uint32_t>{6, 5}));
  EXPECT_EQ(n.states[5].transitions.at(1)[0].target, 6u);
  NWA m;
  for (int i = 0; i < 3; ++i) m.add_state();
  NWA single;
  single.add_state();
  single.set_start_states({0});
  EXPECT_EQ(m.union_in_place(single, NwaBody{{0}}).start_states, (std::vector<uint32_t>{0, 3}));
  EXPECT_TRUE(m.start_states.empty());
}

TEST(TerminalAutomatonTest, StartsAndStats) {
  EXPECT_EQ(TerminalAutomaton(DWA()).start_states(), std::vector<uint32_t>{0});
  NWA n;
  for (int i = 0; i < 4; ++i) n.add_state();
  n.set_start_states({3, 1, 3});
  const Weight w = weight_of({{0, {1, 5}}});
  n.add_transition(0, 5, 1, w);
  n.add_transition(0, 6, 1, w);
  n.add_epsilon(0, 1, Weight::empty());
  n.set_final_weight(2, w);
  TerminalAutomaton t(n);
  EXPECT_EQ(t.start_states(), (std::vector<uint32_t>{3, 1, 3}));
  const DwaStats s = t.stats();
  EXPECT_EQ(s.states, 4u);
  EXPECT_EQ(s.transitions, 3u);
  EXPECT_EQ(s.distinct_edges, 1u);
  EXPECT_EQ(s.weight_ranges, 1u + 2u);
  EXPECT_EQ(TerminalAutomaton(NWA()).stats(), DwaStats{});
}

}  // namespace
}  // namespace kestrum::weighted_automata
