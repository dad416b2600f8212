// The load check against the control closure: a table whose control
// terminals can lift the stack forever is refused at load, and every table
// the check accepts closes from each single-state stack. Each hand-written
// table is also closed without the check, so the parser itself confirms
// which tables never close.
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/invariant.h"
#include "glr/parser.h"
#include "parse_table/glr_table_compact.h"
#include "parse_table/glr_table_record.h"
#include "parser_test_support.h"

namespace kestrum::glr {
namespace {

using parse_table::Action;
using parse_table::GotoEntry;
using parser_test::gss;
using parser_test::make_table;

constexpr std::uint32_t kA = 0, kC = 2, kD = 3;  // a: input; c, d: controls

// Whether closing [s] over the controls ends, for every state s.
bool closes_from_every_state(const parse_table::GLRTable& t) {
  for (std::uint32_t s = 0; s < t.num_states; ++s) {
    try {
      (void)close_control_stacks(t, gss({{s}}));
    } catch (const InternalInvariantViolation&) {
      return false;
    }
  }
  return true;
}

TEST(ControlClosureLoadCheck, RefusesExactlyTheTablesThatNeverClose) {
  struct Case {
    const char* name;
    parse_table::GLRTable table;
    bool grows;
  };
  parse_table::GLRTable defaulted = make_table({.num_terminals = 4, .actions = {{}}, .controls = {kC}});
  // A default row: every terminal below 4 but `a` pushes state 0 again.
  parse_table::ExceptionRow except_a;
  except_a.insert(kA, std::nullopt);
  defaulted.action[0] = parse_table::ActionRow(parse_table::DefaultActionRow{Action::shift(0, false), except_a, 4});
  const Case cases[] = {
      {"a control pushes its own state",
       make_table({.num_terminals = 4, .actions = {{{kC, Action::shift(0, false)}}}, .controls = {kC}}), true},
      {"push once, then replace in place",
       make_table({.num_terminals = 4,
                   .actions = {{{kC, Action::shift(1, false)}},
                               {{kC, Action::shift(1, true)}, {kA, Action::shift(2, false)}},
                               {{kC, Action::shift(3, true)}},
                               {}},
                   .controls = {kC}}),
       false},
      // The fuzz finding in small: an empty reduction on d pushes 1, d
      // pushes 2, c pushes 0 again.
      {"reduce, shift, shift round a cycle",
       make_table({.num_terminals = 4,
                   .actions = {{{kD, Action::reduce(0, 0)}}, {{kD, Action::shift(2, false)}},
                               {{kC, Action::shift(0, false)}}},
                   .gotos = {{{0, GotoEntry{1, false}}}},
                   .controls = {kC, kD}}),
       true},
      // The same cycle closed by an input terminal instead of a control.
      {"the cycle needs an input terminal",
       make_table({.num_terminals = 4,
                   .actions = {{{kD, Action::reduce(0, 0)}}, {{kD, Action::shift(2, false)}},
                               {{kA, Action::shift(0, false)}}},
                   .gotos = {{{0, GotoEntry{1, false}}}},
                   .controls = {kC, kD}}),
       false},
      {"a stack shift pops one and pushes two",
       make_table({.num_terminals = 4,
                   .actions = {{{kC, Action::stack_shifts({{1, {0, 0}}})}}},
                   .controls = {kC}}),
       true},
      {"a stack shift pops two and pushes two",
       make_table({.num_terminals = 4,
                   .actions = {{{kC, Action::shift(1, false)}}, {{kC, Action::stack_shifts({{2, {0, 1}}})}}},
                   .controls = {kC}}),
       false},
      {"replace shifts swap two states",
       make_table({.num_terminals = 4,
                   .actions = {{{kC, Action::replace_shifts(std::vector<std::uint32_t>{1})}}, {{kC, Action::replace_shifts(std::vector<std::uint32_t>{0})}}},
                   .controls = {kC}}),
       false},
      {"a reduction pops what a control pushed, then the goto pushes twice",
       make_table({.num_terminals = 4,
                   .actions = {{{kC, Action::shift(1, false)}}, {{kC, Action::reduce(0, 1)}}},
                   .gotos = {{{0, GotoEntry{0, false}}}},
                   .controls = {kC}}),
       true},
      {"a default row pushes on a control", defaulted, true},
  };
  for (const Case& k : cases) {
    const std::optional<std::string> err = parse_table::loaded_table_error(k.table);
    EXPECT_EQ(closes_from_every_state(k.table), !k.grows) << k.name;
    if (k.grows) {
      ASSERT_TRUE(err.has_value()) << k.name;
      EXPECT_EQ(*err, "invalid GLR table: control terminals grow the stack without end") << k.name;
    } else {
      EXPECT_FALSE(err.has_value()) << k.name << ": " << *err;
    }
  }
}

// The fuzzing input: a compact table whose control closure from the start
// stack grew for over a minute before failing. It is now refused at load.
TEST(ControlClosureLoadCheck, FuzzInputIsRefusedAtLoad) {
  std::ifstream in(std::string(KESTRUM_SOURCE_DIR) + "/fuzz/regressions/glr_table/control_shift_cycle_compact",
                   std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(bytes.size(), 1u);
  // The first byte is the fuzz target's selector.
  Result<parse_table::DecodedCompactTable> t =
      parse_table::from_compact_bytes_deferred(std::span<const std::uint8_t>(bytes).subspan(1));
  ASSERT_FALSE(t.ok());
  EXPECT_NE(t.error().message().find("control terminals grow the stack without end"), std::string::npos)
      << t.error().message();
}

}  // namespace
}  // namespace kestrum::glr
