#include "grammar_front/kesg_parse.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace kestrum::grammar_front {
namespace {

GrammarExpr R(std::string n) { return GrammarExpr::ref(std::move(n)); }
GrammarExpr L(std::string b) { return GrammarExpr::literal(std::move(b)); }
GrammarExpr Seq(std::vector<GrammarExpr> v) { return GrammarExpr::sequence(std::move(v)); }
GrammarExpr Ch(std::vector<GrammarExpr> v) { return GrammarExpr::choice(std::move(v)); }
GrammarExpr Ex(GrammarExpr a, GrammarExpr b) { return GrammarExpr::exclude(std::move(a), std::move(b)); }
GrammarExpr In(GrammarExpr a, GrammarExpr b) {
  return GrammarExpr::intersect(std::move(a), std::move(b));
}
GrammarExpr Rep(GrammarExpr a, Quantifier q) { return GrammarExpr::repeat(std::move(a), q); }
GrammarExpr Grp(GrammarExpr a) { return GrammarExpr::group(std::move(a)); }
GrammarExpr Eps() { return GrammarExpr::eps(); }

std::string err(std::string_view text) {
  Result<ParsedKesgScope> r = parse_kesg_scope(text);
  if (r.ok()) return "OK";
  EXPECT_EQ(r.error().kind(), Error::Kind::GrammarParse);
  return r.error().message();
}

// The body of the only rule of `kesg 1; start r; <kind> r = <body>;`.
GrammarExpr v1_body(const std::string& body, const std::string& kind = "nt") {
  Result<ParsedKesgScope> r = parse_kesg_scope("kesg 1; start r; " + kind + " r = " + body + ";");
  EXPECT_TRUE(r.ok()) << body << ": " << (r.ok() ? "" : r.error().message());
  if (!r.ok() || r->rules.empty()) return GrammarExpr::any_byte();
  return r->rules.back().expr;
}

GrammarExpr legacy_body(const std::string& body, const std::string& kind = "nt") {
  Result<ParsedKesgScope> r = parse_kesg_scope("start r; " + kind + " r ::= " + body + ";");
  EXPECT_TRUE(r.ok()) << body << ": " << (r.ok() ? "" : r.error().message());
  if (!r.ok() || r->rules.empty()) return GrammarExpr::any_byte();
  return r->rules.back().expr;
}

struct ExprCase {
  std::string body;
  GrammarExpr expected;
};

TEST(KesgParseTest, ExpressionShapes) {
  std::vector<ExprCase> cases;
  cases.push_back({"a b | c | eps", Ch({Seq({R("a"), R("b")}), R("c"), Eps()})});
  cases.push_back({"a - b - c", Ex(R("a"), Ch({R("b"), R("c")}))});
  cases.push_back({"a - (b c)", Ex(R("a"), Grp(Seq({R("b"), R("c")})))});
  cases.push_back({"a & b - c & d", Ex(In(R("a"), R("b")), In(R("c"), R("d")))});
  cases.push_back({"a b & c", In(Seq({R("a"), R("b")}), R("c"))});
  cases.push_back({"a & b & c", In(In(R("a"), R("b")), R("c"))});
  cases.push_back({"(a)", R("a")});
  cases.push_back({"((a b))", Seq({R("a"), R("b")})});
  cases.push_back({"(a*)?", Rep(Rep(R("a"), Quantifier::zero_or_more()), Quantifier::optional())});
  cases.push_back({"x{2}", Rep(R("x"), Quantifier::range(2, 2))});
  cases.push_back({"x{2,}", Rep(R("x"), Quantifier::range(2, std::nullopt))});
  cases.push_back({"x{2,5}", Rep(R("x"), Quantifier::range(2, 5))});
  cases.push_back({"x+", Rep(R("x"), Quantifier::one_or_more())});
  cases.push_back({"\"hi\" . eps", Seq({L("hi"), GrammarExpr::any_byte(), Eps()})});
  cases.push_back({"[^0-9]", GrammarExpr::char_class("0-9", true, false)});
  cases.push_back({"[^]", GrammarExpr::char_class("", true, false)});
  cases.push_back({"[a]/utf8", GrammarExpr::char_class("a", false, true)});
  {
    std::vector<GrammarExpr::SeparatedItem> items;
    items.push_back({R("item"), Quantifier::one_or_more()});
    cases.push_back({"\",\" ~ ( item+ )",
                     GrammarExpr::separated_sequence(std::move(items), L(","), true)});
  }
  {
    std::vector<GrammarExpr::SeparatedItem> items;
    items.push_back({R("a"), std::nullopt});
    items.push_back({R("b"), Quantifier::optional()});
    cases.push_back({"\",\" ~+ ( a b? )",
                     GrammarExpr::separated_sequence(std::move(items), L(","), false)});
  }
  {
    std::vector<GrammarExpr::SeparatedItem> items;
    items.push_back({Grp(Seq({R("a"), R("b")})), Quantifier::optional()});
    cases.push_back({"\",\" ~ ( (a b)? )",
                     GrammarExpr::separated_sequence(std::move(items), L(","), true)});
  }
  for (const ExprCase& c : cases)
    EXPECT_EQ(v1_body(c.body), c.expected) << c.body << " gave " << v1_body(c.body).debug_string();
}

TEST(KesgParseTest, LegacyOnlyForms) {
  EXPECT_EQ(legacy_body("a | | b"), Ch({R("a"), Seq({}), R("b")}));
  EXPECT_EQ(legacy_body(""), Seq({}));
  EXPECT_EQ(legacy_body("a |"), Ch({R("a"), Seq({})}));
  EXPECT_EQ(legacy_body("()"), Seq({}));
  EXPECT_EQ(legacy_body("@token(7)"), GrammarExpr::special_token(7));
  EXPECT_EQ(legacy_body("fa b"), Seq({R("fa"), R("b")}));
  // Unchecked regex in a legacy terminal.
  EXPECT_EQ(legacy_body("/a(/", "t"), GrammarExpr::pattern("a("));
  EXPECT_EQ(v1_body("/[a-z]+/", "t"), GrammarExpr::pattern("[a-z]+"));
}

TEST(KesgParseTest, ScopeDeclarations) {
  Result<ParsedKesgScope> r = parse_kesg_scope(
      "kesg 1;\n"
      "start s;\n"
      "ignore ws;\n"
      "nt s = a;\n"
      "t a = \"a\";\n"
      "internal t d = [0-9];\n"
      "t ws = [ ]+;\n"
      "extern token eos;\n"
      "extern grammar lib;\n"
      "g inner = { start x; nt x = \"a\"; };\n"
      "subgrammar other = { start y; t y = \"b\"; };\n"
      "pragma kestrum { lexer group g1 = a, \"x\", *, @literals; lexer group g2 = ws; }\n"
      "nt start = eps;\n");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->start, "s");
  EXPECT_EQ(r->ignore, "ws");
  ASSERT_EQ(r->rules.size(), 5u);
  EXPECT_EQ(r->rules[0].name, "s");
  EXPECT_FALSE(r->rules[0].is_terminal);
  EXPECT_TRUE(r->rules[1].is_terminal);
  EXPECT_FALSE(r->rules[1].is_internal);
  EXPECT_TRUE(r->rules[2].is_terminal && r->rules[2].is_internal);
  EXPECT_EQ(r->rules[4].name, "start");
  ASSERT_EQ(r->external_terminals.size(), 1u);
  EXPECT_EQ(r->external_terminals[0].name, "eos");
  EXPECT_TRUE(r->external_terminals[0].token_ids.empty());
  ASSERT_EQ(r->subgrammars.size(), 3u);
  EXPECT_EQ(r->subgrammars[0].name, "lib");
  EXPECT_EQ(r->subgrammars[0].scope, nullptr);
  EXPECT_EQ(r->subgrammars[1].name, "inner");
  ASSERT_NE(r->subgrammars[1].scope, nullptr);
  EXPECT_EQ(r->subgrammars[1].scope->start, "x");
  EXPECT_EQ(r->subgrammars[2].scope->rules[0].name, "y");
  EXPECT_EQ(r->catch_all_lexer_group, "g1");
  EXPECT_EQ(r->literals_lexer_group, "g1");
  EXPECT_EQ(r->terminal_lexer_groups, (std::map<std::string, std::string>{{"a", "g1"}, {"ws", "g2"}}));
  EXPECT_EQ(r->literal_lexer_groups, (std::map<std::string, std::string>{{"x", "g1"}}));

