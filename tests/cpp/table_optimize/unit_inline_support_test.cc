// The pass budget, undo log and dependency index, and the run-time
// predecessors and states at depth: the predecessors are checked against
// the stacks a random walk over the table actually builds.
#include "table_optimize/unit_inline_support.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "table_optimize/state_predecessors.h"
#include "table_optimize_test_support.h"

namespace kestrum::table_optimize {

namespace {

TEST(UnitInlineBudgetTest, LimitsFromTheEnvironment) {
  const char* kName = "KESTRUM_UNIT_REDUCTION_INLINE_MAX_ITERATIONS";
  for (const auto& [value, want] : std::vector<std::pair<std::optional<std::string>, std::size_t>>{
           {std::nullopt, 64}, {"0", 64}, {"", 64}, {"abc", 64}, {" 10", 64}, {"-3", 64}, {"+", 64},
           {"+10", 10}, {"10", 10}, {"18446744073709551616", 64}, {"18446744073709551615", 18446744073709551615ull}}) {
    ScopedEnv env(kName, value);
    EXPECT_EQ(UnitInlineBudget::from_env().max_iterations, want) << value.value_or("(unset)");
  }
  ScopedEnv ms("KESTRUM_UNIT_REDUCTION_INLINE_MAX_MS", "100000000000000000000");
  const unsigned __int128 big = static_cast<unsigned __int128>(10000000000ull) * 10000000000ull;
  EXPECT_TRUE(UnitInlineBudget::from_env().max_ms == big);
}

TEST(UnitInlineBudgetTest, TheFirstReasonStays) {
  ScopedEnv cells("KESTRUM_UNIT_REDUCTION_INLINE_MAX_CELLS", "2");
  ScopedEnv ms("KESTRUM_UNIT_REDUCTION_INLINE_MAX_MS", std::nullopt);
  UnitInlineBudget b = UnitInlineBudget::from_env();
  EXPECT_TRUE(b.charge_cell());
  EXPECT_TRUE(b.charge_cell());
  EXPECT_FALSE(b.aborted());
  EXPECT_FALSE(b.charge_cell());
  EXPECT_FALSE(b.charge_cell());
  b.max_ms = 0;
  b.start -= std::chrono::milliseconds(5);
  EXPECT_FALSE(b.check_time());
  EXPECT_EQ(b.reason(), UnitInlineAbort::Cells);
  EXPECT_EQ(unit_inline_abort_name(b.reason()), "cells");
  EXPECT_EQ(b.cells(), 4u);
  const UnitInlineBudget w = b.worker_copy(7);
  EXPECT_FALSE(w.aborted());
  EXPECT_EQ(w.cells(), 0u);
  EXPECT_EQ(w.max_stack_effect_visits, 7u);
  EXPECT_EQ(w.max_cells, 2u);
}

TEST(UnitInlineUndoTest, RollbackRestoresCellsRowsAndCounts) {
  GLRTable t = table_of(2, {{{0, Action::shift(1, false)}}, {{1, Action::reduce(0, 1)}}});
  t.rebuild_advance_rows_from_actions();
  const GLRTable before = t;
  UnitInlineUndo undo(t);
  // Changed twice: the first recording wins.
  undo.record_cell(t, 0, 0);
  t.action[0].insert(0, Action::shift(0, false));
  undo.record_cell(t, 0, 0);
  t.action[0].insert(0, Action::accept());
  // A cell without an action gains one; a cell loses its action.
  undo.record_cell(t, 0, 1);
  t.action[0].insert(1, Action::reduce(0, 2));
  t.advance[0].set(1);
  undo.record_cell(t, 1, 1);
  t.action[1].remove(1);
  // A state made during the pass is not recorded and is dropped.
  t.action.push_back(ActionRow::from_pairs({{0, Action::accept()}}));
  t.goto_.push_back(GotoRow{});
  t.advance.push_back(BitSet(3));
  t.num_states = 3;
  undo.record_cell(t, 2, 0);
  EXPECT_EQ(undo.changed_original_states(), (std::vector<std::uint32_t>{0, 1}));
  std::move(undo).rollback(t);
  EXPECT_EQ(t, before);

  // Advance rows kept for only some states are neither saved nor restored.
  GLRTable u = table_of(1, {{{0, Action::accept()}}, {}});
  u.advance.push_back(BitSet(2));
  UnitInlineUndo undo2(u);
  undo2.record_cell(u, 0, 0);
  u.advance[0].set(0);
  std::move(undo2).rollback(u);
  EXPECT_TRUE(u.advance[0].contains(0));
}

TEST(UnitInlineDependenciesTest, WorklistHoldsChangesAndTheirReaders) {
  using Cell = UnitInlineDependencies::Cell;
  UnitInlineDependencies d;
  const std::vector<Cell> changed{{3, 1}, {0, 2}, {3, 1}};
  EXPECT_EQ(d.worklist_for_changes(changed), (std::vector<Cell>{{0, 2}, {3, 1}}));
  d.record_reads({{{5, 0}, {3, 1}}, {{5, 0}, {3, 1}}, {{3, 1}, {3, 1}}, {{1, 1}, {0, 2}}});
  EXPECT_EQ(d.worklist_for_changes(std::vector<Cell>{{3, 1}}), (std::vector<Cell>{{3, 1}, {5, 0}}));
  EXPECT_EQ(d.worklist_for_changes(std::vector<Cell>{{5, 0}}), (std::vector<Cell>{{5, 0}}));
}

TEST(GotoSubsetTest, TargetsAndFlagsMustMatch) {
  GLRTable t = table_of(1, {{}, {}, {}, {}},
                        {{}, {{0, GotoEntry{2, false}}}, {{0, GotoEntry{2, false}}, {1, GotoEntry{3, true}}},
                         {{0, GotoEntry{2, true}}}});
  EXPECT_FALSE(goto_row_is_target_compatible_subset(t.goto_, 0, 0));
  EXPECT_TRUE(goto_row_is_target_compatible_subset(t.goto_, 1, 1));
  EXPECT_TRUE(goto_row_is_target_compatible_subset(t.goto_, 1, 2));
  EXPECT_FALSE(goto_row_is_target_compatible_subset(t.goto_, 2, 1));
  EXPECT_FALSE(goto_row_is_target_compatible_subset(t.goto_, 1, 3));
  EXPECT_THROW((void)goto_row_is_target_compatible_subset(t.goto_, 1, 4), InternalInvariantViolation);
}

std::vector<StateList> identity_seeds(std::uint32_t n) {
  std::vector<StateList> seeds;
  for (std::uint32_t s = 0; s < n; ++s) seeds.push_back({s});
  return seeds;
}

TEST(StatePredecessorsTest, ReplacingTransitionsInherit) {
  GLRTable t = table_of(2, {{{0, Action::shift(3, false)}, {1, Action::split(GotoEntry{2, true}, {{0, 1}}, false)}},
                            {},
                            {},
                            {{0, Action::shift(4, true)}},
                            {}},
                        {{}, {{0, GotoEntry{1, false}}}});
  const auto seeds = identity_seeds(5);
  StatePredecessors none = build_runtime_state_predecessors(t, 0, seeds);
  EXPECT_EQ(none[3], StateList{0});
  EXPECT_TRUE(none[4].empty());
  EXPECT_EQ(none[1], StateList{1});  // the goto of state 1 pushes 1 onto 1
  StatePredecessors swept = build_runtime_state_predecessors(t, 5, seeds);
  EXPECT_EQ(swept[4], StateList{0});
  // 2 replaces state 0, which has nothing below it.
  EXPECT_TRUE(swept[2].empty());
  EXPECT_THROW((void)build_runtime_state_predecessors(t, 6, seeds), InternalInvariantViolation);
}

// Soundness against real stacks: every state seen directly below another
// (or d levels below) on a stack that a random walk over the table builds
// is listed by the predecessors (and by states_at_depth).
TEST(StatePredecessorsTest, CoverEveryStackAWalkBuilds) {
  std::mt19937 rng(9);
  for (int round = 0; round < 50; ++round) {
    const std::uint32_t n = 3 + round % 8;
    std::vector<Row> rows(n);
    std::vector<Gotos> gotos(n);
    for (std::uint32_t s = 0; s < n; ++s) {
      for (std::uint32_t term = 0; term < 3; ++term)
        if (rng() % 2) rows[s].emplace_back(term, Action::shift(rng() % n, rng() % 3 == 0));
      if (rng() % 2) gotos[s].emplace_back(0, GotoEntry{static_cast<std::uint32_t>(rng() % n), rng() % 3 == 0});
    }
    const GLRTable t = table_of(3, rows, gotos);
    const StatePredecessors preds = build_runtime_state_predecessors(t, n, identity_seeds(n));
    ScopedEnv visits("KESTRUM_UNIT_REDUCTION_INLINE_MAX_STACK_VISITS", std::nullopt);
    UnitInlineBudget budget = UnitInlineBudget::from_env();
    StatesAtDepthMemo memo;
    for (int walk = 0; walk < 40; ++walk) {
      std::vector<std::uint32_t> stack{0};
      for (int step = 0; step < 12; ++step) {
        std::vector<std::pair<std::uint32_t, bool>> moves;
        t.action[stack.back()].for_each([&](std::uint32_t, const Action& a) {
          const auto* sh = a.get_if<Action::Shift>();
          moves.emplace_back(sh->target, sh->replace);
        });
        t.goto_[stack.back()].for_each([&](std::uint32_t, const GotoEntry& e) { moves.emplace_back(e.target, e.replace); });
        if (moves.empty()) break;
        const auto [to, replace] = moves[rng() % moves.size()];
        if (replace)
          stack.back() = to;
        else
          stack.push_back(to);
        for (std::uint32_t d = 1; d < stack.size(); ++d) {
          const std::uint32_t top = stack.back(), below = stack[stack.size() - 1 - d];
          if (d == 1) {
            EXPECT_TRUE(std::ranges::binary_search(preds[top], below));
          }
          const StateList* at = states_at_depth(preds, top, d, memo, budget);
          ASSERT_NE(at, nullptr);
          EXPECT_TRUE(std::ranges::binary_search(*at, below));
        }
      }
    }
  }
}

TEST(StatesAtDepthTest, MemoBudgetAndBothUnionForms) {
  // A chain 0 <- 1 <- 2 <- 3 with identity seeds.
  GLRTable t = table_of(1, {{{0, Action::shift(1, false)}}, {{0, Action::shift(2, false)}},
                            {{0, Action::shift(3, false)}}, {}});
  const StatePredecessors preds = build_runtime_state_predecessors(t, 4, identity_seeds(4));
  ScopedEnv visits("KESTRUM_UNIT_REDUCTION_INLINE_MAX_STACK_VISITS", std::nullopt);
  UnitInlineBudget budget = UnitInlineBudget::from_env();
  StatesAtDepthMemo memo;
  EXPECT_EQ(*states_at_depth(preds, 3, 0, memo, budget), StateList{3});
  EXPECT_EQ(budget.stack_effect_visits(), 0u);
  EXPECT_EQ(*states_at_depth(preds, 3, 2, memo, budget), StateList{1});
  EXPECT_EQ(budget.stack_effect_visits(), 2u);
  EXPECT_EQ(*states_at_depth(preds, 3, 2, memo, budget), StateList{1});
  EXPECT_EQ(budget.stack_effect_visits(), 2u);
  // Nothing below state 0: recorded as none, answered from the memo.
  EXPECT_EQ(states_at_depth(preds, 3, 4, memo, budget), nullptr);
  const std::size_t after = budget.stack_effect_visits();
  EXPECT_EQ(states_at_depth(preds, 3, 4, memo, budget), nullptr);
  EXPECT_EQ(budget.stack_effect_visits(), after);
  // An aborted budget answers none and records nothing.
  budget.record(UnitInlineAbort::Cells);
  StatesAtDepthMemo fresh;
  EXPECT_EQ(states_at_depth(preds, 3, 1, fresh, budget), nullptr);
  EXPECT_TRUE(fresh.empty());

  // A wide table: the bit-vector union gives what the plain union gives.
  constexpr std::uint32_t kWide = 300;
  std::vector<Row> rows(kWide);
  std::mt19937 rng(4);
  for (std::uint32_t s = 0; s < kWide; ++s)
    for (std::uint32_t term = 0; term < 40; ++term) rows[s].emplace_back(term, Action::shift(rng() % kWide, false));
  const GLRTable w = table_of(40, rows);
  const StatePredecessors wp = build_runtime_state_predecessors(w, 0, identity_seeds(kWide));
  UnitInlineBudget b2 = UnitInlineBudget::from_env();
  StatesAtDepthMemo m2;
  for (std::uint32_t s = 0; s < 20; ++s) {
    std::set<std::uint32_t> cur{s};
    for (std::uint32_t d = 1; d <= 3; ++d) {
      std::set<std::uint32_t> next;
      for (std::uint32_t q : cur) next.insert(wp[q].begin(), wp[q].end());
      cur = next;
      const StateList* got = states_at_depth(wp, s, d, m2, b2);
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(std::vector<std::uint32_t>(got->begin(), got->end()), std::vector<std::uint32_t>(cur.begin(), cur.end()));
    }
  }
}

}  // namespace
}  // namespace kestrum::table_optimize
