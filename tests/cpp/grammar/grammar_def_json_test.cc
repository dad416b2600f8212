// Grammar-definition JSON reader: documents that read (object and array
// forms, defaults, every terminal variant, the automaton), a table of
// documents with their error texts, and the id checks.
#include "grammar/grammar_def_json.h"

#include <string>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"

namespace kestrum::grammar {
namespace {

constexpr const char* kExample = R"({
  "rules": [{"lhs": 0, "rhs": [{"Terminal": 0}, {"Nonterminal": 0}]}, {"lhs": 0, "rhs": []}],
  "start": 0,
  "terminals": [{"Literal": {"id": 0, "bytes": [97]}}],
  "nonterminal_names": {"0": "start"}
})";

TEST(GrammarDefJson, ReadsTheExampleWithDefaults) {
  Result<GrammarDef> g = grammar_def_from_json(kExample);
  ASSERT_TRUE(g.ok()) << g.error();
  GrammarDef want;
  want.rules = {Rule{0, {Symbol::terminal(0), Symbol::nonterminal(0)}}, Rule{0, {}}};
  want.terminals = {Terminal::literal(0, "a")};
  want.nonterminal_names = {{0, "start"}};
  EXPECT_EQ(*g, want);
}

TEST(GrammarDefJson, ReadsEveryFieldInBothForms) {
  const std::string object = R"({
    "unknown": {"nested": [1, {"x": null}]},
    "rules": [[0, [{"Terminal": 1}]], {"rhs": [], "lhs": 1, "extra": 5}, {"lhs": 0, "rhs": [{"Nonterminal": 1}]}],
    "start": 0,
    "terminals": [{"Pattern": {"id": 0, "pattern": "[a-z]+", "utf8": true}},
                  {"Literal": [1, [98, 99]]},
                  {"SpecialToken": {"id": 2, "token_id": 7}},
                  {"Expr": {"id": 3, "expr": {"U8Seq": [100]}}}],
    "nonterminal_names": {"0": "s", "1": "t"},
    "terminal_names": {"7": "x", "1": "bc"},
    "ignore_terminal": null,
    "lexer_partitions": {"2": "special"},
    "residual_isolation_classes": {"3": 4},
    "requires_global_terminal_observation": true,
    "direct_regular_automaton": {"states": [{"is_accepting": false, "transitions": {"1": [1]}, "epsilons": []},
                                            [true, {}, [0]]],
                                 "start_states": [0]}
  })";
  std::string fixed = object;
  fixed.replace(fixed.find(R"("7": "x")"), 8, R"("0": "x")");
  Result<GrammarDef> g = grammar_def_from_json(fixed);
  ASSERT_TRUE(g.ok()) << g.error();
  EXPECT_EQ(g->rules.size(), 3u);
  EXPECT_EQ(g->rules[0], (Rule{0, {Symbol::terminal(1)}}));
  EXPECT_EQ(g->terminals[0], Terminal::pattern(0, "[a-z]+", true));
  EXPECT_EQ(g->terminals[1], Terminal::literal(1, "bc"));
  EXPECT_EQ(g->terminals[2], Terminal::special_token(2, 7));
  EXPECT_EQ(g->terminals[3].kind(), Terminal::Kind::Expr);
  EXPECT_EQ(g->terminal_names.at(0), "x");
  EXPECT_FALSE(g->ignore_terminal.has_value());
  EXPECT_EQ(g->lexer_partitions.at(2), "special");
  EXPECT_EQ(g->residual_isolation_classes.at(3), 4u);
  EXPECT_TRUE(g->requires_global_terminal_observation);
  ASSERT_TRUE(g->direct_regular_automaton.has_value());
  EXPECT_EQ(g->direct_regular_automaton->states[0].transitions.at(1), std::vector<uint32_t>{1});
  EXPECT_TRUE(g->direct_regular_automaton->states[1].is_accepting);
  EXPECT_EQ(g->direct_regular_automaton->states[1].epsilons, std::vector<uint32_t>{0});

  Result<GrammarDef> empty = grammar_def_from_json("[[], 0, []]");
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_EQ(*empty, GrammarDef{});
  Result<GrammarDef> full = grammar_def_from_json(
      R"([[{"lhs":0,"rhs":[]}], 0, [], {}, {}, null, {}, {}, false, null])");
  ASSERT_TRUE(full.ok()) << full.error();
  // A repeated id key: the later value wins.
  Result<GrammarDef> twice = grammar_def_from_json(
      R"({"rules": [{"lhs":0,"rhs":[]}], "start": 0, "terminals": [], "nonterminal_names": {"0": "a", "0": "b"}})");
  ASSERT_TRUE(twice.ok()) << twice.error();
  EXPECT_EQ(twice->nonterminal_names.at(0), "b");
}