  // The legacy form writes groups directly in the scope.
  Result<ParsedKesgScope> legacy =
      parse_kesg_scope("start a; t a ::= \"a\"; lexer group g ::= a, \"q\";");
  ASSERT_TRUE(legacy.ok()) << legacy.error().message();
  EXPECT_EQ(legacy->terminal_lexer_groups.at("a"), "g");
  EXPECT_EQ(legacy->literal_lexer_groups.at("q"), "g");
  Result<ParsedKesgScope> legacy_extern =
      parse_kesg_scope("start a; extern grammar sub; nt a ::= \"x\";");
  ASSERT_TRUE(legacy_extern.ok()) << legacy_extern.error().message();
  EXPECT_EQ(legacy_extern->subgrammars[0].scope, nullptr);
  // Copies of a scope tree are deep.
  ParsedKesgScope copy = *r;
  copy.subgrammars[1].scope->start = "changed";
  EXPECT_EQ(r->subgrammars[1].scope->start, "x");
}

TEST(KesgParseTest, V1AutomatonBody) {
  GrammarExpr e = v1_body("fa { start s; accept t; s -> t : \"a\"; t -> t : eps; }");
  const auto* n = e.get_if<GrammarExpr::ExprNFA>();
  ASSERT_NE(n, nullptr);
  const ExprNFA& nfa = *n->nfa;
  ASSERT_EQ(nfa.nfa.states.size(), 2u);
  EXPECT_EQ(nfa.nfa.start_states, std::vector<uint32_t>{0});
  EXPECT_FALSE(nfa.nfa.states[0].is_accepting);
  EXPECT_TRUE(nfa.nfa.states[1].is_accepting);
  EXPECT_EQ(nfa.nfa.states[0].transitions.at(0), std::vector<uint32_t>{1});
  EXPECT_EQ(nfa.nfa.states[1].epsilons, std::vector<uint32_t>{1});
  ASSERT_EQ(nfa.symbols.size(), 1u);
  EXPECT_EQ(nfa.symbols[0], L("a"));
  EXPECT_EQ(nfa.state_names, (std::vector<std::string>{"s", "t"}));
  EXPECT_FALSE(nfa.determinized || nfa.direct || nfa.direct_regular);
  EXPECT_FALSE(nfa.minimized_dfa.has_value());
}

