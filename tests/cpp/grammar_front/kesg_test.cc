#include "grammar_front/kesg.h"

#include <random>
#include <string>
#include <vector>

#include "grammar_front/kesg_lower.h"
#include "grammar/lower.h"
#include "gtest/gtest.h"

namespace kestrum::grammar_front {
namespace {

// The flat grammar as text: one line per rule ("name -> sym sym"; a
// terminal shows as 'display name'), then the terminals in id order, the
// ignore terminal and the lexer partitions.
std::string render(const GrammarDef& def) {
  auto nt_name = [&](uint32_t id) {
    auto it = def.nonterminal_names.find(id);
    return it == def.nonterminal_names.end() ? "N" + std::to_string(id) : it->second;
  };
  std::string out = "start " + nt_name(def.start) + "\n";
  for (const Rule& rule : def.rules) {
    out += nt_name(rule.lhs) + " ->";
    for (const Symbol& s : rule.rhs)
      out += " " + (s.is_terminal() ? "'" + def.terminal_display_name(s.id) + "'" : nt_name(s.id));
    out += "\n";
  }
  for (const Terminal& t : def.terminals) out += t.debug_string() + "\n";
  if (def.ignore_terminal) out += "ignore '" + def.terminal_display_name(*def.ignore_terminal) + "'\n";
  for (const auto& [id, part] : def.lexer_partitions)
    out += "partition '" + def.terminal_display_name(id) + "' " + part + "\n";
  return out;
}

std::string lower_text(std::string_view text, const std::vector<KesgTokenBinding>& bindings = {}) {
  Result<NamedGrammar> g = from_kesg_with_external_terminals(text, bindings);
  if (!g.ok()) return "ERR: " + g.error().message();
  Result<GrammarDef> def = lower(*g);
  if (!def.ok()) return "LOWER ERR: " + def.error().message();
  return render(*def);
}

struct LowerCase {
  std::string v1;
  std::string legacy;  // the same grammar in the legacy form ("" for none)
  std::vector<KesgTokenBinding> bindings;
};

// Each grammar lowers, and its legacy spelling gives the same named grammar
// and the same flat grammar.
TEST(KesgTest, V1AndLegacySpellingsAgree) {
  const std::vector<LowerCase> cases = {
      {"kesg 1; start s; nt s = \"a\" b; t b = /[0-9]+/;",
       "start s; nt s ::= \"a\" b; t b ::= /[0-9]+/;", {}},
      {"kesg 1; start s; ignore ws; t ws = [ \\t]+; nt s = \"x\" s | \"y\";",
       "start s; ignore ws; t ws ::= [ \\t]+; nt s ::= \"x\" s | \"y\";", {}},
      {"kesg 1; start s; nt s = \"[\" \",\" ~ ( item* ) \"]\"; t item = [a-z]+;",
       "start s; nt s ::= \"[\" \",\" ~ ( item* ) \"]\"; t item ::= [a-z]+;", {}},
      {"kesg 1; start s; nt s = fa { start 0; accept 1; 0 -> 1 : \"a\"; 1 -> 1 : \"b\"; };",
       "start s; nt s ::= fa { start 0; accept 1; 0 -- \"a\" --> 1; 1 -- \"b\" --> 1; };", {}},
      {"kesg 1; start s; nt s = a \"k\"; t a = \"a\"; "
       "pragma kestrum { lexer group g = a, @literals; }",
       "start s; nt s ::= a \"k\"; t a ::= \"a\"; lexer group g ::= a, @literals;", {}},
      {"kesg 1; start s; nt s = (w - \"if\") x{2,3}; t w = [a-z]+; t x = \"x\";",
       "start s; nt s ::= (w - \"if\") x{2,3}; t w ::= [a-z]+; t x ::= \"x\";", {}},
      {"kesg 1; start s; extern token eos; nt s = \"a\" eos;", "", {{"eos", {7, 3}}}},
  };
  for (const LowerCase& c : cases) {
    Result<NamedGrammar> v1 = from_kesg_with_external_terminals(c.v1, c.bindings);
    ASSERT_TRUE(v1.ok()) << c.v1 << ": " << v1.error().message();
    EXPECT_EQ(lower_text(c.v1, c.bindings).rfind("ERR", 0), std::string::npos)
        << c.v1 << ": " << lower_text(c.v1, c.bindings);
    if (c.legacy.empty()) continue;
    Result<NamedGrammar> legacy = from_kesg(c.legacy);
    ASSERT_TRUE(legacy.ok()) << c.legacy << ": " << legacy.error().message();
    ASSERT_EQ(v1->rules.size(), legacy->rules.size()) << c.v1;
    for (size_t i = 0; i < v1->rules.size(); ++i) {
      EXPECT_EQ(v1->rules[i].name, legacy->rules[i].name);
      EXPECT_EQ(v1->rules[i].expr, legacy->rules[i].expr) << c.v1;
      EXPECT_EQ(v1->rules[i].is_terminal, legacy->rules[i].is_terminal);
    }
    EXPECT_EQ(v1->literal_lexer_partitions, legacy->literal_lexer_partitions);
    EXPECT_EQ(v1->terminal_lexer_partitions, legacy->terminal_lexer_partitions);
    EXPECT_EQ(lower_text(c.v1, c.bindings), lower_text(c.legacy)) << c.v1;
  }
}

struct FlatCase {
  std::string text;
  std::vector<KesgTokenBinding> bindings;
  std::string flat;
};

TEST(KesgTest, GrammarsLowerToFlatGrammars) {
  const std::vector<FlatCase> cases = {
      {"kesg 1; start s; nt s = \"a\" b; t b = /[0-9]+/;", {},
       "start s\n"
       "s -> 'a' b\n"
       "b -> 'b'\n"
       "Literal { id: 0, bytes: \"a\" }\n"
       "Expr { id: 1, expr: Repeat { expr: U8Class(U8Set([48, 49, 50, 51, 52, 53, 54, 55, 56, "
       "57])), min: 1, max: None } }\n"},
      {"kesg 1; start s; ignore ws; t ws = [ \\t]+; nt s = \"x\" s | \"y\";", {},
       "start s\n"
       "ws -> 'ws'\n"
       "s -> 'x' s\n"
       "s -> 'y'\n"
       "Expr { id: 0, expr: Repeat { expr: U8Class(U8Set([9, 32])), min: 1, max: None } }\n"
       "Literal { id: 1, bytes: \"x\" }\n"
       "Literal { id: 2, bytes: \"y\" }\n"
       "ignore 'ws'\n"},
      {"kesg 1; start s; extern token eos; nt s = \"a\" eos;", {{"eos", {7, 3}}},
       "start s\n"
       "s -> 'a' eos\n"
       "eos -> '@token(3)'\n"
       "eos -> '@token(7)'\n"
       "Literal { id: 0, bytes: \"a\" }\n"
       "SpecialToken { id: 1, token_id: 3 }\n"
       "SpecialToken { id: 2, token_id: 7 }\n"},
      {"kesg 1; start s; nt s = a \"k\"; t a = \"a\"; "
       "pragma kestrum { lexer group g = a, @literals; }",
       {},
       "start s\n"
       "s -> a 'k'\n"
       "a -> 'a'\n"
       "Literal { id: 0, bytes: \"k\" }\n"
       "Expr { id: 1, expr: U8Seq([97]) }\n"
       "partition 'k' g\n"
       "partition 'a' g\n"},
  };
  for (const FlatCase& c : cases) EXPECT_EQ(lower_text(c.text, c.bindings), c.flat) << c.text;
}

struct ErrCase {
  std::string text;
  std::vector<KesgTokenBinding> bindings;
  std::string message;
};

TEST(KesgTest, MalformedGrammars) {
  const std::vector<ErrCase> cases = {
      // Parse errors pass through with their position.
      {"kesg 1; start s; nt s = ;", {},
       "KESG v1 declaration bodies cannot be empty; use 'eps' explicitly"},
      // Scope checks.
      {"kesg 1; start a; nt a = \"x\"; t a = \"y\";", {},
       "definition 'a' has conflicting kinds in grammar"},
      {"kesg 1; start a; nt a = \"x\"; g a = { start x; nt x = \"x\"; };", {},
       "subgrammar 'a' conflicts with another definition in grammar"},
      {"kesg 1; start a; nt a = e; extern token e; t b = \"x\" e;", {{"e", {1}}},
       "external terminal 'e' cannot be referenced from terminal body 'b' in grammar"},
      {"kesg 1; start zz; nt a = \"x\";", {},
       "start 'zz' is not defined in grammar; definitions are scope-local"},
      {"kesg 1; start d; internal t d = \"x\";", {}, "start 'd' in grammar is an internal terminal"},
      // Ignore checks.
      {"kesg 1; start s; ignore ws; nt s = \"a\" ws; t ws = \" \";", {},
       "ignore terminal 'ws' is referenced explicitly by parser rule 's' in grammar; ignored "
       "terminals are implicit at grammar boundaries and between lexical atoms"},
      {"kesg 1; start s; ignore ws; nt s = \"a\"; t ws = [ ]*;", {},
       "ignore terminal 'ws' in grammar must consume at least one byte"},
      // Subgrammars.
      {"kesg 1; start s; nt s = \"a\"; extern grammar lib;", {},
       "external subgrammars require from_kesg_with_bindings_and_external_subgrammars and explicit bindings"},
      {"kesg 1; start s; nt s = \"a\"; g i = { start x; nt x = \"b\"; extern grammar lib; };",
       {{"nope", {}}},
       "external subgrammars require from_kesg_with_bindings_and_external_subgrammars and explicit bindings"},
      // External terminal bindings.
      {"kesg 1; start s; extern token name; nt s = name;", {},
       "KESG declares external terminal \"name\", but no exact-token binding was supplied"},
      {"kesg 1; start s; extern token e; nt s = e;", {{"e", {5, 5}}},
       "external terminal binding \"e\" contains a duplicate token ID"},
      {"kesg 1; start s; nt s = \"a\";", {{"undeclared", {}}},
       "external terminal binding \"undeclared\" must contain at least one token ID"},
      {"kesg 1; start s; extern token e; nt s = e;", {{"e", {1}}, {"e", {2}}},
       "external terminal binding \"e\" was supplied more than once"},
      {"kesg 1; start s; extern token a; extern token b; nt s = a b;",
       {{"b", {1}}, {"zz", {2}}},
       "exact-token binding was supplied for unknown external terminal \"zz\""},
      {"kesg 1; start s; extern token b; extern token a; nt s = a b;", {},
       "KESG declares external terminal \"a\", but no exact-token binding was supplied"},
  };
  for (const ErrCase& c : cases) {
    Result<NamedGrammar> g = from_kesg_with_external_terminals(c.text, c.bindings);
    ASSERT_FALSE(g.ok()) << c.text;
    EXPECT_EQ(g.error().kind(), Error::Kind::GrammarParse);
    EXPECT_EQ(g.error().message(), c.message) << c.text;
  }
}

TEST(KesgTest, BindingExternalTerminals) {
  Result<NamedGrammar> g =
      from_kesg_with_external_terminals("kesg 1; start s; extern token e; extern token f; nt s = e f;",
                                        {{"e", {7, 3}}, {"f", {5}}});
  ASSERT_TRUE(g.ok()) << g.error().message();
  ASSERT_EQ(g->rules.size(), 3u);
  EXPECT_EQ(g->rules[1].name, "e");
  EXPECT_EQ(g->rules[1].expr, GrammarExpr::choice({GrammarExpr::special_token(3),
                                                   GrammarExpr::special_token(7)}));
  EXPECT_EQ(g->rules[2].expr, GrammarExpr::special_token(5));

  // A declaration inside nested scopes is bound by its path.
  ParsedKesgScope root = parse_kesg_scope(
                             "kesg 1; start s; nt s = \"a\"; g outer = { start x; nt x = \"b\"; "
                             "g inner = { start t; extern token t; }; };")
                             .value();
  Result<void> wrong = bind_external_terminals(root, {{"t", {1}}});
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(),
            "exact-token binding was supplied for unknown external terminal \"t\"");
  ASSERT_TRUE(bind_external_terminals(root, {{"outer::inner::t", {4, 2}}}).ok());
  EXPECT_EQ(root.subgrammars[0].scope->subgrammars[0].scope->external_terminals[0].token_ids,
            (std::vector<uint32_t>{2, 4}));
}

TEST(KesgTest, ExternalDeclarationsAndSpecialTokens) {
  Result<KesgExternalDeclarations> d = external_declarations(
      "kesg 1; start s; nt s = a; extern token a; extern grammar lib;"
      "g expr = { start x; extern token x; extern grammar lib; g deep = { start y; extern "
      "token y; }; }; extern token z;");
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(d->terminals,
            (std::vector<std::string>{"a", "z", "expr::x", "expr::deep::y"}));
  EXPECT_EQ(d->subgrammars, (std::vector<std::string>{"lib", "expr::lib"}));

  Result<KesgExternalDeclarations> bad =
      external_declarations("kesg 1; start s; nt s = \"a\"; g sub = { start q; nt x = \"b\"; };");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "start 'q' is not defined in grammar::sub; definitions are scope-local");

