// The run-time preparation of a constraint that runs directly on its
// direct-regular automaton: it installs the automaton's terminal support in
// the vocabulary index and replaces the hot frontiers; every other
// constraint ends with the empty support and no hot frontiers, whatever it
// carried before.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "constraint/constraint_fixture.h"
#include "mask_fill/runtime_prepare.h"
#include "mask_vocab/direct_regular_support.h"
#include "support/scoped_env.h"

namespace kestrum::dynamic_mask {
namespace {

using constraint::Constraint;
using mask_vocab::DirectRegularTerminalSupport;

Constraint ordinary_record() {
  return constraint::constraint_testing::build_record(
      constraint::constraint_testing::lark_grammar(R"(start: ("a" | "b")+)"),
      Vocab::create(constraint::constraint_testing::vocab_pairs({{0, "a"}, {1, "b"}, {2, "ab"}})));
}

// The same record turned into one that runs directly on an automaton of
// `states` states: state 7 reads terminal 0 into 64 states and terminal 1
// back into itself.
Constraint direct_record(std::size_t states) {
  Constraint c = ordinary_record();
  const std::uint32_t n = c.table.table->num_terminals;
  parse_table::GLRTable t;
  t.num_states = static_cast<std::uint32_t>(states + 1);
  t.num_terminals = n;
  c.table.table = std::move(t);
  grammar::DirectRegularAutomaton a;
  a.states.resize(states);
  for (std::uint32_t i = 0; i < 64; ++i) a.states[7].transitions[0].push_back(100 + i);
  a.states[7].transitions[1] = {7};
  a.states[100].is_accepting = true;
  a.start_states = {7};
  c.direct_regular_automaton = std::move(a);
  return c;
}

TEST(DirectRegularPreparation, InstallsTheSupportAndReplacesTheHotFrontiers) {
  Constraint c = direct_record(16384);
  ASSERT_TRUE(c.uses_sparse_direct_regular_runtime());
  std::string err;
  {
    test_support::ScopedEnv profile("KESTRUM_PROFILE_COMPILE", "1");
    testing::internal::CaptureStderr();
    rebuild_dynamic_runtime_caches(c);
    err = testing::internal::GetCapturedStderr();
  }
  const DirectRegularTerminalSupport want =
      DirectRegularTerminalSupport::build(*c.direct_regular_automaton, c.table.table->num_terminals);
  EXPECT_FALSE(want.is_empty());
  EXPECT_EQ(*c.dynamic_mask_vocab.direct_regular_terminal_support, want);
  ASSERT_EQ(c.direct_regular_dynamic_hot_frontiers.size(), 2u);
  EXPECT_EQ(c.direct_regular_dynamic_hot_frontiers, c.compute_direct_regular_dynamic_hot_frontiers(want));
  EXPECT_NE(err.find("[kestrum/profile][dynamic_hot_frontiers] primary_state=8 primary_support=2 primary_work=65 "
                     "summaries=2 widths=[1, 64]\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(" hot_frontiers=2 "), std::string::npos) << err;

  // A second preparation replaces the list instead of adding to it.
  const auto first = c.direct_regular_dynamic_hot_frontiers;
  rebuild_dynamic_runtime_caches(c);
  EXPECT_EQ(c.direct_regular_dynamic_hot_frontiers, first);
}

TEST(DirectRegularPreparation, OtherConstraintsEndWithoutSupportOrHotFrontiers) {
  const Constraint donor = [] {
    Constraint d = direct_record(16384);
    rebuild_dynamic_runtime_caches(d);
    return d;
  }();
  ASSERT_FALSE(donor.dynamic_mask_vocab.direct_regular_terminal_support->is_empty());
  struct Case {
    const char* name;
    Constraint c;
  };
  std::vector<Case> cases;
  cases.push_back({"ordinary table", ordinary_record()});
  cases.push_back({"automaton below the size threshold", direct_record(16383)});
  for (Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Left-overs of another constraint: an initialised index carrying its
    // support, and its hot frontiers.
    k.c.dynamic_mask_vocab = donor.dynamic_mask_vocab;
    k.c.direct_regular_dynamic_hot_frontiers = donor.direct_regular_dynamic_hot_frontiers;
    const bool direct = k.c.uses_sparse_direct_regular_runtime();
    rebuild_dynamic_runtime_caches(k.c);
    EXPECT_TRUE(k.c.direct_regular_dynamic_hot_frontiers.empty());
    if (direct)
      EXPECT_EQ(*k.c.dynamic_mask_vocab.direct_regular_terminal_support,
                DirectRegularTerminalSupport::build(*k.c.direct_regular_automaton, k.c.table.table->num_terminals));
    else
      EXPECT_TRUE(k.c.dynamic_mask_vocab.direct_regular_terminal_support->is_empty());
  }
}

}  // namespace
}  // namespace kestrum::dynamic_mask
