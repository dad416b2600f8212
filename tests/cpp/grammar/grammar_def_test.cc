#include "grammar/grammar_def.h"

#include <gtest/gtest.h>

#include <set>

#include "absl/container/flat_hash_set.h"

namespace kestrum::grammar {
namespace {

TEST(GrammarDef, SymbolOrderIsKindThenUnsignedId) {
  EXPECT_LT(Symbol::terminal(5), Symbol::nonterminal(0));
  EXPECT_LT(Symbol::nonterminal(2), Symbol::nonterminal(10));
  EXPECT_LT(Symbol::terminal(1), Symbol::terminal(0xFFFFFFFFu));
  const std::set<Symbol> s = {Symbol::nonterminal(0), Symbol::terminal(9), Symbol::terminal(3)};
  EXPECT_EQ(std::vector<Symbol>(s.begin(), s.end()),
            (std::vector<Symbol>{Symbol::terminal(3), Symbol::terminal(9), Symbol::nonterminal(0)}));
  // Right-hand sides compare element by element, a proper prefix first.
  const std::vector<Symbol> a = {Symbol::terminal(1)};
  const std::vector<Symbol> b = {Symbol::terminal(1), Symbol::terminal(0)};
  EXPECT_LT(a, b);
}

TEST(GrammarDef, RulesHashAndCompareByValue) {
  const Rule r1{1, {Symbol::terminal(0), Symbol::nonterminal(2)}};
  const Rule r2{1, {Symbol::terminal(0), Symbol::nonterminal(2)}};
  const Rule r3{1, {Symbol::nonterminal(0), Symbol::nonterminal(2)}};
  EXPECT_EQ(r1, r2);
  EXPECT_NE(r1, r3);
  absl::flat_hash_set<Rule> set = {r1, r2, r3, Rule{1, {}}};
  EXPECT_EQ(set.size(), 3u);
  EXPECT_EQ(r1.debug_string(), "Rule { lhs: 1, rhs: [Terminal(0), Nonterminal(2)] }");
}

TEST(GrammarDef, DeepCopyIsIndependent) {
  GrammarDef g;
  g.rules = {{0, {Symbol::terminal(0)}}};
  g.terminals = {Terminal::literal(0, "x"), Terminal::pattern(1, "[a-z]+", true),
                 Terminal::expr(2, lexer::Expr::u8seq(std::string_view("ab"))),
                 Terminal::special_token(3, 50256)};
  g.terminal_names[1] = "WORD";
  g.ignore_terminal = 1;
  g.direct_regular_automaton = DirectRegularAutomaton{};
  g.direct_regular_automaton->states.resize(1);
  GrammarDef copy = g;
  EXPECT_EQ(copy, g);
  copy.rules[0].rhs.push_back(Symbol::terminal(1));
  copy.terminal_names[1] = "OTHER";
  copy.direct_regular_automaton->states[0].is_accepting = true;
  EXPECT_EQ(g.rules[0].rhs.size(), 1u);
  EXPECT_EQ(g.terminal_names[1], "WORD");
  EXPECT_FALSE(g.direct_regular_automaton->states[0].is_accepting);
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(g.terminals[i].id(), i);
  EXPECT_EQ(g.terminals[3].kind(), Terminal::Kind::SpecialToken);
}

TEST(GrammarDef, DebugText) {
  GrammarDef g;
  g.rules = {{0, {Symbol::terminal(0)}}};
  g.terminals = {Terminal::literal(0, "a")};
  EXPECT_EQ(g.debug_string(),
            "GrammarDef { rules: [Rule { lhs: 0, rhs: [Terminal(0)] }], start: 0, terminals: "
            "[Literal { id: 0, bytes: \"a\" }], nonterminal_names: {}, terminal_names: {}, "
            "ignore_terminal: None, lexer_partitions: {}, residual_isolation_classes: {}, "
            "requires_global_terminal_observation: false, direct_regular_automaton: None }");
}

}  // namespace
}  // namespace kestrum::grammar
