#include "parse_table/row_emit.h"

#include <gtest/gtest.h>

#include "parse_table/lalr_build.h"
#include "support/lr_test_support.h"

namespace kestrum::parse_table {
namespace {

using lr_test::make_grammar;

PendingTable rows_with_cells(std::size_t cells, bool with_eof) {
  PendingTable t;
  t.pending.resize(1);
  t.gotos.resize(1);
  // Inserted in descending order: emission must sort.
  for (std::size_t i = cells; i-- > 0;)
    t.pending[0][static_cast<std::uint32_t>(i)].reduces.push_back({0, 1});
  if (with_eof) t.pending[0][kEofTerminal].accept = true;
  return t;
}

TEST(RowEmitTest, EmptyTableHasNoStatesAndCopiesGrammarData) {
  auto tg = make_grammar("a", {"Z=S", "S=a"});
  GLRTable t = finish_table(tg.g, PendingTable{}, GlrTableConstruction::Lalr,
                            AdmissionPolicy::ExactSimulation);
  EXPECT_EQ(t.num_states, 0u);
  EXPECT_TRUE(t.action.empty());
  EXPECT_EQ(t.num_rules, 2u);
  EXPECT_EQ(t.rules, tg.g.rules);
  EXPECT_EQ(t.nonterminal_display_names, tg.g.nonterminal_display_names);
  EXPECT_EQ(t.construction, GlrTableConstruction::Lalr);
  EXPECT_EQ(t.admission_policy, AdmissionPolicy::ExactSimulation);
  EXPECT_TRUE(t.advance.empty());
}

TEST(RowEmitTest, RowFormFollowsTheCellCountAndCellsAscend) {
  auto tg = make_grammar("abcdefghij", {"Z=S", "S=a"});
  for (const auto& [cells, eof, form] :
       std::vector<std::tuple<std::size_t, bool, ActionSparseRow::Form>>{
           {8, false, ActionSparseRow::Form::Inline},
           {7, true, ActionSparseRow::Form::Inline},
           {9, false, ActionSparseRow::Form::Sorted},
           {8, true, ActionSparseRow::Form::Sorted}}) {
    GLRTable t = finish_table(tg.g, rows_with_cells(cells, eof),
                              GlrTableConstruction::LegacyRowBisim,
                              AdmissionPolicy::RowPresenceExact);
    ASSERT_EQ(t.num_states, 1u);
    const ActionSparseRow* row = t.action[0].as_sparse();
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->form(), form) << cells << " cells, eof " << eof;
    std::vector<std::uint32_t> keys;
    t.action[0].for_each_key([&](std::uint32_t k) { keys.push_back(k); });
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    if (eof) {
      EXPECT_EQ(keys.back(), kEofTerminal);
      EXPECT_EQ(*t.action[0].get(kEofTerminal), Action::accept());
    }
  }
}

TEST(RowEmitTest, GotoRowsAreInlineUpToEightEntries) {
  for (std::size_t n : {8u, 9u}) {
    GotoMap m;
    for (std::uint32_t i = 0; i < n; ++i) set_goto(m, i, GotoEntry{i + 1, false});
    GotoRow row = emit_goto_row(m);
    EXPECT_EQ(row.form(), n > 8 ? GotoRow::Form::Large : GotoRow::Form::Inline);
    for (std::uint32_t i = 0; i < n; ++i) EXPECT_EQ(row.get(i)->target, i + 1);
  }
}

TEST(RowEmitTest, EarlyIdentityQuotientMergesOnlyIdenticalRows) {
  // After "a x" and "b x" the rows are the same reduce; the states after
  // "a" and "b" differ only in shift targets that merge, so they stay.
  auto tg = make_grammar("abx", {"Z=S", "S=ax", "S=bx"});
  GLRTable plain = build_lalr_table_impl(tg.g, false);
  GLRTable merged = build_lalr_table_impl(tg.g, true);
  ASSERT_EQ(plain.num_states, 6u);
  ASSERT_EQ(merged.num_states, 5u);
  const auto ax = lr_test::follow_path(merged, tg, "ax");
  const auto bx = lr_test::follow_path(merged, tg, "bx");
  ASSERT_TRUE(ax && bx);
  EXPECT_EQ(*ax, *bx);
  EXPECT_NE(lr_test::follow_path(merged, tg, "a"), lr_test::follow_path(merged, tg, "b"));
  EXPECT_EQ(*merged.action[*ax].get(kEofTerminal), Action::reduce(tg.nt('S'), 1));
  // In the plain table the two reduce states are 4 and 5; the later one
  // disappears and nothing moves below it.
  EXPECT_EQ(*lr_test::follow_path(plain, tg, "ax"), 4u);
  EXPECT_EQ(*lr_test::follow_path(plain, tg, "bx"), 5u);
  EXPECT_EQ(*ax, 4u);
  for (const GLRTable* t : {&plain, &merged})
    EXPECT_EQ(lr_test::language_mismatch(*t, tg.g, 4), "");
}

TEST(RowEmitTest, QuotientWithoutIdenticalRowsKeepsNumbering) {
  auto tg = make_grammar("abc", {"Z=S", "S=abc"});
  GLRTable plain = build_lalr_table_impl(tg.g, false);
  GLRTable merged = build_lalr_table_impl(tg.g, true);
  EXPECT_EQ(plain.num_states, 5u);
  EXPECT_EQ(plain, merged);
}

}  // namespace
}  // namespace kestrum::parse_table
