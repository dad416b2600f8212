// One language written in every front end (EBNF, KESG with a subgrammar,
// Lark, grammar-definition JSON): all lower to flat grammars that derive
// the same byte strings (brute force over the rules, every string up to a
// length), and a deliberately different grammar is told apart.
#include <optional>
#include <set>
#include <string>

#include "grammar_front/ebnf.h"
#include "grammar/grammar_def_json.h"
#include "grammar_front/kesg.h"
#include "grammar_front/lark.h"
#include "grammar/lower.h"
#include "gtest/gtest.h"
#include "support/language_reference.h"

namespace kestrum::grammar_front {
namespace {

using test_support::literal_language;

constexpr size_t kMaxBytes = 7;

std::set<std::string> bytes_of(const Result<NamedGrammar>& g) {
  EXPECT_TRUE(g.ok()) << g.error();
  if (!g.ok()) return {};
  Result<GrammarDef> d = lower(*g);
  EXPECT_TRUE(d.ok()) << d.error();
  if (!d.ok()) return {};
  std::optional<std::set<std::string>> l = literal_language(*d, kMaxBytes);
  EXPECT_TRUE(l.has_value());
  return l.value_or(std::set<std::string>{});
}

// Lists of a and b in brackets, nested: [a,[b]], [], a.
TEST(FrontEndLanguages, EveryFrontEndGivesTheSameStrings) {
  const std::set<std::string> ebnf = bytes_of(ebnf::parse_ebnf_to_named(
      "v : 'a' | 'b' | '[' (v (',' v)*)? ']'\n"));
  const std::set<std::string> kesg = bytes_of(from_kesg(
      "kesg 1; start v; nt v = \"a\" | \"b\" | \"[\" items \"]\" | \"[\" \"]\";"
      "g items = { start l; nt l = w | w \",\" l; nt w = \"a\" | \"b\" | \"[\" l \"]\" | \"[\" \"]\"; };"));
  const std::set<std::string> lark = bytes_of(lark::parse_lark_to_named(
      "start: \"a\" | \"b\" | \"[\" [start (\",\" start)*] \"]\"\n"));
  // v -> a | b | [ ] | [ L ] ; L -> v | L , v   (terminals a b [ ] ,)
  Result<GrammarDef> json = grammar_def_from_json(R"({
    "rules": [
      {"lhs": 0, "rhs": [{"Terminal": 0}]}, {"lhs": 0, "rhs": [{"Terminal": 1}]},
      {"lhs": 0, "rhs": [{"Terminal": 2}, {"Terminal": 3}]},
      {"lhs": 0, "rhs": [{"Terminal": 2}, {"Nonterminal": 1}, {"Terminal": 3}]},
      {"lhs": 1, "rhs": [{"Nonterminal": 0}]},
      {"lhs": 1, "rhs": [{"Nonterminal": 1}, {"Terminal": 4}, {"Nonterminal": 0}]}],
    "start": 0,
    "terminals": [{"Literal": {"id": 0, "bytes": [97]}}, {"Literal": {"id": 1, "bytes": [98]}},
                  {"Literal": {"id": 2, "bytes": [91]}}, {"Literal": {"id": 3, "bytes": [93]}},
                  {"Literal": {"id": 4, "bytes": [44]}}]})");
  ASSERT_TRUE(json.ok()) << json.error();
  const std::set<std::string> from_json = *literal_language(*json, kMaxBytes);

  ASSERT_TRUE(from_json.contains("[a,[b]]"));
  ASSERT_TRUE(from_json.contains("[]"));
  ASSERT_FALSE(from_json.contains("[a,]"));
  EXPECT_EQ(ebnf, from_json);
  EXPECT_EQ(kesg, from_json);
  EXPECT_EQ(lark, from_json);

  // Without the empty list the languages differ.
  const std::set<std::string> other = bytes_of(ebnf::parse_ebnf_to_named(
      "v : 'a' | 'b' | '[' v (',' v)* ']'\n"));
  EXPECT_NE(other, from_json);
}

}  // namespace
}  // namespace kestrum::grammar_front