TEST(KesgParseTest, AutomatonStatesAndLabels) {
  // A later start replaces earlier ones; 1 and 01 are one state; equal edge
  // expressions share a label; names and integers never share a state.
  GrammarExpr e = v1_body(
      "fa { start 0; start 1, 01, x; accept 1; 1 -> x : \"a\"; x -> 2 : b; 2 -> 1 : \"a\"; "
      "x -> 1 : b; }");
  const ExprNFA& nfa = *e.get_if<GrammarExpr::ExprNFA>()->nfa;
  EXPECT_EQ(nfa.state_names, (std::vector<std::string>{"0", "1", "x", "2"}));
  EXPECT_EQ(nfa.nfa.start_states, (std::vector<uint32_t>{1, 2}));
  ASSERT_EQ(nfa.symbols.size(), 2u);
  EXPECT_EQ(nfa.symbols[0], L("a"));
  EXPECT_EQ(nfa.symbols[1], R("b"));
  EXPECT_EQ(nfa.nfa.states[3].transitions.at(0), std::vector<uint32_t>{1});
  EXPECT_EQ(nfa.nfa.states[2].transitions.at(1), (std::vector<uint32_t>{3, 1}));

  // A state named accept.
  GrammarExpr e2 = v1_body("fa { accept -> b : x; start accept; accept b; }");
  const ExprNFA& n2 = *e2.get_if<GrammarExpr::ExprNFA>()->nfa;
  EXPECT_EQ(n2.state_names, (std::vector<std::string>{"accept", "b"}));
  EXPECT_EQ(n2.nfa.start_states, std::vector<uint32_t>{0});
  EXPECT_TRUE(n2.nfa.states[1].is_accepting);

  // Legacy bodies: the edge syntax, epsilon edges, no accepting state needed.
  GrammarExpr e3 = legacy_body("fa { start 0; accept; 0 -- \"a\" --> 1; 1 --> 0; }");
  const ExprNFA& n3 = *e3.get_if<GrammarExpr::ExprNFA>()->nfa;
  EXPECT_EQ(n3.nfa.states.size(), 2u);
  EXPECT_EQ(n3.nfa.states[1].epsilons, std::vector<uint32_t>{0});
  EXPECT_FALSE(n3.nfa.states[0].is_accepting || n3.nfa.states[1].is_accepting);
  EXPECT_EQ(n3.state_names, (std::vector<std::string>{"0", "1"}));

  // The legacy `fa` declaration.
  Result<ParsedKesgScope> r =
      parse_kesg_scope("start r; fa r ::= { start a; accept b; a -- x --> b; };");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->rules[0].expr.kind(), GrammarExpr::Kind::ExprNFA);
  EXPECT_FALSE(r->rules[0].is_terminal);
}

