#include "grammar_front/kesg_ignore.h"

#include <string>
#include <vector>

#include "grammar_front/kesg_scope.h"
#include "grammar/terminal_resolve.h"
#include "gtest/gtest.h"

namespace kestrum::grammar_front {
namespace {

GrammarExpr R(std::string n) { return GrammarExpr::ref(std::move(n)); }
GrammarExpr L(std::string b) { return GrammarExpr::literal(std::move(b)); }
GrammarExpr Seq(std::vector<GrammarExpr> v) { return GrammarExpr::sequence(std::move(v)); }

ParsedKesgScope parse(std::string_view text) {
  Result<ParsedKesgScope> r = parse_kesg_scope(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().message());
  return r.ok() ? std::move(r).value() : ParsedKesgScope{};
}

std::string ignore_error(std::string_view text) {
  Result<void> r = validate_ignore_terminal(named_grammar_for_scope(parse(text)), "grammar");
  return r.ok() ? "OK" : r.error().message();
}

TEST(KesgIgnoreTest, ValidateIgnoreTerminal) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"kesg 1; start s; nt s = \"a\";", "OK"},
      {"kesg 1; start s; ignore ws; nt s = \"a\"; t ws = [ \\t]+;", "OK"},
      {"kesg 1; start s; ignore ws; nt s = \"a\";",
       "ignore terminal 'ws' is not defined in grammar; definitions are scope-local"},
      {"kesg 1; start s; ignore ws; nt s = \"a\"; nt ws = \" \";",
       "ignore 'ws' in grammar must name a local emitting terminal"},
      {"kesg 1; start s; ignore ws; nt s = \"a\"; internal t ws = \" \";",
       "ignore 'ws' in grammar must name a local emitting terminal"},
      {"start s; ignore ws; nt s ::= \"a\"; t ws ::= @token(7);",
       "a special LLM token terminal cannot be the ignore terminal"},
      {"kesg 1; start s; ignore ws; nt s = \"a\"; t ws = [ ]*;",
       "ignore terminal 'ws' in grammar must consume at least one byte"},
      {"kesg 1; start s; ignore ws; nt s = \"a\"; t ws = eps | \" \";",
       "ignore terminal 'ws' in grammar must consume at least one byte"},
      {"kesg 1; start s; ignore ws; nt s = \"a\" (\",\" ~ ( x ws )); nt x = ws; t ws = \" \";",
       "ignore terminal 'ws' is referenced explicitly by parser rule 's' in grammar; ignored "
       "terminals are implicit at grammar boundaries and between lexical atoms"},
      // Terminal rules may use it.
      {"kesg 1; start s; ignore ws; nt s = sp; t sp = ws ws; t ws = \" \";", "OK"},
      // Resolution errors pass through unchanged.
      {"kesg 1; start s; ignore ws; nt s = \"a\"; t ws = nowhere;",
       "unresolved Ref(nowhere) in terminal body"},
  };
  // Errors of terminal resolution pass through; only their start is ours.
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(ignore_error(text).substr(0, expected.size()), expected) << text;
}

TEST(KesgIgnoreTest, ScopesMatchIgnoreLanguage) {
  auto decide = [](std::string_view text) -> std::string {
    ParsedKesgScope root = parse(text);
    NamedGrammar g = named_grammar_for_scope(root);
    auto resolved = resolved_named_terminal_exprs(g);
    EXPECT_TRUE(resolved.ok());
    Result<bool> r = scopes_match_ignore_language(root, resolved->at(*g.ignore), "grammar");
    if (!r.ok()) return r.error().message();
    return *r ? "true" : "false";
  };
  const std::string head = "kesg 1; start s; ignore ws; t ws = [ \\t]+; nt s = \"a\"; ";
  EXPECT_EQ(decide(head + "g sub = { start x; ignore sp; t sp = [ \\t]+; nt x = \"b\"; };"), "true");
  EXPECT_EQ(decide(head + "g sub = { start x; nt x = \"b\"; };"), "false");
  EXPECT_EQ(decide(head + "g sub = { start x; ignore sp; t sp = [ ]+; nt x = \"b\"; };"), "false");
  // The same language written differently is a different tree.
  EXPECT_EQ(decide(head + "g sub = { start x; ignore sp; t sp = [ \\t][ \\t]*; nt x = \"b\"; };"),
            "false");
  EXPECT_EQ(decide(head + "extern grammar lib;"), "true");
  // Nested scopes are checked on the way, under their own labels.
  EXPECT_EQ(decide(head + "g sub = { start x; ignore sp; t sp = [ \\t]+; nt x = \"b\"; "
                          "g deep = { start y; ignore q; nt y = \"c\"; }; };"),
            "ignore terminal 'q' is not defined in grammar::sub::deep; definitions are "
            "scope-local");
}

class RewriterTest : public ::testing::Test {
 protected:
  absl::flat_hash_set<std::string> plain = {"t1", "t2"};
  absl::flat_hash_set<std::string> subs = {"sub"};
  absl::flat_hash_set<std::string> taken = {"t1", "t2", "b", "sub", "skip",
                                            "__kesg_ignored_atom"};
  IgnoreScopeRewriter rw{"skip", plain, subs, taken};
};

TEST_F(RewriterTest, WrapsAtomsAndSharesEqualOnes) {
  Result<GrammarExpr> r = rw.rewrite_expr(Seq({L("x"), R("b"), L("y"), R("t1"), R("sub")}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, Seq({R("__kesg_ignored_atom_1"), R("b"), R("__kesg_ignored_atom_2"),
                     R("__kesg_ignored_atom_3"), R("__kesg_ignored_atom_4")}));
  Result<GrammarExpr> again = rw.rewrite_expr(GrammarExpr::repeat(L("x"), Quantifier::zero_or_more()));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, GrammarExpr::repeat(R("__kesg_ignored_atom_1"), Quantifier::zero_or_more()));
  const std::vector<NamedRule>& rules = rw.new_rules();
  ASSERT_EQ(rules.size(), 4u);
  EXPECT_EQ(rules[0].name, "__kesg_ignored_atom_1");
  EXPECT_EQ(rules[0].expr, Seq({R("skip"), L("x")}));
  EXPECT_EQ(rules[3].expr, Seq({R("skip"), R("sub")}));
  EXPECT_FALSE(rules[0].is_terminal);
}

TEST_F(RewriterTest, SetOperationsOverTerminalsAreOneAtom) {
  Result<GrammarExpr> whole = rw.rewrite_expr(GrammarExpr::exclude(R("t1"), L("if")));
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(*whole, R("__kesg_ignored_atom_1"));
  EXPECT_EQ(rw.new_rules()[0].expr, Seq({R("skip"), GrammarExpr::exclude(R("t1"), L("if"))}));
  Result<GrammarExpr> split = rw.rewrite_expr(GrammarExpr::exclude(R("b"), L("if")));
  ASSERT_TRUE(split.ok());
  EXPECT_EQ(*split, GrammarExpr::exclude(R("b"), R("__kesg_ignored_atom_2")));
  EXPECT_FALSE(rw.contains_nonterminalish_ref(Seq({R("t1"), L("z")})));
  EXPECT_TRUE(rw.contains_nonterminalish_ref(Seq({R("t1"), R("sub")})));
}

}  // namespace
}  // namespace kestrum::grammar_front