// A document whose one terminal expression nests `levels` sequences.
std::string deep_expr(int levels) {
  std::string e = "\"Epsilon\"";
  for (int i = 0; i < levels; ++i) e = "{\"Seq\": [" + e + "]}";
  return R"({"rules": [], "start": 0, "terminals": [{"Expr": {"id": 0, "expr": )" + e + "}}]}";
}

TEST(GrammarDefJson, ErrorTable) {
  const std::string rst = R"("rules": [{"lhs": 0, "rhs": []}], "start": 0, "terminals": [])";
  struct Case {
    std::string json;
    std::string message;  // after "invalid GrammarDef JSON: ", before the position
  };
  const Case cases[] = {
      {R"({"rules": []})", "missing field `start`"},
      {R"({})", "missing field `rules`"},
      {R"({"rules": [], "rules": [], "start": 0, "terminals": []})", "duplicate field `rules`"},
      {"[[], 0]", "invalid length 2, expected struct GrammarDef with 10 elements"},
      {R"([[], 0, [], {}, {}, null, {}, {}, false, null, 1])", "trailing characters"},
      {"5", "invalid type: integer `5`, expected struct GrammarDef"},
      {"{" + rst + "} x", "trailing characters"},
      {R"({"rules": [{"lhs": 0, "rhs": [{"Terminal": 0, "Nonterminal": 0}]}], "start": 0, "terminals": [{"Literal": {"id": 0, "bytes": [97]}}]})",
       "expected value"},
      {R"({"rules": [{"lhs": 0, "rhs": [{"terminal": 0}]}], "start": 0, "terminals": []})",
       "unknown variant `terminal`, expected `Terminal` or `Nonterminal`"},
      {R"({"rules": [{"lhs": 0, "rhs": ["Terminal"]}], "start": 0, "terminals": []})",
       "invalid type: unit variant, expected newtype variant"},
      {R"({"rules": [], "start": 0, "terminals": [{"Literal": {"id": 0, "bytes": "a"}}]})",
       "invalid type: string \"a\", expected a sequence"},
      {R"({"rules": [], "start": 0, "terminals": [{"Regex": {"id": 0}}]})",
       "unknown variant `Regex`, expected one of `Literal`, `Pattern`, `Expr`, `SpecialToken`"},
      {R"({"rules": [], "start": 0, "terminals": [{"Pattern": {"id": 0, "pattern": "x"}}]})",
       "missing field `utf8`"},
      {R"({"rules": [], "start": 0, "terminals": [{"Literal": [0]}]})",
       "invalid length 1, expected struct variant Terminal::Literal with 2 elements"},
      {R"({"rules": [], "start": 0, "terminals": ["Literal"]})",
       "invalid type: unit variant, expected struct variant"},
      {R"({"rules": [{"lhs": -1, "rhs": []}], "start": 0, "terminals": []})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"rules": [], "start": 4294967296, "terminals": []})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"rules": [5], "start": 0, "terminals": []})", "invalid type: integer `5`, expected struct Rule"},
      {"{" + rst + R"(, "terminal_names": {"x7": "a"}})", "expected key to be a number in quotes"},
      {"{" + rst + R"(, "terminal_names": {"7x": "a"}})", "expected `\"`"},
      {R"({"rules": [], "start": 0, "terminals": [], "direct_regular_automaton": {"states": [[true, {}]], "start_states": []}})",
       "invalid length 2, expected struct DirectRegularState with 3 elements"},
      {deep_expr(130), "recursion limit exceeded"},
  };
  for (const Case& c : cases) {
    Result<GrammarDef> g = grammar_def_from_json(c.json);
    ASSERT_FALSE(g.ok()) << c.json;
    EXPECT_EQ(g.error().kind(), Error::Kind::GrammarParse);
    const std::string& m = g.error().message();
    const std::string prefix = "invalid GrammarDef JSON: " + c.message + " at line ";
    EXPECT_EQ(m.rfind(prefix, 0), 0u) << c.json << "\n" << m;
  }
}