struct ErrCase {
  std::string text;
  std::string message;
};

TEST(KesgParseTest, MalformedGrammars) {
  const std::string h = "kesg 1; start r; ";
  const std::vector<ErrCase> cases = {
      // Version header and scope structure.
      {"kesg 1;", "grammar has no 'start' declaration"},
      {"", "grammar has no 'start' declaration"},
      {"kesg 2; start a;",
       "unsupported or malformed KESG version header: kesg 2; only kesg 1; is supported"},
      {"kesg 1 start a;",
       "unsupported or malformed KESG version header: kesg 1; only kesg 1; is supported"},
      {"kesg x; start a;", "unexpected keyword 'kesg' in grammar"},
      {"kesg 1; nt a ::= b; start a;",
       "KESG v1 declarations require '='; '::=' is legacy syntax"},
      {"nt a = b; start a;",
       "legacy unversioned KESG declarations require '::='"},
      {"kesg 1; start a; nt a = ;",
       "KESG v1 declaration bodies cannot be empty; use 'eps' explicitly"},
      {"start a; start b;",
       "grammar has more than one 'start' declaration"},
      {"start a; ignore b; ignore c;",
       "grammar has more than one 'ignore' declaration"},
      {"kesg 1; start a; g inner = { nt x = \"a\"; };",
       "subgrammar 'inner' has no 'start' declaration"},
      {"kesg 1; start a; g inner = { start x; ",
       "unterminated subgrammar 'inner'"},
      {"start a; }", "unexpected '}' at top level"},
      {"start a; ;", "unexpected token Semi in grammar"},
      {"start a; foo x;", "unexpected keyword 'foo' in grammar"},
      {"start a; Start x;", "unexpected keyword 'Start' in grammar"},
      {"start a; internal nt x ::= y;",
       "expected 't' after 'internal', got Ident(\"nt\")"},
      {"start a; extern thing x;",
       "expected 'token' or 'grammar' after 'extern', got Ident(\"thing\")"},
      {"start a; extern token tok;",
       "extern token declarations require a leading 'kesg 1;' header"},
      {"kesg 1; start a; pragma other { }",
       "unsupported KESG v1 pragma namespace \"other\""},
      {"kesg 1; start a; pragma kestrum { nt x = y; }",
       "unexpected token Ident(\"nt\") in pragma kestrum"},
      {"kesg 1; start a; pragma kestrum { lexer group g = a; ",
       "unexpected token Eof in pragma kestrum"},
      {"kesg 1; start a; lexer group g = a;",
       "KESG v1 lexer groups must be inside 'pragma kestrum { ... }'"},
      {"kesg 1; start a; fa r = { };",
       "KESG v1 FA syntax is a declaration body, for example 'nt name = fa { ... };'"},
      {"start a; pragma kestrum { }", "unexpected keyword 'pragma' in grammar"},
      // Lexer groups.
      {"kesg 1; start a; pragma kestrum { lexer group g = a; lexer group h = a; }",
       "terminal 'a' is assigned to more than one lexer group"},
      {"kesg 1; start a; pragma kestrum { lexer group g = a, a; }",
       "terminal 'a' is assigned to more than one lexer group"},
      {"start a; lexer group g ::= \"x\\xff\", \"x\\xff\";",
       "literal \"x\xEF\xBF\xBD\" is assigned to more than one lexer group"},
      {"start a; lexer group g ::= *, *;",
       "the catch-all '*' is assigned to more than one lexer group"},
      {"start a; lexer group g ::= @literals; lexer group h ::= @literals;",
       "'@literals' is assigned to more than one lexer group"},
      {"start a; lexer group g ::= @other;",
       "expected 'literals' after '@', got Ident(\"other\")"},
      {"start a; lexer group g ::= 5;",
       "expected terminal name, literal, or '*', got Int(5)"},
      {"start a; lexer grp g ::= a;",
       "expected 'group' after 'lexer', got Ident(\"grp\")"},
      {"start a; lexer group g ::= a b;", "expected Semi, got Ident(\"b\")"},
      // Expressions.
      {h + "nt r = fa b;", "expected LBrace, got Ident(\"b\")"},
      {h + "nt r = a | | b;",
       "KESG v1 expressions cannot contain empty alternatives; use 'eps' explicitly"},
      {h + "nt r = ();",
       "KESG v1 expressions cannot contain empty alternatives or groups; use 'eps' explicitly"},
      {h + "nt r = a - b c;",
       "invalid syntax: RHS sequence subtraction must be parenthesized"},
      {h + "nt r = a - (b)*;", "expected Semi, got Star"},
      {h + "nt r = a - (b) & c;", "expected Semi, got Amp"},
      {h + "nt r = a & ;", "expected at least one expression item"},
      {h + "nt r = a**;", "expected Semi, got Star"},
      {h + "nt r = a+?;", "expected Semi, got Quest"},
      {h + "nt r = x{5,2};",
       "repetition upper bound 2 is smaller than lower bound 5"},
      {h + "nt r = x{,5};", "expected integer, got Comma"},
      {h + "nt r = x{2;", "expected RBrace, got Semi"},
      {h + "nt r = \",\" ~ ( a+? );",
       "only one postfix quantifier may bind to a separated-sequence item; use extra "
       "parentheses, e.g. `sep ~ ( (expr+)? )`, when the outer quantifier should bind to the "
       "separator"},
      {h + "nt r = \",\" ~ ( a )*;",
       "quantifiers cannot be applied directly to SeparatedSequence; wrap it in a named rule "
       "instead"},
      {h + "nt r = \",\" ~ ( );", "unexpected token RParen in NT expression"},
      {h + "nt r = \",\" ~ a;", "expected LParen, got Ident(\"a\")"},
      {h + "nt r = /[a-z]+/;",
       "raw regex literals are only allowed in terminal (`t`) rules"},
      {"start r; nt r ::= /[a-z]+/;",
       "raw regex literals are only allowed in terminal (`t`) rules"},
      {h + "t r = /a(/;", "invalid KESG v1 regex: unterminated '(' group in regex"},
      {h + "nt r = @token(7);",
       "KESG v1 does not expose numeric @token(id) syntax; declare 'extern token NAME;' and bind "
       "it by name"},
      {"start r; nt r ::= @tok(7);",
       "expected 'token' after '@' in expression, got Ident(\"tok\")"},
      {"start r; nt r ::= @token(4294967296);",
       "special LLM token id does not fit in u32"},
      {h + "nt r = a | ;",
       "KESG v1 expressions cannot contain empty alternatives; use 'eps' explicitly"},
      {h + "nt r = ) ;",
       "KESG v1 declaration bodies cannot be empty; use 'eps' explicitly"},
      // Automaton bodies.
      {h + "nt r = fa { start 0; 0 -> 1 : a; };",
       "FA definition has no accept state"},
      {h + "nt r = fa { accept; };",
       "KESG v1 FA must declare at least one accept state"},
      {h + "nt r = fa { accept 1; };", "FA definition has no start state"},
      {h + "nt r = fa { start 0; accept 1; 0 -> 1 : ; };",
       "KESG v1 FA edge expression cannot be empty; use 'eps'"},
      {h + "nt r = fa { start 0; accept 1; 0 -> 1 a; };",
       "expected Colon, got Ident(\"a\")"},
      {h + "nt r = fa { start 0; accept 1; ; };",
       "unexpected token Semi in KESG v1 FA body"},
      {h + "nt r = fa { start 0; accept 1; ", "unterminated KESG v1 FA body"},
      {h + "nt r = fa { start ; };",
       "expected FA state name or integer, got Semi"},
      {"start r; nt r ::= fa { start 0; 0 -- --> 1; };",
       "FA transition expression cannot be empty; use epsilon transition syntax"},
      {"start r; nt r ::= fa { start 0; 0 -- eps --> 1; };",
       "an epsilon FA transition is written `source --> target`, not `source -- eps --> target`"},
      {"start r; nt r ::= fa { start 0; 0 -- ; --> 1; };",
       "expected FA transition expression item before '-->', got Semi"},
      {"start r; nt r ::= fa { start 0; 0 1; };",
       "expected '--' or '-->' after FA transition source, got Int(1)"},
      {"start r; nt r ::= fa { start 0; ; };",
       "unexpected token Semi in FA definition"},
      {"start r; nt r ::= fa { accept 1; };",
       "FA definition has no start state"},
  };
  for (const ErrCase& c : cases) EXPECT_EQ(err(c.text), c.message) << c.text;
}

