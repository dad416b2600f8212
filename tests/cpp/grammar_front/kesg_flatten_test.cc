// KESG subgrammar flattening and its entry points: generated names and rule
// order, scope numbering, lexer-group partitions, ignore scopes,
// placeholder ids, inline bindings, the nesting bound, and the language of
// a flattened grammar against the same grammar written without scopes
// (brute force, all strings up to a length).
#include "grammar_front/kesg_flatten.h"

#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "grammar_front/kesg.h"
#include "grammar/lower.h"
#include "gtest/gtest.h"
#include "support/named_language.h"

namespace kestrum::grammar_front {
namespace {

using namespace ::kestrum::grammar::grammar_test;  // NOLINT: builders and the reference

std::vector<std::string> names(const NamedGrammar& g) {
  std::vector<std::string> out;
  for (const NamedRule& r : g.rules) out.push_back(r.name);
  return out;
}

TEST(KesgFlatten, OneInlineSubgrammar) {
  Result<NamedGrammar> g =
      from_kesg("kesg 1; start s; nt s = \"a\" sub; g sub = { start x; nt x = \"b\"; };");
  ASSERT_TRUE(g.ok()) << g.error();
  EXPECT_EQ(names(*g), (std::vector<std::string>{"__kesg_subgrammar_1_x",
                                                 "__kesg_subgrammar_1___kesg_scope_entry", "sub",
                                                 "s", "__kesg_scope_entry"}));
  EXPECT_EQ(g->start, "__kesg_scope_entry");
  EXPECT_EQ(g->rules[2].expr, ref("__kesg_subgrammar_1___kesg_scope_entry"));
  EXPECT_EQ(g->rules[3].expr, seq({lit("a"), ref("sub")}));
  EXPECT_EQ(g->rules.back().expr, ref("s"));
}

TEST(KesgFlatten, NamesCollideAndScopesNumberDepthFirst) {
  Result<NamedGrammar> g = from_kesg(
      "kesg 1; start s; nt s = a b; nt __kesg_subgrammar_1_x = \"q\";"
      "g a = { start x; nt x = c; g c = { start y; nt y = \"y\"; }; };"
      "g b = { start z; nt z = \"z\"; nt __kesg_scope_entry = \"e\"; };");
  ASSERT_TRUE(g.ok()) << g.error();
  const std::vector<std::string> n = names(*g);
  auto has = [&](const std::string& name) { return std::find(n.begin(), n.end(), name) != n.end(); };
  EXPECT_TRUE(has("__kesg_subgrammar_1_x_1")) << absl::StrJoin(n, " ");
  EXPECT_TRUE(has("__kesg_subgrammar_2_y")) << absl::StrJoin(n, " ");
  EXPECT_TRUE(has("__kesg_subgrammar_3_z")) << absl::StrJoin(n, " ");
  // Scope 3 declares __kesg_scope_entry itself: its entry takes _1.
  EXPECT_TRUE(has("__kesg_subgrammar_3___kesg_scope_entry_1")) << absl::StrJoin(n, " ");
}

TEST(KesgFlatten, FlattenedLanguageEqualsTheFlatGrammar) {
  const std::string text =
      "kesg 1; start s; nt s = \"[\" list \"]\" | \"x\";"
      "g list = { start items; nt items = item | item \",\" items; nt item = \"a\" | \"b\"; };";
  Result<NamedGrammar> g = from_kesg(text);
  ASSERT_TRUE(g.ok()) << g.error();
  const NamedGrammar flat = make_grammar(
      {nt("s", alt({seq({lit("["), ref("items"), lit("]")}), lit("x")})),
       nt("items", alt({ref("item"), seq({ref("item"), lit(","), ref("items")})})),
       nt("item", alt({lit("a"), lit("b")}))},
      "s");
  Result<GrammarDef> d = lower(*g);
  ASSERT_TRUE(d.ok()) << d.error();
  const Lang want = NamedLanguage(flat, 7).langs().at("s");
  EXPECT_EQ(flat_languages(*d, 7)[d->start], want);
  EXPECT_TRUE(want.contains(Str{tok("'['"), tok("'a'"), tok("','"), tok("'b'"), tok("']'")}));
}

TEST(KesgFlatten, LexerGroupsGetScopedPartitions) {
  Result<NamedGrammar> g = from_kesg(
      "kesg 1; start s; nt s = A sub; t A = \"a\";"
      "pragma kestrum { lexer group kw = A; }"
      "g sub = { start x; nt x = B; t B = \"b\"; pragma kestrum { lexer group kw = B; } };");
  ASSERT_TRUE(g.ok()) << g.error();
  EXPECT_EQ(g->terminal_lexer_partitions,
            (std::map<std::string, std::string>{{"A", "kw"},
                                                {"__kesg_subgrammar_1_B", "__kesg_subgrammar_1_lexer_kw"}}));
  // Two groups holding terminals of one language merge under the smaller name.
  Result<NamedGrammar> merged = from_kesg(
      "kesg 1; start s; nt s = A sub; t A = \"a\";"
      "pragma kestrum { lexer group kw = A; }"
      "g sub = { start x; nt x = B; t B = \"a\"; pragma kestrum { lexer group zz = B; } };");
  ASSERT_TRUE(merged.ok()) << merged.error();
  for (const auto& [t, p] : merged->terminal_lexer_partitions) EXPECT_EQ(p, "__kesg_subgrammar_1_lexer_zz") << t;
}

TEST(KesgFlatten, CatchAllGroupPromotesAtoms) {
  Result<NamedGrammar> g = from_kesg(
      "kesg 1; start s; nt s = \"if\" id \"if\" sub; t id = [a-z]+;"
      "pragma kestrum { lexer group rest = *; }"
      "g sub = { start x; nt x = \"b\"; };");
  ASSERT_TRUE(g.ok()) << g.error();
  int atoms = 0;
  for (const NamedRule& r : g->rules) atoms += r.name.starts_with("__kesg_lexer_atom");
  EXPECT_EQ(atoms, 1);
  EXPECT_EQ(g->terminal_lexer_partitions.at("__kesg_lexer_atom"), "rest");
  EXPECT_EQ(g->terminal_lexer_partitions.at("id"), "rest");
  EXPECT_FALSE(g->catch_all_lexer_partition.has_value());
}

TEST(KesgFlatten, NestedIgnoreGetsAnExplicitSkipRule) {
  Result<NamedGrammar> g = from_kesg(
      "kesg 1; start s; nt s = \"a\" sub;"
      "g sub = { start x; ignore ws; nt x = \"b\" \"c\"; t ws = \" \"+; };");
  ASSERT_TRUE(g.ok()) << g.error();
  EXPECT_FALSE(g->ignore.has_value());
  const std::vector<std::string> n = names(*g);
  EXPECT_NE(std::find(n.begin(), n.end(), "__kesg_subgrammar_1___kesg_ignore_skip"), n.end())
      << absl::StrJoin(n, " ");
  // With the same ignore terminal in every scope, it stays the grammar's.
  Result<NamedGrammar> same = from_kesg(
      "kesg 1; start s; ignore ws; nt s = \"a\" sub; t ws = \" \"+;"
      "g sub = { start x; ignore ws; nt x = \"b\"; t ws = \" \"+; };");
  ASSERT_TRUE(same.ok()) << same.error();
  EXPECT_EQ(same->ignore, std::optional<std::string>("ws"));
  for (const NamedRule& r : same->rules) EXPECT_FALSE(r.name.ends_with("__kesg_ignore_skip")) << r.name;
}

TEST(KesgPlaceholders, IdsAvoidReservedAndBoundIds) {
  const std::string text =
      "kesg 1; start s; nt s = a b e; extern grammar a; extern token e;"
      "g b = { start x; nt x = c; extern grammar c; };";
  const uint32_t reserved[] = {10, 11, 13};
  Result<KesgWithExternalSubgrammars> r =
      from_kesg_with_bindings_and_external_subgrammars(text, 10, reserved, {{"e", {12}}});
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->placeholders.size(), 2u);
  // Collection order: a, then b::c; 12 is bound to e.
  std::map<std::string, uint32_t> ids;
  for (const auto& p : r->placeholders) ids[p.path] = p.token_id;
  EXPECT_EQ(ids, (std::map<std::string, uint32_t>{{"a", 14}, {"b::c", 15}}));
  bool terminal_a = false;
  for (const NamedRule& rule : r->grammar.rules) {
    terminal_a |= rule.name == "a" && rule.is_terminal && rule.expr == GE::special_token(14);
  }
  EXPECT_TRUE(terminal_a);

