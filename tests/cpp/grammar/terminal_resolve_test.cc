#include "grammar/terminal_resolve.h"

#include <gtest/gtest.h>

#include <random>

#include "grammar/expr_nfa.h"
#include "lexer/regex_parse.h"
#include "support/expr_test_matcher.h"
#include "support/lexer_dfa_test_support.h"

namespace kestrum::grammar {
namespace {

using G = GrammarExpr;
using lexer::Expr;

NamedRule term(std::string name, G body, bool internal = false) {
  return NamedRule{std::move(name), std::move(body), true, internal};
}
NamedRule nonterm(std::string name, G body) {
  return NamedRule{std::move(name), std::move(body), false, false};
}

Result<Expr> convert(const NamedGrammar& g, const G& e) {
  const TerminalRuleTable table = build_terminal_rule_table(g);
  ResolvedTerminalCache cache;
  TerminalVisitingSet visiting;
  return grammar_expr_to_expr(e, table, cache, visiting);
}

Expr convert_ok(const G& e) {
  NamedGrammar g;
  auto r = convert(g, e);
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? std::move(r).value() : Expr();
}

TEST(TerminalResolve, ConversionTable) {
  struct Case {
    G in;
    Expr out;
  };
  std::vector<Case> cases;
  cases.push_back({G::sequence({G::literal("ab")}), Expr::u8seq(std::string_view("ab"))});
  cases.push_back({G::sequence({}), Expr::seq({})});
  cases.push_back({G::choice({}), Expr::choice({})});
  cases.push_back({G::group(G::literal("")), Expr::u8seq(std::string_view(""))});
  cases.push_back({G::eps(), Expr::epsilon()});
  cases.push_back({G::repeat(G::literal("x"), Quantifier::range(2, std::nullopt)),
                   Expr::repeat(Expr::u8seq(std::string_view("x")), 2, std::nullopt)});
  cases.push_back({G::repeat(G::literal("x"), Quantifier::optional()),
                   Expr::repeat(Expr::u8seq(std::string_view("x")), 0, 1)});
  cases.push_back({G::repeat(G::literal("x"), Quantifier::one_or_more()),
                   Expr::repeat(Expr::u8seq(std::string_view("x")), 1, std::nullopt)});
  cases.push_back({G::char_class("a-z", true, false), lexer::parse_regex("[^a-z]", false)});
  cases.push_back({G::char_class("a-z", false, true), lexer::parse_regex("[a-z]", true)});
  cases.push_back({G::pattern("[0-9]+"), lexer::parse_regex("[0-9]+", true)});
  cases.push_back({G::any_byte(), Expr::u8class(U8Set::from_range(0, 255))});
  cases.push_back({G::exclude(G::literal("a"), G::eps()),
                   Expr::exclude(Expr::u8seq(std::string_view("a")), Expr::epsilon())});
  cases.push_back({G::intersect(G::literal("a"), G::any_byte()),
                   Expr::intersect(Expr::u8seq(std::string_view("a")),
                                   Expr::u8class(U8Set::from_range(0, 255)))});
  for (const Case& c : cases) EXPECT_EQ(convert_ok(c.in), c.out) << c.in.debug_string();

  auto dfa = std::make_shared<lexer::DFA>(1);
  const Expr d = convert_ok(G::lexer_dfa(dfa));
  ASSERT_EQ(d.kind(), Expr::Kind::Dfa);
  EXPECT_EQ(d.get_if<Expr::Dfa>()->dfa.get(), dfa.get());  // shared, not copied
}

TEST(TerminalResolve, ErrorsHaveTheirTexts) {
  NamedGrammar g;
  g.rules.push_back(nonterm("expr", G::literal("x")));
  struct Case {
    G in;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({G::sequence({G::literal("a"), G::special_token(7)}),
                   "@token(7) cannot be composed inside a byte terminal expression"});
  cases.push_back({G::separated_sequence({}, G::literal(","), true),
                   "GrammarExpr::SeparatedSequence cannot appear inside a terminal rule"});
  // A nonterminal rule and an unknown name take the same path. Between
  // "body" and "not": U+00E2 U+20AC U+201D.
  cases.push_back({G::ref("expr"),
                   "unresolved Ref(expr) in terminal body \u00E2\u20AC\u201D not found in "
                   "terminal rules"});
  cases.push_back({G::ref("nope"),
                   "unresolved Ref(nope) in terminal body \u00E2\u20AC\u201D not found in "
                   "terminal rules"});
  for (const Case& c : cases) {
    auto r = convert(g, c.in);
    ASSERT_FALSE(r.ok()) << c.in.debug_string();
    EXPECT_EQ(r.error().kind(), Error::Kind::GrammarParse);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(TerminalResolve, ReferenceSharingAndCopies) {
  NamedGrammar g;
  g.rules.push_back(term("A", G::ref("B")));
  g.rules.push_back(term("B", G::literal("b")));
  g.rules.push_back(term("X", G::sequence({G::ref("C"), G::literal("x")})));
  g.rules.push_back(term("Y", G::ref("C")));
  g.rules.push_back(term("C", G::literal("c"), /*internal=*/true));
  g.rules.push_back(term("EOS", G::special_token(1)));
  g.rules.push_back(nonterm("start", G::ref("A")));
  auto r = resolved_named_terminal_exprs(g);
  ASSERT_TRUE(r.ok()) << r.error();
  const auto& m = *r;
  // Internal and special-token rules have no entry of their own.
  EXPECT_EQ(m.size(), 4u);
  EXPECT_FALSE(m.contains("C"));
  EXPECT_FALSE(m.contains("EOS"));

  const Expr& a = m.at("A");
  ASSERT_EQ(a.kind(), Expr::Kind::Shared);
  EXPECT_EQ(*a.get_if<Expr::Shared>()->inner, Expr::u8seq(std::string_view("b")));
  EXPECT_EQ(m.at("B"), Expr::u8seq(std::string_view("b")));  // not a Shared node

  // X and Y hold the same shared conversion of C.
  const Expr& x = m.at("X");
  ASSERT_EQ(x.kind(), Expr::Kind::Seq);
  const Expr& xc = x.get_if<Expr::Seq>()->items[0];
  const Expr& y = m.at("Y");
  ASSERT_EQ(xc.kind(), Expr::Kind::Shared);
  ASSERT_EQ(y.kind(), Expr::Kind::Shared);
  EXPECT_EQ(xc.get_if<Expr::Shared>()->inner.get(), y.get_if<Expr::Shared>()->inner.get());
}

TEST(TerminalResolve, CyclesAreReported) {
  NamedGrammar self;
  self.rules.push_back(term("A", G::sequence({G::literal("a"), G::ref("A")})));
  auto r = resolved_named_terminal_exprs(self);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "cycle detected in terminal rule references: A");

  NamedGrammar two;
  two.rules.push_back(term("A", G::ref("B")));
  two.rules.push_back(term("B", G::choice({G::literal("b"), G::ref("A")})));
  auto r2 = resolved_named_terminal_exprs(two);
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().message(), "cycle detected in terminal rule references: A");

  // A shared, acyclic reference used twice on one path is no cycle.
  NamedGrammar diamond;
  diamond.rules.push_back(term("A", G::sequence({G::ref("B"), G::ref("B")})));
  diamond.rules.push_back(term("B", G::literal("b")));
  EXPECT_TRUE(resolved_named_terminal_exprs(diamond).ok());
}

TEST(TerminalResolve, SubexpressionsShareOneCache) {
  NamedGrammar g;
  g.rules.push_back(term("D", G::char_class("0-9", false, false)));
  EXPECT_TRUE(resolve_terminal_subexpressions(g, {})->empty());
  std::vector<G> list;
  list.push_back(G::ref("D"));
  list.push_back(G::repeat(G::ref("D"), Quantifier::one_or_more()));
  auto r = resolve_terminal_subexpressions(g, list);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 2u);
  const Expr& rep = *(*r)[1].get_if<Expr::Repeat>()->expr;
  EXPECT_EQ((*r)[0].get_if<Expr::Shared>()->inner.get(), rep.get_if<Expr::Shared>()->inner.get());
  // The first failing element's error.
  list.push_back(G::ref("missing"));
  list.push_back(G::special_token(3));
  auto bad = resolve_terminal_subexpressions(g, list);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("Ref(missing)"), std::string::npos);
}

TEST(TerminalResolve, DeepTermsConvertWithoutRecursion) {
  G deep = G::literal("z");
  for (int i = 0; i < 200000; ++i) deep = G::group(i % 2 ? G::repeat(std::move(deep), Quantifier::optional()) : std::move(deep));
  NamedGrammar g;
  g.rules.push_back(term("Z", std::move(deep)));
  auto r = resolved_named_terminal_exprs(g);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->at("Z").is_nullable());
}

