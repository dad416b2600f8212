#include "grammar_front/kesg_scope.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace kestrum::grammar_front {
namespace {

GrammarExpr R(std::string n) { return GrammarExpr::ref(std::move(n)); }
GrammarExpr L(std::string b) { return GrammarExpr::literal(std::move(b)); }
GrammarExpr Seq(std::vector<GrammarExpr> v) { return GrammarExpr::sequence(std::move(v)); }
GrammarExpr Ch(std::vector<GrammarExpr> v) { return GrammarExpr::choice(std::move(v)); }

ParsedKesgScope parse(std::string_view text) {
  Result<ParsedKesgScope> r = parse_kesg_scope(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().message());
  return r.ok() ? std::move(r).value() : ParsedKesgScope{};
}

std::string kinds_error(std::string_view text) {
  Result<ScopeSymbolTable> r = scope_symbol_kinds(parse(text), "grammar");
  return r.ok() ? "OK" : r.error().message();
}

TEST(KesgScopeTest, DefinitionChecksInOrder) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"kesg 1; start a; nt a = \"x\"; nt a = \"y\";", "OK"},
      {"kesg 1; start a; nt a = \"x\"; t a = \"y\";",
       "definition 'a' has conflicting kinds in grammar"},
      {"kesg 1; start a; t a = \"x\"; internal t a = \"y\";",
       "definition 'a' has conflicting kinds in grammar"},
      {"kesg 1; start a; nt a = \"x\"; extern token a;", "duplicate definition 'a' in grammar"},
      {"kesg 1; start a; nt a = \"x\"; extern token e; extern token e;",
       "duplicate definition 'e' in grammar"},
      {"kesg 1; start a; nt a = \"x\"; extern grammar a;",
       "subgrammar 'a' conflicts with another definition in grammar"},
      {"kesg 1; start a; nt a = \"x\"; extern token e; extern grammar e;",
       "subgrammar 'e' conflicts with another definition in grammar"},
      {"kesg 1; start a; nt a = e; extern token e; t b = \"x\" (\",\" ~ ( e ));",
       "external terminal 'e' cannot be referenced from terminal body 'b' in grammar"},
      {"kesg 1; start a; nt a = e; extern token e; internal t b = fa { start 0; accept 1; 0 -> 1 "
       ": e; };",
       "external terminal 'e' cannot be referenced from terminal body 'b' in grammar"},
      {"kesg 1; start zz; nt a = \"x\";",
       "start 'zz' is not defined in grammar; definitions are scope-local"},
      {"kesg 1; start d; internal t d = \"x\";", "start 'd' in grammar is an internal terminal"},
      {"kesg 1; start e; extern token e;", "OK"},
      {"kesg 1; start s; extern grammar s;", "OK"},
      {"kesg 1; start t1; t t1 = \"x\";", "OK"},
      // The earliest step wins: conflicting kinds before a missing start.
      {"kesg 1; start zz; nt a = \"x\"; t a = \"y\"; extern token a;",
       "definition 'a' has conflicting kinds in grammar"},
      // A start defined only in a child scope is not visible.
      {"kesg 1; start x; g s = { start x; nt x = \"a\"; };",
       "start 'x' is not defined in grammar; definitions are scope-local"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(kinds_error(text), expected) << text;
}

TEST(KesgScopeTest, ValidateScopeTreeVisitsDepthFirst) {
  // a (with child b) before c; the first error met in that order.
  ParsedKesgScope root = parse(
      "kesg 1; start r; nt r = \"x\";"
      "g a = { start y; nt y = \"y\"; g b = { start missing; nt z = \"z\"; }; };"
      "g c = { start nope; };");
  Result<void> r = validate_scope_for_v1_format(root, "grammar");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "start 'missing' is not defined in grammar::a::b; definitions are scope-local");
  // External subgrammars are skipped; references are not checked.
  ParsedKesgScope ok = parse("kesg 1; start r; nt r = undefined; extern grammar lib;");
  EXPECT_TRUE(validate_scope_for_v1_format(ok, "grammar").ok());
}

