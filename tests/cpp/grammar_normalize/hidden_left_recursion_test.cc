// Hidden left-recursion elimination on a staged edit: the worked cases,
// and on random grammars (empty rules included) the language afterwards
// against the language before (Earley over every short word), with no
// left-boundary cycle of two or more nonterminals left when no rule is empty.
#include "grammar_normalize/hidden_left_recursion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "grammar_normalize/boundary_graph.h"
#include "support/grammar_test_support.h"

namespace kestrum::grammar_normalize {
namespace {

Symbol T(std::uint32_t id) { return Symbol::terminal(id); }
Symbol N(std::uint32_t id) { return Symbol::nonterminal(id); }

TEST(HiddenLeftRecursionTest, WorkedCases) {
  // A -> B a, B -> A b | c.
  Edit e({{0, {N(1), T(0)}}, {1, {N(0), T(1)}}, {1, {T(2)}}});
  EXPECT_TRUE(eliminate_hidden_left_recursion(e));
  EXPECT_EQ(std::move(e).publish(), (std::vector<Rule>{{1, {T(2)}},
                                                       {0, {T(2), T(0)}},
                                                       {0, {N(0), T(1), T(0)}},
                                                       {1, {N(1), T(0), T(1)}}}));
  Edit direct({{0, {N(0), T(0)}}, {0, {T(1)}}});
  EXPECT_FALSE(eliminate_hidden_left_recursion(direct));
  EXPECT_EQ(direct.handles(), (std::vector<std::size_t>{0, 1}));
}

TEST(HiddenLeftRecursionTest, KeepsTheLanguage) {
  std::mt19937 rng(31);
  int rewritten = 0;
  for (int round = 0; round < 200; ++round) {
    const std::uint32_t nts = 2 + round % 3;
    std::vector<Rule> rules = lr_test::random_rules(rng, nts, 5);
    Edit e(rules);
    const bool changed = eliminate_hidden_left_recursion(e);
    std::vector<Rule> out = std::move(e).publish();
    rewritten += changed;
    EXPECT_EQ(changed, out != rules) << "round " << round;
    // With empty rules the stage may stop while a cycle through them
    // remains (the normalizer inlines empty rules first); without, none is left.
    const bool has_empty = std::any_of(rules.begin(), rules.end(), [](const Rule& r) { return r.rhs.empty(); });
    if (!has_empty) EXPECT_FALSE(has_indirect_left_recursion(out)) << "round " << round;
    auto analysed = [&](std::vector<Rule> rs) {
      rs.insert(rs.begin(), Rule{nts, {N(0)}});
      std::vector<std::string> tn(2, "t"), nn(nts + 1, "n");
      return AnalyzedGrammar::from_composed_rules(std::move(rs), 2, tn, nn, nts);
    };
    const AnalyzedGrammar a = analysed(rules), b = analysed(out);
    for (const auto& w : lr_test::all_words(2, 5))
      ASSERT_EQ(lr_test::earley_accepts(a, w), lr_test::earley_accepts(b, w)) << "round " << round;
  }
  EXPECT_GT(rewritten, 5);
}


// A member with left recursion of its own inside the cycle (C -> C A, as
// right-recursion elimination makes them): expanding A -> B through it
// would drop every word with more than one A before the final a, so the
// rule is left as it is.
TEST(HiddenLeftRecursionTest, MembersWithTheirOwnLeftRecursionLoseNoWords) {
  // A -> a | bb | B; B -> a | ba | C a | C b a; C -> A | C A.
  const std::vector<Rule> rules{{0, {T(0)}},       {0, {T(1), T(1)}}, {0, {N(1)}},       {1, {T(0)}},
                                {1, {T(1), T(0)}}, {1, {N(2), T(0)}}, {1, {N(2), T(1), T(0)}},
                                {2, {N(0)}},       {2, {N(2), N(0)}}};
  Edit e(rules);
  eliminate_hidden_left_recursion(e);
  const std::vector<Rule> out = std::move(e).publish();
  auto analysed = [](std::vector<Rule> rs) {
    rs.insert(rs.begin(), Rule{3, {N(0)}});
    std::vector<std::string> tn(2, "t"), nn(4, "n");
    return AnalyzedGrammar::from_composed_rules(std::move(rs), 2, tn, nn, 3);
  };
  const AnalyzedGrammar a = analysed(rules), b = analysed(out);
  for (const auto& w : lr_test::all_words(2, 5)) EXPECT_EQ(lr_test::earley_accepts(a, w), lr_test::earley_accepts(b, w));
  EXPECT_TRUE(lr_test::earley_accepts(b, {0, 1, 1, 0}));  // a bb a
}

}  // namespace
}  // namespace kestrum::grammar_normalize
