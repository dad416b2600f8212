#include "grammar_normalize/normal_form.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace kestrum::grammar_normalize {
namespace {

Symbol T(std::uint32_t id) { return Symbol::terminal(id); }
Symbol N(std::uint32_t id) { return Symbol::nonterminal(id); }

GrammarDef def_with(std::vector<Rule> rules, std::uint32_t start) {
  GrammarDef d;
  d.rules = std::move(rules);
  d.start = start;
  d.terminals = {grammar::Terminal::literal(0, "x"), grammar::Terminal::literal(1, "y")};
  return d;
}

std::string text_of(const Result<void>& r) { return r.ok() ? "" : r.error().message(); }

const char* kRight =
    ". Right recursion causes unbounded reduce chains in terminal characterisation. Convert "
    "to left recursion or inline the cycle.";
const char* kLeft =
    ". Indirect left recursion may create unbounded GSS growth. Inline or rewrite the cycle.";

// Each case runs the static and the dynamic gate on a definition; x = 0,
// y = 1. The augmented start is one past the largest id.
TEST(NormalForm, Gates) {
  struct Case {
    const char* name;
    std::vector<Rule> rules;
    std::uint32_t start;
    std::string static_text;
    std::string dynamic_text;
  };
  const std::string right7 = std::string("right-recursive cycle detected: [7]") + kRight;
  const std::vector<Case> cases = {
      {"clean", {{0, {N(0), T(0)}}, {0, {T(1)}}}, 0, "", ""},
      // A nullable start makes the start itself a violation; its empty
      // rule is listed with index 2 (definition rule 1).
      {"nullable start",
       {{0, {T(0)}}, {0, {}}},
       0,
       "nullable nonterminals reachable at the table-build boundary: [0]\n"
       "zero-length productions reachable at the table-build boundary: rule#2: lhs=N0",
       "nullable nonterminals reachable at the table-build boundary: [0]\n"
       "zero-length productions reachable at the table-build boundary: rule#2: lhs=N0"},
      {"unreachable empty production passes", {{0, {T(0)}}, {1, {}}}, 0, "", ""},
      {"reachable empty production",
       {{0, {T(0), N(1)}}, {1, {}}, {1, {T(1)}}},
       0,
       "nullable nonterminals reachable at the table-build boundary: [1]\n"
       "zero-length productions reachable at the table-build boundary: rule#2: lhs=N1",
       "nullable nonterminals reachable at the table-build boundary: [1]\n"
       "zero-length productions reachable at the table-build boundary: rule#2: lhs=N1"},
      {"direct right recursion", {{7, {T(0), N(7)}}, {7, {T(1)}}}, 7, right7, ""},
      // 7 -> x 7 8 with 8 nullable: the walk reaches 7 through 8.
      {"right recursion behind a nullable suffix",
       {{7, {T(0), N(7), N(8)}}, {7, {T(1)}}, {8, {}}, {8, {T(0)}}},
       7,
       "nullable nonterminals reachable at the table-build boundary: [8]\n"
       "zero-length productions reachable at the table-build boundary: rule#3: lhs=N8\n" +
           right7,
       "nullable nonterminals reachable at the table-build boundary: [8]\n"
       "zero-length productions reachable at the table-build boundary: rule#3: lhs=N8"},
      {"direct left recursion passes", {{3, {N(3), T(0)}}, {3, {T(1)}}}, 3, "", ""},
      {"indirect left recursion",
       {{3, {N(5), T(0)}}, {5, {N(3), T(1)}}, {5, {T(1)}}},
       3,
       std::string("indirect left-recursive cycle detected: [3, 5]") + kLeft,
       ""},
      // 3 -> 4 5 x with 4 nullable and 5 -> 3 y: cycle [3, 5] too.
      {"indirect left recursion behind a nullable prefix",
       {{3, {N(4), N(5), T(0)}}, {4, {}}, {4, {T(0)}}, {5, {N(3), T(1)}}, {5, {T(1)}}},
       3,
       "nullable nonterminals reachable at the table-build boundary: [4]\n"
       "zero-length productions reachable at the table-build boundary: rule#2: lhs=N4\n"
       "indirect left-recursive cycle detected: [3, 5]" +
           std::string(kLeft),
       "nullable nonterminals reachable at the table-build boundary: [4]\n"
       "zero-length productions reachable at the table-build boundary: rule#2: lhs=N4"},
      // Both kinds: right first.
      {"right and left recursion",
       {{1, {T(0), N(1)}}, {1, {N(2), T(0)}}, {2, {N(1), T(1)}}, {2, {T(1)}}},
       1,
       std::string("right-recursive cycle detected: [1]") + kRight +
           "\nindirect left-recursive cycle detected: [1, 2]" + kLeft,
       ""},
      // Edges 1 -> 2, 2 -> 3, 3 -> 2 in the right graph: reports [2, 3].
      {"first back edge wins",
       {{1, {T(0), N(2)}}, {2, {T(0), N(3)}}, {3, {T(0), N(2)}}, {3, {T(1)}}},
       1,
       std::string("right-recursive cycle detected: [2, 3]") + kRight,
       ""},
      // Unreachable recursion is not judged.
      {"unreachable recursion", {{0, {T(0)}}, {1, {T(0), N(1)}}, {2, {N(3)}}, {3, {N(2)}}},
       0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AnalyzedGrammar g = AnalyzedGrammar::from_grammar_def(def_with(c.rules, c.start));
    EXPECT_EQ(text_of(g.check_table_build_normal_form()), c.static_text);
    EXPECT_EQ(text_of(g.check_dynamic_table_build_normal_form()), c.dynamic_text);
  }
}

TEST(NormalForm, NullableAugmentedStartAlonePasses) {
  // Composed list whose highest id (the root) is the only nullable one.
  const AnalyzedGrammar g = AnalyzedGrammar::from_composed_rules(
      {{1, {}}, {1, {N(0)}}, {0, {T(0)}}}, 1, {"x"}, {"A", "root"}, 1);
  EXPECT_EQ(g.nullable, (std::set<std::uint32_t>{1}));
  EXPECT_TRUE(g.check_no_nullable_nonterminals().ok());
  EXPECT_EQ(text_of(g.check_no_reachable_zero_length_productions()),
            "zero-length productions reachable at the table-build boundary: rule#0: lhs=N1");
}

TEST(NormalForm, FindCycle) {
  const OrderedGraph self = {{4, {4}}};
  EXPECT_EQ(find_cycle(self, 1), (std::vector<std::uint32_t>{4}));
  EXPECT_EQ(find_cycle(self, 2), std::nullopt);
  // Self-loop passed over, then the longer cycle found from the same node.
  const OrderedGraph mixed = {{1, {1, 2}}, {2, {3}}, {3, {1}}};
  EXPECT_EQ(find_cycle(mixed, 2), (std::vector<std::uint32_t>{1, 2, 3}));
  // A successor that is not a key, and a finished subgraph.
  const OrderedGraph dag = {{1, {2, 9}}, {2, {9}}, {5, {2}}};
  EXPECT_EQ(find_cycle(dag, 1), std::nullopt);
  const OrderedGraph empty;
  EXPECT_EQ(find_cycle(empty, 1), std::nullopt);
}

TEST(NormalForm, FindCycleOnDeepGraphs) {
  // A path of 300000 nodes closed into one cycle: no call-stack recursion.
  constexpr std::uint32_t k = 300000;
  OrderedGraph g;
  for (std::uint32_t i = 0; i < k; ++i) g[i].insert((i + 1) % k);
  const auto cycle = find_cycle(g, 2);
  ASSERT_TRUE(cycle.has_value());
  EXPECT_EQ(cycle->size(), k);
  EXPECT_EQ(cycle->front(), 0u);
}

// find_cycle with min_len 2 reports none exactly when the graph has no
// cycle of two or more nodes (reference: transitive closure).
TEST(NormalForm, FindCycleAgreesWithClosure) {
  std::mt19937 rng(5);
  for (int iter = 0; iter < 500; ++iter) {
    const std::uint32_t n = 1 + rng() % 6;
    OrderedGraph g;
    std::vector<std::vector<bool>> reach(n, std::vector<bool>(n, false));
    for (std::uint32_t a = 0; a < n; ++a) {
      g[a];
      for (std::uint32_t b = 0; b < n; ++b)
        if (rng() % 4 == 0) {
          g[a].insert(b);
          reach[a][b] = true;
        }
    }
    for (std::uint32_t k = 0; k < n; ++k)
      for (std::uint32_t a = 0; a < n; ++a)
        for (std::uint32_t b = 0; b < n; ++b)
          if (reach[a][k] && reach[k][b]) reach[a][b] = true;
    bool has_long = false;
    for (std::uint32_t a = 0; a < n; ++a)
      for (std::uint32_t b = 0; b < n; ++b)
        if (a != b && reach[a][b] && reach[b][a]) has_long = true;
    const auto cycle = find_cycle(g, 2);
    ASSERT_EQ(cycle.has_value(), has_long) << "iteration " << iter;
    if (cycle) {
      // A real cycle: consecutive edges and a closing edge.
      for (std::size_t i = 0; i < cycle->size(); ++i)
        ASSERT_TRUE(g[(*cycle)[i]].contains((*cycle)[(i + 1) % cycle->size()]));
    }
  }
}

TEST(NormalForm, FilterGraphToReachable) {
  OrderedGraph g = {{1, {2, 3}}, {2, {1}}, {4, {1}}};
  EXPECT_EQ(filter_graph_to_reachable(g, {1, 2}), (OrderedGraph{{1, {2}}, {2, {1}}}));
}

TEST(NormalForm, RemoveUnreachableRules) {
  // Worked example: S=7, B=1, C=2 lose B -> b and C -> c.
  const std::vector<Rule> rules = {{3, {T(1)}},        {4, {T(2)}},        {5, {N(3)}},
                                   {5, {N(4)}},        {5, {N(3), N(4)}},  {6, {N(5)}},
                                   {7, {T(0), T(3)}},  {7, {T(0), N(6), T(3)}},
                                   {1, {T(1)}},        {2, {T(2)}}};
  std::vector<Rule> want(rules.begin(), rules.begin() + 8);
  EXPECT_EQ(remove_unreachable_rules(rules, 7), want);
  EXPECT_TRUE(remove_unreachable_rules(rules, 100).empty());
  EXPECT_TRUE(remove_unreachable_rules(rules, 0xFFFFFFFFu).empty());
  // Self-reaching but unreachable rules go.
  EXPECT_EQ(remove_unreachable_rules({{{0, {T(0)}}, {1, {N(1)}}}}, 0),
            (std::vector<Rule>{{0, {T(0)}}}));
}

TEST(NormalForm, DynamicGlrNormalForm) {
  // S=0 -> a B C d; B=1 -> b | eps; C=2 -> c | eps; unreachable 9 -> a.
  std::vector<Rule> rules = {{0, {T(0), N(1), N(2), T(3)}}, {1, {T(1)}}, {1, {}},
                             {2, {T(2)}}, {2, {}}, {9, {T(0)}}};
  ASSERT_TRUE(normalize_dynamic_glr_grammar(rules, 0).ok());
  // Fresh ids start at 10 here (1 + the largest id, 9).
  EXPECT_EQ(rules, (std::vector<Rule>{{10, {T(1)}},
                                      {11, {T(2)}},
                                      {12, {N(10)}},
                                      {12, {N(11)}},
                                      {12, {N(10), N(11)}},
                                      {13, {N(12)}},
                                      {0, {T(0), T(3)}},
                                      {0, {T(0), N(13), T(3)}}}));

  std::vector<Rule> empty;
  ASSERT_TRUE(normalize_dynamic_glr_grammar(empty, 0).ok());
  EXPECT_TRUE(empty.empty());
  // A start whose only rule is empty ends with no rules.
  std::vector<Rule> only_empty = {{0, {}}};
  ASSERT_TRUE(normalize_dynamic_glr_grammar(only_empty, 0).ok());
  EXPECT_TRUE(only_empty.empty());
  // A refused inlining leaves the rules untouched.
  Rule wide{0, {}};
  for (int i = 0; i < 21; ++i) {
    wide.rhs.push_back(N(1));
    wide.rhs.push_back(T(0));
  }
  std::vector<Rule> refused = {wide, {1, {}}, {1, {T(1)}}};
  const std::vector<Rule> copy = refused;
  EXPECT_FALSE(normalize_dynamic_glr_grammar(refused, 0).ok());
  EXPECT_EQ(refused, copy);
}

}  // namespace
}  // namespace kestrum::grammar_normalize
