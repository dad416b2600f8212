// The recognizer stack-suffix quotient on hand-written cells, and on the
// finished row-bisimulation tables of every language case against the
// grammar's own recognizer (the parser oracle runs the same tables).
#include "table_optimize/suffix_quotient.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "table_optimize/table_policy.h"
#include "table_optimize_test_support.h"

namespace kestrum::table_optimize {

namespace {

TEST(SuffixQuotientTest, TwoPushesBecomeOneSuffixState) {
  // (5, x) may push 7 or 8 over the top; 7 and 8 shift x to 9 and 10.
  std::vector<Row> rows(11);
  rows[5] = {{0, Action::stack_shifts({{1, {7}}, {1, {8}}})}};
  rows[7] = {{0, Action::shift(9, false)}};
  rows[8] = {{0, Action::shift(10, false)}};
  GLRTable t = table_of(1, rows);
  SuffixQuotient q;
  const std::optional<Action> a = q.normalize_action(t, *t.action[5].get(0));
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, Action::shift(11, true));
  ASSERT_EQ(t.num_states, 13u);
  EXPECT_EQ(*t.action[11].get(0), Action::shift(12, true));
  EXPECT_EQ(q.created(), 2u);
  // The same set again: the same state, nothing new.
  EXPECT_EQ(q.ensure_suffix_state(t, {{8}, {7}}), 11u);
  EXPECT_EQ(t.num_states, 13u);
}

TEST(SuffixQuotientTest, CellsThatStayOrShrink) {
  GLRTable t = table_of(1, std::vector<Row>(10));
  SuffixQuotient q;
  EXPECT_FALSE(q.normalize_action(t, Action::stack_shifts({{0, {7}}, {1, {8}}})));
  EXPECT_EQ(q.normalize_action(t, Action::stack_shifts({{0, {7}}})), Action::shift(7, false));
  EXPECT_EQ(q.normalize_action(t, Action::stack_shifts({{2, {7, 8}}})), Action::stack_shifts({{2, {7, 8}}}));
  EXPECT_EQ(q.normalize_action(t, Action::split(GotoEntry{7, true}, {}, false)), Action::shift(7, true));
  EXPECT_FALSE(q.normalize_action(t, Action::split(GotoEntry{7, true}, {{0, 1}}, false)));
  const std::optional<Action> g =
      q.normalize_action(t, Action::guarded_stack_shifts({{{{1, {3}}}, 1, {7}}, {{{1, {3}}}, 1, {8}}}));
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, Action::guarded_stack_shifts({{{{1, {3}}}, 1, {10}}}));
}

TEST(SuffixQuotientTest, LimitsAndFailuresRollBack) {
  std::vector<Row> rows(12);
  rows[7] = {{0, Action::accept()}};
  rows[8] = {{0, Action::shift(9, false)}};
  GLRTable t = table_of(1, rows);
  const GLRTable before = t;
  SuffixQuotient q;
  // One suffix accepts where the other shifts: no suffix state.
  EXPECT_FALSE(q.ensure_suffix_state(t, {{7}, {8}}));
  EXPECT_EQ(t, before);
  EXPECT_FALSE(q.ensure_suffix_state(t, {{1, 2, 3, 4, 5, 6, 7, 8, 9}, {1}}));  // too wide
  q.max_states = 1;
  EXPECT_TRUE(q.ensure_suffix_state(t, {{8}, {10}}));
  EXPECT_FALSE(q.ensure_suffix_state(t, {{10}, {11}}));
  ScopedEnv alts("KESTRUM_RECOGNIZER_SUFFIX_QUOTIENT_MAX_ALTS", "abc");
  EXPECT_EQ(SuffixQuotient().max_alts, 64u);
}

TEST(SuffixQuotientTest, ReduceBelowTheSuffixIsGuardedPerCandidate) {
  // Suffix [7]; 7 reduces A by one on x: below the suffix state lies any
  // state with a goto on A (2 -> 4, 3 -> 5), each as its own guard.
  std::vector<Row> rows(8);
  std::vector<Gotos> gotos(8);
  rows[7] = {{0, Action::reduce(0, 1)}};
  rows[4] = {{0, Action::shift(6, false)}};
  rows[5] = {{0, Action::shift(6, false)}};
  gotos[2] = {{0, GotoEntry{4, false}}};
  gotos[3] = {{0, GotoEntry{5, false}}};
  GLRTable t = table_of(1, rows, gotos);
  std::vector<GuardedStackShift> effects;
  std::size_t accepts = 0;
  StackEffectVisited visited;
  ASSERT_TRUE(collect_suffix_effects_from_frame(t, 0, 7, *t.action[7].get(0), StackEffectFrame{1, {7}, {}}, visited,
                                                effects, accepts));
  normalize_guarded_effects(effects, /*drop_empty=*/false);
  EXPECT_EQ(effects, (std::vector<GuardedStackShift>{{{{1, {2}}}, 1, {4, 6}}, {{{1, {3}}}, 1, {5, 6}}}));
  EXPECT_EQ(accepts, 0u);
}

// The finished row-bisimulation tables (inlining, canonicalization and this
// quotient included) keep every case's language; switched off, the pass
// leaves the table as the steps before it made it.
TEST(SuffixQuotientTest, FinishedTablesKeepTheLanguage) {
  for (const auto& c : lr_test::language_cases()) {
    const auto tg = make_grammar(c.terminals, c.rules);
    const GLRTable t = build_with_default_construction(tg.g, GlrTableConstruction::LegacyRowBisim);
    EXPECT_EQ(lr_test::language_mismatch(t, tg.g, c.max_len), "") << c.name;
    ScopedEnv off("KESTRUM_DISABLE_RECOGNIZER_SUFFIX_QUOTIENT", "1");
    const GLRTable plain = build_with_default_construction(tg.g, GlrTableConstruction::LegacyRowBisim);
    EXPECT_EQ(lr_test::language_mismatch(plain, tg.g, c.max_len), "") << c.name;
  }
}

}  // namespace
}  // namespace kestrum::table_optimize