  Result<std::vector<uint32_t>> ids = special_token_ids(
      "start s; nt s ::= @token(9) (@token(2) | x) ; t x ::= @token(9); "
      "g sub ::= { start y; nt y ::= fa { start 0; accept 1; 0 -- @token(4) --> 1; }; };");
  ASSERT_TRUE(ids.ok()) << ids.error().message();
  EXPECT_EQ(*ids, (std::vector<uint32_t>{2, 4, 9}));
  EXPECT_TRUE(special_token_ids("kesg 1; start s; nt s = \"a\";")->empty());
}

TEST(KesgTest, RandomTextsNeverCrash) {
  // Token soup over the language's own pieces (and stray bytes): every text
  // ends in a grammar or a grammar error, never a crash or a hang.
  const std::vector<std::string> pieces = {
      "kesg 1;", "start", "ignore", "nt", "t", "internal", "g", "extern", "token", "grammar",
      "pragma", "kestrum", "lexer", "group", "fa", "accept", "eps", "a", "b", "0", "1", "=",
      "::=", ";", "(", ")", "{", "}", "|", "&", "-", "--", "-->", "->", ":", "~", "~+", "*", "+",
      "?", ",", ".", "@", "\"x\"", "'y'", "/[a-z]+/", "[0-9]", "[^a]/utf8", "{2,3}", "\\",
      "\"", "/", "[", "#", "\xff", " ", "\n", "/*", "//"};
  std::mt19937 rng(12345);
  std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> len(1, 40);
  for (int iter = 0; iter < 20000; ++iter) {
    std::string text = iter % 2 ? "kesg 1; start a; " : "start a; ";
    for (int n = len(rng); n > 0; --n) text += pieces[pick(rng)] + " ";
    (void)from_kesg(text);
    (void)special_token_ids(text);
    (void)external_declarations(text);
  }
}

TEST(KesgTest, LongOperatorChainsBuildDeepTreesSafely) {
  // `&` and `-` chains nest to the left without recursion in the parser;
  // every walk of the front end over the resulting deep tree is iterative.
  std::string body = "a";
  for (int i = 0; i < 100000; ++i) body += " & a";
  Result<NamedGrammar> g =
      from_kesg("kesg 1; start s; ignore ws; t ws = \" \"; nt s = " + body + "; t a = \"a\";");
  ASSERT_TRUE(g.ok()) << g.error().message();
  EXPECT_EQ(g->rules[1].expr.kind(), GrammarExpr::Kind::Intersect);
}

}  // namespace
}  // namespace kestrum::grammar_front
