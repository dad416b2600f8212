// Rule-level transforms: reduction-length bound, nullable-terminal
// expansion and unreachable-rule pruning, each checked on the worked cases
// and against the brute-force language of random grammars.
#include <gtest/gtest.h>

#include "compiler/grammar_test_support.h"
#include "compiler/reduction_length_bound.h"
#include "compiler/rule_pruning.h"

namespace kestrum::compiler {
namespace {

using namespace test_support;

TEST(BoundRuntimeReductionLength, WorkedCases) {
  struct Case {
    const char* name;
    std::vector<Rule> rules;
    std::map<uint32_t, std::string> names;
    size_t bound;
    std::vector<Rule> want;  // empty: unchanged
    std::map<uint32_t, std::string> want_names;
  };
  const Case cases[] = {
      {"bound 0", {{0, {T(0), T(1), T(2)}}}, {}, 0, {}, {}},
      {"bound 1", {{0, {T(0), T(1), T(2)}}}, {}, 1, {}, {}},
      {"exactly L", {{0, {T(0), T(1), T(2)}}}, {}, 3, {}, {}},
      {"L=3, seven symbols",
       {{0, {T(0), T(1), T(2), T(3), T(4), T(5), T(6)}}},
       {{0, "A"}},
       3,
       {{1, {T(0), T(1), T(2)}}, {2, {N(1), T(3), T(4)}}, {0, {N(2), T(5), T(6)}}},
       {{0, "A"}, {1, "A__prefix_1"}, {2, "A__prefix_2"}}},
      {"L=2, four symbols",
       {{0, {T(0), T(1), T(2), T(3)}}},
       {{0, "A"}},
       2,
       {{1, {T(0), T(1)}}, {2, {N(1), T(2)}}, {0, {N(2), T(3)}}},
       {{0, "A"}, {1, "A__prefix_1"}, {2, "A__prefix_2"}}},
      {"left recursion, short tail",
       {{0, {N(0), T(1), T(2), T(3)}}},
       {{0, "A"}},
       3,
       {{0, {N(0), N(1)}}, {1, {T(1), T(2), T(3)}}},
       {{0, "A"}, {1, "A__tail"}}},
      {"left recursion, long tail",
       {{0, {N(0), T(1), T(2), T(3), T(4)}}},
       {{0, "A"}},
       3,
       {{0, {N(0), N(1)}}, {2, {T(1), T(2), T(3)}}, {1, {N(2), T(4)}}},
       {{0, "A"}, {1, "A__tail"}, {2, "A__prefix_1"}}},
      {"unnamed lhs",
       {{7, {N(7), T(1), T(2), T(3), T(4)}}},
       {},
       3,
       {{7, {N(7), N(8)}}, {9, {T(1), T(2), T(3)}}, {8, {N(9), T(4)}}},
       {{8, "N7__tail"}, {9, "N7__prefix_1"}}},
      {"stale names: tail replaced, prefix kept",
       {{0, {N(0), T(1), T(2), T(3), T(4)}}},
       {{0, "A"}, {1, "old1"}, {2, "old2"}},
       3,
       {{0, {N(0), N(1)}}, {2, {T(1), T(2), T(3)}}, {1, {N(2), T(4)}}},
       {{0, "A"}, {1, "A__tail"}, {2, "old2"}}},
      {"prefix count restarts per rule",
       {{0, {T(0), T(1), T(2), T(3)}}, {0, {T(3), T(2), T(1), T(0)}}},
       {{0, "A"}},
       3,
       {{1, {T(0), T(1), T(2)}}, {0, {N(1), T(3)}}, {2, {T(3), T(2), T(1)}}, {0, {N(2), T(0)}}},
       {{0, "A"}, {1, "A__prefix_1"}, {2, "A__prefix_1"}}},
  };
  for (const Case& c : cases) {
    GrammarDef g;
    g.terminals = literal_terminals({"a", "b", "c", "d", "e", "f", "g"});
    g.rules = c.rules;
    g.nonterminal_names = c.names;
    const bool changed = bound_runtime_reduction_length(g, c.bound);
    EXPECT_EQ(changed, !c.want.empty()) << c.name;
    EXPECT_EQ(g.rules, c.want.empty() ? c.rules : c.want) << c.name;
    EXPECT_EQ(g.nonterminal_names, c.want.empty() ? c.names : c.want_names) << c.name;
  }
}

TEST(BoundRuntimeReductionLength, KeepsTheLanguageOfRandomGrammars) {
  std::mt19937 rng(5);
  for (int round = 0; round < 300; ++round) {
    GrammarDef g = random_grammar(rng, 3, 3, 5, 7, true);
    const size_t bound = 2 + round % 3;
    const auto before = sentences(g, 6);
    bound_runtime_reduction_length(g, bound);
    for (const Rule& r : g.rules) EXPECT_LE(r.rhs.size(), bound);
    EXPECT_EQ(sentences(g, 6), before) << "round " << round;
  }
}

TEST(ExpandNullableTerminals, WorkedCases) {
  GrammarDef g;
  g.terminals = literal_terminals({"a", "b"});
  g.rules = {{0, {T(0), N(1)}}, {1, {T(1)}}};
  expand_nullable_terminals(g, 0, {0});
  EXPECT_EQ(g.rules, (std::vector<Rule>{{0, {N(2), N(1)}}, {1, {T(1)}}, {2, {}}, {2, {T(0)}}}));
  EXPECT_TRUE(g.nonterminal_names.empty());

  GrammarDef two;
  two.rules = {{0, {T(5), T(3)}}};
  expand_nullable_terminals(two, 0, {5, 3});
  EXPECT_EQ(two.rules, (std::vector<Rule>{{0, {N(2), N(1)}}, {1, {}}, {1, {T(3)}}, {2, {}}, {2, {T(5)}}}));

  GrammarDef high_start;
  high_start.rules = {{0, {T(0)}}};
  expand_nullable_terminals(high_start, 9, {0});
  EXPECT_EQ(high_start.rules, (std::vector<Rule>{{0, {N(10)}}, {10, {}}, {10, {T(0)}}}));

  GrammarDef untouched;
  untouched.rules = {{0, {T(0)}}};
  expand_nullable_terminals(untouched, 0, {});
  EXPECT_EQ(untouched.rules, (std::vector<Rule>{{0, {T(0)}}}));
}

// Reference for the expansion: every rule with each occurrence of the
// nullable terminal kept or dropped (a power set per rule instead of a
// helper nonterminal).
std::vector<Rule> with_optional_terminal(const std::vector<Rule>& rules, uint32_t t) {
  std::vector<Rule> out;
  for (const Rule& r : rules) {
    std::vector<size_t> positions;
    for (size_t i = 0; i < r.rhs.size(); ++i)
      if (r.rhs[i] == T(t)) positions.push_back(i);
    for (uint32_t mask = 0; mask < (1u << positions.size()); ++mask) {
      Rule v{r.lhs, {}};
      for (size_t i = 0, k = 0; i < r.rhs.size(); ++i) {
        const bool here = k < positions.size() && positions[k] == i;
        if (here && (mask & (1u << k++))) continue;
        v.rhs.push_back(r.rhs[i]);
      }
      out.push_back(v);
    }
  }
  return out;
}

TEST(ExpandNullableTerminals, EachUseMayBeEmpty) {
  std::mt19937 rng(17);
  for (int round = 0; round < 200; ++round) {
    GrammarDef g = random_grammar(rng, 3, 3, 5, 3, false);
    GrammarDef reference = g;
    reference.rules = with_optional_terminal(g.rules, 1);
    expand_nullable_terminals(g, 0, {1});
    EXPECT_EQ(sentences(g, 5), sentences(reference, 5)) << "round " << round;
  }
}

TEST(PruneUnreachableRules, WorkedCases) {
  struct Case {
    const char* name;
    std::vector<Rule> rules;
    uint32_t start;
    std::vector<Rule> want;
  };
  const Case cases[] = {
      {"start without rules", {{1, {T(0)}}}, 0, {}},
      {"self recursion kept once, foreign cycle dropped",
       {{0, {N(0), T(0)}}, {0, {T(1)}}, {1, {N(2)}}, {2, {N(1)}}},
       0,
       {{0, {N(0), T(0)}}, {0, {T(1)}}}},
      {"order preserved",
       {{2, {T(0)}}, {0, {N(2), N(3)}}, {4, {T(1)}}, {3, {T(2)}}},
       0,
       {{2, {T(0)}}, {0, {N(2), N(3)}}, {3, {T(2)}}}},
      {"sparse ids", {{4000000000u, {T(0)}}, {0, {N(4000000000u)}}}, 0,
       {{4000000000u, {T(0)}}, {0, {N(4000000000u)}}}},
  };
  for (const Case& c : cases) EXPECT_EQ(prune_unreachable_rules(c.rules, c.start), c.want) << c.name;
}

TEST(PruneUnreachableRules, KeepsTheLanguageOfRandomGrammars) {
  std::mt19937 rng(23);
  for (int round = 0; round < 200; ++round) {
    GrammarDef g = random_grammar(rng, 3, 5, 8, 3, true);
    const auto before = sentences(g, 5);
    g.rules = prune_unreachable_rules(g.rules, g.start);
    EXPECT_EQ(sentences(g, 5), before) << "round " << round;
  }
}

}  // namespace
}  // namespace kestrum::compiler