TEST(KesgScopeTest, FreshLocalName) {
  absl::flat_hash_set<std::string> taken = {"a", "a_1"};
  EXPECT_EQ(fresh_local_name(taken, "a"), "a_2");
  EXPECT_EQ(fresh_local_name(taken, "a"), "a_3");
  EXPECT_EQ(fresh_local_name(taken, "b"), "b");
  EXPECT_EQ(fresh_local_name(taken, "b"), "b_1");
  EXPECT_TRUE(taken.contains("a_3"));
}

TEST(KesgScopeTest, ExternalTerminalRules) {
  std::vector<ParsedExternalTerminal> ext = {{"one", {7}}, {"two", {9, 3}}};
  std::vector<NamedRule> rules = external_terminal_rules(ext);
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].name, "one");
  EXPECT_EQ(rules[0].expr, GrammarExpr::special_token(7));
  EXPECT_EQ(rules[1].name, "two");
  EXPECT_EQ(rules[1].expr,
            Ch({GrammarExpr::special_token(3), GrammarExpr::special_token(9)}));
  EXPECT_FALSE(rules[1].is_terminal || rules[1].is_internal);
}

TEST(KesgScopeTest, NamedGrammarOfOneScope) {
  ParsedKesgScope scope = parse(
      "kesg 1; start s; ignore ws; extern token eos;"
      "nt s = \"a\" \"b\" k (\"c\" - \"d\") \",\" ~ ( \"e\" ); t k = \"tk\"; t ws = [ ]+;"
      "pragma kestrum { lexer group lits = @literals, *; lexer group own = \"b\", k; }");
  scope.external_terminals[0].token_ids = {5};
  NamedGrammar g = named_grammar_for_scope(scope);
  ASSERT_EQ(g.rules.size(), 4u);
  EXPECT_EQ(g.rules[3].name, "eos");
  EXPECT_EQ(g.rules[3].expr, GrammarExpr::special_token(5));
  EXPECT_EQ(g.start, "s");
  EXPECT_EQ(g.ignore, "ws");
  EXPECT_EQ(g.catch_all_lexer_partition, "lits");
  EXPECT_EQ(g.terminal_lexer_partitions, (std::map<std::string, std::string>{{"k", "own"}}));
  // `@literals` covers the anonymous literals of nonterminal rules (not
  // those inside a subtraction, nor terminal bodies); "b" keeps its
  // explicit group.
  EXPECT_EQ(g.literal_lexer_partitions,
            (std::map<std::string, std::string>{
                {",", "lits"}, {"a", "lits"}, {"b", "own"}, {"e", "lits"}}));
}

TEST(KesgScopeTest, RewriteScopeRefs) {
  absl::flat_hash_map<std::string, std::string> renames = {{"a", "A"}, {"b", "B"}};
  std::vector<GrammarExpr::SeparatedItem> items;
  items.push_back({R("a"), Quantifier::optional()});
  GrammarExpr e = Seq({R("a"), L("x"),
                       GrammarExpr::separated_sequence(std::move(items), R("b"), false)});
  Result<GrammarExpr> r = rewrite_scope_refs(e, renames, "grammar::s");
  ASSERT_TRUE(r.ok());
  std::vector<GrammarExpr::SeparatedItem> want_items;
  want_items.push_back({R("A"), Quantifier::optional()});
  EXPECT_EQ(*r, Seq({R("A"), L("x"),
                     GrammarExpr::separated_sequence(std::move(want_items), R("B"), false)}));

  // The first unknown name in depth-first, left-to-right order.
  Result<GrammarExpr> bad =
      rewrite_scope_refs(Seq({Ch({R("a"), R("zz")}), R("yy")}), renames, "grammar::s");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "definition 'zz' is not visible in grammar::s; definitions are scope-local");
}

TEST(KesgScopeTest, DeepTreesWalkWithoutRecursion) {
  GrammarExpr e = R("needle");
  for (int i = 0; i < 200000; ++i) e = GrammarExpr::group(std::move(e));
  EXPECT_TRUE(grammar_expr_contains_ref(e, "needle"));
  EXPECT_FALSE(grammar_expr_contains_ref(e, "other"));
  Result<GrammarExpr> r = rewrite_scope_refs(e, {{"needle", "n2"}}, "grammar");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(grammar_expr_contains_ref(*r, "n2"));
}

}  // namespace
}  // namespace kestrum::grammar_front
