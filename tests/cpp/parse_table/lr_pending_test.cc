#include "parse_table/lr_pending.h"

#include <gtest/gtest.h>

#include "base/invariant.h"
#include "support/lr_test_support.h"

namespace kestrum::parse_table {
namespace {

using lr_test::ScopedEnv;

TEST(PendingActionTest, FinishesEveryCombinationWithoutResolvingConflicts) {
  const GotoEntry sh{7, true};
  struct Case {
    std::optional<GotoEntry> shift;
    std::vector<Reduction> reduces;
    bool accept;
    std::optional<Action> want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {}, false, std::nullopt},
      {std::nullopt, {}, true, Action::accept()},
      {std::nullopt, {{3, 1}}, false, Action::reduce(3, 1)},
      {std::nullopt, {{3, 1}, {3, 1}}, false, Action::reduce(3, 1)},
      {std::nullopt, {{3, 1}}, true, Action::split(std::nullopt, {{3, 1}}, true)},
      {std::nullopt,
       {{5, 2}, {3, 1}, {5, 2}, {3, 4}},
       false,
       Action::split(std::nullopt, {{3, 1}, {3, 4}, {5, 2}}, false)},
      {sh, {}, false, Action::shift(7, true)},
      {sh, {}, true, Action::split(sh, {}, true)},
      {sh, {{2, 0}}, false, Action::split(sh, {{2, 0}}, false)},
      {sh, {{2, 0}, {1, 3}}, true, Action::split(sh, {{1, 3}, {2, 0}}, true)},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    PendingAction p{cases[i].shift, cases[i].reduces, cases[i].accept};
    EXPECT_EQ(std::move(p).maybe_finish(), cases[i].want) << "case " << i;
  }
}

TEST(PendingActionTest, FinishOnAnEmptyCellIsAnInternalInvariant) {
  try {
    (void)PendingAction{}.finish();
    FAIL() << "no failure";
  } catch (const InternalInvariantViolation& v) {
    EXPECT_EQ(v.message, "PendingAction::finish called on an empty action");
  }
}

TEST(PendingTablesTest, InitialisesShiftsGotosAndForwardedPairs) {
  std::vector<TransitionMap> maps(2);
  maps[0] = {{Symbol::terminal(1), {1, false, false}},
             {Symbol::terminal(4), {1, true, true}},
             {Symbol::nonterminal(0), {1, true, false}}};
  PendingTable t = initialize_pending_and_goto(maps);
  ASSERT_EQ(t.pending.size(), 2u);
  ASSERT_EQ(t.gotos.size(), 2u);
  EXPECT_EQ(t.pending[0].at(1).shift, (GotoEntry{1, false}));
  EXPECT_EQ(t.pending[0].at(4).shift, (GotoEntry{1, true}));
  EXPECT_EQ(t.pending[1].size(), 0u);
  ASSERT_NE(find_goto(t.gotos[0], 0), nullptr);
  EXPECT_EQ(*find_goto(t.gotos[0], 0), (GotoEntry{1, true}));
  EXPECT_EQ(t.forwarded.size(), 1u);
  EXPECT_TRUE(t.forwarded.count({0, 4}));
}

TEST(ConstructionOverrideTest, ParsesTheVariable) {
  const std::vector<std::pair<std::optional<std::string>, std::optional<GlrTableConstruction>>>
      cases = {
          {std::nullopt, std::nullopt},
          {"  LALR \t", GlrTableConstruction::Lalr},
          {"Row-Bisim", GlrTableConstruction::LegacyRowBisim},
          {"legacy", GlrTableConstruction::LegacyRowBisim},
          {"legacy-row-bisim", GlrTableConstruction::LegacyRowBisim},
          {"CoRe-LaC", GlrTableConstruction::ExperimentalCoreMerged},
          {"core-lalr", std::nullopt},
          {"lr1", std::nullopt},
          {"", std::nullopt},
          {std::string("la\xff"), std::nullopt},
      };
  for (const auto& [value, want] : cases) {
    ScopedEnv env("KESTRUM_GLR_TABLE_CONSTRUCTION", value);
    EXPECT_EQ(glr_table_construction_override(), want) << value.value_or("<unset>");
  }
}

}  // namespace
}  // namespace kestrum::parse_table
