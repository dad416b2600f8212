// Rule views and staged edits, nullable flags and boundary graphs, and
// right-recursion elimination: the worked cases, and on random grammars
// the language after elimination against the language before (Earley over
// every short word), with no right recursion left.
#include "grammar_normalize/boundary_graph.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/grammar_test_support.h"

namespace kestrum::grammar_normalize {
namespace {

Symbol T(std::uint32_t id) { return Symbol::terminal(id); }
Symbol N(std::uint32_t id) { return Symbol::nonterminal(id); }

TEST(RuleEditTest, PublishAndReflexiveUnits) {
  {
    Edit e({{0, {T(0)}}, {1, {T(1)}}, {2, {T(2)}}});
    e.push(Rule{3, {}});
    e.handles() = {0, 1};
    EXPECT_EQ(std::move(e).publish(), (std::vector<Rule>{{0, {T(0)}}, {1, {T(1)}}}));
  }
  {
    Edit e({{0, {T(0)}}, {1, {T(1)}}, {2, {T(2)}}});
    e.handles() = {2, 0};
    EXPECT_EQ(std::move(e).publish(), (std::vector<Rule>{{2, {T(2)}}, {0, {T(0)}}}));
  }
  Edit e({{0, {N(0)}}, {0, {N(0), N(0)}}, {0, {N(0), T(1)}}, {0, {N(1)}}});
  e.retain_non_reflexive_units();
  EXPECT_EQ(e.handles(), (std::vector<std::size_t>{1, 2, 3}));
  EXPECT_EQ(e.view().max_nt(), 1u);
  e.handles().clear();
  EXPECT_EQ(e.view().max_nt(), 0u);
  EXPECT_TRUE(std::move(e).publish().empty());
}

TEST(BoundaryGraphTest, NullableAndCycles) {
  // A -> B C, B -> (empty), C -> B | x, D -> D E x: A, B, C nullable.
  const std::vector<Rule> rules{{0, {N(1), N(2)}}, {1, {}}, {2, {N(1)}}, {2, {T(0)}}, {3, {N(3), N(4), T(0)}}};
  const View v{rules, std::nullopt};
  const Nullable n = Nullable::compute(v);
  EXPECT_EQ(n.nullable_count, 3u);
  EXPECT_TRUE(n.contains(0) && n.contains(1) && n.contains(2));
  EXPECT_FALSE(n.contains(3) || n.contains(99));
  BoundaryGraph left = BoundaryGraph::build(v, n, false);
  EXPECT_EQ(left.edges[0], (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(left.edges[3], (std::vector<std::uint32_t>{3}));
  EXPECT_FALSE(left.has_indirect_cycle());  // the self-loop of D does not count
  EXPECT_FALSE(left.first_indirect_cycle());
  // A -> x B, B -> y A | z: a right-boundary cycle A, B.
  const std::vector<Rule> cyc{{0, {T(0), N(1)}}, {1, {T(1), N(0)}}, {1, {T(2)}}};
  const View cv{cyc, std::nullopt};
  BoundaryGraph right = BoundaryGraph::build(cv, Nullable::compute(cv), true);
  EXPECT_TRUE(right.has_indirect_cycle());
  EXPECT_EQ(right.first_indirect_cycle(), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_FALSE(has_indirect_left_recursion(cyc));
  EXPECT_TRUE(has_indirect_left_recursion({{0, {N(1), T(0)}}, {1, {N(0), T(1)}}, {1, {T(2)}}}));
  const std::vector<Rule> none;
  const View empty{none, std::nullopt};
  EXPECT_EQ(BoundaryGraph::build(empty, Nullable::compute(empty), true).edges.size(), 1u);
}

std::function<std::uint32_t()> counter(std::uint32_t from) {
  return [next = from]() mutable { return next++; };
}

TEST(RightRecursionTest, WorkedCases) {
  // A -> a A | b.
  std::vector<Rule> r{{0, {T(0), N(0)}}, {0, {T(1)}}};
  EXPECT_TRUE(eliminate_right_recursion(r, counter(1)));
  EXPECT_EQ(r, (std::vector<Rule>{{0, {T(1)}}, {0, {N(1), T(1)}}, {1, {T(0)}}, {1, {N(1), T(0)}}}));
  // A -> x B, B -> y A | z.
  std::vector<Rule> s{{0, {T(0), N(1)}}, {1, {T(1), N(0)}}, {1, {T(2)}}};
  EXPECT_TRUE(eliminate_right_recursion(s, counter(2)));
  EXPECT_EQ(s, (std::vector<Rule>{{1, {T(1), N(0)}},
                                  {1, {T(2)}},
                                  {0, {T(0), T(2)}},
                                  {0, {N(2), T(0), T(2)}},
                                  {2, {T(0), T(1)}},
                                  {2, {N(2), T(0), T(1)}}}));
  // Fresh numbers in ascending order of the nonterminals they serve.
  std::vector<Rule> two{{5, {T(0), N(5)}}, {5, {T(1)}}, {3, {T(0), N(3)}}, {3, {T(1)}}};
  eliminate_right_recursion(two, counter(10));
  EXPECT_EQ(two[1], (Rule{3, {N(10), T(1)}}));
  EXPECT_EQ(two[5], (Rule{5, {N(11), T(1)}}));
}

// Random grammars over two terminals, some with empty rules (reflexive
// units A -> A left out, as the normalizer removes them first): the
// language stays and no rule ends with its own left-hand side (a reflexive
// unit made by inlining, A -> B with B -> A, still gives A' -> A').
TEST(RightRecursionTest, KeepsTheLanguage) {
  std::mt19937 rng(23);
  int rewritten = 0;
  for (int round = 0; round < 200; ++round) {
    const std::uint32_t nts = 2 + round % 3;
    std::vector<Rule> rules = lr_test::random_rules(rng, nts, 5);
    std::erase_if(rules, [](const Rule& r) { return r.rhs.size() == 1 && r.rhs[0] == N(r.lhs); });
    std::vector<Rule> out = rules;
    std::uint32_t next = nts;
    const bool complete = eliminate_right_recursion(out, [&] { return next++; });
    if (!complete) continue;
    rewritten += out != rules;
    for (const Rule& r : out)
      EXPECT_FALSE(r.rhs.size() > 1 && r.rhs.back() == N(r.lhs)) << "round " << round;
    auto analysed = [&](std::vector<Rule> rs, std::uint32_t count) {
      rs.insert(rs.begin(), Rule{count, {N(0)}});
      std::vector<std::string> tn(2, "t"), nn(count + 1, "n");
      return AnalyzedGrammar::from_composed_rules(std::move(rs), 2, tn, nn, count);
    };
    const std::uint32_t count = std::max(nts, next);
    const AnalyzedGrammar a = analysed(rules, count), b = analysed(out, count);
    for (const auto& w : lr_test::all_words(2, 5))
      ASSERT_EQ(lr_test::earley_accepts(a, w), lr_test::earley_accepts(b, w)) << "round " << round;
  }
  EXPECT_GT(rewritten, 30);
}

}  // namespace
}  // namespace kestrum::grammar_normalize