  const std::string two = "kesg 1; start s; nt s = a b; extern grammar a; extern grammar b;";
  Result<KesgWithExternalSubgrammars> last =
      from_kesg_with_bindings_and_external_subgrammars("kesg 1; start s; nt s = a; extern grammar a;",
                                                      4294967295u, {}, {});
  ASSERT_TRUE(last.ok()) << last.error();
  EXPECT_EQ(last->placeholders[0].token_id, 4294967295u);
  Result<KesgWithExternalSubgrammars> none =
      from_kesg_with_bindings_and_external_subgrammars(two, 4294967295u, {}, {});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "no token ID is available for another external subgrammar placeholder");
  const uint32_t full[] = {4294967295u};
  Result<KesgWithExternalSubgrammars> taken = from_kesg_with_bindings_and_external_subgrammars(
      "kesg 1; start s; nt s = a; extern grammar a;", 4294967295u, full, {});
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().message(), "no token ID is available for an external subgrammar placeholder");
}

TEST(KesgInlineBindings, BindOrFail) {
  const NamedGrammar lib = make_grammar({nt("v", alt({lit("1"), lit("2")}))}, "v");
  Result<NamedGrammar> ok = from_kesg_with_named_subgrammars_and_external_terminals(
      "kesg 1; start s; nt s = \"a\" lib; extern grammar lib;", {{"lib", lib}}, {});
  ASSERT_TRUE(ok.ok()) << ok.error();
  Result<GrammarDef> d = lower(*ok);
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(flat_languages(*d, 3)[d->start],
            (Lang{Str{tok("'a'"), tok("'1'")}, Str{tok("'a'"), tok("'2'")}}));

  struct Case {
    std::string text;
    std::vector<KesgInlineSubgrammarBinding> bindings;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"not even kesg", {{"lib", lib}, {"lib", lib}}, "inline subgrammar binding \"lib\" was supplied more than once"},
      {"kesg 1; start s; nt s = lib; extern grammar lib;", {}, "external subgrammar \"lib\" has no inline binding"},
      {"kesg 1; start s; nt s = lib; extern grammar lib;", {{"lib", lib}, {"other", lib}},
       "inline subgrammar binding \"other\" did not match any external grammar occurrence"},
      {"kesg 1; start s; nt s = i; g i = { start x; nt x = \"b\"; };", {{"i", lib}},
       "inline subgrammar binding \"i\" did not match any external grammar occurrence"},
      {"kesg 1; start s; nt s = lib; extern grammar lib;", {},
       "external subgrammar \"lib\" has no inline binding"},
  };
  for (const Case& c : cases) {
    Result<NamedGrammar> r = from_kesg_with_named_subgrammars_and_external_terminals(c.text, c.bindings, {});
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

// `levels` inline subgrammars nested below the root.
std::string nested(int levels) {
  std::string inner = "start x; nt x = \"b\";";
  for (int i = 0; i < levels - 1; ++i) inner = "start y; nt y = g0; g g0 = { " + inner + " };";
  return "kesg 1; start s; nt s = g0; g g0 = { " + inner + " };";
}

TEST(KesgFlatten, NestingIsBoundedAt64Levels) {
  Result<NamedGrammar> ok = from_kesg(nested(64));
  ASSERT_TRUE(ok.ok()) << ok.error();
  Result<NamedGrammar> deep = from_kesg(nested(65));
  ASSERT_FALSE(deep.ok());
  EXPECT_NE(deep.error().message().find("exceeded the maximum supported depth of 64"), std::string::npos)
      << deep.error();
  // Binding inline counts levels the same way.
  const NamedGrammar lib = make_grammar({nt("v", lit("1"))}, "v");
  std::string inner = "start x; nt x = lib; extern grammar lib;";
  std::string path = "lib";
  for (int i = 0; i < 64; ++i) {
    inner = "start y; nt y = g0; g g0 = { " + inner + " };";
    path = "g0::" + path;
  }
  Result<NamedGrammar> bound = from_kesg_with_named_subgrammars_and_external_terminals(
      "kesg 1; " + inner, {{path, lib}}, {});
  ASSERT_FALSE(bound.ok());
  EXPECT_EQ(bound.error().message(), "inline subgrammar nesting exceeded the maximum supported depth");
}

TEST(KesgFlatten, ErrorTable) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"kesg 1; start s; nt s = sub; g sub = { start x; nt x = s; };",
       "definition 's' is not visible in grammar::sub; definitions are scope-local"},
      {"kesg 1; start s; nt s = sub; g sub = { start x; nt x = \"b\"; pragma kestrum { lexer group g = x; } };",
       "lexer group in grammar::sub references non-local or non-emitting terminal 'x'"},
  };
  for (const Case& c : cases) {
    Result<NamedGrammar> g = from_kesg(c.text);
    ASSERT_FALSE(g.ok()) << c.text;
    EXPECT_EQ(g.error().message(), c.message) << c.text;
  }
}

}  // namespace
}  // namespace kestrum::grammar_front
