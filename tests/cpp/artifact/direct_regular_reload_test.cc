// A constraint that runs directly on its direct-regular automaton across
// saving and loading: the saved form carries the automaton but neither the
// terminal support nor the hot frontiers (run-time caches), and the
// loader's preparation computes both again, equal to the saved constraint's.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "artifact/artifact.h"
#include "constraint/constraint_fixture.h"
#include "mask_fill/runtime_prepare.h"

namespace kestrum::artifact {
namespace {

TEST(DirectRegularReload, LoadedConstraintRecomputesSupportAndHotFrontiers) {
  constraint::Constraint c = constraint::constraint_testing::build_record(
      constraint::constraint_testing::lark_grammar(R"(start: ("a" | "b")+)"),
      Vocab::create(constraint::constraint_testing::vocab_pairs({{0, "a"}, {1, "b"}, {2, "ab"}})));
  const std::uint32_t n = c.table.table->num_terminals;
  grammar::DirectRegularAutomaton a;
  a.states.resize(16384);
  for (std::uint32_t i = 0; i < 70; ++i) a.states[9].transitions[1].push_back(200 + i);
  a.states[9].epsilons = {10};
  a.states[10].transitions[0] = {9};
  a.states[200].is_accepting = true;
  a.start_states = {9};
  parse_table::GLRTable t;
  // No states: the saved table form requires one action row per state,
  // and this table has none.
  t.num_states = 0;
  t.num_terminals = n;
  c.table.table = std::move(t);
  c.direct_regular_automaton = std::move(a);
  dynamic_mask::rebuild_dynamic_runtime_caches(c);
  ASSERT_EQ(c.direct_regular_dynamic_hot_frontiers.size(), 2u);

  const auto bytes = save(c);
  ASSERT_TRUE(bytes.ok()) << bytes.error().display();
  const auto loaded = load_with_vocab_policy(std::span<const std::uint8_t>(bytes.value()), nullptr);
  ASSERT_TRUE(loaded.ok()) << loaded.error().display();
  const constraint::Constraint& d = loaded.value();
  EXPECT_EQ(d.direct_regular_automaton, c.direct_regular_automaton);
  EXPECT_EQ(*d.dynamic_mask_vocab.direct_regular_terminal_support,
            *c.dynamic_mask_vocab.direct_regular_terminal_support);
  EXPECT_EQ(d.direct_regular_dynamic_hot_frontiers, c.direct_regular_dynamic_hot_frontiers);
  // The caches add nothing to the saved form.
  const auto again = save(d);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), bytes.value());
}

}  // namespace
}  // namespace kestrum::artifact
