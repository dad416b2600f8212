// Unit-reduction inlining: subset states and merged rows, the one-cell
// rewrite, and the whole pass. The pass is checked against the grammar's
// own recognizer on every language case and construction (and by the
// parser oracle on the finished tables); rollback is checked by comparing
// with the table at entry.
#include "table_optimize/unit_inline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parse_table/core_merged_build.h"
#include "parse_table/lr1_build.h"
#include "parse_table/lr1_items.h"
#include "table_optimize/subset_states.h"
#include "table_optimize/table_policy.h"
#include "table_optimize_test_support.h"

namespace kestrum::table_optimize {

namespace {

UnitInlineBudget fresh_budget() {
  ScopedEnv a("KESTRUM_UNIT_REDUCTION_INLINE_MAX_SYNTHETIC_STATES", std::nullopt);
  ScopedEnv b("KESTRUM_UNIT_REDUCTION_INLINE_MAX_CELLS", std::nullopt);
  ScopedEnv c("KESTRUM_UNIT_REDUCTION_INLINE_MAX_MS", std::nullopt);
  return UnitInlineBudget::from_env();
}

TEST(SubsetStateTest, MergedRowsAndTheirFailures) {
  // 1 and 2 shift terminal 0 to 3 and 5; both reduce on 1 differently;
  // 4 holds a StackShifts cell.
  GLRTable t = table_of(3, {{},
                            {{0, Action::shift(3, false)}, {1, Action::reduce(0, 1)}, {2, Action::accept()}},
                            {{0, Action::shift(5, false)}, {1, Action::reduce(1, 1)}},
                            {{1, Action::reduce(0, 2)}},
                            {{0, Action::stack_shifts({{0, {1, 2}}})}},
                            {{1, Action::reduce(0, 2)}}},
                        {{}, {{0, GotoEntry{3, false}}}, {{0, GotoEntry{3, false}}}});
  t.rebuild_advance_rows_from_actions();
  UnitInlineBudget budget = fresh_budget();
  SubsetStates subsets = SubsetStates::for_table(t, budget);
  EXPECT_EQ(ensure_subset_state(t, {4}, subsets), 4u);
  EXPECT_EQ(budget.synthetic_states(), 0u);
  const std::optional<std::uint32_t> q = ensure_subset_state(t, {1, 2}, subsets);
  ASSERT_EQ(q, 6u);
  // {3, 5} was made for the shift on 0; 3 and 5 have equal rows.
  ASSERT_EQ(t.num_states, 8u);
  EXPECT_EQ(*t.action[6].get(0), Action::shift(7, false));
  EXPECT_EQ(*t.action[6].get(1), Action::split(std::nullopt, {{0, 1}, {1, 1}}, false));
  EXPECT_EQ(*t.action[6].get(2), Action::accept());
  EXPECT_EQ(*t.goto_[6].get(0), (GotoEntry{3, false}));
  EXPECT_EQ(*t.action[7].get(1), Action::reduce(0, 2));
  EXPECT_EQ(t.advance.size(), 8u);
  EXPECT_EQ(subsets.origins[7], (StateList{3, 5}));
  EXPECT_EQ(ensure_subset_state(t, {1, 2}, subsets), 6u);
  EXPECT_EQ(budget.synthetic_states(), 2u);
  // A member with a stack effect: no row, everything undone, remembered.
  const GLRTable before = t;
  EXPECT_FALSE(ensure_subset_state(t, {2, 4}, subsets));
  EXPECT_EQ(t, before);
  EXPECT_TRUE(subsets.failed.contains(StateList{2, 4}));
  const std::size_t charged = budget.synthetic_states();
  EXPECT_FALSE(ensure_subset_state(t, {2, 4}, subsets));
  EXPECT_EQ(budget.synthetic_states(), charged);
}

TEST(SubsetStateTest, SyntheticStateLimit) {
  ScopedEnv limit("KESTRUM_UNIT_REDUCTION_INLINE_MAX_SYNTHETIC_STATES", "2");
  UnitInlineBudget budget = UnitInlineBudget::from_env();
  GLRTable t = table_of(1, {{{0, Action::reduce(0, 1)}}, {{0, Action::reduce(0, 1)}}, {{0, Action::accept()}}, {}});
  SubsetStates subsets = SubsetStates::for_table(t, budget);
  EXPECT_TRUE(ensure_subset_state(t, {0, 1}, subsets));
  EXPECT_TRUE(ensure_subset_state(t, {0, 2}, subsets));
  EXPECT_FALSE(ensure_subset_state(t, {1, 2}, subsets));
  EXPECT_EQ(budget.reason(), UnitInlineAbort::SyntheticStates);
  EXPECT_FALSE(ensure_subset_state(t, {0, 3}, subsets));
  EXPECT_EQ(t.num_states, 6u);
}

// The worked cell: (4, x) holds Split{shift 9, reduce A by 1}; 1 and 2 lie
// below 4 and go to 6 on A; 6's gotos equal 4's.
struct CellFixture {
  GLRTable t;
  StatePredecessors preds;
  CellFixture(Action in6, GotoEntry via1 = {6, false}, GotoEntry via2 = {6, false}) {
    std::vector<Row> rows(13);
    std::vector<Gotos> gotos(13);
    rows[0] = {{1, Action::shift(1, false)}, {2, Action::shift(2, false)}};
    rows[1] = {{1, Action::shift(4, false)}};
    rows[2] = {{1, Action::shift(4, false)}};
    rows[4] = {{0, Action::split(GotoEntry{9, false}, {{0, 1}}, false)}};
    rows[6] = {{0, in6}};
    gotos[1] = {{0, via1}};
    gotos[2] = {{0, via2}};
    gotos[4] = {{1, GotoEntry{12, false}}};
    gotos[6] = {{1, GotoEntry{12, false}}};
    t = table_of(3, rows, gotos);
    std::vector<StateList> seeds;
    for (std::uint32_t s = 0; s < 13; ++s) seeds.push_back({s});
    preds = build_runtime_state_predecessors(t, 13, seeds);
  }
};

TEST(UnitInlineCellTest, WorkedExample) {
  using R = UnitInlineOutcome;
  struct Case {
    const char* name;
    Action in6;
    GotoEntry via2;
    R outcome;
    std::optional<Action> result;
  };
  const GotoEntry to6{6, false};
  const std::vector<Case> cases{
      {"same shift", Action::shift(9, false), to6, R::Replace, Action::shift(9, false)},
      {"other shift", Action::shift(11, false), to6, R::Replace, Action::shift(13, false)},
      {"reduce", Action::reduce(1, 2), to6, R::Replace, Action::split(GotoEntry{9, false}, {{1, 2}}, false)},
      {"replace flags differ", Action::shift(11, true), to6, R::Fail, std::nullopt},
      {"stack effect", Action::stack_shifts({{0, {1, 2}}}), to6, R::Fail, std::nullopt},
      {"two destinations", Action::shift(9, false), GotoEntry{7, false}, R::NoChange, std::nullopt},
      {"replacing goto", Action::shift(9, false), GotoEntry{6, true}, R::NoChange, std::nullopt},
  };
  for (const Case& c : cases) {
    CellFixture f(c.in6, to6, c.via2);
    UnitInlineBudget budget = fresh_budget();
    SubsetStates subsets = SubsetStates::for_table(f.t, budget);
    UnitInlineDependencies deps;
    UnitInlinePath path;
    const Action cell = *f.t.action[4].get(0);
    const UnitInlineResult r =
        try_inline_unit_reductions_for_cell_inner(f.t, f.preds, 4, 0, cell, subsets, path, {4, 0}, deps);
    EXPECT_EQ(r.outcome, c.outcome) << c.name;
    if (c.result) {
      EXPECT_EQ(r.action, c.result) << c.name;
    }
    // A destination of a kind the rewrite does not handle stays on the path
    // of this root; every other cell leaves it.
    EXPECT_EQ(path.empty(), c.in6.kind() != Action::Kind::StackShifts) << c.name;
    const bool has_destination = c.outcome != R::NoChange;
    EXPECT_EQ(deps.worklist_for_changes(std::vector<UnitInlineDependencies::Cell>{{6, 0}}).size(),
              has_destination ? 2u : 1u)
        << c.name;
  }
  // No action in 6 for x: the reduction stays.
  CellFixture f(Action::shift(9, false));
  f.t.action[6] = ActionRow{};
  UnitInlineBudget budget = fresh_budget();
  SubsetStates subsets = SubsetStates::for_table(f.t, budget);
  UnitInlineDependencies deps;
  UnitInlinePath path;
  EXPECT_EQ(try_inline_unit_reductions_for_cell_inner(f.t, f.preds, 4, 0, *f.t.action[4].get(0), subsets, path, {4, 0},
                                                      deps)
                .outcome,
            UnitInlineOutcome::NoChange);
  // Gotos of 6 unlike those of 4: no destination.
  f.t.goto_[6] = GotoRow{};
  EXPECT_FALSE(unit_reduce_destination(f.t, f.preds, 4, 0));
}

TEST(UnitInlineCellTest, TrivialOnePush) {
  CellFixture f(Action::shift(9, true));
  f.t.action[4] = ActionRow::from_pairs({{0, Action::reduce(0, 1)}});
  StackEffectDependencies deps;
  EXPECT_TRUE(is_trivial_origin_dependent_one_push(f.t, f.preds, 4, 0, *f.t.action[4].get(0), deps));
  EXPECT_EQ(deps.size(), 2u);
  f.t.forwarded_shifts = {{6, 0}};
  EXPECT_FALSE(is_trivial_origin_dependent_one_push(f.t, f.preds, 4, 0, *f.t.action[4].get(0), deps));
  f.t.forwarded_shifts.clear();
  EXPECT_FALSE(is_trivial_origin_dependent_one_push(f.t, f.preds, 4, 0, Action::reduce(0, 2), deps));
  f.t.action[6] = ActionRow::from_pairs({{0, Action::split(GotoEntry{9, true}, {}, true)}});
  EXPECT_FALSE(is_trivial_origin_dependent_one_push(f.t, f.preds, 4, 0, *f.t.action[4].get(0), deps));
}

std::vector<lr_test::LanguageCase> cases() { return lr_test::language_cases_with_json_and_c_like(); }

// The pass keeps the language of every case on canonical and core-merged
// tables, and rewrites cells on several of them.
TEST(UnitInlinePassTest, KeepsTheLanguage) {
  std::size_t changed = 0, runs = 0;
  for (const auto& c : cases()) {
    const auto tg = make_grammar(c.terminals, c.rules);
    Lr1Automaton a = build_lr1_item_sets(tg.g);
    std::vector<GLRTable> tables{build_lr1_table(tg.g, a.item_sets, a.transitions)};
    if (auto core = build_experimental_core_merged_table(tg.g, a.item_sets, a.transitions)) tables.push_back(*core);
    for (GLRTable& t : tables) {
      SCOPED_TRACE(c.name + " " + std::string(construction_name(t.construction)));
      t.rebuild_advance_rows_from_actions();
      const GLRTable before = t;
      const UnitInlineReport r = collapse_sr_unit_reductions_with_compatible_gotos_except(t, BitSet(t.num_terminals));
      ++runs;
      if (r.aborted) {
        EXPECT_EQ(t, before);
        continue;
      }
      changed += !r.changed_original_states.empty();
      EXPECT_EQ(r.changed_original_states.empty(), t.action == before.action);
      t.extend_advance_rows_from_actions();
      EXPECT_EQ(lr_test::language_mismatch(t, tg.g, c.max_len), "");
    }
  }
  EXPECT_GE(changed, 5u) << runs;
}

TEST(UnitInlinePassTest, NothingToDoAndExceptedTerminals) {
  GLRTable t = table_of(2, {{{0, Action::shift(1, false)}}, {{1, Action::accept()}}});
  const GLRTable before = t;
  UnitInlineReport r = collapse_sr_unit_reductions_with_compatible_gotos_except(t, BitSet(2));
  EXPECT_FALSE(r.aborted);
  EXPECT_EQ(r.iterations, 1u);
  EXPECT_TRUE(r.changed_original_states.empty());
  EXPECT_EQ(t, before);
  // A reduce cell on an excepted terminal is left alone.
  CellFixture f(Action::shift(9, false));
  f.t.action[4] = ActionRow::from_pairs({{0, Action::reduce(0, 1)}});
  const GLRTable f_before = f.t;
  r = collapse_sr_unit_reductions_with_compatible_gotos_except(f.t, BitSet::all(3));
  EXPECT_EQ(r.iterations, 1u);
  EXPECT_EQ(f.t, f_before);
  // Without the exception it becomes guarded-free stack shifts.
  r = collapse_sr_unit_reductions_with_compatible_gotos_except(f.t, BitSet(3));
  EXPECT_FALSE(r.aborted);
  EXPECT_EQ(r.changed_original_states, (std::vector<std::uint32_t>{4}));
  EXPECT_EQ(*f.t.action[4].get(0), Action::stack_shifts({{1, {6, 9}}}));
}

TEST(UnitInlinePassTest, LimitsRollTheTableBack) {
  const auto tg = make_grammar("+*()i", {"Z=E", "E=E+T", "E=T", "T=T*F", "T=F", "F=(E)", "F=i"});
  Lr1Automaton a = build_lr1_item_sets(tg.g);
  for (const auto& [name, value, reason] : std::vector<std::tuple<const char*, const char*, const char*>>{
           {"KESTRUM_UNIT_REDUCTION_INLINE_MAX_ITERATIONS", "1", "iterations"},
           {"KESTRUM_UNIT_REDUCTION_INLINE_MAX_CELLS", "3", "cells"},
           {"KESTRUM_UNIT_REDUCTION_INLINE_MAX_STACK_VISITS", "5", "stack_effect_visits"}}) {
    ScopedEnv env(name, value);
    ScopedEnv profile("KESTRUM_PROFILE_COMPILE", "1");
    GLRTable t = build_lr1_table(tg.g, a.item_sets, a.transitions);
    t.rebuild_advance_rows_from_actions();
    const GLRTable before = t;
    testing::internal::CaptureStderr();
    const UnitInlineReport r = collapse_sr_unit_reductions_with_compatible_gotos_except(t, BitSet(t.num_terminals));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(r.aborted) << name;
    EXPECT_EQ(r.reason, reason) << name;
    EXPECT_TRUE(r.changed_original_states.empty());
    EXPECT_EQ(t, before) << name;
    EXPECT_NE(err.find(std::string("[kestrum/profile][unit_reduction_inlining] outcome=aborted reason=") + reason),
              std::string::npos)
        << err;
  }
}


// A thousand-step unit chain (N0 -> N1 -> ... -> a): the rewrites stop at
// their nesting bounds instead of exhausting the stack, and the finished
// tables accept exactly "a".
TEST(UnitInlinePassTest, LongUnitChainsStayBounded) {
  constexpr std::uint32_t kLevels = 1000;
  std::vector<Rule> rules{Rule{kLevels, {Symbol::nonterminal(0)}}};
  for (std::uint32_t k = 0; k + 1 < kLevels; ++k) rules.push_back(Rule{k, {Symbol::nonterminal(k + 1)}});
  rules.push_back(Rule{kLevels - 1, {Symbol::terminal(0)}});
  std::vector<std::string> tn(1, "t"), nn(kLevels + 1, "n");
  lr_test::TestGrammar tg;
  tg.terminals = "a";
  tg.g = AnalyzedGrammar::from_composed_rules(std::move(rules), 1, tn, nn, kLevels);
  for (GlrTableConstruction c : {GlrTableConstruction::LegacyRowBisim, GlrTableConstruction::ExperimentalCoreMerged}) {
    ScopedEnv env("KESTRUM_GLR_TABLE_CONSTRUCTION", c == GlrTableConstruction::LegacyRowBisim ? "row-bisim" : "core-lac");
    ScopedEnv inline_units("KESTRUM_ROW_BISIM_UNIT_REDUCTION_INLINING", "1");
    const GLRTable t = build_with_default_construction(tg.g, c);
    EXPECT_TRUE(lr_test::glr_accepts(t, {0})) << construction_name(c);
    EXPECT_FALSE(lr_test::glr_accepts(t, {})) << construction_name(c);
    EXPECT_FALSE(lr_test::glr_accepts(t, {0, 0})) << construction_name(c);
  }
}

}  // namespace
}  // namespace kestrum::table_optimize
