// Lowering driver: small named grammars with the exact flat grammars they
// lower to, the grammar errors, the untrusted-input bounds, and a
// language-level comparison of random named grammars against their flat
// form (brute force over the expression tree vs brute force over the rules,
// all terminal strings up to a length bound).
#include "grammar/lower.h"

#include <pthread.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "gtest/gtest.h"
#include "grammar/lower_symbols.h"
#include "support/named_language.h"
#include "support/scoped_env.h"

namespace kestrum::grammar {
namespace {

using GE = GrammarExpr;

GE lit(std::string s) { return GE::literal(std::move(s)); }
GE ref(std::string s) { return GE::ref(std::move(s)); }
GE seq(std::vector<GE> v) { return GE::sequence(std::move(v)); }
GE alt(std::vector<GE> v) { return GE::choice(std::move(v)); }
GE rep(GE x, Quantifier q) { return GE::repeat(std::move(x), q); }
GE opt(GE x) { return rep(std::move(x), Quantifier::optional()); }
GE star(GE x) { return rep(std::move(x), Quantifier::zero_or_more()); }
GE plus(GE x) { return rep(std::move(x), Quantifier::one_or_more()); }

NamedRule nt(std::string name, GE e) {
  return NamedRule{std::move(name), std::move(e), false, false};
}
NamedRule term(std::string name, GE e, bool internal = false) {
  return NamedRule{std::move(name), std::move(e), true, internal};
}
NamedGrammar make_grammar(std::vector<NamedRule> rules, std::string start) {
  NamedGrammar g;
  g.rules = std::move(rules);
  g.start = std::move(start);
  return g;
}

// Sets or unsets an environment variable for one scope.
using ::kestrum::test_support::ScopedEnv;

// The lowering settings the expected tables assume.
struct DefaultShapes {
  ScopedEnv a{"KESTRUM_REPEAT_TREE_SHAPE", nullptr};
  ScopedEnv b{"KESTRUM_ORDERED_OBJECT_SHAPE", nullptr};
  ScopedEnv c{"KESTRUM_PROFILE_COMPILE", nullptr};
  ScopedEnv d{"KESTRUM_PROFILE_COMPILE_SUMMARY", nullptr};
};

std::string sym(Symbol s) {
  return absl::StrCat(s.is_terminal() ? "t" : "n", s.id);
}
// "n0 -> t0 n1; n1 -> " (an empty rhs prints nothing after the arrow).
std::string render_rules(const GrammarDef& d) {
  std::vector<std::string> out;
  for (const Rule& r : d.rules) {
    std::vector<std::string> rhs;
    for (Symbol s : r.rhs) rhs.push_back(sym(s));
    out.push_back(absl::StrCat("n", r.lhs, " -> ", absl::StrJoin(rhs, " ")));
  }
  return absl::StrJoin(out, "; ");
}
// "L(a) P([a-z]:false) E(T) S(7)" with the terminal_names entry after '='.
std::string render_terminals(const GrammarDef& d) {
  std::vector<std::string> out;
  for (size_t i = 0; i < d.terminals.size(); ++i) {
    const Terminal& t = d.terminals[i];
    EXPECT_EQ(t.id(), i);
    std::string s;
    if (const auto* l = t.get_if<Terminal::Literal>()) s = absl::StrCat("L(", l->bytes, ")");
    if (const auto* p = t.get_if<Terminal::Pattern>())
      s = absl::StrCat("P(", p->pattern, ":", p->utf8 ? "true" : "false", ")");
    if (t.get_if<Terminal::Expr>()) s = "E";
    if (const auto* sp = t.get_if<Terminal::SpecialToken>())
      s = absl::StrCat("S(", sp->token_id, ")");
    auto name = d.terminal_names.find(static_cast<uint32_t>(i));
    out.push_back(absl::StrCat(s, "=", name == d.terminal_names.end() ? "?" : name->second));
  }
  return absl::StrJoin(out, " ");
}

struct TableCase {
  const char* what;
  NamedGrammar g;
  const char* rules;
  const char* terminals;
  uint32_t start;
};

std::vector<TableCase> table_cases() {
  std::vector<TableCase> c;
  c.push_back({"terminal rule then a reference to it",
               make_grammar({term("T", lit("a")), nt("S", ref("T"))}, "S"),
               "n0 -> t0; n1 -> n0", "E=T", 1});
  c.push_back({"internal terminal takes no nonterminal id",
               make_grammar({term("I", lit("x"), true), nt("A", lit("a")), nt("S", ref("A"))}, "S"),
               "n0 -> t0; n1 -> n0", "L(a)=a", 1});
  c.push_back({"optional at the top: empty production first",
               make_grammar({nt("S", opt(lit("a")))}, "S"), "n0 -> ; n0 -> t0", "L(a)=a", 0});
  c.push_back({"zero or more at the top is left-recursive",
               make_grammar({nt("S", star(lit("a")))}, "S"), "n0 -> ; n0 -> n0 t0", "L(a)=a", 0});
  c.push_back({"one or more at the top",
               make_grammar({nt("S", plus(lit("a")))}, "S"), "n0 -> t0; n0 -> n0 t0", "L(a)=a", 0});
  c.push_back({"two rules of one name share the nonterminal",
               make_grammar({nt("S", lit("a")), nt("S", lit("b"))}, "S"), "n0 -> t0; n0 -> t1",
               "L(a)=a L(b)=b", 0});
  c.push_back({"nested sequence: one nonterminal per element, appended first",
               make_grammar({nt("S", seq({lit("x"), seq({lit("a"), lit("b")})}))}, "S"),
               "n2 -> t1; n3 -> t2; n1 -> n2 n3; n0 -> t0 n1", "L(x)=x L(a)=a L(b)=b", 0});
  c.push_back({"nested optional choice: alternatives go under the optional",
               make_grammar({nt("S", seq({lit("x"), opt(alt({lit("a"), lit("b")}))}))}, "S"),
               "n1 -> ; n1 -> t1; n1 -> t2; n0 -> t0 n1", "L(x)=x L(a)=a L(b)=b", 0});
  c.push_back({"bounded repetition under the balanced shape",
               make_grammar({nt("S", rep(lit("x"), Quantifier::range(2, 5)))}, "S"),
               "n3 -> ; n4 -> t0; n2 -> n3; n2 -> n4; n5 -> n4 n4; n1 -> n2; "
               "n1 -> n5 n2; n6 -> n5 n1; n0 -> n6",
               "L(x)=x", 0});
  c.push_back({"exact count: no range node",
               make_grammar({nt("S", rep(lit("x"), Quantifier::range(3, 3)))}, "S"),
               "n2 -> t0; n3 -> n2 n2; n1 -> n2 n3; n0 -> n1", "L(x)=x", 0});
  c.push_back({"unbounded count: fresh star nonterminal after the exact part",
               make_grammar({nt("S", rep(lit("x"), Quantifier::range(2, std::nullopt)))}, "S"),
               "n1 -> ; n1 -> n1 t0; n3 -> t0; n2 -> n3 n3; n0 -> n2 n1", "L(x)=x", 0});
  c.push_back({"duplicate productions keep the first",
               make_grammar({nt("S", alt({seq({lit("a"), lit("b")}), seq({lit("a"), lit("b")}),
                                    seq({lit("b"), lit("a")})}))},
                       "S"),
               "n0 -> t0 t1; n0 -> t1 t0", "L(a)=a L(b)=b", 0});
  c.push_back({"a literal used in several rules is one terminal; a group changes nothing",
               make_grammar({nt("S", seq({lit("a"), ref("B")})), nt("B", GE::group(lit("a")))}, "S"),
               "n0 -> t0 n1; n1 -> t0", "L(a)=a", 0});
  c.push_back({"invalid UTF-8 literal becomes an escaped pattern named by U+FFFD",
               make_grammar({nt("S", lit("\xff"))}, "S"), "n0 -> t0", "P(\\xff:false)=\xEF\xBF\xBD", 0});
  c.push_back({"a literal with a metacharacter stays a literal",
               make_grammar({nt("S", lit("a.b"))}, "S"), "n0 -> t0", "L(a.b)=a.b", 0});
  c.push_back({"character classes by utf8 flag, any byte, pattern vs literal",
               make_grammar({nt("S", seq({GE::char_class("a-z", false, false),
                                     GE::char_class("a-z", false, true),
                                     GE::char_class("0-9", true, false), GE::any_byte(),
                                     GE::any_byte(), GE::pattern("ab"), lit("ab")}))},
                       "S"),
               "n0 -> t0 t1 t2 t3 t3 t4 t5",
               "P([a-z]:false)=[a-z] P([a-z]:true)=[a-z] P([^0-9]:false)=[^0-9] P(.:false)=. "
               "P(ab:true)=ab L(ab)=ab",
               0});
  c.push_back({"a special token used anonymously and by a terminal rule is one terminal",
               make_grammar({nt("S", seq({GE::special_token(7), GE::special_token(7), ref("EOS")})),
                        term("EOS", GE::special_token(7))},
                       "S"),
               "n0 -> t0 t0 n1; n1 -> t0", "S(7)=@token(7)", 0});
  c.push_back({"structurally equal terminal bodies share a terminal",
               make_grammar({term("A", lit("q")), term("B", lit("q")), nt("S", seq({ref("A"), ref("B")}))},
                       "S"),
               "n0 -> t0; n1 -> t0; n2 -> n0 n1", "E=A", 2});
  c.push_back({"eps inside a body is an anonymous empty nonterminal",
               make_grammar({nt("S", seq({lit("a"), GE::eps()}))}, "S"), "n1 -> ; n0 -> t0 n1",
               "L(a)=a", 0});
  return c;
}

TEST(LowerTable, ProducesTheExpectedFlatGrammar) {
  DefaultShapes shapes;
  for (TableCase& tc : table_cases()) {
    SCOPED_TRACE(tc.what);
    Result<GrammarDef> d = lower(tc.g);
    ASSERT_TRUE(d.ok()) << d.error();
    EXPECT_EQ(render_rules(*d), tc.rules);
    EXPECT_EQ(render_terminals(*d), tc.terminals);
    EXPECT_EQ(d->start, tc.start);
    EXPECT_TRUE(d->residual_isolation_classes.empty());
    EXPECT_FALSE(d->direct_regular_automaton.has_value());
  }
}

TEST(LowerTable, SharedLiteralChoiceIsReusedAndOrderMatters) {
  DefaultShapes shapes;
  std::vector<GE> lits;
  for (char ch = 'a'; ch < 'a' + 16; ++ch) lits.push_back(lit(std::string(1, ch)));
  auto with_ref = [&](std::vector<GE> v) {
    v.push_back(ref("R"));
    return alt(std::move(v));
  };
  std::vector<GE> reversed(lits.rbegin(), lits.rend());
  NamedGrammar g = make_grammar({nt("S", seq({with_ref(lits), with_ref(lits), with_ref(reversed)})),
                            nt("R", lit("r"))},
                           "S");
  Result<GrammarDef> d = lower(g);
  ASSERT_TRUE(d.ok()) << d.error();
  // n2: first choice, n3: the shared literals, n4: second choice (reuses
  // n3), n5: third choice with a second shared nonterminal n6.
  std::map<uint32_t, std::vector<std::string>> by_lhs;
  for (const Rule& r : d->rules) {
    std::vector<std::string> rhs;
    for (Symbol s : r.rhs) rhs.push_back(sym(s));
    by_lhs[r.lhs].push_back(absl::StrJoin(rhs, " "));
  }
  EXPECT_EQ(by_lhs[0], std::vector<std::string>{"n2 n4 n5"});
  EXPECT_EQ(by_lhs[2], (std::vector<std::string>{"n3", "n1"}));
  EXPECT_EQ(by_lhs[4], (std::vector<std::string>{"n3", "n1"}));
  EXPECT_EQ(by_lhs[5], (std::vector<std::string>{"n6", "n1"}));
  ASSERT_EQ(by_lhs[3].size(), 16u);
  ASSERT_EQ(by_lhs[6].size(), 16u);
  EXPECT_EQ(by_lhs[3].front(), "t0");
  EXPECT_EQ(by_lhs[6].front(), "t15");

  // Fifteen literals: nothing is shared.
  lits.pop_back();
  Result<GrammarDef> d15 = lower(make_grammar({nt("S", seq({alt(lits)}))}, "S"));
  ASSERT_TRUE(d15.ok());
  EXPECT_EQ(d15->rules.size(), 16u);  // n1 -> each literal, n0 -> n1
}

TEST(LowerTable, LargeGrammarsShareEqualNestedExpressions) {
  DefaultShapes shapes;
  auto build = [](size_t filler_rules) {
    std::vector<NamedRule> rules;
    rules.push_back(nt("S", seq({seq({lit("a"), lit("b")}), seq({lit("a"), lit("b")})})));
    for (size_t i = 0; i < filler_rules; ++i) {
      rules.push_back(nt(absl::StrCat("F", i), alt({lit("f"), lit("g"), lit("h")})));
    }
    return make_grammar(std::move(rules), "S");
  };
  // 7 nodes in S, 4 per filler rule.
  Result<GrammarDef> small = lower(build(510));  // 2047 nodes
  Result<GrammarDef> large = lower(build(511));  // 2051 nodes
  ASSERT_TRUE(small.ok() && large.ok());
  auto s_rule = [](const GrammarDef& d) {
    for (const Rule& r : d.rules)
      if (r.lhs == d.start) return r;
    return Rule{};
  };
  Rule rs = s_rule(*small), rl = s_rule(*large);
  ASSERT_EQ(rs.rhs.size(), 2u);
  ASSERT_EQ(rl.rhs.size(), 2u);
  EXPECT_NE(rs.rhs[0], rs.rhs[1]);
  EXPECT_EQ(rl.rhs[0], rl.rhs[1]);
}

TEST(LowerErrors, ReportGrammarErrors) {
  DefaultShapes shapes;
  ExprNFA nfa;
  nfa.nfa.states[0].is_accepting = true;
  struct Case {
    const char* what;
    NamedGrammar g;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({"automaton body inside a group",
                   make_grammar({nt("S", GE::group(GE::expr_nfa(nfa)))}, "S"),
                   "GrammarExpr::ExprNFA must be the complete expression of a named rule; "
                   "found nested in S"});
  cases.push_back({"automaton body inside a repetition",
                   make_grammar({nt("A", lit("a")), nt("S", star(GE::expr_nfa(nfa)))}, "S"),
                   "GrammarExpr::ExprNFA must be the complete expression of a named rule; "
                   "found nested in S"});
  cases.push_back({"internal special token",
                   make_grammar({term("E", GE::special_token(3), true), nt("S", lit("a"))}, "S"),
                   "internal terminal E cannot be a special LLM token"});
  cases.push_back({"special token inside a group in a terminal rule",
                   make_grammar({term("E", GE::group(GE::special_token(5))), nt("S", ref("E"))}, "S"),
                   "@token(5) cannot be composed inside a byte terminal expression"});
  cases.push_back({"unknown rule at the top",
                   make_grammar({nt("S", seq({lit("a"), ref("Q")}))}, "S"),
                   "unknown rule referenced from nonterminal context: Q"});
  cases.push_back({"unknown rule deep inside a body is a grammar error, not an internal one",
                   make_grammar({nt("S", seq({lit("a"), alt({ref("Q"), lit("b")})}))}, "S"),
                   "unknown rule referenced from nonterminal context: Q"});
  cases.push_back({"internal terminal referenced from a nonterminal rule",
                   make_grammar({term("I", lit("i"), true), nt("S", ref("I"))}, "S"),
                   "internal-only terminal I referenced from nonterminal context"});
  cases.push_back({"unused internal terminal is still converted",
                   make_grammar({term("I", ref("nowhere"), true), nt("S", lit("a"))}, "S"),
                   "unresolved Ref(nowhere) in terminal body \xC3\xA2\xE2\x82\xAC\xE2\x80\x9D not found in "
                   "terminal rules"});
  cases.push_back({"a range with its maximum below its minimum",
                   make_grammar({nt("S", alt({lit("a"), rep(lit("x"), Quantifier::range(3, 2))}))}, "S"),
                   "repetition range {3,2} has its maximum below its minimum in rule S"});
  cases.push_back({"the same as a separated item",
                   make_grammar({nt("S", GE::separated_sequence({{lit("x"), Quantifier::range(4, 2)}},
                                                          lit(","), false))},
                           "S"),
                   "repetition range {4,2} has its maximum below its minimum in rule S"});
  cases.push_back({"undefined start", make_grammar({nt("S", lit("a"))}, "X"),
                   "undefined start rule: X"});
  cases.push_back({"internal terminal as start",
                   make_grammar({term("I", lit("i"), true), nt("S", lit("a"))}, "I"),
                   "undefined start rule: I"});
  cases.push_back({"unknown rule as a separated item",
                   make_grammar({nt("S", GE::separated_sequence({{ref("Q"), std::nullopt}}, lit(","),
                                                          false))},
                           "S"),
                   "unknown rule referenced from SeparatedSequence: Q"});
  {
    NamedGrammar g = make_grammar({term("EOS", GE::special_token(2)), nt("S", ref("EOS"))}, "S");
    g.ignore = "EOS";
    cases.push_back({"special token as ignore terminal", std::move(g),
                     "a special LLM token terminal cannot be the ignore terminal"});
  }
  {
    NamedGrammar g = make_grammar({term("T", lit("t")), nt("S", lit("a"))}, "S");
    g.terminal_lexer_partitions["nope"] = "G";
    cases.push_back({"lexer group names no terminal", std::move(g),
                     "lexer group references unknown or non-emitting terminal 'nope'"});
  }
  {
    NamedGrammar g = make_grammar({term("T", lit("a")), term("U", lit("a")), nt("S", ref("T"))}, "S");
    g.terminal_lexer_partitions["T"] = "A";
    g.terminal_lexer_partitions["U"] = "B";
    cases.push_back({"one terminal under two groups by name", std::move(g),
                     "terminal 'U' is assigned to both lexer groups 'A' and 'B'"});
  }
  {
    NamedGrammar g = make_grammar({nt("S", lit("a\"b")), term("T", lit("x"))}, "S");
    g.terminal_lexer_partitions["a\"b"] = "A";
    g.literal_lexer_partitions["a\"b"] = "B";
    cases.push_back({"a literal under two groups", std::move(g),
                     "anonymous literal \"a\\\"b\" is assigned to both lexer groups 'A' and 'B'"});
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<GrammarDef> d = lower(c.g);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().kind(), Error::Kind::GrammarParse);
    EXPECT_EQ(d.error().message(), c.message);
  }
}

TEST(LowerFinish, IgnoreNamesAndPartitions) {
  DefaultShapes shapes;
  NamedGrammar g = make_grammar({nt("S", seq({lit("a"), ref("WS"), ref("__aux"), ref("_x")})),
                            term("WS", lit(" ")), nt("__aux", lit("b")), nt("_x", lit("c")),
                            term("json_string_complex_pattern_1", lit("j"))},
                           "S");
  g.ignore = "a";  // an anonymous terminal, by its name
  g.terminal_lexer_partitions["WS"] = "A";
  g.literal_lexer_partitions["a"] = "A";
  g.literal_lexer_partitions["zzz"] = "Q";  // used nowhere: no effect
  g.catch_all_lexer_partition = "D";
  Result<GrammarDef> d = lower(g);
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(d->ignore_terminal, std::optional<uint32_t>(0));
  EXPECT_EQ(d->nonterminal_names,
            (std::map<uint32_t, std::string>{{0, "S"}, {1, "WS"}, {3, "_x"},
                                             {4, "json_string_complex_pattern_1"}}));
  // t0 a, t1 WS, t2 b, t3 c, t4 j.
  EXPECT_EQ(d->lexer_partitions,
            (std::map<uint32_t, std::string>{{0, "A"}, {1, "A"}, {2, "D"}, {3, "D"}, {4, "D"}}));
  EXPECT_TRUE(d->requires_global_terminal_observation);

  NamedGrammar g2 = make_grammar({nt("json_string_complex_pattern_1", lit("a"))},
                            "json_string_complex_pattern_1");
  g2.ignore = "misspelled";
  Result<GrammarDef> d2 = lower(g2);
  ASSERT_TRUE(d2.ok());
  EXPECT_FALSE(d2->requires_global_terminal_observation);
  EXPECT_FALSE(d2->ignore_terminal.has_value());
  EXPECT_TRUE(d2->lexer_partitions.empty());
}

TEST(LowerSetup, NullabilityReachesAFixpointAcrossForwardReferences) {
  DefaultShapes shapes;
  // A -> B, B -> eps (declared later): A is nullable, so in a separated
  // sequence the item A may be absent.
  NamedGrammar g = make_grammar(
      {nt("S", GE::separated_sequence({{ref("A"), std::nullopt}, {lit("x"), std::nullopt}},
                                      lit(","), false)),
       nt("A", ref("B")), nt("B", alt({GE::eps(), lit("b")}))},
      "S");
  Result<GrammarDef> d = lower(g);
  ASSERT_TRUE(d.ok()) << d.error();
  // Some rule derives just the item x (A absent): a one-symbol rule whose
  // symbol is the terminal x.
  bool found = false;
  for (const Rule& r : d->rules) {
    if (r.rhs.size() == 1 && r.rhs[0].is_terminal() &&
        d->terminal_names.at(r.rhs[0].id) == "x")
      found = true;
  }
  EXPECT_TRUE(found);
}

TEST(LowerResolved, PreResolvedTerminalBodiesAreUsed) {
  DefaultShapes shapes;
  NamedGrammar g = make_grammar({term("T", ref("U")), nt("S", ref("T"))}, "S");
  std::map<std::string, lexer::Expr> pre;
  pre.emplace("T", lexer::Expr::u8seq(std::string_view("pre")));
  // Without the pre-resolved body the reference to U fails.
  EXPECT_FALSE(lower(g).ok());
  Result<GrammarDef> d = lower_with_resolved_terminal_exprs(g, std::move(pre));
  ASSERT_TRUE(d.ok()) << d.error();
  ASSERT_EQ(d->terminals.size(), 1u);
  EXPECT_EQ(d->terminals[0].get_if<Terminal::Expr>()->expr,
            lexer::Expr::u8seq(std::string_view("pre")));
}

TEST(LowerProfile, SummaryAndDetailLines) {
  DefaultShapes shapes;
  NamedGrammar g = make_grammar({term("T", lit("a")), nt("S", seq({ref("T"), ref("T")}))}, "S");
  {
    ScopedEnv p("KESTRUM_PROFILE_COMPILE", "");
    ScopedEnv d("KESTRUM_PROFILE_AST_LOWER_DETAIL", nullptr);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(lower(g).ok());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("[kestrum/profile][grammar_ast_lower] named_rules=2 terminals=1 "
                        "generated_rules=2 validate_ms=",
                        0),
              0u)
        << err;
    EXPECT_EQ(err.find("grammar_ast_lower_detail"), std::string::npos);
  }
  {
    ScopedEnv p("KESTRUM_PROFILE_COMPILE_SUMMARY", "1");
    ScopedEnv d("KESTRUM_PROFILE_AST_LOWER_DETAIL", "1");
    testing::internal::CaptureStderr();
    ASSERT_TRUE(lower(g).ok());
    std::string err = testing::internal::GetCapturedStderr();
    size_t detail = err.find("\n[kestrum/profile][grammar_ast_lower_detail] named_exprs_ms=");
    ASSERT_NE(detail, std::string::npos) << err;
    EXPECT_NE(err.find(" expr_nfa_rules=0 expr_nfa_states=0 expr_nfa_transitions=0\n", detail),
              std::string::npos)
        << err;
  }
  testing::internal::CaptureStderr();
  ASSERT_TRUE(lower(g).ok());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// ---- Untrusted input bounds.

GE nested(size_t depth) {
  GE x = lit("a");
  for (size_t i = 0; i < depth; ++i) {
    std::vector<GE> v;
    v.push_back(lit("b"));
    v.push_back(std::move(x));  // moved, not copied: linear construction
    x = GE::sequence(std::move(v));
  }
  return x;
}

// Runs `f` on a thread with a small stack, as pool workers have.
template <class F>
void on_small_stack(F f) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 4 << 20);
  pthread_t th;
  auto trampoline = [](void* p) -> void* {
    (*static_cast<F*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&th, &attr, trampoline, &f), 0);
  pthread_join(th, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(LowerBounds, DeepNestingIsAGrammarErrorAndTheLimitFitsASmallStack) {
  DefaultShapes shapes;
  Result<GrammarDef> too_deep = lower(make_grammar({nt("S", nested(100000))}, "S"));
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error().kind(), Error::Kind::GrammarParse);
  EXPECT_NE(too_deep.error().message().find("nesting exceeds"), std::string::npos);

  std::optional<Result<GrammarDef>> sep, deep;
  on_small_stack([&] {
    // Just inside the nesting bound, also as the body of a nullable rule
    // reached by the non-empty lowering (its deepest call chain).
    NamedGrammar g = make_grammar(
        {nt("S", GE::separated_sequence({{ref("N"), std::nullopt}}, lit(","), false)),
         nt("N", opt(nested(kMaxLoweringExprDepth - 3)))},
        "S");
    sep.emplace(lower(g));
    deep.emplace(lower(make_grammar({nt("S", nested(kMaxLoweringExprDepth - 1))}, "S")));
  });
  for (const auto* r : {&*sep, &*deep}) {
#if defined(__SANITIZE_ADDRESS__)
    // Instrumented frames are larger: the measured stack budget may refuse
    // the grammar, with the grammar error.
    if (!r->ok()) {
      EXPECT_EQ(r->error().kind(), Error::Kind::GrammarParse);
      continue;
    }
#endif
    EXPECT_TRUE(r->ok()) << r->error();
  }
}

TEST(LowerBounds, LongChainsOfNullableRulesAreBounded) {
  DefaultShapes shapes;
  // R0 -> R1? -> R2? ...: the non-empty lowering follows the chain of
  // nullable rules. Within the budget it lowers on a small stack; past it
  // the grammar is refused with the grammar error, never a crash.
  auto chain = [](int n) {
    std::vector<NamedRule> rules;
    rules.push_back(
        nt("S", GE::separated_sequence({{ref("R0"), std::nullopt}}, lit(","), false)));
    for (int i = 0; i < n; ++i)
      rules.push_back(nt(absl::StrCat("R", i), opt(ref(absl::StrCat("R", i + 1)))));
    rules.push_back(nt(absl::StrCat("R", n), lit("z")));
    return make_grammar(std::move(rules), "S");
  };
  std::optional<Result<GrammarDef>> shallow, deep;
  on_small_stack([&] {
    shallow.emplace(lower(chain(40)));
    deep.emplace(lower(chain(static_cast<int>(kMaxLoweringDepth) * 2)));
  });
  ASSERT_TRUE(shallow.has_value() && deep.has_value());
  EXPECT_TRUE(shallow->ok()) << shallow->error();
  ASSERT_FALSE(deep->ok());
  EXPECT_EQ(deep->error().kind(), Error::Kind::GrammarParse);
  EXPECT_NE(deep->error().message().find("nested too deeply"), std::string::npos);
}

TEST(LowerBounds, HugeCountsUnderLinearShapesHitTheBudget) {
  ScopedEnv shape("KESTRUM_REPEAT_TREE_SHAPE", "left");
  Result<GrammarDef> d =
      lower(make_grammar({nt("S", rep(lit("x"), Quantifier::range(0, uint64_t{1} << 40)))}, "S"));
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().kind(), Error::Kind::GrammarParse);
  // The balanced default stays logarithmic.
  ScopedEnv balanced("KESTRUM_REPEAT_TREE_SHAPE", nullptr);
  Result<GrammarDef> b =
      lower(make_grammar({nt("S", rep(lit("x"), Quantifier::range(3, UINT64_MAX)))}, "S"));
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_LT(b->rules.size(), 600u);
}

