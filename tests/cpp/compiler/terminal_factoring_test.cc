#include "compiler/terminal_factoring.h"

#include <gtest/gtest.h>

#include "support/expr_test_matcher.h"
#include "lexer/lexer_dfa.h"
#include "lexer_compiler/regex_build.h"
#include "support/scoped_env.h"

namespace kestrum::compiler {
namespace {

using grammar::GrammarDef;
using grammar::Terminal;
using kestrum::test_support::ScopedEnv;
using lexer::Expr;

Expr lit(std::string_view s) { return Expr::u8seq(s); }

// The repeated count of the profile line of one preparation.
std::string profile_line(const GrammarDef& g) {
  ScopedEnv profile("KESTRUM_PROFILE_COMPILE_SUMMARY", "1");
  testing::internal::CaptureStderr();
  prepare_factored_terminal_expressions(g);
  return testing::internal::GetCapturedStderr();
}

size_t repeated_of(const GrammarDef& g) {
  const std::string line = profile_line(g);
  const size_t at = line.find("repeated=");
  EXPECT_NE(at, std::string::npos) << line;
  return std::stoul(line.substr(at + 9));
}

TEST(PrepareFactoredTerminalExpressions, RepeatedSharedNodes) {
  const Expr s = Expr::shared(Expr::choice({lit("ab"), lit("ac")}));
  const Expr once_inner = Expr::shared(lit("q"));
  const Expr holder = Expr::shared(Expr::seq({once_inner, lit("z")}));
  struct Case {
    const char* name;
    std::vector<Terminal> terminals;
    size_t repeated;
  };
  const Case cases[] = {
      {"no shared nodes", {Terminal::literal(0, "a"), Terminal::pattern(1, "[0-9]+", false)}, 0},
      {"used once", {Terminal::expr(0, Expr::seq({s, lit("x")}))}, 0},
      {"twice in one terminal", {Terminal::expr(0, Expr::seq({s, s}))}, 1},
      {"once in each of two terminals", {Terminal::expr(0, s), Terminal::expr(1, Expr::seq({s, lit("y")}))}, 1},
      {"inside a repeated node", {Terminal::expr(0, holder), Terminal::expr(1, holder)}, 2},
  };
  ScopedEnv enabled("KESTRUM_DISABLE_SHARED_FACTORING", nullptr);
  for (const Case& c : cases) {
    GrammarDef g;
    g.terminals = c.terminals;
    EXPECT_EQ(repeated_of(g), c.repeated) << c.name;
  }
}

TEST(PrepareFactoredTerminalExpressions, DisabledSharedFactoring) {
  const Expr s = Expr::shared(lit("x"));
  GrammarDef g;
  g.terminals = {Terminal::expr(0, s), Terminal::expr(1, s)};
  ScopedEnv off("KESTRUM_DISABLE_SHARED_FACTORING", "0");  // any value switches it off
  const std::string line = profile_line(g);
  EXPECT_EQ(line.rfind("[kestrum/profile][shared_terminal_factoring] repeated=0 collect_ms=0.000 "
                       "shared_factor_ms=0.000 total_ms=",
                       0),
            0u)
      << line;
}

TEST(PrepareFactoredTerminalExpressions, UsesShareOneFactoredObject) {
  const Expr s = Expr::shared(Expr::choice({lit("ab"), lit("ac")}));
  GrammarDef g;
  g.terminals = {Terminal::expr(0, Expr::seq({lit("1"), s})), Terminal::expr(1, Expr::seq({lit("2"), s})),
                 Terminal::special_token(2, 5)};
  ScopedEnv enabled("KESTRUM_DISABLE_SHARED_FACTORING", nullptr);
  const std::vector<Expr> out = prepare_factored_terminal_expressions(g);
  ASSERT_EQ(out.size(), 3u);
  const Expr* shared[2];
  for (int i = 0; i < 2; ++i) {
    const auto* seq = out[i].get_if<Expr::Seq>();
    ASSERT_NE(seq, nullptr);
    shared[i] = &seq->items.back();
    ASSERT_EQ(shared[i]->kind(), Expr::Kind::Shared);
  }
  EXPECT_EQ(shared[0]->get_if<Expr::Shared>()->inner.get(), shared[1]->get_if<Expr::Shared>()->inner.get());
  EXPECT_NE(shared[0]->get_if<Expr::Shared>()->inner.get(), s.get_if<Expr::Shared>()->inner.get());
  EXPECT_EQ(out[2], Expr::choice({}));
}

// Both paths (sequential, parallel above the budget) give one expression
// per terminal with the terminal's language.
TEST(PrepareFactoredTerminalExpressions, KeepsEveryTerminalsLanguage) {
  std::vector<Expr> many;
  for (int i = 0; i < 20000; ++i) many.push_back(lit("w" + std::to_string(i)));
  const Expr big = Expr::choice(std::move(many));  // 20001 nodes per visit
  for (bool large : {false, true}) {
    GrammarDef g;
    g.terminals = {Terminal::literal(0, "abc"), Terminal::pattern(1, "a(b|c)d|ab", false),
                   Terminal::expr(2, Expr::choice({lit("xy"), lit("xz"), lit("w")}))};
    if (large)
      for (uint32_t i = 3; i < 8; ++i) g.terminals.push_back(Terminal::expr(i, big));
    const std::vector<Expr> out = prepare_factored_terminal_expressions(g);
    ASSERT_EQ(out.size(), g.terminals.size());
    for (size_t i = 0; i < 3; ++i)
      for (const char* s : {"abc", "abd", "acd", "ab", "xy", "xz", "w", "x", ""})
        EXPECT_EQ(lexer::testing::full_match(out[i], s),
                  lexer::testing::full_match(terminal_expr(g.terminals[i]), s))
            << i << " " << s;
  }
}

TEST(ExpressionTreeReachesBudget, Counts) {
  const Expr pair = Expr::seq({lit("a"), lit("b")});  // 3 nodes
  uint64_t counter = 5;
  EXPECT_FALSE(expression_tree_reaches_budget(pair, counter));
  EXPECT_EQ(counter, 2u);
  EXPECT_TRUE(expression_tree_reaches_budget(pair, counter));
  EXPECT_EQ(counter, 0u);

  const Expr shared = Expr::shared(pair);
  counter = 100;
  EXPECT_FALSE(expression_tree_reaches_budget(Expr::seq({shared, shared}), counter));
  EXPECT_EQ(counter, 100u - 9u);  // the Seq, then 4 nodes per shared visit
}

TEST(ExpressionContainsIntersection, Cases) {
  const Expr inter = Expr::intersect(lit("a"), Expr::repeat(lit("a"), 0, 3));
  const Expr embedded = Expr::dfa(std::make_shared<const lexer::DFA>(lexer_compiler::compile_terminal_expr_dfa(inter)));
  EXPECT_TRUE(expression_contains_intersection(inter));
  EXPECT_TRUE(expression_contains_intersection(Expr::seq({lit("x"), Expr::shared(inter)})));
  EXPECT_TRUE(expression_contains_intersection(Expr::exclude(lit("x"), Expr::repeat(inter, 0, 1))));
  EXPECT_FALSE(expression_contains_intersection(embedded));
  EXPECT_FALSE(expression_contains_intersection(Expr::choice({lit("a"), embedded})));
}

}  // namespace
}  // namespace kestrum::compiler
