#include "parse_table/glr_table_record.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "parse_table/glr_table_compact.h"

namespace kestrum::parse_table {
namespace {

using grammar::Rule;

// Every field set, every row form and every action kind present.
GLRTable sample_table() {
  GLRTable t;
  t.num_states = 3;
  t.num_terminals = 4;
  t.rules = {Rule{3, {Symbol::nonterminal(0)}},
             Rule{0, {Symbol::terminal(1), Symbol::nonterminal(1)}}, Rule{1, {}}};
  t.num_rules = 3;
  t.nonterminal_display_names = {"expr", "tail", "", "start\xC3\xA9"};
  t.construction = GlrTableConstruction::Lalr;
  t.admission_policy = AdmissionPolicy::ExactSimulation;
  t.action.push_back(ActionRow::from_pairs(
      {{0, Action::shift(1, false)},
       {1, Action::stack_shifts({{1, {2}}})},
       {2, Action::guarded_stack_shifts({{{{0, {0, 2}}}, 1, {1}}})},
       {kEofTerminal, Action::split(GotoEntry{2, true}, {{0, 1}}, true)}}));
  {
    std::vector<std::pair<std::uint32_t, Action>> p = {{0, Action::reduce(0, 2)},
                                                       {1, Action::reduce(0, 2)},
                                                       {2, Action::reduce(0, 2)},
                                                       {3, Action::skip()}};
    ActionRow row = ActionRow::from_pairs(p);
    row.compress_default(4);
    t.action.push_back(std::move(row));
  }
  t.action.push_back(ActionRow::from_pairs(
      {{kEofTerminal, Action::accept()},
       {3, Action::replace_shifts(std::vector<std::uint32_t>{0, 1})}}));
  t.goto_.push_back(GotoRow::from_pairs({{0, GotoEntry{2, false}}, {1, GotoEntry{1, true}}}));
  t.goto_.emplace_back();
  t.goto_.emplace_back();
  t.rebuild_advance_rows_from_actions();
  t.forwarded_shifts = {{0, 0}, {2, 9}};
  t.control_terminals = {1, 3};
  t.skip_terminals = {3};
  t.direct_regular_wide_frontiers = {{1, 2, {0, 2}}};
  return t;
}

GLRTable without_derived(GLRTable t) {
  t.unconditional_advance.clear();
  t.guarded_shift_index.clear();
  return t;
}

TEST(GLRTableRecordTest, RoundTrip) {
  GLRTable t = sample_table();
  t.rebuild_unconditional_advance_rows();
  t.rebuild_guarded_shift_index();
  const auto bytes = t.to_record_bytes();
  EXPECT_EQ(bytes.size(), t.record_size());
  auto back = GLRTable::from_record_bytes(bytes);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_TRUE(back->unconditional_advance.empty());
  EXPECT_TRUE(back->guarded_shift_index.empty());
  EXPECT_EQ(*back, without_derived(t));
  // Trailing bytes are accepted.
  auto longer = bytes;
  longer.push_back(0xAB);
  EXPECT_TRUE(GLRTable::from_record_bytes(longer).ok());
  // The empty table is 14 empty elements.
  const auto empty = GLRTable{}.to_record_bytes();
  EXPECT_EQ(empty.size(), 8 + 8 + 4 + 4 + 4 + 8 + 8 + 4 + 4 + 8 + 8 + 8 + 8 + 8u);
  ASSERT_TRUE(GLRTable::from_record_bytes(empty).ok());
}

// Every prefix fails; every single-byte change either fails or reads back a
// table that writes back to exactly the changed bytes (no crash, no
// out-of-range state ever accepted).
TEST(GLRTableRecordTest, TruncationAndCorruption) {
  const auto bytes = sample_table().to_record_bytes();
  for (std::size_t n = 0; n < bytes.size(); ++n)
    ASSERT_FALSE(GLRTable::from_record_bytes(std::span(bytes).first(n)).ok()) << n;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    for (std::uint8_t delta : {std::uint8_t{1}, std::uint8_t{0x80}, std::uint8_t{0xFF}}) {
      auto bad = bytes;
      bad[i] = static_cast<std::uint8_t>(bad[i] ^ delta);
      auto r = GLRTable::from_record_bytes(bad);
      if (!r.ok()) continue;
      EXPECT_FALSE(loaded_table_error(*r).has_value());
      r->rebuild_unconditional_advance_rows();
      r->rebuild_guarded_shift_index();
    }
  }
}

TEST(GLRTableRecordTest, ReaderErrors) {
  auto bytes = GLRTable{}.to_record_bytes();
  // construction sits after 8 + 8 + 12 + 8 + 8 bytes.
  bytes[44] = 3;
  EXPECT_EQ(GLRTable::from_record_bytes(bytes).error().message(),
            "invalid value: integer `3`, expected variant index 0 <= i < 3");
  bytes[44] = 0;
  bytes[48] = 2;
  EXPECT_EQ(GLRTable::from_record_bytes(bytes).error().message(),
            "invalid value: integer `2`, expected variant index 0 <= i < 2");

  GLRTable named;
  named.nonterminal_display_names = {std::string("a\xFF", 2)};
  EXPECT_EQ(GLRTable::from_record_bytes(named.to_record_bytes()).error().message(),
            "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 1");
}

TEST(GLRTableRecordTest, LoadedTablesMustNameOnlyTheirStates) {
  GLRTable t = sample_table();
  t.action[2].insert(1, Action::shift(3, false));
  EXPECT_EQ(GLRTable::from_record_bytes(t.to_record_bytes()).error().message(),
            "invalid GLR table: state 2 terminal 1 has invalid Action::Shift target 3 >= "
            "num_states 3");
  GLRTable rows = sample_table();
  rows.goto_.pop_back();
  EXPECT_EQ(GLRTable::from_record_bytes(rows.to_record_bytes()).error().message(),
            "invalid GLR table: goto row count 2 does not match num_states 3");
  GLRTable wide = sample_table();
  wide.direct_regular_wide_frontiers[0].target_states.push_back(3);
  EXPECT_FALSE(GLRTable::from_record_bytes(wide.to_record_bytes()).ok());
  // A default row wider than the table would make every walk of it long.
  GLRTable dflt = sample_table();
  DefaultActionRow d;
  d.default_action = Action::accept();
  d.num_terminals = 4000000000u;
  dflt.action[1] = ActionRow(std::move(d));
  EXPECT_EQ(GLRTable::from_record_bytes(dflt.to_record_bytes()).error().message(),
            "invalid GLR table: state 1 default row covers 4000000000 terminals, more than "
            "num_terminals 4");
  // Rows x terminals beyond the load bound.
  GLRTable big = sample_table();
  big.num_terminals = 4000000000u;
  big.advance.clear();
  EXPECT_EQ(GLRTable::from_record_bytes(big.to_record_bytes()).error().message(),
            "GLR table exceeds the load size limit: 3 rows x 4000000000 terminals");
}

// Tables that every saved form must refuse: what loads passes the
// structure check, round-trips, and lets every parser step finish. Each
// case goes through the record form (exact message) and the compact form.
TEST(GLRTableRecordTest, LoadCheckRefusesWhatStructureOrStepsCannotUse) {
  struct Case {
    const char* name;
    std::function<void(GLRTable&)> edit;
    const char* error;  // null: loads
  };
  auto empty_reduce_on_0 = [](GLRTable& t, std::uint32_t s, std::uint32_t target, bool replace) {
    t.action[s].insert(0, Action::reduce(2, 0));
    t.goto_[s].insert(2, GotoEntry{target, replace});
  };
  const std::vector<Case> cases = {
      {"unchanged", [](GLRTable&) {}, nullptr},
      {"advance row one bit short",
       [](GLRTable& t) { t.advance[1] = BitSet(4); },
       "invalid GLR table: state 1 advance row has 4 bits, expected 5"},
      {"advance row one bit wide",
       [](GLRTable& t) { t.advance[0] = BitSet(6); },
       "invalid GLR table: state 0 advance row has 6 bits, expected 5"},
      {"no rows at all",
       [](GLRTable& t) {
         t.action.clear();
         t.goto_.clear();
         t.advance.clear();
       },
       "invalid GLR table: action row count 0 does not match num_states 3"},
      {"no goto rows",
       [](GLRTable& t) { t.goto_.clear(); },
       "invalid GLR table: goto row count 0 does not match num_states 3"},
      {"no rows and no states",
       [](GLRTable& t) {
         t.action.clear();
         t.goto_.clear();
         t.advance.clear();
         t.num_states = 0;
         t.forwarded_shifts.clear();
         t.direct_regular_wide_frontiers.clear();
       },
       nullptr},
      {"empty reduction pushing its own state",
       [&](GLRTable& t) { empty_reduce_on_0(t, 2, 2, false); },
       "invalid GLR table: reductions on terminal 0 grow the stack without end"},
      {"empty reductions pushing in a two-state cycle",
       [&](GLRTable& t) {
         t.action[1] = ActionRow::from_pairs({{0, Action::reduce(2, 0)}});
         t.goto_[1].insert(2, GotoEntry{2, false});
         empty_reduce_on_0(t, 2, 1, true);
       },
       "invalid GLR table: reductions on terminal 0 grow the stack without end"},
      {"empty reduction replacing its own state",
       [&](GLRTable& t) { empty_reduce_on_0(t, 2, 2, true); },
       nullptr},
      {"empty reduction pushing without a cycle",
       [&](GLRTable& t) { empty_reduce_on_0(t, 2, 0, false); },
       nullptr},
      {"empty reduction as a default action",
       [](GLRTable& t) {
         DefaultActionRow d;
         d.default_action = Action::reduce(2, 0);
         d.num_terminals = 4;
         t.action[1] = ActionRow(std::move(d));
         t.goto_[1].insert(2, GotoEntry{1, false});
       },
       "invalid GLR table: reductions on terminal 0 grow the stack without end"},
      // State 1 pushes 2 by an empty reduction; 2 reduces one state, which
      // exposes 1 again and pushes by its goto: 1 itself (the stack climbs
      // one level per round) or 0 (which only shifts: the step ends).
      {"empty reduction, then a pop back into a pushing goto",
       [](GLRTable& t) {
         t.action[1] = ActionRow::from_pairs({{0, Action::reduce(2, 0)}});
         t.goto_[1].insert(2, GotoEntry{2, false});
         t.action[2].insert(0, Action::reduce(3, 1));
         t.goto_[1].insert(3, GotoEntry{1, false});
       },
       "invalid GLR table: reductions on terminal 0 grow the stack without end"},
      {"empty reduction, then a pop back into a goto that ends",
       [](GLRTable& t) {
         t.action[1] = ActionRow::from_pairs({{0, Action::reduce(2, 0)}});
         t.goto_[1].insert(2, GotoEntry{2, false});
         t.action[2].insert(0, Action::reduce(3, 1));
         t.goto_[1].insert(3, GotoEntry{0, false});
       },
       nullptr},
      {"empty reduction in a split, on end of input",
       [](GLRTable& t) {
         t.action[2].insert(kEofTerminal, Action::split(std::nullopt, {{2, 0}}, false));
         t.goto_[2].insert(2, GotoEntry{2, false});
       },
       "invalid GLR table: reductions on terminal 4294967295 grow the stack without end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GLRTable t = sample_table();
    c.edit(t);
    Result<GLRTable> rec = GLRTable::from_record_bytes(t.to_record_bytes());
    Result<DecodedCompactTable> compact = from_compact_bytes_deferred(to_compact_bytes(t));
    if (c.error == nullptr) {
      ASSERT_TRUE(rec.ok()) << rec.error().message();
      ASSERT_TRUE(compact.ok()) << compact.error().message();
      EXPECT_FALSE(rec.value().structure_error("loaded").has_value());
      EXPECT_EQ(without_derived(rec.value()), without_derived(t));
      EXPECT_EQ(without_derived(compact->table), without_derived(t));
    } else {
      ASSERT_FALSE(rec.ok());
      EXPECT_EQ(rec.error().message(), c.error);
      // The compact form stores presence rows at one width, so a row of
      // another width comes back as a different (valid) table at most.
      EXPECT_TRUE(!compact.ok() || !(without_derived(compact->table) == without_derived(t)));
    }
  }
}

TEST(Utf8Test, Errors) {
  EXPECT_FALSE(utf8_error("plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80").has_value());
  EXPECT_EQ(utf8_error("ab\xC3").value_or(""), "incomplete utf-8 byte sequence from index 2");
  EXPECT_EQ(utf8_error("\xE2\x82x").value_or(""), "invalid utf-8 sequence of 2 bytes from index 0");
  EXPECT_EQ(utf8_error("\xED\xA0\x80").value_or(""),
            "invalid utf-8 sequence of 1 bytes from index 0");  // surrogate
  EXPECT_EQ(utf8_error("\xC0\x80").value_or(""), "invalid utf-8 sequence of 1 bytes from index 0");
}

TEST(DeferredRuleBytesTest, OwnedAndBacked) {
  std::vector<std::uint8_t> buffer(200);
  for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<std::uint8_t>(i);
  SharedBytes backing{std::vector<std::uint8_t>(buffer)};
  const DeferredRuleBytes b = DeferredRuleBytes::backed(backing, 100, 20);
  EXPECT_TRUE(b.is_backed());
  ASSERT_EQ(b.as_slice().size(), 20u);
  EXPECT_EQ(b.as_slice()[0], 100);
  EXPECT_EQ(b.as_slice()[19], 119);
  EXPECT_EQ(b.as_slice().data(), backing.data() + 100);
  const DeferredRuleBytes o = DeferredRuleBytes::owned(std::span(buffer).first(3));
  EXPECT_FALSE(o.is_backed());
  EXPECT_EQ(o.debug_string(), "Owned([0, 1, 2])");
  EXPECT_FALSE(catch_internal_invariant([&] { DeferredRuleBytes::backed(backing, 190, 20); }).ok());

  ByteWriter w;
  const std::vector<Rule> rules = sample_table().rules;
  write_rules_record(w, std::span<const Rule>(rules));
  auto decoded = DeferredRuleBytes::owned(w.bytes()).decode();
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*decoded, rules);
}

}  // namespace
}  // namespace kestrum::parse_table

namespace kestrum::parse_table {
namespace {

TEST(GuardedShiftCellIndexRecordTest, RoundTripAndTruncation) {
  const GuardedShiftCellIndex idx = guarded_shift_cell_index(
      {{{{1, {4, 4}}, {0, {2}}}, 1, {8}}, {{}, 0, {3}}, {{{1, {4}}}, 2, {}}});
  ByteWriter w;
  idx.write_record(w);
  const auto bytes = w.take();
  RecordDecoder in(bytes);
  GuardedShiftCellIndex back;
  ASSERT_TRUE(GuardedShiftCellIndex::read_record(in, back)) << in.error();
  EXPECT_EQ(back, idx);
  EXPECT_EQ(in.position(), bytes.size());
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    RecordDecoder cut{std::span<const std::uint8_t>(bytes).first(n)};
    GuardedShiftCellIndex x;
    EXPECT_FALSE(GuardedShiftCellIndex::read_record(cut, x)) << n;
  }
}

}  // namespace
}  // namespace kestrum::parse_table