TEST(KesgParseTest, DeepNestingIsRefusedNotOverflowed) {
  for (const std::string& open : {std::string("("), std::string("a - (")}) {
    std::string body;
    for (int i = 0; i < 100000; ++i) body += open;
    body += "x";
    for (int i = 0; i < 100000; ++i) body += ")";
    const std::string message = err("kesg 1; start r; nt r = " + body + ";");
    EXPECT_EQ(message.rfind("KESG nesting exceeds the maximum supported depth of 500", 0), 0u)
        << message.substr(0, 200);
  }
  std::string scopes = "kesg 1; start a; ";
  for (int i = 0; i < 100000; ++i) scopes += "g s = { start a; ";
  const std::string message = err(scopes);
  EXPECT_EQ(message.rfind("KESG nesting exceeds the maximum supported depth of 500", 0), 0u)
      << message.substr(0, 200);

  // Nesting within the bound parses.
  std::string ok_body;
  for (int i = 0; i < 400; ++i) ok_body += "(";
  ok_body += "x";
  for (int i = 0; i < 400; ++i) ok_body += ")";
  EXPECT_EQ(err("kesg 1; start r; nt r = " + ok_body + ";"), "OK");
}

TEST(KesgParseTest, ManyRulesAndLongChains) {
  // Long flat sequences, choices and automaton bodies grow no recursion.
  std::string text = "kesg 1; start r0;\n";
  std::string seq, alts, fa = "fa { start s0; accept s20000; ";
  for (int i = 0; i < 20000; ++i) {
    text += "nt r" + std::to_string(i) + " = \"x\";\n";
    seq += " a";
    alts += (i ? " | b" : "b");
    fa += "s" + std::to_string(i) + " -> s" + std::to_string(i + 1) + " : \"" +
          std::to_string(i % 7) + "\"; ";
  }
  text += "nt q = " + seq + ";\nnt p = " + alts + ";\nnt f = " + fa + "};\n";
  Result<ParsedKesgScope> r = parse_kesg_scope(text);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->rules.size(), 20003u);
  const ExprNFA& nfa = *r->rules.back().expr.get_if<GrammarExpr::ExprNFA>()->nfa;
  EXPECT_EQ(nfa.nfa.states.size(), 20001u);
  EXPECT_EQ(nfa.symbols.size(), 7u);
}

TEST(KesgParseTest, TokenCursor) {
  Result<std::vector<Tok>> toks = Lexer("a 5 ;").tokenize();
  ASSERT_TRUE(toks.ok());
  Result<KesgParser> p = KesgParser::create(*toks);
  ASSERT_TRUE(p.ok());
  EXPECT_FALSE(p->is_v1());
  EXPECT_EQ(p->peek(10).kind, Tok::Kind::Eof);
  EXPECT_EQ(*p->expect_ident(), "a");
  // Without a source text, messages carry no position.
  EXPECT_EQ(p->expect_ident().error().message(), "expected identifier, got Int(5)");
  EXPECT_EQ(p->expect_int().error().message(), "expected integer, got Semi");
  EXPECT_EQ(p->consume(Tok::Kind::Semi).error().message(), "expected Semi, got Eof");
  // Past the end, peeking and taking keep yielding Eof.
  EXPECT_TRUE(p->consume(Tok::Kind::Eof).ok());
  EXPECT_TRUE(p->consume(Tok::Kind::Eof).ok());

  Result<KesgParser> empty = KesgParser::create({});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->peek().kind, Tok::Kind::Eof);
}

}  // namespace
}  // namespace kestrum::grammar_front
