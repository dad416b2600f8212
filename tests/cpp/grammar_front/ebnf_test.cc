// EBNF importer: the rules it builds, a table of (input, error text), and
// the language of an imported grammar against the same grammar written as
// named rules (brute force, all strings up to a length).
#include "grammar_front/ebnf.h"

#include <string>
#include <utility>
#include <vector>

#include "grammar/lower.h"
#include "gtest/gtest.h"
#include "support/named_language.h"

namespace kestrum::grammar_front {
namespace {

using namespace ::kestrum::grammar::grammar_test;  // NOLINT: builders and the reference

Result<NamedGrammar> parse(std::string_view text) { return ebnf::parse_ebnf_to_named(text); }

TEST(EbnfImport, BuildsRulesInSourceOrder) {
  Result<NamedGrammar> g = parse(
      "# arithmetic\n\nexpr ::= term (('+' | '-') term)*  # sum\nterm : NUMBER\n\nNUMBER := [0-9]+\n");
  ASSERT_TRUE(g.ok()) << g.error();
  EXPECT_EQ(g->start, "expr");
  ASSERT_EQ(g->rules.size(), 3u);
  EXPECT_EQ(g->rules[0].expr,
            seq({ref("term"), rep(seq({alt({lit("+"), lit("-")}), ref("term")}),
                                  Quantifier::zero_or_more())}));
  EXPECT_FALSE(g->rules[0].is_terminal);
  EXPECT_EQ(g->rules[1].expr, ref("NUMBER"));
  EXPECT_TRUE(g->rules[2].is_terminal);
  EXPECT_EQ(g->rules[2].expr,
            rep(GE::char_class("0-9", false, true), Quantifier::one_or_more()));
  EXPECT_FALSE(g->ignore.has_value());
  EXPECT_TRUE(g->terminal_lexer_partitions.empty());
}

TEST(EbnfImport, AtomsAndEscapes) {
  struct Case {
    std::string text;
    GE body;
  };
  const Case cases[] = {
      {R"(a : '\x41')", lit("A")},
      {R"(a : '\xe9')", lit("\xc3\xa9")},
      {R"(a : "\u00e9")", lit("\xc3\xa9")},
      {R"(a : '\q')", lit("\\q")},
      {R"(a : "it's" 'say "hi"')", seq({lit("it's"), lit("say \"hi\"")})},
      {"a : 'x\ny'", lit("x\ny")},
      {"a : @token(4294967295) @token(007)", seq({GE::special_token(4294967295u), GE::special_token(7)})},
      {"a : [^a\\]] . x?", seq({GE::char_class("a\\]", true, true), GE::any_byte(),
                                 rep(ref("x"), Quantifier::optional())})},
      {"a :", seq({})},
      {"a : | x", alt({seq({}), ref("x")})},
      {"a : ((x))", ref("x")},
  };
  for (const Case& c : cases) {
    Result<NamedGrammar> g = parse(c.text);
    ASSERT_TRUE(g.ok()) << c.text << ": " << g.error();
    ASSERT_EQ(g->rules.size(), 1u);
    EXPECT_EQ(g->rules[0].expr, c.body) << c.text << " gave " << g->rules[0].expr.debug_string();
  }
}

TEST(EbnfImport, RepeatedNamesStaySeparateAndTheFirstRuleStarts) {
  Result<NamedGrammar> g = parse("a : x\nstart : y\na : z\n");
  ASSERT_TRUE(g.ok()) << g.error();
  EXPECT_EQ(g->start, "a");
  ASSERT_EQ(g->rules.size(), 3u);
  EXPECT_EQ(g->rules[2].name, "a");
  EXPECT_EQ(g->rules[2].expr, ref("z"));
}

TEST(EbnfImport, ErrorTable) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"a : x\n| y", "expected rule name, found Pipe"},
      {"a : (x\n", "expected RParen, found Newline"},
      {"a : (x", "unexpected end of input"},
      {"a", "unexpected end of input"},
      {"a b", "expected Separator, found Ident(\"b\")"},
      {"a = x", "unexpected character '='"},
      {"a : x;", "unexpected character ';'"},
      {"1a : x", "unexpected character '1'"},
      {"a : \xc3\xa9", "unexpected character '\xc3\x83'"},
      {"a : 'x'**", "expected rule name, found Star"},
      {"a : 'abc", "unterminated string literal"},
      {"a : 'abc\\", "unexpected end of input in string escape"},
      {"a : '\\x4", "incomplete hex escape"},
      {"a : '\\x4'", "invalid hex digit '''"},
      {"a : '\\xg1'", "invalid hex digit 'g'"},
      {"a : '\\x1g'", "invalid hex digit 'g'"},
      {"a : [abc", "unterminated char class"},
      {"a : [abc\\", "unterminated char class escape"},
      {"a : @token(4294967296)", "special LLM token id does not fit in u32"},
      {"a : @token()", "expected @token(<token-id>)"},
      {"a : @token(12", "expected @token(<token-id>)"},
      {"a : @tok", "expected @token(<token-id>)"},
      {"# only a comment\n\n", "empty grammar"},
      {"", "empty grammar"},
      {"a : 'x' 'y'\n: b", "expected rule name, found Separator"},
      {"a : \xff", "EBNF source is not valid UTF-8"},
      {std::string(300, '(') , "EBNF parentheses nest deeper than 256"},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    if (text.starts_with("((")) text = "a : " + text;
    Result<NamedGrammar> g = parse(text);
    ASSERT_FALSE(g.ok()) << c.text;
    EXPECT_EQ(g.error().kind(), Error::Kind::GrammarParse);
    EXPECT_EQ(g.error().message().substr(0, c.message.size()), c.message) << c.text << "\n"
                                                                         << g.error().message();
  }
}

TEST(EbnfImport, LanguageOfAnImportedGrammar) {
  Result<NamedGrammar> g = parse(
      "list : '[' (item (',' item)*)? ']'\n"
      "item : 'a' | list\n");
  ASSERT_TRUE(g.ok()) << g.error();
  const NamedGrammar written = make_grammar(
      {nt("list", seq({lit("["), rep(seq({ref("item"), rep(seq({lit(","), ref("item")}),
                                                           Quantifier::zero_or_more())}),
                                     Quantifier::optional()),
                       lit("]")})),
       nt("item", alt({lit("a"), ref("list")}))},
      "list");
  Result<GrammarDef> d = lower(*g);
  ASSERT_TRUE(d.ok()) << d.error();
  const Lang want = NamedLanguage(written, 7).langs().at("list");
  EXPECT_EQ(flat_languages(*d, 7)[0], want);
  EXPECT_TRUE(want.contains(Str{tok("'['"), tok("'a'"), tok("','"), tok("'a'"), tok("']'")}));
}

}  // namespace
}  // namespace kestrum::grammar_front
