// Saved constraints whose parse table claims another terminal count than
// the lexer it runs with. Such a count comes only from damaged input: a
// table without rows carries any count its header gives, and the run-time
// preparation and the mask fills size per-terminal sets by it (2^32 - 1
// terminals asked for tens of gigabytes before the load refused it).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "artifact/artifact.h"
#include "constraint/constraint_fixture.h"

namespace kestrum::artifact {
namespace {

using constraint::Constraint;

// A constraint of two one-byte terminals whose table has no rows and
// `terminals` terminals; with `direct`, it runs on a direct-regular
// automaton large enough for the direct-regular run-time data.
Constraint rowless_record(std::optional<std::uint32_t> terminals, bool direct) {
  Constraint c = constraint::constraint_testing::build_record(
      constraint::constraint_testing::lark_grammar(R"(start: ("a" | "b")+)"),
      Vocab::create(constraint::constraint_testing::vocab_pairs({{0, "a"}, {1, "b"}, {2, "ab"}})));
  const std::uint32_t lexer = c.tokenizer->num_terminals;
  parse_table::GLRTable t;
  t.num_states = 0;
  t.num_terminals = terminals.value_or(lexer);
  c.table.table = std::move(t);
  // Names would be refused first when their count differs from the table's.
  c.terminal_display_names.clear();
  if (direct) {
    grammar::DirectRegularAutomaton a;
    a.states.resize(16384);
    a.states[9].transitions[0] = {10};
    a.states[10].is_accepting = true;
    a.start_states = {9};
    c.direct_regular_automaton = std::move(a);
  }
  return c;
}

TEST(TableTerminalCount, TableDisagreeingWithTheLexerIsRefused) {
  struct Case {
    const char* name;
    std::int64_t delta;  // table terminals minus lexer terminals; 0: 2^32 - 1
    bool direct;
  };
  const Case cases[] = {
      {"2^32 - 1 terminals", 0, false},
      {"2^32 - 1 terminals, direct-regular", 0, true},
      {"one terminal more than the lexer", 1, false},
      {"one terminal more, direct-regular", 1, true},
      {"one terminal fewer than the lexer", -1, false},
  };
  const std::uint32_t lexer = rowless_record(std::nullopt, false).tokenizer->num_terminals;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::uint32_t terminals = k.delta == 0 ? UINT32_MAX : static_cast<std::uint32_t>(lexer + k.delta);
    const Result<std::vector<std::uint8_t>> bytes = save(rowless_record(terminals, k.direct));
    ASSERT_TRUE(bytes.ok()) << bytes.error().display();
    const Result<Constraint> loaded = load_with_vocab_policy(std::span<const std::uint8_t>(bytes.value()), nullptr);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().display(), "Serialization error: saved tokenizer has " + std::to_string(lexer) +
                                            " terminals for a parse table of " + std::to_string(terminals));
  }
}

TEST(TableTerminalCount, RowlessTableOfTheLexersCountLoads) {
  for (const bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "direct-regular" : "ordinary");
    const Constraint c = rowless_record(std::nullopt, direct);
    const Result<std::vector<std::uint8_t>> bytes = save(c);
    ASSERT_TRUE(bytes.ok()) << bytes.error().display();
    const Result<Constraint> loaded = load_with_vocab_policy(std::span<const std::uint8_t>(bytes.value()), nullptr);
    ASSERT_TRUE(loaded.ok()) << loaded.error().display();
    EXPECT_EQ(loaded.value().table.table->num_terminals, c.tokenizer->num_terminals);
  }
}

}  // namespace
}  // namespace kestrum::artifact
