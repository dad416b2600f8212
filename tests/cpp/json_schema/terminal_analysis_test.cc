// Terminal simplification, byte-length and short-match analyses (against a
// brute-force check of the compiled automaton), and the repeated
// single-byte terminal audit.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "grammar/terminal_resolve.h"
#include "json_schema_string/terminal_analysis.h"
#include "lexer_compiler/regex_build.h"

namespace kestrum::json_schema {
namespace {

using GE = grammar::GrammarExpr;
using lexer::Expr;

Expr lit(std::string s) { return Expr::u8seq(std::vector<uint8_t>(s.begin(), s.end())); }
Expr cls(std::string bytes) {
  U8Set set;
  for (char c : bytes) set.insert(uint8_t(c));
  return Expr::u8class(set);
}

TEST(TerminalAnalysis, SimplifiesLiteralRunsAndOneCharacterRegexes) {
  struct Case {
    GE in, want;
  };
  const Case cases[] = {
      {GE::sequence({GE::literal("ab"), GE::literal("c"), GE::eps(), GE::literal("d")}), GE::literal("abcd")},
      {GE::sequence({GE::literal("a"), GE::group(GE::literal("b")), GE::literal("c")}),
       GE::sequence({GE::literal("a"), GE::group(GE::literal("b")), GE::literal("c")})},
      {GE::sequence({GE::literal("a"), GE::sequence({GE::pattern("b"), GE::literal("c")}), GE::ref("x")}),
       GE::sequence({GE::literal("abc"), GE::ref("x")})},
      {GE::pattern("a"), GE::literal("a")},
      {GE::pattern("\\."), GE::literal(".")},
      {GE::pattern("."), GE::pattern(".")},
      {GE::pattern("\\n"), GE::pattern("\\n")},
      {GE::pattern("$"), GE::pattern("$")},
      {GE::sequence({GE::literal(""), GE::eps()}), GE::eps()},
  };
  for (const Case& c : cases) EXPECT_EQ(simplify_terminal_expr(c.in), c.want) << c.in.debug_string();
}

// Every string over a few bytes up to length 5: the ends the analysis
// gives agree with the automaton of the expression, and the lengths bound
// the matches.
TEST(TerminalAnalysis, MatchEndsAgreeWithTheAutomaton) {
  std::vector<Expr> exprs;
  exprs.push_back(lit("ab"));
  exprs.push_back(Expr::choice({lit("a"), lit("ab")}));
  exprs.push_back(Expr::exclude(Expr::choice({lit("a"), lit("ab")}), lit("ab")));
  exprs.push_back(Expr::repeat(cls("ab"), 1, std::nullopt));
  exprs.push_back(Expr::repeat(cls("ab"), 0, 2));
  exprs.push_back(Expr::seq({Expr::repeat(lit("a"), 0, std::nullopt), lit("b")}));
  exprs.push_back(Expr::intersect(Expr::repeat(cls("ab"), 2, 3), Expr::seq({cls("b"), Expr::repeat(cls("ab"), 0, std::nullopt)})));
  exprs.push_back(Expr::repeat(lit("ab"), 3, std::nullopt));
  exprs.push_back(Expr::seq({}));
  std::vector<std::vector<uint8_t>> inputs{{}};
  for (size_t len = 1, from = 0; len <= 5; ++len) {
    const size_t to = inputs.size();
    for (size_t i = from; i < to; ++i)
      for (uint8_t b : {uint8_t('a'), uint8_t('b')}) {
        inputs.push_back(inputs[i]);
        inputs.back().push_back(b);
      }
    from = to;
  }
  for (const Expr& e : exprs) {
    const lexer::DFA dfa = lexer_compiler::compile_terminal_expr_dfa(e);
    auto matches = [&](const std::vector<uint8_t>& in, size_t from, size_t to) {
      uint32_t s = 0;
      for (size_t i = from; i < to; ++i) {
        std::optional<uint32_t> t = dfa.step(s, in[i]);
        if (!t) return false;
        s = *t;
      }
      return dfa.states()[s].finalizers.contains(0);
    };
    const uint64_t lo = expr_min_byte_len(e);
    const std::optional<uint64_t> hi = expr_max_byte_len(e);
    for (const auto& in : inputs) {
      for (size_t start = 0; start <= in.size(); ++start) {
        std::vector<uint64_t> want;
        for (size_t end = start; end <= in.size(); ++end)
          if (matches(in, start, end)) {
            want.push_back(end);
            EXPECT_GE(end - start, lo) << e.debug_string();
            if (hi) EXPECT_LE(end - start, *hi) << e.debug_string();
          }
        std::optional<std::vector<uint64_t>> got = expr_match_ends_small(e, in, start);
        ASSERT_TRUE(got.has_value()) << e.debug_string();
        EXPECT_EQ(*got, want) << e.debug_string() << " from " << start;
      }
    }
  }
  EXPECT_EQ(expr_min_byte_len(Expr::repeat(lit("ab"), 3, std::nullopt)), 6u);
  EXPECT_EQ(expr_min_byte_len(Expr::repeat(lit("ab"), UINT64_MAX, std::nullopt)), UINT64_MAX);
  EXPECT_EQ(expr_max_byte_len(Expr::repeat(Expr(), 0, std::nullopt)), 0u);
  EXPECT_EQ(expr_max_byte_len(Expr::repeat(cls("a"), 0, std::nullopt)), std::nullopt);
  EXPECT_FALSE(expr_match_ends_small(Expr::repeat(Expr::repeat(cls("a"), 0, 1), 0, std::nullopt), {'a'}, 0));
}

grammar::NamedGrammar grammar_of(std::vector<grammar::NamedRule> rules) {
  grammar::NamedGrammar g;
  g.start = rules.front().name;
  g.rules = std::move(rules);
  return g;
}

TEST(TerminalAnalysis, FindsRepeatsOfSingleByteTerminals) {
  using grammar::Quantifier;
  const grammar::NamedGrammar g = grammar_of({
      {"start",
       GE::sequence({GE::repeat(GE::ref("COMMA"), Quantifier::zero_or_more()),
                     GE::repeat(GE::group(GE::ref("LETTER")), Quantifier::one_or_more()),
                     GE::repeat(GE::ref("NINE"), Quantifier::one_or_more()),
                     GE::repeat(GE::ref("WORD"), Quantifier::one_or_more()),
                     GE::repeat(GE::ref("COMMA"), Quantifier::range(0, 5)),
                     GE::repeat(GE::ref("COMMA"), Quantifier::range(3, std::nullopt)),
                     GE::repeat(GE::sequence({GE::ref("COMMA"), GE::ref("LETTER")}), Quantifier::zero_or_more()),
                     GE::repeat(GE::ref("PAIR"), Quantifier::zero_or_more()),
                     // Unbounded: read off its automaton.
                     GE::repeat(GE::ref("ODD"), Quantifier::one_or_more())}),
       false, false},
      {"other", GE::repeat(GE::ref("COMMA"), Quantifier::range(0, 10)), false, false},
      {"COMMA", GE::literal(","), true, false},
      {"LETTER", GE::pattern("[A-Za-z]"), true, false},
      {"NINE", GE::pattern("[a-i]"), true, false},
      {"WORD", GE::pattern("[a-z]+"), true, false},
      {"PAIR", GE::literal(",,"), true, false},
      {"ODD", GE::pattern(",|[a-z]+"), true, false},
  });
  Result<std::map<std::string, lexer::Expr>> resolved = grammar::resolved_named_terminal_exprs(g);
  ASSERT_TRUE(resolved.ok()) << resolved.error().display();
  std::vector<std::string> lines;
  for (const RepeatedSingleByteTerminalHazard& h : find_repeated_single_byte_terminal_hazards(g, *resolved))
    lines.push_back(hazard_warning_line(h).substr(0, hazard_warning_line(h).find(" warning=")));
  const std::string pre = "[kestrum/warn][json_schema_repeated_single_byte_terminal] ";
  EXPECT_EQ(lines, (std::vector<std::string>{
                       pre + "nonterminal=\"start\" terminal=\"COMMA\" repeat=* alphanumeric_single_byte_count=0 "
                             "alphanumeric_bytes=\"\" problematic_bytes=\",\"",
                       pre + "nonterminal=\"start\" terminal=\"LETTER\" repeat=+ alphanumeric_single_byte_count=52 "
                             "alphanumeric_bytes=\"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz\" "
                             "problematic_bytes=\"\"",
                       pre + "nonterminal=\"start\" terminal=\"COMMA\" repeat={3,} alphanumeric_single_byte_count=0 "
                             "alphanumeric_bytes=\"\" problematic_bytes=\",\"",
                       pre + "nonterminal=\"start\" terminal=\"ODD\" repeat=+ alphanumeric_single_byte_count=0 "
                             "alphanumeric_bytes=\"\" problematic_bytes=\",\"",
                       pre + "nonterminal=\"other\" terminal=\"COMMA\" repeat={0,10} alphanumeric_single_byte_count=0 "
                             "alphanumeric_bytes=\"\" problematic_bytes=\",\"",
                   }));
  EXPECT_EQ(format_warning_bytes({'A', '\t', 0x00, 0xFF, ' '}), "A\\t\\x00\\xff ");
}

}  // namespace
}  // namespace kestrum::json_schema
