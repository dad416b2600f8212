// The core-merged construction: its two paths against each other on every
// language case, the merged cells it makes, its declines and its switch.
// The language of its tables is checked against the Earley reference in
// the parser oracle.
#include "parse_table/core_merged_build.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "parse_table/lalr_build.h"
#include "parse_table/lr1_build.h"
#include "parse_table/lr1_items.h"
#include "support/lr_test_support.h"

namespace kestrum::parse_table {

using namespace ::kestrum::grammar_normalize;
namespace {

using lr_test::make_grammar;
using lr_test::ScopedEnv;

std::optional<GLRTable> core_merged(const AnalyzedGrammar& g, bool row_union) {
  ScopedEnv path("KESTRUM_DISABLE_DIRECT_CORE_TABLE", row_union ? "1" : "0");
  Lr1Automaton a = build_lr1_item_sets(g);
  return build_experimental_core_merged_table(g, a.item_sets, a.transitions);
}

std::vector<lr_test::LanguageCase> cases() { return lr_test::language_cases_with_json_and_c_like(); }

// Both paths find the same partition and emit the same rows; the merged
// table is never larger than the canonical one and never smaller than the
// LR(0) automaton (a class never holds two cores).
TEST(CoreMergedBuildTest, DirectAndRowUnionPathsAgree) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    const auto tg = make_grammar(c.terminals, c.rules);
    const std::optional<GLRTable> direct = core_merged(tg.g, false);
    const std::optional<GLRTable> united = core_merged(tg.g, true);
    ASSERT_TRUE(direct && united);
    EXPECT_EQ(*direct, *united);
    EXPECT_EQ(direct->construction, GlrTableConstruction::ExperimentalCoreMerged);
    EXPECT_EQ(direct->admission_policy, AdmissionPolicy::ExactSimulation);
    EXPECT_EQ(direct->advance.size(), direct->num_states);
    const std::size_t canonical = build_lr1_item_sets(tg.g).item_sets.size();
    EXPECT_LE(direct->num_states, canonical);
    EXPECT_GE(direct->num_states, build_lalr_table_impl(tg.g, false).num_states);
    EXPECT_EQ(lr_test::language_mismatch(*direct, tg.g, c.max_len), "");
  }
}

// After "a c" and "b c" the states share a core and no successor: they
// merge, and the merged state reduces A and B on both d and e (a Split
// with each reduce once) where each member reduced one of them.
TEST(CoreMergedBuildTest, MergedLookaheadsGiveSplits) {
  const auto tg = make_grammar("abcde", {"Z=S", "S=aAd", "S=bBd", "S=aBe", "S=bAe", "A=c", "B=c"});
  const std::optional<GLRTable> t = core_merged(tg.g, false);
  ASSERT_TRUE(t);
  const std::size_t canonical = build_lr1_item_sets(tg.g).item_sets.size();
  EXPECT_EQ(t->num_states + 1, canonical);
  std::uint32_t splits = 0;
  for (const ActionRow& row : t->action) {
    row.for_each([&](std::uint32_t, const Action& a) {
      if (const auto* sp = a.get_if<Action::Split>()) {
        ++splits;
        EXPECT_EQ(sp->reduces.size(), 2u);
        EXPECT_NE(sp->reduces[0], sp->reduces[1]);
      }
    });
  }
  EXPECT_EQ(splits, 2u);  // on d and on e
}

TEST(CoreMergedBuildTest, DeclinesWhereThePathCannotBuild) {
  const auto tg = make_grammar("ab", {"Z=S", "S=aSb", "S=ab"});
  Lr1Automaton a = build_lr1_item_sets(tg.g);
  {
    ScopedEnv path("KESTRUM_DISABLE_DIRECT_CORE_TABLE", std::nullopt);
    auto short_transitions = a.transitions;
    short_transitions.pop_back();
    EXPECT_FALSE(build_experimental_core_merged_table(tg.g, a.item_sets, short_transitions));
  }
  const GLRTable lr1 = build_lr1_table(tg.g, a.item_sets, a.transitions);
  std::vector<std::uint32_t> identity(lr1.num_states);
  for (std::uint32_t s = 0; s < identity.size(); ++s) identity[s] = s;
  ASSERT_TRUE(union_experimental_core_rows(lr1, identity, lr1.num_states));
  // A cell kind the canonical construction never makes.
  GLRTable odd = lr1;
  odd.action[0].insert(1, Action::stack_shifts({StackShift{0, {1}}}));
  EXPECT_FALSE(union_experimental_core_rows(odd, identity, lr1.num_states));
  // Two members of one class whose gotos disagree.
  GLRTable two;
  two.num_terminals = 1;
  two.num_states = 3;
  for (int i = 0; i < 3; ++i) {
    two.action.push_back(ActionRow::from_pairs({{0, Action::accept()}}));
    two.goto_.push_back(GotoRow{});
  }
  two.goto_[1] = GotoRow::from_pairs({{0, GotoEntry{0, false}}});
  two.goto_[2] = GotoRow::from_pairs({{0, GotoEntry{1, false}}});
  EXPECT_FALSE(union_experimental_core_rows(two, {0, 1, 1}, 2));
  EXPECT_TRUE(union_experimental_core_rows(two, {0, 1, 2}, 3));
}

TEST(CoreMergedBuildTest, SwitchSelectsTheRowUnionPath) {
  for (const auto& [value, on] : std::vector<std::pair<const char*, bool>>{
           {" TRUE ", true}, {"1", true}, {"yes", true}, {"On", true}, {"2", false}, {"enabled", false}, {"", false}}) {
    ScopedEnv env("KESTRUM_DISABLE_DIRECT_CORE_TABLE", value);
    EXPECT_EQ(direct_core_table_disabled(), on) << value;
  }
  ScopedEnv env("KESTRUM_DISABLE_DIRECT_CORE_TABLE", std::nullopt);
  EXPECT_FALSE(direct_core_table_disabled());
}

TEST(CoreMergedBuildTest, NoStatesGiveAnEmptyTable) {
  const auto tg = make_grammar("ab", {"Z=S", "S=ab"});
  const std::optional<GLRTable> t = build_experimental_core_merged_table(tg.g, {}, {});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->num_states, 0u);
  EXPECT_TRUE(t->action.empty());
}

}  // namespace
}  // namespace kestrum::parse_table