TEST(TerminalResolve, Nullability) {
  const RuleNullability rules = {{"n", true}, {"m", false}};
  auto sep = [](bool allow_empty, std::vector<std::pair<G, std::optional<Quantifier>>> xs) {
    std::vector<G::SeparatedItem> items;
    for (auto& [e, q] : xs) items.push_back({std::move(e), q});
    return G::separated_sequence(std::move(items), G::literal(","), allow_empty);
  };
  ExprNfaBuilder accepting_start;
  accepting_start.nfa().states[0].is_accepting = true;
  ExprNfaBuilder via_nullable;  // 0 -n-> 1 (accepting), 0 -m-> 2
  const uint32_t s1 = via_nullable.add_state();
  const uint32_t s2 = via_nullable.add_state();
  via_nullable.add_transition(0, G::ref("m"), s2);
  via_nullable.nfa().states[s1].is_accepting = true;
  ExprNfaBuilder via_nullable_too = via_nullable;
  via_nullable_too.add_transition(0, G::ref("n"), s1);
  via_nullable.add_labeled_transition(0, 7, s1);  // label beyond the table: not followed

  struct Case {
    G e;
    bool nullable;
  };
  std::vector<Case> cases;
  cases.push_back({G::ref("n"), true});
  cases.push_back({G::ref("m"), false});
  cases.push_back({G::ref("unknown"), false});
  cases.push_back({G::choice({}), false});
  cases.push_back({G::sequence({}), true});
  cases.push_back({G::exclude(G::eps(), G::eps()), false});
  cases.push_back({G::exclude(G::eps(), G::literal("a")), true});
  cases.push_back({G::intersect(G::eps(), G::ref("m")), false});
  cases.push_back({G::repeat(G::literal("a"), Quantifier::range(0, 3)), true});
  cases.push_back({G::repeat(G::literal("a"), Quantifier::range(1, 3)), false});
  cases.push_back({G::repeat(G::ref("n"), Quantifier::one_or_more()), true});
  cases.push_back({G::literal(""), true});
  cases.push_back({G::special_token(1), false});
  cases.push_back({G::any_byte(), false});
  cases.push_back({G::char_class("a", false, false), false});
  cases.push_back({G::pattern("a*"), true});
  cases.push_back({sep(false, {}), false});
  cases.push_back({sep(true, {}), true});
  cases.push_back({sep(false, {{G::ref("n"), std::nullopt}}), false});
  cases.push_back({sep(true, {{G::ref("n"), std::nullopt}, {G::ref("m"), Quantifier::zero_or_more()}}), true});
  cases.push_back({sep(true, {{G::ref("m"), std::nullopt}}), false});
  cases.push_back({G::expr_nfa(std::move(accepting_start).build()), true});
  cases.push_back({G::expr_nfa(std::move(via_nullable).build()), false});
  cases.push_back({G::expr_nfa(std::move(via_nullable_too).build()), true});
  for (const Case& c : cases)
    EXPECT_EQ(grammar_expr_is_nullable(c.e, rules), c.nullable) << c.e.debug_string();
}

