#include "api/compile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "compiler/dynamic_compile.h"
#include "compiler/grammar_cases.h"
#include "constraint/constraint_state.h"
#include "grammar/grammar_def_json.h"
#include "support/scoped_env.h"

namespace kestrum::api {
namespace {

using kestrum::test_support::ScopedEnv;

BuildOptions fast_build(std::vector<uint32_t> end_tokens = {}) {
  BuildOptions o;
  o.end_tokens = std::move(end_tokens);
  o.optimization = Optimization::FastBuild;
  return o;
}

Grammar description(const compiler::test_support::GrammarCase& c) {
  return c.kesg ? Grammar::from_kesg(c.text) : Grammar::from_lark(c.text);
}

TEST(CompileWith, EveryPresetCompilesTheGrammarTable) {
  for (const auto& c : compiler::test_support::grammar_cases()) {
    const Vocab vocab = compiler::test_support::vocab_of(c.tokens);
    for (Optimization o : {Optimization::FastBuild, Optimization::Auto, Optimization::Balanced,
                           Optimization::FastRuntime}) {
      BuildOptions options = fast_build({99, 7});
      options.optimization = o;
      Result<constraint::Constraint> r = compile_with(description(c), vocab, options);
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().display();
      EXPECT_EQ(r->runtime_backend, constraint::ConstraintRuntimeBackend::Dynamic) << c.name;
      EXPECT_TRUE(r->table.table.has_value()) << c.name;
      EXPECT_EQ(*r->end_tokens, (std::vector<uint32_t>{7, 99})) << c.name;
      ASSERT_NE(r->late_bind_vocab.get(), nullptr);
      EXPECT_EQ(max_original_token_id(*r), 99u) << c.name;
    }
  }
}

TEST(CompileWith, Errors) {
  const Vocab vocab = compiler::test_support::vocab_of({{0, "a"}, {1, "b"}});
  BuildOptions exact = fast_build();
  exact.boundary_trigger = BoundaryTriggerDetail::Exact;
  struct Case {
    const char* name;
    Grammar grammar;
    BuildOptions options;
    std::string want;  // display text, or a prefix ending in "..."
  };
  const Case cases[] = {
      {"Lark syntax", Grammar::from_lark("start: (\n"), fast_build(), "Grammar parse error: ..."},
      {"duplicate end token", Grammar::from_lark("start: \"a\"\n"), fast_build({3, 3}),
       "Compilation error: duplicate end-token ID"},
      {"exact trigger", Grammar::from_lark("start: \"a\"\n"), exact,
       "Compilation error: Exact boundary triggers require native template components; "
       "retained-LR Dynamic is unsupported"},
      {"unbound extern token", Grammar::from_kesg("kesg 1; start s; extern token e; nt s = \"a\" e;"),
       fast_build(), "Grammar parse error: ..."},
      {"refused json schema keyword", Grammar::from_json_schema("{\"not\": {\"minimum\": 1}}"), fast_build(),
       "Grammar parse error: #: not is only supported for mutually exclusive object-property anyOf "
       "branches"},
  };
  for (const Case& c : cases) {
    Result<constraint::Constraint> r = compile_with(c.grammar, vocab, c.options);
    ASSERT_FALSE(r.ok()) << c.name;
    const std::string got = r.error().display();
    if (c.want.ends_with("...")) {
      EXPECT_EQ(got.rfind(c.want.substr(0, c.want.size() - 3), 0), 0u) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

TEST(CompileWith, InternalFailuresBecomeErrors) {
  const Vocab vocab = compiler::test_support::vocab_of({{0, "a"}});
  ScopedEnv bad("KESTRUM_DYNAMIC_NONLITERAL_SINGLETONS", "perhaps");
  Result<constraint::Constraint> r = compile_with(Grammar::from_lark("start: \"a\"+\n"), vocab, fast_build());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(),
            "Internal compiler invariant violated: invalid KESTRUM_DYNAMIC_NONLITERAL_SINGLETONS="
            "\"perhaps\"; expected one of 1/0, true/false, yes/no, or on/off");
}

TEST(CompileWith, TokenBindingsResolveInline) {
  const Vocab vocab = compiler::test_support::vocab_of({{0, "a"}, {5, "x"}});
  Result<Grammar> g = Grammar::from_kesg("kesg 1; start s; extern token eos; nt s = \"a\" eos;")
                          .bind("eos", vocab.token(5).value());
  ASSERT_TRUE(g.ok());
  Result<constraint::Constraint> r = compile_with(*g, vocab, fast_build());
  ASSERT_TRUE(r.ok()) << r.error().display();
  ASSERT_EQ(r->special_token_terminals.size(), 1u);
  EXPECT_EQ(r->special_token_terminals[0].token_id, 5u);
}

// One language written in EBNF, Lark, KESG (flat and with a subgrammar) and
// grammar-definition JSON: each compiled constraint accepts exactly the
// strings of the language, committed byte by byte.
TEST(CompileWith, EveryFrontEndCompilesTheSameLanguage) {
  const Vocab vocab = compiler::test_support::vocab_of({{0, "1"}, {1, "+"}, {2, "("}, {3, ")"}, {4, "12"}});
  std::vector<std::pair<std::string, Result<constraint::Constraint>>> compiled;
  const std::pair<const char*, Grammar> grammars[] = {
      {"ebnf", Grammar::from_ebnf("sum ::= atom ('+' atom)*\natom ::= NUM | '(' sum ')'\nNUM ::= [12]+\n")},
      // Repeated names are alternatives of one rule.
      {"ebnf, repeated names",
       Grammar::from_ebnf("sum ::= atom ('+' atom)*\natom ::= NUM\natom ::= '(' sum ')'\nNUM ::= [1]+\n"
                          "NUM ::= [12]* '2' [12]*\n")},
      {"lark", Grammar::from_lark("start: atom (\"+\" atom)*\natom: NUM | \"(\" start \")\"\nNUM: /[12]+/\n")},
      {"kesg", Grammar::from_kesg("kesg 1; start sum; nt sum = atom (\"+\" atom)*; nt atom = NUM | \"(\" sum \")\";"
                                  " t NUM = /[12]+/;")},
      {"kesg subgrammar",
       Grammar::from_kesg("kesg 1; start sum; nt sum = atom (\"+\" atom)*; nt atom = num | \"(\" sum \")\";"
                          " g num = { start x; nt x = NUM; t NUM = /[12]+/; };")},
  };
  for (const auto& [name, g] : grammars) compiled.emplace_back(name, compile_with(g, vocab, fast_build()));
  // sum -> atom tail; tail -> | tail "+" atom; atom -> num | "(" sum ")";
  // num -> "1" | "2" | num "1" | num "2".
  Result<grammar::GrammarDef> def = grammar::grammar_def_from_json(R"({
    "rules": [
      {"lhs": 0, "rhs": [{"Nonterminal": 1}, {"Nonterminal": 3}]},
      {"lhs": 3, "rhs": []},
      {"lhs": 3, "rhs": [{"Nonterminal": 3}, {"Terminal": 2}, {"Nonterminal": 1}]},
      {"lhs": 1, "rhs": [{"Nonterminal": 2}]},
      {"lhs": 1, "rhs": [{"Terminal": 3}, {"Nonterminal": 0}, {"Terminal": 4}]},
      {"lhs": 2, "rhs": [{"Terminal": 0}]}, {"lhs": 2, "rhs": [{"Terminal": 1}]},
      {"lhs": 2, "rhs": [{"Nonterminal": 2}, {"Terminal": 0}]},
      {"lhs": 2, "rhs": [{"Nonterminal": 2}, {"Terminal": 1}]}],
    "start": 0,
    "terminals": [{"Literal": {"id": 0, "bytes": [49]}}, {"Literal": {"id": 1, "bytes": [50]}},
                  {"Literal": {"id": 2, "bytes": [43]}}, {"Literal": {"id": 3, "bytes": [40]}},
                  {"Literal": {"id": 4, "bytes": [41]}}]})");
  ASSERT_TRUE(def.ok()) << def.error().display();
  Result<compiler::DynamicConstraint> dc = compiler::compile_dynamic_owned_impl(
      std::move(def).value(), vocab, parse_table::GlrTableConstruction::ExperimentalCoreMerged, true,
      constraint::ordinary_dynamic());
  ASSERT_TRUE(dc.ok()) << dc.error().display();
  compiled.emplace_back("grammar-definition JSON", std::move(dc).value().into_constraint());

  struct Case {
    const char* text;
    bool live;
    bool accepting;
  };
  const Case cases[] = {
      {"1", true, true},        {"12+2", true, true}, {"(1+(2))", true, true}, {"", true, false},
      {"1+", true, false},      {"((2", true, false}, {"+", false, false},     {"1)", false, false},
      {"(1+2)+21", true, true}, {"3", false, false},  {"()", false, false},    {"1++", false, false},
  };
  for (const auto& [name, c] : compiled) {
    ASSERT_TRUE(c.ok()) << name << ": " << c.error().display();
    for (const Case& k : cases) {
      constraint::ConstraintState s = c->start();
      const std::string text = k.text;
      const Result<void> r = s.commit_bytes(
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
      ASSERT_EQ(r.ok(), k.live) << name << " on \"" << text << "\"";
      if (r.ok()) EXPECT_EQ(s.is_accepting(), k.accepting) << name << " on \"" << text << "\"";
    }
  }
}

TEST(CompileWith, BoundChildGrammarsAreInlined) {
  const Vocab vocab = compiler::test_support::vocab_of({{0, "("}, {1, ")"}, {2, "b"}});
  Result<Grammar> g = Grammar::from_kesg("kesg 1; start s; extern grammar lib; nt s = \"(\" lib \")\";")
                          .bind("lib", Grammar::from_kesg("kesg 1; start x; nt x = \"b\"+;"));
  ASSERT_TRUE(g.ok());
  Result<constraint::Constraint> c = compile_with(*g, vocab, fast_build());
  ASSERT_TRUE(c.ok()) << c.error().display();
  for (const auto& [text, accepted] : std::vector<std::pair<std::string, bool>>{
           {"(b)", true}, {"(bbb)", true}, {"()", false}, {"(b", false}, {"b", false}}) {
    constraint::ConstraintState s = c->start();
    const bool live = s.commit_bytes(std::span<const std::uint8_t>(
                                         reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))
                          .ok();
    EXPECT_EQ(live && s.is_accepting(), accepted) << text;
  }
}

// KESG subgrammar features that flattening rewrites (an ignore terminal of
// the inner scope only, lexer groups) compile and keep their languages.
TEST(CompileWith, FlattenedKesgScopesCompile) {
  const Vocab vocab = compiler::test_support::vocab_of({{0, "a"}, {1, "b"}, {2, "c"}, {3, " "}, {4, "("}, {5, ")"}});
  struct Case {
    const char* text;
    std::vector<std::string> accepted;
    std::vector<std::string> rejected;
  };
  const Case cases[] = {
      {"kesg 1; start s; nt s = \"a\" sub; g sub = { start x; ignore ws; nt x = \"b\" \"c\"; t ws = \" \"+; };",
       {"abc", "ab c", "ab   c"},
       {"ac", "abcc", "abb c"}},
      {"kesg 1; start s; nt s = \"(\" id \")\" sub; t id = [a-z]+; pragma kestrum { lexer group rest = *; }"
       " g sub = { start x; nt x = \"b\"; };",
       {"(a)b", "(abc)b", "(if)b"},
       {"()b", "(a)", "(a)c", "(a)bb"}},
  };
  for (const Case& k : cases) {
    Result<constraint::Constraint> c = compile_with(Grammar::from_kesg(k.text), vocab, fast_build());
    ASSERT_TRUE(c.ok()) << k.text << ": " << c.error().display();
    const auto accepts = [&](const std::string& text) {
      constraint::ConstraintState s = c->start();
      return s.commit_bytes(std::span<const std::uint8_t>(
                                reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))
                 .ok() &&
             s.is_accepting();
    };
    for (const std::string& t : k.accepted) EXPECT_TRUE(accepts(t)) << k.text << " on " << t;
    for (const std::string& t : k.rejected) EXPECT_FALSE(accepts(t)) << k.text << " on " << t;
  }
}

TEST(BuildOptions, ParserBackendRequest) {
  Result<BuildOptions> lr = BuildOptions{}.parser_backend(ParserBackend::LrTable);
  ASSERT_FALSE(lr.ok());
  EXPECT_EQ(lr.error().display(),
            "Compilation error: LR-BACKED CONSTRAINT REQUEST IS FORBIDDEN: only native template "
            "Constraints may be materialized");
  BuildOptions o;
  o.native_template = false;
  Result<BuildOptions> t = std::move(o).parser_backend(ParserBackend::TemplateDfa);
  ASSERT_TRUE(t.ok());
  EXPECT_TRUE(t->native_template);
  EXPECT_TRUE(BuildOptions{}.native_template);
}

TEST(MaxOriginalTokenId, Cases) {
  const auto compiled = [](std::vector<std::pair<uint32_t, std::string>> tokens, std::vector<uint32_t> end) {
    Result<constraint::Constraint> r = compile_with(Grammar::from_lark("start: \"a\"\n"),
                                                    compiler::test_support::vocab_of(tokens),
                                                    fast_build(std::move(end)));
    EXPECT_TRUE(r.ok());
    return std::move(r).value();
  };
  EXPECT_EQ(max_original_token_id(compiled({{0, "a"}, {31999, "b"}}, {})), 31999u);
  EXPECT_EQ(max_original_token_id(compiled({{0, "a"}, {31999, "b"}}, {2, 32000})), 32000u);
  EXPECT_EQ(max_original_token_id(compiled({}, {4})), 4u);
  EXPECT_EQ(max_original_token_id(compiled({}, {})), std::nullopt);

  std::vector<constraint::Constraint> alternatives;
  alternatives.push_back(compiled({{99, "a"}}, {}));
  alternatives.push_back(compiled({{0, "a"}}, {150}));
  const auto dc = compiler::DynamicConstraint::from_constraints(std::move(alternatives));
  EXPECT_EQ(max_original_token_id(dc), 150u);
}

}  // namespace
}  // namespace kestrum::api

namespace kestrum::api {
namespace {

std::string read_file(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  EXPECT_NE(f, nullptr) << path;
  std::string out;
  if (f == nullptr) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  std::fclose(f);
  return out;
}

// The grammars the benchmarks compile, over a small byte-level vocabulary.
TEST(CompileWith, GrammarFiles) {
  std::vector<std::pair<uint32_t, std::string>> tokens;
  for (int b = 0; b < 256; ++b) tokens.push_back({static_cast<uint32_t>(b), std::string(1, char(b))});
  for (const char* t : {"int", " main", "()", " {", "return", " 0", ";", "}", "\"a", "b\"", "true", "null", "[1,"})
    tokens.push_back({static_cast<uint32_t>(tokens.size()), t});
  const Vocab vocab = compiler::test_support::vocab_of(tokens);
  for (const char* name : {"json", "c_like", "arithmetic", "sql"}) {
    const std::string text = read_file(std::string(KESTRUM_SOURCE_DIR) + "/tests/data/lark/" + name + ".lark");
    Result<constraint::Constraint> r = compile_with(Grammar::from_lark(text), vocab, fast_build({5}));
    ASSERT_TRUE(r.ok()) << name << ": " << r.error().display();
    EXPECT_GT(r->table.table->num_states, 1u) << name;
  }
}

}  // namespace
}  // namespace kestrum::api
