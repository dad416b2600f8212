#include "compiler/terminal_compaction.h"

#include <gtest/gtest.h>

#include "base/invariant.h"
#include "compiler/grammar_test_support.h"

namespace kestrum::compiler {
namespace {

using namespace test_support;
using grammar::DirectRegularAutomaton;
using grammar::DirectRegularState;

TEST(RemapTerminalNames, Cases) {
  struct Case {
    const char* name;
    std::map<uint32_t, std::string> names;
    std::map<uint32_t, uint32_t> renumbering;
    std::map<uint32_t, std::string> want;
  };
  const Case cases[] = {
      {"empty names", {}, {{0, 0}}, {}},
      {"nothing kept", {{0, "x"}, {1, "y"}}, {}, {}},
      {"largest old id wins", {{3, "p"}, {7, "q"}}, {{3, 1}, {7, 1}}, {{1, "q"}}},
      {"dropped ids vanish", {{0, "a"}, {1, "b"}, {2, "c"}}, {{0, 0}, {2, 1}},
       {{0, "a"}, {1, "c"}}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(remap_terminal_names(c.names, c.renumbering), c.want) << c.name;
}

TEST(CompactUnusedTerminals, NothingToDoLeavesTheGrammarUntouched) {
  GrammarDef none;
  EXPECT_FALSE(compact_unused_terminals(none));

  GrammarDef g;
  g.terminals = literal_terminals({"a", "b"});
  g.rules = {{0, {T(0), T(1)}}};
  g.direct_regular_automaton = DirectRegularAutomaton{{DirectRegularState{false, {{0, {2, 1, 1}}}, {}}}, {0}};
  const GrammarDef before = g;
  EXPECT_FALSE(compact_unused_terminals(g));
  EXPECT_EQ(g, before);  // automaton target lists are not even sorted
}

TEST(CompactUnusedTerminals, DropsAnUnusedTerminalEverywhere) {
  GrammarDef g;
  g.terminals = literal_terminals({"A", "B", "C"});
  g.rules = {{0, {T(0), T(2)}}, {0, {N(1)}}, {1, {T(2)}}};
  g.terminal_names = {{0, "ta"}, {1, "tb"}, {2, "tc"}};
  g.lexer_partitions = {{1, "p"}, {2, "q"}};
  g.residual_isolation_classes = {{1, 4}, {2, 5}};
  g.direct_regular_automaton =
      DirectRegularAutomaton{{DirectRegularState{false, {{2, {0}}}, {}}, DirectRegularState{true, {}, {}}},
                             {0}};
  EXPECT_TRUE(compact_unused_terminals(g));
  EXPECT_EQ(g.terminals, (std::vector<Terminal>{Terminal::literal(0, "A"), Terminal::literal(1, "C")}));
  EXPECT_EQ(g.rules, (std::vector<Rule>{{0, {T(0), T(1)}}, {0, {N(1)}}, {1, {T(1)}}}));
  EXPECT_EQ(g.terminal_names, (std::map<uint32_t, std::string>{{0, "ta"}, {1, "tc"}}));
  EXPECT_EQ(g.lexer_partitions, (std::map<uint32_t, std::string>{{1, "q"}}));
  EXPECT_EQ(g.residual_isolation_classes, (std::map<uint32_t, uint32_t>{{1, 5}}));
  EXPECT_EQ(g.direct_regular_automaton->states[0].transitions,
            (std::map<uint32_t, std::vector<uint32_t>>{{1, {0}}}));
}

TEST(CompactUnusedTerminals, MergesEqualTerminalsAndTheirAutomatonTargets) {
  GrammarDef g;
  g.terminals = literal_terminals({"x", "y", "same", "z", "w", "same"});
  g.rules = {{0, {T(0), T(1), T(2), T(3), T(4), T(5)}}};
  g.direct_regular_automaton = DirectRegularAutomaton{
      {DirectRegularState{false, {{2, {3, 1}}, {5, {1, 0, 2}}}, {}}}, {0}};
  EXPECT_TRUE(compact_unused_terminals(g));
  ASSERT_EQ(g.terminals.size(), 5u);
  EXPECT_EQ(g.rules[0].rhs, (std::vector<Symbol>{T(0), T(1), T(2), T(3), T(4), T(2)}));
  EXPECT_EQ(g.direct_regular_automaton->states[0].transitions,
            (std::map<uint32_t, std::vector<uint32_t>>{{2, {0, 1, 2, 3}}}));
}

// Terminals equal in content that must stay apart, and ones that merge.
TEST(CompactUnusedTerminals, IdentityKey) {
  struct Case {
    const char* name;
    std::vector<Terminal> terminals;
    std::optional<uint32_t> ignore;
    std::map<uint32_t, std::string> partitions;
    std::map<uint32_t, uint32_t> classes;
    size_t want_terminals;
  };
  const Case cases[] = {
      {"equal literals merge", literal_terminals({"k", "k"}), {}, {}, {}, 1},
      {"ignore terminal stays apart",
       {Terminal::pattern(0, "[ ]+", true), Terminal::pattern(1, "[ ]+", true)}, 1, {}, {}, 2},
      {"utf8 flag differs",
       {Terminal::pattern(0, "a", true), Terminal::pattern(1, "a", false)}, {}, {}, {}, 2},
      {"lexer partitions differ",
       {Terminal::expr(0, lexer::Expr::u8seq("e")), Terminal::expr(1, lexer::Expr::u8seq("e"))},
       {}, {{0, "p"}, {1, "q"}}, {}, 2},
      {"same partition merges",
       {Terminal::expr(0, lexer::Expr::u8seq("e")), Terminal::expr(1, lexer::Expr::u8seq("e"))},
       {}, {{0, "p"}, {1, "p"}}, {}, 1},
      {"residual classes differ", literal_terminals({"k", "k"}), {}, {}, {{0, 1}}, 2},
      {"kinds differ", {Terminal::literal(0, "a"), Terminal::pattern(1, "a", false)}, {}, {}, {}, 2},
      {"special tokens", {Terminal::special_token(0, 7), Terminal::special_token(1, 7)}, {}, {}, {}, 1},
  };
  for (const Case& c : cases) {
    GrammarDef g;
    g.terminals = c.terminals;
    g.rules = {{0, {T(0), T(1)}}};
    g.ignore_terminal = c.ignore;
    g.lexer_partitions = c.partitions;
    g.residual_isolation_classes = c.classes;
    EXPECT_EQ(compact_unused_terminals(g), c.want_terminals != 2) << c.name;
    EXPECT_EQ(g.terminals.size(), c.want_terminals) << c.name;
    for (uint32_t i = 0; i < g.terminals.size(); ++i) EXPECT_EQ(g.terminals[i].id(), i) << c.name;
  }
}

TEST(CompactUnusedTerminals, RenumbersIdsThatDifferFromPositions) {
  GrammarDef g;
  g.terminals = {Terminal::literal(5, "a"), Terminal::literal(9, "b")};
  g.rules = {{0, {T(0), T(1)}}};
  EXPECT_TRUE(compact_unused_terminals(g));
  EXPECT_EQ(g.terminals, (std::vector<Terminal>{Terminal::literal(0, "a"), Terminal::literal(1, "b")}));
}

TEST(CompactUnusedTerminals, RefusesReferencesOutsideTheList) {
  struct Case {
    const char* name;
    GrammarDef g;
    std::string message;
  };
  GrammarDef rule_ref;
  rule_ref.terminals = literal_terminals({"a"});
  rule_ref.rules = {{0, {T(3)}}};
  GrammarDef ignore_ref;
  ignore_ref.terminals = literal_terminals({"a"});
  ignore_ref.ignore_terminal = 1;
  GrammarDef automaton_ref;
  automaton_ref.terminals = literal_terminals({"a"});
  automaton_ref.direct_regular_automaton =
      DirectRegularAutomaton{{DirectRegularState{false, {{4, {0}}}, {}}}, {0}};
  Case cases[] = {
      {"rule", rule_ref, "terminal id 3 referenced by a rule but missing from grammar.terminals"},
      {"ignore", ignore_ref, "ignore terminal id 1 missing from grammar.terminals"},
      {"automaton", automaton_ref, "direct regular terminal id 4 missing from grammar.terminals"},
  };
  for (Case& c : cases) {
    const GrammarDef before = c.g;
    try {
      compact_unused_terminals(c.g);
      ADD_FAILURE() << c.name << ": no failure";
    } catch (const InternalInvariantViolation& v) {
      EXPECT_EQ(v.message, c.message) << c.name;
    }
    EXPECT_EQ(c.g, before) << c.name;
  }
}

// Compaction keeps the language spelled in terminal bytes.
TEST(CompactUnusedTerminals, KeepsTheLanguageOfRandomGrammars) {
  std::mt19937 rng(11);
  for (int round = 0; round < 200; ++round) {
    GrammarDef g = random_grammar(rng, 4, 4, 6, 3, true);
    // Duplicate terminal contents so that merging happens.
    g.terminals.push_back(Terminal::literal(4, "a"));
    g.terminals.push_back(Terminal::literal(5, "c"));
    for (Rule& r : g.rules)
      for (Symbol& s : r.rhs)
        if (s.is_terminal() && (rng() % 3 == 0)) s.id = s.id == 0 ? 4 : s.id == 2 ? 5 : s.id;
    const auto before = sentences(g, 5);
    compact_unused_terminals(g);
    EXPECT_EQ(sentences(g, 5), before) << "round " << round;
    std::set<std::string> contents;
    for (const Terminal& t : g.terminals)
      EXPECT_TRUE(contents.insert(t.get_if<Terminal::Literal>()->bytes).second);
  }
}

}  // namespace
}  // namespace kestrum::compiler
