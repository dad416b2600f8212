#include "grammar_normalize/rule_dedup.h"

#include <gtest/gtest.h>

#include "language_reference.h"

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace kestrum::grammar_normalize {
namespace {

Symbol T(std::uint32_t id) { return Symbol::terminal(id); }
Symbol N(std::uint32_t id) { return Symbol::nonterminal(id); }

// Nonterminals A=0, B=1, C=2; terminals x=0, y=1, z=2, w=3.
constexpr std::uint32_t A = 0, B = 1, C = 2;
constexpr std::uint32_t x = 0, y = 1, z = 2, w = 3;

TEST(DedupRules, Cases) {
  struct Case {
    const char* name;
    std::vector<Rule> in;
    std::vector<Rule> want;
  };
  const std::vector<Case> cases = {
      {"empty", {}, {}},
      {"plain duplicate", {{A, {T(x), T(y)}}, {A, {T(x), T(y)}}}, {{A, {T(x), T(y)}}}},
      {"expanded duplicate, first kept",
       {{A, {N(B), T(z)}}, {A, {T(x), T(y), T(z)}}, {B, {T(x), T(y)}}},
       {{A, {N(B), T(z)}}, {B, {T(x), T(y)}}}},
      {"expanded duplicate, order reversed",
       {{A, {T(x), T(y), T(z)}}, {A, {N(B), T(z)}}, {B, {T(x), T(y)}}},
       {{A, {T(x), T(y), T(z)}}, {B, {T(x), T(y)}}}},
      {"repeated single production is still single",
       {{A, {N(B), T(z)}}, {A, {T(x), T(y), T(z)}}, {B, {T(x), T(y)}}, {B, {T(x), T(y)}}},
       {{A, {N(B), T(z)}}, {B, {T(x), T(y)}}}},
      {"two productions are not expanded",
       {{A, {N(B), T(z)}}, {A, {T(x), T(y), T(z)}}, {B, {T(x), T(y)}}, {B, {T(w)}}},
       {{A, {N(B), T(z)}}, {A, {T(x), T(y), T(z)}}, {B, {T(x), T(y)}}, {B, {T(w)}}}},
      {"single-production cycle is not expanded",
       {{B, {N(C)}}, {C, {N(B)}}, {A, {N(B)}}, {A, {N(C)}}},
       {{B, {N(C)}}, {C, {N(B)}}, {A, {N(B)}}, {A, {N(C)}}}},
      {"recursive expansion",
       {{A, {N(B)}}, {A, {T(x), T(y)}}, {B, {N(C), T(y)}}, {C, {T(x)}}},
       {{A, {N(B)}}, {B, {N(C), T(y)}}, {C, {T(x)}}}},
      {"different lhs never duplicates",
       {{A, {T(x)}}, {B, {T(x)}}, {A, {T(y)}}, {B, {T(x)}}},
       {{A, {T(x)}}, {B, {T(x)}}, {A, {T(y)}}}},
      {"single rule kept whatever it holds", {{A, {}}, {B, {N(A)}}}, {{A, {}}, {B, {N(A)}}}},
      {"empty productions are compared too", {{A, {}}, {A, {T(x)}}, {A, {}}},
       {{A, {}}, {A, {T(x)}}}},
      // B -> C reaches the cycle C -> D -> C: neither is expanded.
      {"path into a cycle is not expandable",
       {{B, {N(C)}}, {C, {N(3)}}, {3, {N(C)}}, {A, {N(B)}}, {A, {N(C)}}},
       {{B, {N(C)}}, {C, {N(3)}}, {3, {N(C)}}, {A, {N(B)}}, {A, {N(C)}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Rule> rules = c.in;
    dedup_rules(rules);
    EXPECT_EQ(rules, c.want);
  }
}

TEST(DedupRules, OverlongExpansionFallsBackToTheRightHandSide) {
  // B's single body has 5000 terminals: A -> B is keyed by itself, so the
  // spelled-out copy stays, but a second A -> B goes.
  std::vector<Symbol> big(5000, T(x));
  std::vector<Rule> rules = {{A, {N(B)}}, {A, big}, {A, {N(B)}}, {B, big}};
  dedup_rules(rules);
  EXPECT_EQ(rules, (std::vector<Rule>{{A, {N(B)}}, {A, big}, {B, big}}));
}

TEST(DedupSingleProductionIndex, Flags) {
  const std::vector<Rule> rules = {{0, {N(1)}}, {1, {T(0)}}, {1, {T(0)}}, {2, {N(3)}},
                                   {3, {N(2)}}, {4, {T(0)}}, {4, {T(1)}}};
  const DedupSingleProductionIndex ix = DedupSingleProductionIndex::build(rules);
  ASSERT_EQ(ix.first_rule.size(), 5u);
  EXPECT_EQ(ix.rule_count, (std::vector<std::uint64_t>{1, 2, 1, 1, 2}));
  EXPECT_EQ(ix.has_other_rhs, (std::vector<bool>{false, false, false, false, true}));
  EXPECT_EQ(ix.expandable, (std::vector<bool>{true, true, false, false, false}));
}

TEST(DedupRules, LongSingleProductionChain) {
  // 0 -> 1, 1 -> 2, ..., k-1 -> x; plus 0 -> x, a duplicate once expanded.
  constexpr std::uint32_t k = 100000;
  std::vector<Rule> rules;
  rules.push_back({0, {N(1)}});
  for (std::uint32_t i = 1; i + 1 < k; ++i) rules.push_back({i, {N(i + 1)}});
  rules.push_back({k - 1, {T(x)}});
  rules.push_back({0, {T(x)}});
  const std::size_t n = rules.size();
  dedup_rules(rules);
  EXPECT_EQ(rules.size(), n - 1);
}

// ---- Language preservation by brute force.

using test_support::Str;
using test_support::languages;

std::vector<Rule> random_rules(std::mt19937& rng, std::uint32_t n, std::uint32_t nt) {
  std::vector<Rule> rules;
  for (std::uint32_t a = 0; a < n; ++a) {
    const int count = 1 + rng() % 3;
    for (int i = 0; i < count; ++i) {
      Rule r{a, {}};
      const int len = rng() % 4;
      for (int j = 0; j < len; ++j)
        r.rhs.push_back(rng() % 2 ? N(rng() % n) : T(rng() % nt));
      rules.push_back(std::move(r));
    }
  }
  // Copies (exact or spelled out through a single production) to remove.
  const std::size_t base = rules.size();
  for (std::size_t i = 0; i < base; ++i)
    if (rng() % 3 == 0) rules.push_back(rules[rng() % base]);
  std::shuffle(rules.begin(), rules.end(), rng);
  return rules;
}

TEST(DedupRules, PreservesEveryLanguageOnRandomGrammars) {
  std::mt19937 rng(77);
  for (int iter = 0; iter < 300; ++iter) {
    const std::vector<Rule> before = random_rules(rng, 1 + rng() % 5, 2);
    std::vector<Rule> after = before;
    dedup_rules(after);
    // Survivors are a subsequence of the input.
    std::size_t j = 0;
    for (const Rule& r : after) {
      while (j < before.size() && !(before[j] == r)) ++j;
      ASSERT_LT(j, before.size()) << "iteration " << iter;
      ++j;
    }
    ASSERT_EQ(languages(before, 5), languages(after, 5)) << "iteration " << iter;
  }
}

}  // namespace
}  // namespace kestrum::grammar_normalize
