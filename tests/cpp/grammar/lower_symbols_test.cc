// Lowerer symbol tables: escaping, lossy names, sharing of equal terminals
// and the name bindings that the ignore and lexer-group lookups read.
#include "grammar/lower_symbols.h"

#include <string>

#include "gtest/gtest.h"
#include "lexer/expr.h"
#include "base/utf8.h"

namespace kestrum::grammar {
namespace {

TEST(LowerSymbols, RegexEscapeByte) {
  const std::pair<uint8_t, const char*> cases[] = {
      {'$', "\\$"},  {'(', "\\("},  {')', "\\)"}, {'*', "\\*"},  {'+', "\\+"},
      {'.', "\\."},  {'?', "\\?"},  {'[', "\\["}, {'\\', "\\\\"}, {']', "\\]"},
      {'^', "\\^"},  {'{', "\\{"},  {'|', "\\|"}, {'}', "\\}"},  {'\t', "\\t"},
      {'\n', "\\n"}, {'\r', "\\r"}, {'"', "\\\""}, {0, "\\x00"},   {0x7f, "\\x7f"},
      {0xff, "\\xff"}, {' ', " "},  {'a', "a"},   {'-', "-"},    {'/', "/"},
  };
  for (const auto& [b, want] : cases) EXPECT_EQ(regex_escape_byte(b), want) << int(b);
}

TEST(LowerSymbols, LossyUtf8) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "abc"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xff", "\xEF\xBF\xBD"},
      {"a\xE2\x82", "a\xEF\xBF\xBD"},                 // truncated sequence: one U+FFFD
      {"\xE2\x82" "b", "\xEF\xBF\xBD" "b"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},       // overlong
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(utf8_lossy(in), want);
}

TEST(LowerSymbols, LiteralsPatternsAndNameBindings) {
  Lowerer l;
  const uint32_t a = l.literal_terminal_id("a");
  EXPECT_EQ(l.literal_terminal_id("a"), a);
  EXPECT_EQ(l.terminal_name_ids.at("a"), a);
  // A pattern named "a" takes the name; the literal takes it back on reuse.
  const uint32_t p = l.terminal_id("a", "a", true);
  EXPECT_NE(p, a);
  EXPECT_EQ(l.terminal_name_ids.at("a"), p);
  EXPECT_EQ(l.literal_terminal_id("a"), a);
  EXPECT_EQ(l.terminal_name_ids.at("a"), a);
  EXPECT_EQ(l.terminal_names.at(p), "a");
  ASSERT_NE(l.terminals[p].get_if<Terminal::Pattern>(), nullptr);
  EXPECT_TRUE(l.terminals[p].get_if<Terminal::Pattern>()->utf8);
  // The empty literal is a literal terminal of its own.
  const uint32_t e = l.literal_terminal_id("");
  ASSERT_NE(l.terminals[e].get_if<Terminal::Literal>(), nullptr);
  EXPECT_EQ(l.terminals[e].get_if<Terminal::Literal>()->bytes, "");
}

TEST(LowerSymbols, SpecialTokensAndExpressionsShareByValue) {
  Lowerer l;
  const uint32_t s = l.special_terminal_id("@token(7)", 7);
  EXPECT_EQ(l.special_terminal_id("EOS", 7), s);
  EXPECT_EQ(l.terminal_names.at(s), "@token(7)");
  EXPECT_EQ(l.terminal_name_ids.at("EOS"), s);
  EXPECT_EQ(l.terminal_name_ids.at("@token(7)"), s);

  const uint32_t x = l.register_terminal_expr("__terminal_expr_0", lexer::Expr::u8seq(std::string_view("x")));
  const uint32_t y = l.register_terminal_expr("__terminal_expr_0", lexer::Expr::u8seq(std::string_view("y")));
  EXPECT_NE(x, y);
  EXPECT_EQ(l.terminal_names.at(x), "__terminal_expr_0");
  EXPECT_EQ(l.terminal_names.at(y), "__terminal_expr_0");
  EXPECT_EQ(l.terminal_name_ids.at("__terminal_expr_0"), y);
  EXPECT_EQ(l.register_terminal_expr("X", lexer::Expr::u8seq(std::string_view("x"))), x);
  EXPECT_EQ(l.terminal_names.at(x), "__terminal_expr_0");  // first name kept
  for (size_t i = 0; i < l.terminals.size(); ++i) EXPECT_EQ(l.terminals[i].id(), i);
}

TEST(LowerSymbols, AnonymousNonterminalsAndNamedIds) {
  Lowerer l;
  EXPECT_EQ(l.nonterminal_id("A"), 0u);
  EXPECT_EQ(l.new_anonymous_nonterminal(), 1u);
  EXPECT_EQ(l.nonterminal_id("B"), 2u);
  EXPECT_EQ(l.nonterminal_id("A"), 0u);
  EXPECT_EQ(l.anonymous_nonterminal_count, 1u);
  EXPECT_EQ(l.next_nonterminal_id, 3u);
  // Automaton state blocks advance the id counter only.
  std::vector<uint32_t> block = l.expr_nfa_state_nonterminals(3);
  EXPECT_EQ(block, (std::vector<uint32_t>{3, 4, 5}));
  EXPECT_EQ(l.anonymous_nonterminal_count, 1u);
  // Eps in a nonterminal context: a fresh nonterminal with one empty rule.
  Result<Symbol> eps = l.lower_expr_terminalish(GrammarExpr::group(GrammarExpr::eps()));
  ASSERT_TRUE(eps.ok());
  EXPECT_EQ(*eps, Symbol::nonterminal(6));
  ASSERT_EQ(l.rules.size(), 1u);
  EXPECT_TRUE(l.rules[0].rhs.empty());
}

}  // namespace
}  // namespace kestrum::grammar