TEST(GrammarDefJson, NestingBelowTheLimitReads) {
  // Top object, terminals array, variant object, record object: 4 levels;
  // each sequence adds 2.
  EXPECT_TRUE(grammar_def_from_json(deep_expr(60)).ok());
}

TEST(GrammarDefJson, PositionsCountLinesAndColumns) {
  Result<GrammarDef> g = grammar_def_from_json("{\n  \"rules\": [],\n  \"start\": true,\n  \"terminals\": []}");
  ASSERT_FALSE(g.ok());
  EXPECT_NE(g.error().message().find(" at line 3 column "), std::string::npos) << g.error();
}

TEST(GrammarDefJson, IdsAreCheckedAgainstTheirLists) {
  struct Case {
    std::string json;
    std::string message;
  };
  const std::string lit0 = R"({"Literal": {"id": 0, "bytes": [97]}})";
  const Case cases[] = {
      {R"({"rules": [], "start": 0, "terminals": [{"Literal": {"id": 3, "bytes": [97]}}]})",
       "terminal at position 0 has id 3; terminal ids must be their positions"},
      {R"({"rules": [{"lhs": 0, "rhs": [{"Terminal": 1}]}], "start": 0, "terminals": [)" + lit0 + "]}",
       "rule 0 references terminal 1 but only 1 terminals are defined"},
      {R"({"rules": [{"lhs": 0, "rhs": [{"Nonterminal": 1}]}], "start": 0, "terminals": []})",
       "nonterminal ids run up to 1 but there are only 1 rules; nonterminal ids must run from 0 without gaps"},
      {R"({"rules": [{"lhs": 4294967295, "rhs": []}], "start": 0, "terminals": []})",
       "nonterminal ids run up to 4294967295 but there are only 1 rules; nonterminal ids must run from 0 without gaps"},
      {R"({"rules": [{"lhs": 0, "rhs": [{"Nonterminal": 2}]}, {"lhs": 2, "rhs": []}, {"lhs": 0, "rhs": []}], "start": 0, "terminals": []})",
       "nonterminal 1 has no rule; nonterminal ids must run from 0 without gaps"},
      {R"({"rules": [{"lhs": 0, "rhs": []}], "start": 1, "terminals": []})", "start nonterminal 1 has no rule"},
      {R"({"rules": [], "start": 0, "terminals": [], "ignore_terminal": 0})",
       "ignore_terminal names unknown terminal 0"},
      {R"({"rules": [], "start": 0, "terminals": [], "lexer_partitions": {"0": "p"}})",
       "lexer_partitions names unknown terminal 0"},
      {R"({"rules": [], "start": 0, "terminals": [], "nonterminal_names": {"0": "p"}})",
       "nonterminal_names names unknown nonterminal 0"},
      {R"({"rules": [], "start": 0, "terminals": [], "direct_regular_automaton": {"states": [], "start_states": [0]}})",
       "direct_regular_automaton start state 0 does not exist"},
      {R"({"rules": [], "start": 0, "terminals": [)" + lit0 +
           R"(], "direct_regular_automaton": {"states": [{"is_accepting": true, "transitions": {"0": [2]}, "epsilons": []}], "start_states": [0]}})",
       "direct_regular_automaton state 0 has an edge to missing state 2"},
      {R"({"rules": [], "start": 0, "terminals": [], "direct_regular_automaton": {"states": [{"is_accepting": true, "transitions": {"5": [0]}, "epsilons": []}], "start_states": [0]}})",
       "direct_regular_automaton state 0 reads unknown terminal 5"},
  };
  for (const Case& c : cases) {
    Result<GrammarDef> g = grammar_def_from_json(c.json);
    ASSERT_FALSE(g.ok()) << c.json;
    EXPECT_EQ(g.error().display(), "Grammar parse error: invalid GrammarDef JSON: " + c.message);
  }
}

}  // namespace
}  // namespace kestrum::grammar