TEST(TerminalResolve, NodeCount) {
  EXPECT_EQ(grammar_expr_node_count(G::sequence(
                {G::literal("a"), G::repeat(G::ref("b"), Quantifier::zero_or_more())})),
            4u);
}

// Brute force: does the automaton, each label read as its expression,
// match the whole of `s`?
bool brute_accepts(const fa::NFA& nfa, const std::vector<Expr>& exprs, std::string_view s) {
  std::set<std::pair<uint32_t, size_t>> seen;
  std::vector<std::pair<uint32_t, size_t>> work;
  for (uint32_t q : nfa.start_states) work.push_back({q, 0});
  while (!work.empty()) {
    auto cur = work.back();
    work.pop_back();
    if (!seen.insert(cur).second) continue;
    const auto [q, i] = cur;
    const fa::NFAState& st = nfa.states[q];
    if (st.is_accepting && i == s.size()) return true;
    for (uint32_t t : st.epsilons) work.push_back({t, i});
    for (const auto& [label, targets] : st.transitions)
      for (size_t j : lexer::testing::match_ends(exprs[static_cast<size_t>(label)], s, i))
        for (uint32_t t : targets) work.push_back({t, j});
  }
  return false;
}

TEST(TerminalResolve, AutomatonBodiesMatchBruteForce) {
  const std::vector<G> pool = {
      G::literal("a"),
      G::literal("ab"),
      G::char_class("ab", false, false),
      G::repeat(G::literal("b"), Quantifier::zero_or_more()),
      G::eps(),
      G::pattern("a|bb"),
      G::repeat(G::literal("a"), Quantifier::range(1, 2)),
      G::ref("T"),
  };
  NamedGrammar g;
  g.rules.push_back(term("T", G::sequence({G::literal("b"), G::literal("a")})));
  const TerminalRuleTable table = build_terminal_rule_table(g);
  const auto words = lexer::testing::all_strings("ab", 5);
  std::mt19937 rng(5);
  for (int iter = 0; iter < 150; ++iter) {
    ExprNfaBuilder b;
    const uint32_t n = 1 + rng() % 4;
    for (uint32_t i = 1; i < n; ++i) b.add_state();
    const int edges = static_cast<int>(rng() % 6);
    for (int k = 0; k < edges; ++k) {
      if (rng() % 5 == 0) {
        b.add_epsilon(rng() % n, rng() % n);
      } else {
        b.add_transition(rng() % n, pool[rng() % pool.size()], rng() % n);
      }
    }
    for (uint32_t i = 0; i < n; ++i) b.nfa().states[i].is_accepting = rng() % 3 == 0;
    if (rng() % 4 == 0) b.nfa().start_states.push_back(rng() % n);
    const ExprNFA nfa = std::move(b).build();

    ResolvedTerminalCache cache;
    TerminalVisitingSet visiting;
    auto converted = grammar_expr_to_expr(G::expr_nfa(nfa), table, cache, visiting);
    ASSERT_TRUE(converted.ok()) << converted.error();
    ASSERT_EQ(converted->kind(), Expr::Kind::Dfa);
    const lexer::DFA& dfa = *converted->get_if<Expr::Dfa>()->dfa;

    std::vector<Expr> exprs;
    for (const G& s : nfa.symbols) {
      ResolvedTerminalCache c2;
      TerminalVisitingSet v2;
      exprs.push_back(*grammar_expr_to_expr(s, table, c2, v2));
    }
    for (const std::string& w : words) {
      const bool expected = brute_accepts(nfa.nfa, exprs, w);
      ASSERT_EQ(lexer::testing::dfa_accepts(dfa, w).contains(0), expected)
          << "word '" << w << "' iteration " << iter;
    }
  }
}

}  // namespace
}  // namespace kestrum::grammar
