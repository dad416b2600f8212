#include <gtest/gtest.h>

#include <random>

#include "base/error.h"
#include "grammar/grammar_def.h"

namespace kestrum::grammar {
namespace {

Symbol T(uint32_t id) { return Symbol::terminal(id); }
Symbol N(uint32_t id) { return Symbol::nonterminal(id); }

TEST(GrammarQuery, NumNonterminals) {
  GrammarDef g;
  g.start = 7;
  EXPECT_EQ(g.num_nonterminals(), 0u);  // start alone does not count
  g.rules = {{0, {N(4), T(9)}}, {2, {}}};
  EXPECT_EQ(g.num_nonterminals(), 5u);
}

TEST(GrammarQuery, TerminalNullabilityAndNames) {
  struct Case {
    Terminal t;
    bool nullable;
    std::string name;
  };
  const std::vector<Case> cases = {
      {Terminal::literal(0, ""), true, ""},
      {Terminal::literal(0, "ab"), false, "ab"},
      {Terminal::literal(0, "a\xFF" "b\xE2\x82"), false, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
      {Terminal::pattern(0, "a*", false), true, "a*"},
      {Terminal::pattern(0, "[a-z]+", true), false, "[a-z]+"},
      {Terminal::expr(0, lexer::Expr::epsilon()), true, "Epsilon"},
      {Terminal::expr(0, lexer::Expr::u8seq(std::string_view("a"))), false, "U8Seq([97])"},
      {Terminal::special_token(0, 42), false, "@token(42)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.t.is_nullable(), c.nullable) << c.t.debug_string();
    EXPECT_EQ(c.t.name(), c.name) << c.t.debug_string();
  }
}

TEST(GrammarQuery, TerminalDisplayName) {
  GrammarDef g;
  g.terminals = {Terminal::literal(0, "if"), Terminal::pattern(1, "[0-9]+", false),
                 Terminal::special_token(2, 7)};
  g.terminal_names[1] = "NUMBER";
  EXPECT_EQ(g.terminal_display_name(0), "if");
  EXPECT_EQ(g.terminal_display_name(1), "NUMBER");
  EXPECT_EQ(g.terminal_display_name(2), "@token(7)");
  EXPECT_EQ(g.terminal_display_name(3), "T3");
}

// Rules S -> A B, A -> (), B -> t with t varied; start S = 0.
TEST(GrammarQuery, StartIsNullableThroughProductions) {
  GrammarDef g;
  g.rules = {{0, {N(1), N(2)}}, {1, {}}, {2, {T(0)}}};
  g.terminals = {Terminal::literal(0, "")};
  EXPECT_TRUE(g.start_is_nullable());
  g.terminals = {Terminal::literal(0, "x")};
  EXPECT_FALSE(g.start_is_nullable());
  g.terminals = {Terminal::special_token(0, 1)};
  EXPECT_FALSE(g.start_is_nullable());

  // The same nullable nonterminal twice: counted down twice.
  GrammarDef twice;
  twice.rules = {{0, {N(1), N(1)}}, {1, {}}};
  EXPECT_TRUE(twice.start_is_nullable());

  GrammarDef none;
  EXPECT_FALSE(none.start_is_nullable());
  GrammarDef empty_start;
  empty_start.rules = {{0, {}}};
  EXPECT_TRUE(empty_start.start_is_nullable());
}

TEST(GrammarQuery, StartIsNullableThroughDirectRegularAutomaton) {
  GrammarDef g;  // no rules: only the automaton can answer true
  g.terminals = {Terminal::literal(0, "x"), Terminal::pattern(1, "a?", false)};
  DirectRegularAutomaton a;
  a.states.resize(4);
  a.start_states = {0, 99};  // out-of-range start skipped
  a.states[0].transitions[0] = {3};  // non-nullable terminal: not followed
  a.states[3].is_accepting = true;
  g.direct_regular_automaton = a;
  EXPECT_FALSE(g.start_is_nullable());
  g.direct_regular_automaton->states[0].epsilons = {1};
  g.direct_regular_automaton->states[1].transitions[1] = {3};  // nullable pattern
  EXPECT_TRUE(g.start_is_nullable());
  g.direct_regular_automaton = a;
  g.direct_regular_automaton->states[0].is_accepting = true;
  EXPECT_TRUE(g.start_is_nullable());
}

// Reference: naive fixed point over the rules.
bool naive_start_nullable(const GrammarDef& g) {
  std::set<uint32_t> nullable;
  bool changed = true;
  while (changed) {
    changed = false;
    for (const Rule& r : g.rules) {
      bool all = true;
      for (const Symbol& s : r.rhs) {
        if (s.is_terminal()) {
          all = s.id < g.terminals.size() && g.terminals[s.id].is_nullable();
        } else {
          all = nullable.contains(s.id);
        }
        if (!all) break;
      }
      if (all && nullable.insert(r.lhs).second) changed = true;
    }
  }
  return nullable.contains(g.start);
}

TEST(GrammarQuery, StartIsNullableMatchesNaiveFixedPoint) {
  std::mt19937 rng(11);
  for (int iter = 0; iter < 2000; ++iter) {
    GrammarDef g;
    g.terminals = {Terminal::literal(0, ""), Terminal::literal(1, "a")};
    const uint32_t nts = 1 + rng() % 5;
    const size_t nrules = rng() % 8;
    for (size_t i = 0; i < nrules; ++i) {
      Rule r{static_cast<uint32_t>(rng() % nts), {}};
      const size_t len = rng() % 4;
      for (size_t k = 0; k < len; ++k)
        r.rhs.push_back(rng() % 3 == 0 ? T(rng() % 3) : N(rng() % nts));  // T(2): no terminal
      g.rules.push_back(r);
    }
    g.start = rng() % nts;
    ASSERT_EQ(g.start_is_nullable(), naive_start_nullable(g)) << g.debug_string();
  }
}

TEST(GrammarQuery, ErrorDisplay) {
  EXPECT_EQ(Error::grammar_parse("boom").display(), "Grammar parse error: boom");
}

}  // namespace
}  // namespace kestrum::grammar
