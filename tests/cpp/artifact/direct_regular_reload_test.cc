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
#include "constraint/constraint_state.h"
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

// The stand-in table of a constraint that runs directly on its automaton,
// as compilation makes it: no rows, one state per automaton state and one
// more.
constraint::Constraint stand_in_record(std::uint32_t extra_states, bool automaton) {
  constraint::Constraint c = constraint::constraint_testing::build_record(
      constraint::constraint_testing::lark_grammar(R"(start: ("a" | "b")+)"),
      Vocab::create(constraint::constraint_testing::vocab_pairs({{0, "a"}, {1, "b"}, {2, "ab"}})));
  grammar::DirectRegularAutomaton a;
  // Terminal 0 then any number of terminal 1.
  a.states.resize(3);
  a.states[0].transitions[0] = {1};
  a.states[1].transitions[1] = {1};
  a.states[1].is_accepting = true;
  a.start_states = {0};
  parse_table::GLRTable t;
  t.num_states = static_cast<std::uint32_t>(a.states.size()) + extra_states;
  t.num_terminals = c.tokenizer->num_terminals;
  c.table.table = std::move(t);
  if (automaton) c.direct_regular_automaton = std::move(a);
  return c;
}

// Masks along a fixed walk, up to the first refused commit.
std::vector<std::vector<std::uint32_t>> masks_along(const constraint::Constraint& c,
                                                    const std::vector<std::uint32_t>& tokens) {
  std::vector<std::vector<std::uint32_t>> out;
  constraint::ConstraintState s = c.start();
  for (std::uint32_t t : tokens) {
    const auto m = s.mask();
    if (!m.ok()) break;
    out.push_back(m.value());
    if (!s.commit_token(t).ok() || s.is_rejected()) break;
  }
  return out;
}

TEST(DirectRegularReload, StandInTableCountingTheAutomatonsStatesReloads) {
  constraint::Constraint c = stand_in_record(1, true);
  dynamic_mask::rebuild_dynamic_runtime_caches(c);
  ASSERT_TRUE(c.uses_sparse_direct_regular_runtime());
  const auto bytes = save(c);
  ASSERT_TRUE(bytes.ok()) << bytes.error().display();
  const auto loaded = load_with_vocab_policy(std::span<const std::uint8_t>(bytes.value()), nullptr);
  ASSERT_TRUE(loaded.ok()) << loaded.error().display();
  const constraint::Constraint& d = loaded.value();
  EXPECT_EQ(d.table.table->num_states, 4u);
  EXPECT_TRUE(d.uses_sparse_direct_regular_runtime());
  EXPECT_EQ(d.direct_regular_automaton, c.direct_regular_automaton);
  EXPECT_EQ(*d.dynamic_mask_vocab.direct_regular_terminal_support,
            *c.dynamic_mask_vocab.direct_regular_terminal_support);
  const std::vector<std::uint32_t> walk = {0, 1, 1, 2};
  EXPECT_EQ(masks_along(d, walk), masks_along(c, walk));
  const auto again = save(d);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), bytes.value());
}

TEST(DirectRegularReload, StandInTableWithAnyOtherStateCountIsRefused) {
  struct Case {
    const char* name;
    std::uint32_t extra_states;
    bool automaton;
    const char* error;
  };
  const Case cases[] = {
      {"one state too many", 2, true, "saved parse table has 5 states but no rows, and no automaton of 4 states"},
      {"as many as the automaton", 0, true,
       "saved parse table has 3 states but no rows, and no automaton of 2 states"},
      {"no automaton", 1, false, "saved parse table has 4 states but no rows, and no automaton of 3 states"},
      {"2^32 - 1 states, no automaton", UINT32_MAX - 3, false,
       "saved parse table has 4294967295 states but no rows, and no automaton of 4294967294 states"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const auto bytes = save(stand_in_record(k.extra_states, k.automaton));
    ASSERT_TRUE(bytes.ok()) << bytes.error().display();
    const auto loaded = load_with_vocab_policy(std::span<const std::uint8_t>(bytes.value()), nullptr);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().display(), std::string("Serialization error: ") + k.error);
  }
}

}  // namespace
}  // namespace kestrum::artifact
