// KESG dumper: exact texts for each construct, the lexer-group lines, the
// automaton blocks, the comments on what does not read back, and round
// trips: dumped grammars read back by from_kesg to equal grammars (curated)
// or to grammars of the same language (random; brute force, all strings up
// to a length).
#include "grammar_front/kesg_dump.h"

#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "grammar/expr_nfa.h"
#include "grammar_front/kesg.h"
#include "grammar/named_simplify.h"
#include "gtest/gtest.h"
#include "lexer/lexer_dfa.h"
#include "support/named_language.h"

namespace kestrum::grammar_front {
namespace {

using namespace ::kestrum::grammar::grammar_test;  // NOLINT: builders and the reference

GE plus(GE x) { return rep(std::move(x), Quantifier::one_or_more()); }
GE star(GE x) { return rep(std::move(x), Quantifier::zero_or_more()); }

TEST(KesgDump, Documents) {
  EXPECT_EQ(to_kesg(make_grammar({nt("s", ref("a"))}, "s")), "start s;\n\nnt s ::= a;\n");
  NamedGrammar g = make_grammar({nt("s", ref("a")), term("ws", lit(" ")), term("i", lit("x"), true),
                            NamedRule{"h", lit("y"), false, true}},
                           "s");
  g.ignore = "ws";
  g.catch_all_lexer_partition = "main";
  EXPECT_EQ(to_kesg(g),
            "start s;\nignore ws;\nlexer group main ::= *;\n\nnt s ::= a;\nt ws ::= \" \";\n"
            "internal t i ::= \"x\";\nnt h ::= \"y\";\n");
}

TEST(KesgDump, Expressions) {
  const GE a = ref("a"), b = ref("b"), c = ref("c");
  struct Case {
    GE x;
    std::string text;
  };
  const Case cases[] = {
      {alt({seq({a, b}), c}), "a b | c"},
      {seq({ref("d"), alt({seq({a, b}), c})}), "d (a b | c)"},
      {GE::exclude(a, alt({b, c})), "a - b - c"},
      {seq({ref("d"), GE::exclude(a, alt({b, c}))}), "d (a - b - c)"},
      {GE::intersect(alt({a, b}), c), "(a | b) & c"},
      {GE::exclude(seq({a, b}), c), "a b - c"},
      {plus(star(a)), "(a*)+"},
      {rep(a, Quantifier::range(2, 2)), "a{2}"},
      {rep(a, Quantifier::range(2, std::nullopt)), "a{2,}"},
      {rep(a, Quantifier::range(2, 5)), "a{2,5}"},
      {lit(std::string("a\"\t\x07\xff'", 6)), R"("a\"\t\x07\xFF'")"},
      {lit(""), "\"\""},
      {GE::char_class("a-z", true, true), "[^a-z]/utf8"},
      {GE::pattern("a/b"), R"(/a\/b/)"},
      {GE::special_token(7), "@token(7)"},
      {GE::any_byte(), "."},
      {GE::eps(), "eps"},
      {GE::group(a), "(a)"},
      {GE::separated_sequence({{a, Quantifier::one_or_more()}, {b, std::nullopt}}, lit(","), true),
       R"("," ~ ( a+ b ))"},
      {GE::separated_sequence({{a, Quantifier::one_or_more()}, {b, std::nullopt}}, lit(","), false),
       R"("," ~+ ( a+ b ))"},
      // What has no textual form says so.
      {seq({}), "/* does not read back: empty sequence */"},
      {alt({}), "/* does not read back: empty choice */"},
      {GE::exclude(a, seq({b, c})), "/* does not read back: sequence after '-' */ a - b c"},
      {plus(GE::separated_sequence({{a, std::nullopt}}, lit(","), true)),
       "/* does not read back: repeated separated sequence */ \",\" ~ ( a )+"},
  };
  for (const Case& c : cases) EXPECT_EQ(dump_nt_expr(c.x), c.text) << c.x.debug_string();
  EXPECT_EQ(dump_nt_expr(GE::lexer_dfa(std::make_shared<lexer::DFA>())),
            "/* does not read back: lexer DFA */ LexerDfa");
}

ExprNFA two_states(std::vector<std::string> names = {}) {
  ExprNfaBuilder b;
  const uint32_t end = b.add_state();
  b.add_epsilon(0, end);
  b.add_transition(0, lit("a"), end);
  b.nfa().states[end].is_accepting = true;
  ExprNFA n = std::move(b).build();
  if (!names.empty()) n = std::move(n).with_state_names(std::move(names));
  return n;
}

TEST(KesgDump, AutomatonBlocks) {
  EXPECT_EQ(to_kesg(make_grammar({term("x", GE::expr_nfa(two_states()))}, "x")),
            "start x;\n\nt x ::= fa {\n  start 0;\n  accept 1;\n\n  0 --> 1;\n  0 -- \"a\" --> 1;\n};\n");
  EXPECT_EQ(to_kesg(make_grammar({nt("x", GE::expr_nfa(two_states({"p", "q"})))}, "x")),
            "start x;\n\nfa x ::= {\n  start p;\n  accept q;\n\n  p --> q;\n  p -- \"a\" --> q;\n};\n");
  ExprNFA odd = two_states();
  odd.nfa.states[0].transitions[5].push_back(1);
  odd.symbols.push_back(GE::group(GE::eps()));
  odd.symbols.push_back(lit("z"));
  odd.nfa.states[0].transitions[1].push_back(1);
  odd.nfa.states[1].is_accepting = false;
  EXPECT_EQ(to_kesg(make_grammar({nt("x", GE::expr_nfa(std::move(odd)))}, "x")),
            "start x;\n\nfa x ::= {\n  start 0;\n  accept ;\n\n  0 --> 1;\n  0 -- \"a\" --> 1;\n"
            "  0 --> 1;\n  0 -- /*invalid-symbol-5*/ eps --> 1;\n};\n");
}

TEST(KesgDump, LiteralsGroup) {
  NamedGrammar g = make_grammar({nt("s", seq({lit("a"), lit("b"), lit("c"), lit("d")}))}, "s");
  // A group whose name contains "literal" takes @literals, whatever the counts.
  g.literal_lexer_partitions = {{"a", "kw"}, {"b", "kw"}, {"c", "kw"}, {"d", "my_literals"}};
  EXPECT_EQ(to_kesg(g).substr(0, 82),
            "start s;\nlexer group kw ::= \"a\", \"b\", \"c\";\nlexer group my_literals ::= @literals;\n")
      << to_kesg(g);
  // Otherwise the group with more emitted literals does.
  g.literal_lexer_partitions = {{"a", "kw"}, {"b", "kw"}, {"c", "kw"}, {"d", "other"}};
  EXPECT_NE(to_kesg(g).find("lexer group kw ::= @literals;\nlexer group other ::= \"d\";\n"), std::string::npos)
      << to_kesg(g);
  g.literal_lexer_partitions.erase("d");
  EXPECT_NE(to_kesg(g).find("lexer group kw ::= \"a\", \"b\", \"c\";\n"), std::string::npos) << to_kesg(g);
}

TEST(KesgDump, CuratedGrammarReadsBackEqual) {
  NamedGrammar g = make_grammar(
      {nt("s", alt({seq({ref("kw"), ref("list")}), ref("num")})),
       nt("list", GE::separated_sequence({{ref("num"), Quantifier::one_or_more()}}, lit(","), true)),
       nt("kw", alt({lit("if"), lit("while")})), term("num", plus(GE::char_class("0-9", false, false))),
       term("ws", plus(lit(" "))), term("hid", GE::exclude(ref("num"), lit("0")), true),
       nt("fa_rule", GE::expr_nfa(two_states({"p", "q"})))},
      "s");
  g.ignore = "ws";
  g.terminal_lexer_partitions = {{"num", "nums"}};
  g.literal_lexer_partitions = {{"if", "kws"}, {"while", "kws"}, {",", "kws"}};
  const std::string text = to_kesg(g);
  Result<NamedGrammar> back = from_kesg(text);
  ASSERT_TRUE(back.ok()) << back.error() << "\n" << text;
  EXPECT_EQ(back->start, g.start);
  EXPECT_EQ(back->ignore, g.ignore);
  EXPECT_EQ(back->terminal_lexer_partitions, g.terminal_lexer_partitions);
  EXPECT_EQ(back->literal_lexer_partitions, g.literal_lexer_partitions);
  ASSERT_EQ(back->rules.size(), g.rules.size());
  for (size_t i = 0; i < g.rules.size(); ++i) {
    EXPECT_EQ(back->rules[i].name, g.rules[i].name);
    EXPECT_EQ(back->rules[i].is_terminal, g.rules[i].is_terminal);
    EXPECT_EQ(back->rules[i].is_internal, g.rules[i].is_internal);
    EXPECT_EQ(back->rules[i].expr, g.rules[i].expr) << back->rules[i].expr.debug_string();
  }
  EXPECT_EQ(to_kesg(*back), text);
}

TEST(KesgDump, RandomGrammarsReadBackToTheSameLanguage) {
  int read_back = 0;
  for (uint32_t seed = 0; seed < 300; ++seed) {
    SCOPED_TRACE(seed);
    // Simplified first: random trees are full of empty sequences, which
    // have no text (simplification keeps every language).
    NamedGrammar g = RandomGrammar(seed, 3 + seed % 3).build();
    simplify_named_grammar_expressions(g);
    const std::string text = to_kesg(g);
    if (text.find("does not read back") != std::string::npos) continue;
    Result<NamedGrammar> back = from_kesg(text);
    ASSERT_TRUE(back.ok()) << back.error() << "\n" << text;
    ++read_back;
    EXPECT_EQ(NamedLanguage(*back, 4).langs(), NamedLanguage(g, 4).langs()) << text;
  }
  EXPECT_GT(read_back, 80);  // 92 of these 300 seeds have a full text
}

}  // namespace
}  // namespace kestrum::grammar_front
