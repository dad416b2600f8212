#include "parse_table/glr_table.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace kestrum::parse_table {
namespace {

GLRTable two_state_table() {
  GLRTable t;
  t.num_states = 2;
  t.num_terminals = 3;
  t.action.push_back(ActionRow::from_pairs({{0, Action::shift(1, false)}}));
  t.action.push_back(ActionRow::from_pairs({{kEofTerminal, Action::accept()}}));
  t.goto_.push_back(GotoRow::from_pairs({{5, GotoEntry{1, false}}}));
  t.goto_.emplace_back();
  return t;
}

std::string violation(const GLRTable& t, const char* label = "check") {
  auto r = catch_internal_invariant([&] { t.validate_structure(label); });
  return r.ok() ? "" : r.error().message();
}

TEST(ValidateStructureTest, WellFormedTablesPass) {
  EXPECT_EQ(violation(GLRTable{}), "");
  GLRTable t = two_state_table();
  EXPECT_EQ(violation(t), "");
  // Terminals are not checked, nor pop counts; a forwarded shift's terminal
  // may lie anywhere.
  t.action[1].insert(999999, Action::reduce(4, 100));
  t.action[0].insert(1, Action::split(std::nullopt, {{1, 9}}, false));
  t.forwarded_shifts.emplace(1, 4000000000u);
  EXPECT_EQ(violation(t), "");
}

TEST(ValidateStructureTest, Messages) {
  struct Case {
    const char* name;
    void (*edit)(GLRTable&);
    const char* message;
  };
  const Case cases[] = {
      {"action rows", [](GLRTable& t) { t.action.pop_back(); },
       "lbl: action row count 1 does not match num_states 2"},
      {"goto rows", [](GLRTable& t) { t.goto_.emplace_back(); },
       "lbl: goto row count 3 does not match num_states 2"},
      {"advance rows", [](GLRTable& t) { t.advance.emplace_back(4); },
       "lbl: advance row count 1 does not match num_states 2"},
      {"shift", [](GLRTable& t) { t.action[1].insert(2, Action::shift(2, false)); },
       "lbl: state 1 terminal 2 has invalid Action::Shift target 2 >= num_states 2"},
      {"stack shifts",
       [](GLRTable& t) { t.action[0].insert(1, Action::stack_shifts({{0, {1}}, {1, {0, 7}}})); },
       "lbl: state 0 terminal 1 has invalid Action::StackShifts[1].pushes[1] target 7 >= "
       "num_states 2"},
      {"guard state",
       [](GLRTable& t) {
         t.action[0].insert(1, Action::guarded_stack_shifts({{{{0, {0}}, {1, {1, 5}}}, 0, {9}}}));
       },
       "lbl: state 0 terminal 1 has invalid Action::GuardedStackShifts[0].guards[1].states[1] "
       "target 5 >= num_states 2"},
      {"guarded push",
       [](GLRTable& t) { t.action[0].insert(1, Action::guarded_stack_shifts({{{}, 0, {1, 3}}})); },
       "lbl: state 0 terminal 1 has invalid Action::GuardedStackShifts[0].pushes[1] target 3 >= "
       "num_states 2"},
      {"split",
       [](GLRTable& t) { t.action[0].insert(1, Action::split(GotoEntry{6, true}, {}, true)); },
       "lbl: state 0 terminal 1 has invalid Action::Split.shift target 6 >= num_states 2"},
      {"replace shifts",
       [](GLRTable& t) {
         t.action[0].insert(1, Action::replace_shifts(std::vector<std::uint32_t>{0, 1, 2}));
       },
       "lbl: state 0 terminal 1 has invalid Action::ReplaceShifts[2] target 2 >= num_states 2"},
      {"goto", [](GLRTable& t) { t.goto_[1].insert(8, GotoEntry{2, false}); },
       "lbl: state 1 nonterminal 8 has invalid goto target 2 >= num_states 2"},
      {"forwarded", [](GLRTable& t) { t.forwarded_shifts.emplace(2, 7); },
       "lbl: forwarded_shifts has invalid state 2 for terminal 7 >= num_states 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GLRTable t = two_state_table();
    c.edit(t);
    EXPECT_EQ(violation(t, "lbl"), c.message);
    EXPECT_EQ(t.structure_error("lbl").value_or(""), c.message);
  }
  // The highest valid goto target passes.
  GLRTable t = two_state_table();
  t.goto_[1].insert(8, GotoEntry{1, false});
  EXPECT_EQ(violation(t), "");
}

GLRTable table_with_start_name(std::string name) {
  GLRTable t;
  t.rules.push_back(grammar::Rule{1, {Symbol::nonterminal(0)}});
  t.nonterminal_display_names = {"root", std::move(name)};
  return t;
}

const std::string kNullable(kNullableStartMarker);
const std::string kEndIds(kEndTokenIdsMarker);

TEST(StartNameFlagsTest, NoStartName) {
  GLRTable t;
  t.nonterminal_display_names = {"x"};
  EXPECT_FALSE(t.embedded_start_nullable());
  t.set_embedded_start_nullable(true);
  EXPECT_EQ(t.nonterminal_display_names, std::vector<std::string>{"x"});
  EXPECT_TRUE(t.embedded_end_token_ids().empty());
  // A start rule whose left-hand side has no display name.
  t.rules.push_back(grammar::Rule{4, {}});
  t.set_embedded_start_nullable(true);
  EXPECT_FALSE(t.embedded_start_nullable());
}

TEST(StartNameFlagsTest, NullableMarker) {
  EXPECT_EQ(kNullable.size(), 32u);
  EXPECT_EQ(kEndIds.size(), 32u);
  GLRTable exact = table_with_start_name(kNullable);
  EXPECT_TRUE(exact.embedded_start_nullable());
  exact.set_embedded_start_nullable(false);
  EXPECT_EQ(exact.nonterminal_display_names[1], "");
  EXPECT_FALSE(table_with_start_name(kNullable.substr(1)).embedded_start_nullable());

  GLRTable t = table_with_start_name("start");
  t.set_embedded_start_nullable(true);
  t.set_embedded_start_nullable(true);
  EXPECT_EQ(t.nonterminal_display_names[1], "start" + kNullable);
  EXPECT_TRUE(t.embedded_start_nullable());
  t.set_embedded_start_nullable(false);
  EXPECT_EQ(t.nonterminal_display_names[1], "start");
  EXPECT_EQ(t.nonterminal_display_names[0], "root");
}

TEST(StartNameFlagsTest, EndTokenIds) {
  const std::string id_text = "7,,+8,-9, 10,x,4294967296,007";
  GLRTable t = table_with_start_name("s" + kEndIds + id_text + kNullable);
  EXPECT_EQ(t.embedded_end_token_ids(), (std::vector<std::uint32_t>{7, 8, 7}));
  EXPECT_TRUE(t.embedded_start_nullable());
  GLRTable two = table_with_start_name(kEndIds + "1,2" + kEndIds + "3,4294967295");
  EXPECT_EQ(two.embedded_end_token_ids(), (std::vector<std::uint32_t>{3, 4294967295u}));
  EXPECT_TRUE(table_with_start_name("plain").embedded_end_token_ids().empty());
  EXPECT_TRUE(table_with_start_name(kEndIds).embedded_end_token_ids().empty());
  EXPECT_TRUE(table_with_start_name(kEndIds + "++1,+").embedded_end_token_ids().empty());
}

TEST(GLRTableTest, DebugTextNamesEveryField) {
  GLRTable t = two_state_table();
  t.nonterminal_display_names = {"a\"b"};
  t.direct_regular_wide_frontiers.push_back({0, 1, {1}});
  const std::string s = t.debug_string();
  for (const char* field :
       {"GLRTable { action: [Sparse(Inline([(0, Shift(1, false))])), ", "goto: [Inline([(5, (1, false))]), Inline([])]",
        "num_states: 2", "num_terminals: 3", "num_rules: 0", "rules: []",
        "nonterminal_display_names: [\"a\\\"b\"]", "construction: LegacyRowBisim",
        "admission_policy: RowPresenceExact", "advance: []", "unconditional_advance: []",
        "forwarded_shifts: {}", "control_terminals: {}", "skip_terminals: {}",
        "guarded_shift_index: []",
        "direct_regular_wide_frontiers: [DirectRegularWideFrontierDescriptor { source_state: 0, "
        "terminal: 1, target_states: [1] }] }"})
    EXPECT_NE(s.find(field), std::string::npos) << field << "\n" << s;
}

}  // namespace
}  // namespace kestrum::parse_table
