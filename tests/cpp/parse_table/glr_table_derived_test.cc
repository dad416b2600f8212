#include <gtest/gtest.h>

#include <random>

#include <tbb/task_arena.h>

#include "parse_table/glr_table.h"

namespace kestrum::parse_table {
namespace {

std::vector<std::uint64_t> ones(const BitSet& b) {
  std::vector<std::uint64_t> v;
  for (auto i : b.iter_ones()) v.push_back(i);
  return v;
}

GLRTable table_of(std::uint32_t num_terminals, std::vector<ActionRow> rows) {
  GLRTable t;
  t.num_terminals = num_terminals;
  t.num_states = static_cast<std::uint32_t>(rows.size());
  t.action = std::move(rows);
  t.goto_.resize(t.num_states);
  return t;
}

TEST(DerivedRowsTest, PresenceAndUnconditionalRows) {
  GLRTable t = table_of(
      4, {ActionRow::from_pairs({{kEofTerminal, Action::accept()}}),
          ActionRow::from_pairs({{0, Action::shift(1, false)},
                                 {1, Action::reduce(2, 1)},
                                 {2, Action::split(GotoEntry{1, false}, {{2, 1}}, false)},
                                 {3, Action::split(std::nullopt, {{2, 1}, {3, 1}}, false)},
                                 {4, Action::skip()}}),  // key == num_terminals: ignored
          ActionRow::from_pairs({{1, Action::replace_shifts(std::vector<std::uint32_t>{0})},
                                 {2, Action::skip()},
                                 {3, Action::stack_shifts({{0, {1}}})}})});
  t.rebuild_advance_rows_from_actions();
  t.rebuild_unconditional_advance_rows();
  ASSERT_EQ(t.advance.size(), 3u);
  EXPECT_EQ(t.advance[0].len(), 5u);
  EXPECT_EQ(ones(t.advance[0]), (std::vector<std::uint64_t>{4}));
  EXPECT_EQ(ones(t.advance[1]), (std::vector<std::uint64_t>{0, 1, 2, 3}));
  EXPECT_EQ(t.unconditional_advance[0].len(), 4u);
  EXPECT_TRUE(t.unconditional_advance[0].is_empty());
  EXPECT_EQ(ones(t.unconditional_advance[1]), (std::vector<std::uint64_t>{0, 2}));
  EXPECT_EQ(ones(t.unconditional_advance[2]), (std::vector<std::uint64_t>{1, 2}));
}

TEST(DerivedRowsTest, DefaultRowUnconditionalMatchesPerTerminalRule) {
  // Default Shift with exceptions: none, a Reduce, a Skip.
  std::vector<std::pair<std::uint32_t, Action>> p;
  for (std::uint32_t t = 0; t < 12; ++t) {
    if (t == 3) continue;
    p.emplace_back(t, t == 5 ? Action::reduce(1, 1) : t == 7 ? Action::skip()
                                                             : Action::shift(2, false));
  }
  ActionRow row = ActionRow::from_pairs(p);
  row.compress_default(12);
  ASSERT_EQ(row.form(), ActionRow::Form::Default);
  ActionRow sparse = ActionRow::from_pairs(p);
  EXPECT_EQ(action_unconditional_advance_row(row, 12),
            action_unconditional_advance_row(sparse, 12));
  EXPECT_EQ(ones(action_unconditional_advance_row(row, 12)),
            (std::vector<std::uint64_t>{0, 1, 2, 4, 6, 7, 8, 9, 10, 11}));
}

TEST(DerivedRowsTest, ExtendAdvanceRows) {
  std::vector<ActionRow> rows;
  for (std::uint32_t i = 0; i < 7; ++i) rows.push_back(ActionRow::from_pairs({{i % 3, Action::accept()}}));
  GLRTable t = table_of(3, rows);
  t.extend_advance_rows_from_actions();
  EXPECT_TRUE(t.advance.empty());
  t.rebuild_advance_rows_from_actions();
  t.advance.resize(5);
  t.extend_advance_rows_from_actions();
  ASSERT_EQ(t.advance.size(), 7u);
  EXPECT_EQ(ones(t.advance[5]), (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(ones(t.advance[6]), (std::vector<std::uint64_t>{0}));
}

TEST(DerivedRowsTest, AdvanceRowIntersects) {
  GLRTable t = table_of(4, {ActionRow::from_pairs({{1, Action::accept()}, {kEofTerminal, Action::accept()}})});
  BitSet eof(5);
  eof.set(4);
  BitSet two(5);
  two.set(2);
  BitSet wide(500);
  wide.set(1);
  // Without advance rows the action row answers.
  EXPECT_TRUE(t.advance_row_intersects(0, eof));
  EXPECT_FALSE(t.advance_row_intersects(0, two));
  EXPECT_TRUE(t.advance_row_intersects(0, wide));
  EXPECT_FALSE(t.advance_row_intersects(1, eof));
  t.rebuild_advance_rows_from_actions();
  EXPECT_TRUE(t.advance_row_intersects(0, eof));
  EXPECT_FALSE(t.advance_row_intersects(0, two));
  EXPECT_TRUE(t.advance_row_intersects(0, wide));
  EXPECT_FALSE(t.advance_row_intersects(7, eof));
}

TEST(AmbiguityTest, Kinds) {
  using K = ActionAmbiguity::Kind;
  const struct {
    const char* name;
    Action action;
    std::optional<ActionAmbiguity> expected;
  } cases[] = {
      {"split one reduce", Action::split(std::nullopt, {{1, 1}}, false), std::nullopt},
      {"split reduce and accept", Action::split(std::nullopt, {{1, 1}}, true),
       ActionAmbiguity{K::Split, 2}},
      {"split shift and two reduces", Action::split(GotoEntry{1, false}, {{1, 1}, {2, 1}}, false),
       ActionAmbiguity{K::Split, 3}},
      {"one stack shift", Action::stack_shifts({{0, {1}}}), std::nullopt},
      {"two stack shifts", Action::stack_shifts({{0, {1}}, {1, {2}}}),
       ActionAmbiguity{K::StackShifts, 2}},
      {"disjoint guards", Action::guarded_stack_shifts({{{{1, {1, 2}}}, 0, {}}, {{{1, {3}}}, 0, {}}}),
       std::nullopt},
      {"overlapping guards",
       Action::guarded_stack_shifts({{{{1, {1, 2}}}, 0, {}}, {{{1, {2, 3}}}, 0, {}}}),
       ActionAmbiguity{K::GuardedStackShifts, 2}},
      {"unguarded against satisfiable",
       Action::guarded_stack_shifts({{{}, 0, {}}, {{{4, {9}}}, 0, {}}, {{{0, {}}}, 0, {}}}),
       ActionAmbiguity{K::GuardedStackShifts, 3}},
      {"unsatisfiable conflicts with nothing",
       Action::guarded_stack_shifts({{{{0, {1}}, {0, {2}}}, 0, {}}, {{}, 0, {}}}), std::nullopt},
      {"different depths conflict",
       Action::guarded_stack_shifts({{{{0, {1}}}, 0, {}}, {{{1, {1}}}, 0, {}}}),
       ActionAmbiguity{K::GuardedStackShifts, 2}},
      {"shift", Action::shift(1, false), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(action_ambiguity(c.action), c.expected);
  }
  GLRTable t = table_of(2, {ActionRow::from_pairs({{0, Action::shift(0, false)}})});
  EXPECT_FALSE(t.has_ambiguity());
  EXPECT_FALSE(t.has_guarded_stack_shifts());
  t.action[0].insert(1, Action::guarded_stack_shifts({{{{0, {0}}}, 0, {}}}));
  EXPECT_FALSE(t.has_ambiguity());
  EXPECT_TRUE(t.has_guarded_stack_shifts());
  t.action[0].insert(kEofTerminal, Action::split(std::nullopt, {}, true));
  EXPECT_FALSE(t.has_ambiguity());
  t.action[0].insert(kEofTerminal, Action::split(std::nullopt, {{1, 1}}, true));
  EXPECT_TRUE(t.has_ambiguity());
}

TEST(GuardConstraintsTest, Intersection) {
  auto c = guarded_stack_shift_constraints({{1, {1, 2, 3}}, {0, {5}}, {1, {3, 2, 9}}});
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(*c, (GuardConstraints{{0, {5}}, {1, {2, 3}}}));
  EXPECT_FALSE(guarded_stack_shift_constraints({{1, {1}}, {1, {2}}}).has_value());
  EXPECT_FALSE(guarded_stack_shift_constraints({{1, {}}}).has_value());
  EXPECT_EQ(guarded_stack_shift_constraints({}), GuardConstraints{});
}

TEST(GuardedShiftIndexTest, CellIndex) {
  const std::vector<GuardedStackShift> shifts = {
      {{{1, {4, 4}}, {0, {2}}}, 1, {8}},  // two guards, state 4 listed twice at depth 1
      {{}, 0, {3}},
      {{{1, {4}}}, 2, {}},
      {{}, 0, {}},
  };
  const GuardedShiftCellIndex idx = guarded_shift_cell_index(shifts);
  EXPECT_EQ(idx.guard_pops, (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(idx.guard_counts, (std::vector<std::uint16_t>{2, 0, 1, 0}));
  EXPECT_EQ(idx.unguarded_indices, (std::vector<std::uint32_t>{1, 3}));
  EXPECT_EQ(idx.by_guard_key.size(), 2u);
  EXPECT_EQ(idx.by_guard_key.at({1, 4}), (std::vector<std::uint32_t>{0, 0, 2}));
  EXPECT_EQ(idx.by_guard_key.at({0, 2}), (std::vector<std::uint32_t>{0}));

  GLRTable t = table_of(3, {ActionRow::from_pairs({{1, Action::guarded_stack_shifts(shifts)},
                                                   {2, Action::guarded_stack_shifts({})},
                                                   {0, Action::shift(0, false)}}),
                            ActionRow()});
  t.rebuild_guarded_shift_index();
  ASSERT_EQ(t.guarded_shift_index.size(), 2u);
  EXPECT_EQ(t.guarded_shift_index[0].size(), 2u);
  EXPECT_EQ(t.guarded_shift_index[0].at(1), idx);
  EXPECT_EQ(t.guarded_shift_index[0].at(2), GuardedShiftCellIndex{});
  EXPECT_TRUE(t.guarded_shift_index[1].empty());
}

// Row counts on both sides of the parallel threshold, under pools of one
// and of four threads, give identical derived data.
TEST(DerivedRowsTest, PoolSizeDoesNotChangeResults) {
  for (std::uint32_t rows : {127u, 128u, 600u}) {
    std::mt19937 rng(rows);
    std::vector<ActionRow> action;
    for (std::uint32_t s = 0; s < rows; ++s) {
      std::vector<std::pair<std::uint32_t, Action>> p;
      for (std::uint32_t t = 0; t < 20; ++t) {
        switch (rng() % 5) {
          case 0: p.emplace_back(t, Action::shift(rng() % rows, false)); break;
          case 1: p.emplace_back(t, Action::reduce(1, 1)); break;
          case 2: p.emplace_back(t, Action::guarded_stack_shifts({{{{0, {s}}}, 0, {s}}})); break;
          default: break;
        }
      }
      action.push_back(ActionRow::from_pairs(p));
    }
    auto run = [&](int threads) {
      GLRTable t = table_of(20, action);
      tbb::task_arena arena(threads);
      arena.execute([&] {
        t.compress_default_action_rows();
        t.rebuild_advance_rows_from_actions();
        t.rebuild_unconditional_advance_rows();
        t.rebuild_guarded_shift_index();
      });
      return t;
    };
    const GLRTable one = run(1);
    const GLRTable four = run(4);
    EXPECT_EQ(one.advance, four.advance);
    EXPECT_EQ(one.unconditional_advance, four.unconditional_advance);
    EXPECT_EQ(one.guarded_shift_index, four.guarded_shift_index);
    ASSERT_EQ(one.action.size(), four.action.size());
    for (std::size_t i = 0; i < one.action.size(); ++i)
      EXPECT_TRUE(one.action[i].same_cells(four.action[i]));
  }
}

}  // namespace
}  // namespace kestrum::parse_table