// ---- Language comparison.

using grammar_test::flat_languages;
using grammar_test::Lang;
using grammar_test::NamedLanguage;
using grammar_test::RandomGrammar;

void expect_same_language(const NamedGrammar& g, size_t max_len) {
  Result<GrammarDef> d = lower(g);
  ASSERT_TRUE(d.ok()) << d.error();
  NamedLanguage named(g, max_len);
  std::map<uint32_t, Lang> flat = flat_languages(*d, max_len);
  for (const auto& [id, name] : d->nonterminal_names) {
    if (name == "TA" || name == "TB") continue;
    ASSERT_EQ(flat[id], named.langs().at(name)) << "rule " << name << "\n" << [&] {
      std::string out;
      for (const NamedRule& r : g.rules) absl::StrAppend(&out, r.name, " = ", r.expr.debug_string(), "\n");
      return out + render_rules(*d);
    }();
  }
}

struct Shapes {
  const char* repeat;
  const char* sep;
  const char* bucket;
};

constexpr uint32_t kSeeds = 200;

TEST(LowerLanguage, RandomGrammarsKeepTheirLanguageUnderEveryShape) {
  ScopedEnv p1("KESTRUM_PROFILE_COMPILE", nullptr), p2("KESTRUM_PROFILE_COMPILE_SUMMARY", nullptr);
  const Shapes shapes[] = {
      {nullptr, nullptr, nullptr},      {"left", "balanced", "2"},
      {"right", "right", "1"},          {"countdown", "leftbalanced", "0"},
      {"leftbalanced", "factored", "3"}, {"Balanced", "left", nullptr},
  };
  for (const Shapes& s : shapes) {
    ScopedEnv a("KESTRUM_REPEAT_TREE_SHAPE", s.repeat);
    ScopedEnv b("KESTRUM_ORDERED_OBJECT_SHAPE", s.sep);
    ScopedEnv c("KESTRUM_RIGHT_REPEAT_RANGE_FRONT_BUCKET", s.bucket);
    ScopedEnv e("KESTRUM_LEFT_REPEAT_RANGE_BACK_BUCKET", s.bucket);
    for (uint32_t seed = 0; seed < kSeeds; ++seed) {
      SCOPED_TRACE(absl::StrCat("shape ", s.repeat ? s.repeat : "-", "/",
                                s.sep ? s.sep : "-", " seed ", seed));
      NamedGrammar g = RandomGrammar(seed, 3 + seed % 4).build();
      expect_same_language(g, 4 + seed % 2);
      if (HasFatalFailure()) return;
    }
  }
}

TEST(LowerLanguage, LargeRandomGrammarWithSharedSubexpressions) {
  DefaultShapes shapes;
  for (uint32_t seed = 100; seed < 103; ++seed) {
    SCOPED_TRACE(seed);
    NamedGrammar g = RandomGrammar(seed, 700).build();
    size_t nodes = 0;
    for (const NamedRule& r : g.rules) nodes += r.expr.node_count();
    ASSERT_GE(nodes, 2048u);
    expect_same_language(g, 3);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace kestrum::grammar
