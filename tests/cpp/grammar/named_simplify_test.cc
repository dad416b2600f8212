// Named expression simplification: a table of rewrites with their exact
// results, automaton symbols, deep trees, and random grammars whose
// languages (brute force, all strings up to a length) must not change.
#include "grammar/named_simplify.h"

#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "grammar/expr_nfa.h"
#include "gtest/gtest.h"
#include "support/named_language.h"

namespace kestrum::grammar {
namespace {

using namespace grammar_test;  // NOLINT: builders and the reference

GE opt(GE x) { return rep(std::move(x), Quantifier::optional()); }
GE star(GE x) { return rep(std::move(x), Quantifier::zero_or_more()); }
GE plus(GE x) { return rep(std::move(x), Quantifier::one_or_more()); }
GE range(GE x, uint64_t lo, std::optional<uint64_t> hi) {
  return rep(std::move(x), Quantifier::range(lo, hi));
}
GE nothing() { return alt({}); }
GE eps() { return GE::eps(); }

TEST(SimplifyExpr, LocalRules) {
  const GE a = lit("a"), b = lit("b"), c = lit("c");
  struct Case {
    GE in;
    GE out;
  };
  const Case cases[] = {
      {seq({eps(), a, seq({b, eps()})}), seq({a, b})},
      {seq({ref("r")}), ref("r")},
      {seq({eps(), eps()}), eps()},
      {seq({a, nothing(), b}), nothing()},
      {alt({a, alt({b, c}), eps()}), alt({a, b, c, eps()})},
      {alt({a, a}), alt({a, a})},
      {alt({nothing()}), nothing()},
      {alt({a, nothing()}), a},
      {GE::group(seq({a})), GE::group(seq({a}))},
      {star(plus(a)), star(a)},
      {plus(opt(a)), star(a)},
      {plus(plus(a)), plus(a)},
      {plus(star(a)), star(a)},
      {star(opt(a)), star(a)},
      {opt(opt(a)), opt(a)},
      {opt(plus(a)), star(a)},
      {opt(star(a)), star(a)},
      {range(a, 0, 1), opt(a)},
      {range(a, 0, 0), eps()},
      {range(a, 1, 1), a},
      {range(a, 2, 5), range(a, 2, 5)},
      {range(a, 0, std::nullopt), range(a, 0, std::nullopt)},
      {range(plus(a), 0, 1), star(a)},
      {star(range(a, 2, 3)), star(range(a, 2, 3))},
      {opt(range(a, 2, 3)), opt(range(a, 2, 3))},
      {plus(range(a, 2, 3)), plus(range(a, 2, 3))},
      {opt(eps()), eps()},
      {star(eps()), eps()},
      {plus(eps()), eps()},
      {range(eps(), 0, 1), eps()},
      {range(eps(), 0, 0), eps()},
      {range(eps(), 1, 1), eps()},
      {range(eps(), 2, 5), range(eps(), 2, 5)},
      {star(nothing()), eps()},
      {opt(nothing()), eps()},
      {plus(nothing()), nothing()},
      {range(nothing(), 0, 3), eps()},
      {range(nothing(), 1, 3), nothing()},
      {GE::exclude(seq({a}), alt({b})), GE::exclude(a, b)},
      {GE::separated_sequence({{seq({a}), Quantifier::one_or_more()}}, seq({eps(), b}), true),
       GE::separated_sequence({{a, Quantifier::one_or_more()}}, b, true)},
      // Children first: the sequence inside becomes a, then a? a? flattens.
      {seq({seq({opt(opt(a))}), seq({b})}), seq({opt(a), b})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(simplify_expr(c.in.clone()), c.out) << c.in.debug_string() << " gave "
                                                  << simplify_expr(c.in.clone()).debug_string();
  }
  EXPECT_EQ(simplify_optional(seq({a})), opt(a));
  EXPECT_EQ(simplify_optional(plus(a)), star(a));
}

TEST(SimplifyExpr, AutomatonSymbolsOnly) {
  ExprNfaBuilder b;
  const uint32_t end = b.add_state();
  b.add_transition(0, seq({lit("a")}), end);
  b.add_transition(0, lit("a"), end);
  b.nfa().states[end].is_accepting = true;
  const ExprNFA before = std::move(b).build();
  GE out = simplify_expr(GE::expr_nfa(before));
  const ExprNFA& n = *out.get_if<GE::ExprNFA>()->nfa;
  // Labels are not re-interned: two equal symbols keep their labels.
  EXPECT_EQ(n.symbols, (std::vector<GE>{lit("a"), lit("a")}));
  EXPECT_EQ(n.nfa, before.nfa);
}

TEST(SimplifyExpr, DeepTreesUseNoNativeRecursion) {
  GE x = lit("a");
  for (int i = 0; i < 200000; ++i) {
    std::vector<GE> items;  // moved in: an initializer list would copy
    items.push_back(std::move(x));
    items.push_back(eps());
    x = GE::sequence(std::move(items));
  }
  EXPECT_EQ(simplify_expr(std::move(x)), lit("a"));
}

TEST(SimplifyNamedGrammar, KeepsEveryRuleLanguage) {
  for (uint32_t seed = 0; seed < 300; ++seed) {
    SCOPED_TRACE(seed);
    NamedGrammar g = RandomGrammar(seed, 3 + seed % 3).build();
    // Sprinkle the shapes the rules look for.
    for (NamedRule& r : g.rules) {
      if (seed % 3 == 0) r.expr = seq({GE::eps(), std::move(r.expr), alt({})});
      if (seed % 3 == 1) r.expr = opt(plus(alt({std::move(r.expr), alt({lit("q")})})));
    }
    NamedGrammar s = g;
    simplify_named_grammar_expressions(s);
    ASSERT_EQ(s.rules.size(), g.rules.size());
    for (size_t i = 0; i < g.rules.size(); ++i) {
      EXPECT_EQ(s.rules[i].name, g.rules[i].name);
      EXPECT_EQ(s.rules[i].is_terminal, g.rules[i].is_terminal);
    }
    EXPECT_EQ(NamedLanguage(s, 5).langs(), NamedLanguage(g, 5).langs());
  }
}

}  // namespace
}  // namespace kestrum::grammar
