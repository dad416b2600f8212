#include "compiler/single_use_inline.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "compiler/grammar_test_support.h"
#include "support/scoped_env.h"

namespace kestrum::compiler {
namespace {

using namespace test_support;
using kestrum::test_support::ScopedEnv;

std::vector<Rule> pre_bound(std::vector<Rule> rules, std::set<uint32_t> protected_nts = {},
                            uint32_t start = 0) {
  GrammarDef g;
  g.rules = std::move(rules);
  inline_single_use_nonterminals(g, protected_nts, start);
  return g.rules;
}

TEST(InlineSingleUseNonterminals, WorkedCases) {
  struct Case {
    const char* name;
    std::vector<Rule> rules;
    std::vector<Rule> want;
  };
  const Case cases[] = {
      {"chain in one sweep",
       {{0, {T(0), N(1)}}, {1, {T(1), N(2)}}, {2, {T(2)}}},
       {{0, {T(0), T(1), T(2)}}}},
      {"start never inlined", {{0, {T(0)}}, {1, {N(0)}}}, {{0, {T(0)}}, {1, {N(0)}}}},
      {"two rules", {{0, {N(1)}}, {1, {T(0)}}, {1, {T(1)}}}, {{0, {N(1)}}, {1, {T(0)}}, {1, {T(1)}}}},
      {"empty body", {{0, {N(1), T(0)}}, {1, {}}}, {{0, {N(1), T(0)}}, {1, {}}}},
      {"self reference", {{0, {N(1)}}, {1, {T(0), N(1)}}}, {{0, {N(1)}}, {1, {T(0), N(1)}}}},
      {"unused", {{0, {T(0)}}, {1, {T(1)}}}, {{0, {T(0)}}, {1, {T(1)}}}},
      {"one symbol, several uses",
       {{0, {N(1), N(1)}}, {0, {N(1), T(2)}}, {1, {T(0)}}},
       {{0, {T(0), T(0)}}, {0, {T(0), T(2)}}}},
      {"two symbols, several uses stay",
       {{0, {N(1), N(1)}}, {1, {T(0), T(1)}}},
       {{0, {N(1), N(1)}}, {1, {T(0), T(1)}}}},
      {"would become its own left corner",
       {{0, {N(2)}}, {1, {N(2), T(0)}}, {2, {N(1), T(1)}}, {2, {T(2)}}},
       {{0, {N(2)}}, {1, {N(2), T(0)}}, {2, {N(1), T(1)}}, {2, {T(2)}}}},
      {"cycle of single uses",
       {{0, {T(2)}}, {1, {T(0), N(2)}}, {2, {T(1), N(1)}}},
       {{0, {T(2)}}, {1, {T(0), N(2)}}, {2, {T(1), N(1)}}}},
  };
  for (const Case& c : cases) EXPECT_EQ(pre_bound(c.rules), c.want) << c.name;
}

TEST(InlineSingleUseNonterminals, ProtectedNonterminalsFollowTheSwitch) {
  const std::vector<Rule> rules = {{0, {T(0), N(1)}}, {1, {T(1)}}};
  {
    ScopedEnv unset("KESTRUM_INLINE_PROTECTED_NONTERMINALS", nullptr);
    EXPECT_EQ(pre_bound(rules, {1}), (std::vector<Rule>{{0, {T(0), T(1)}}}));
  }
  for (const char* off : {"off", " OFF ", "0", "no", "False", ""}) {
    ScopedEnv env("KESTRUM_INLINE_PROTECTED_NONTERMINALS", off);
    EXPECT_EQ(pre_bound(rules, {1}), rules) << off;
    GrammarDef g;
    g.rules = rules;
    EXPECT_FALSE(inline_post_bound_single_use_nonterminals(g, {1}, 5, 0)) << off;
  }
  ScopedEnv on("KESTRUM_INLINE_PROTECTED_NONTERMINALS", "2");
  EXPECT_EQ(pre_bound(rules, {1}), (std::vector<Rule>{{0, {T(0), T(1)}}}));
}

TEST(InlinePostBoundSingleUseNonterminals, RespectsTheLengthBound) {
  struct Case {
    const char* name;
    std::vector<Rule> rules;
    size_t bound;
    bool changed;
    std::vector<Rule> want;
  };
  const Case cases[] = {
      {"bound 0", {{0, {T(0), N(1)}}, {1, {T(1)}}}, 0, false, {{0, {T(0), N(1)}}, {1, {T(1)}}}},
      {"merged length equal to the bound",
       {{0, {T(0), N(1)}}, {1, {T(1), T(2)}}},
       3,
       true,
       {{0, {T(0), T(1), T(2)}}}},
      {"merged length over the bound",
       {{0, {T(0), N(1)}}, {1, {T(1), T(2)}}},
       2,
       false,
       {{0, {T(0), N(1)}}, {1, {T(1), T(2)}}}},
      {"one symbol used twice stays",
       {{0, {N(1), N(1)}}, {1, {T(0)}}},
       5,
       false,
       {{0, {N(1), N(1)}}, {1, {T(0)}}}},
      {"the user keeps its position",
       {{2, {T(3)}}, {0, {N(2), N(1)}}, {1, {T(1)}}, {0, {T(0)}}},
       5,
       true,
       {{0, {T(3), T(1)}}, {0, {T(0)}}}},
  };
  for (const Case& c : cases) {
    GrammarDef g;
    g.rules = c.rules;
    EXPECT_EQ(inline_post_bound_single_use_nonterminals(g, {}, c.bound, 0), c.changed) << c.name;
    EXPECT_EQ(g.rules, c.want) << c.name;
  }
}

TEST(InlineCandidatePruning, ComponentsAndReachabilityAgree) {
  std::mt19937 rng(3);
  for (int round = 0; round < 500; ++round) {
    InlineCandidates candidates;
    const uint32_t n = 1 + rng() % 8;
    for (uint32_t id = 0; id < n; ++id) {
      if (rng() % 4 == 0) continue;  // not every id is a candidate
      std::vector<Symbol> rhs;
      const uint32_t len = 1 + rng() % 3;
      for (uint32_t k = 0; k < len; ++k) {
        const uint32_t target = rng() % (n + 2);
        if (target == id) continue;  // candidates never mention themselves
        rhs.push_back(rng() % 3 == 0 ? T(target) : N(target));
      }
      if (rhs.empty()) rhs.push_back(T(0));
      candidates.emplace(id, std::make_pair(id, rhs));
    }
    InlineCandidates by_scc = candidates;
    InlineCandidates by_reach = candidates;
    remove_cyclic_inline_candidates_by_scc(by_scc);
    remove_cyclic_inline_candidates_by_reachability(by_reach);
    EXPECT_EQ(by_scc, by_reach) << "round " << round;

    ScopedEnv validate("KESTRUM_VALIDATE_INLINE_CANDIDATE_SCC", "");
    GrammarDef g;
    for (const auto& [id, entry] : candidates) g.rules.push_back(Rule{id, entry.second});
    g.rules.push_back(Rule{100, {N(0), N(1)}});
    inline_single_use_nonterminals(g, {}, 100);  // would fail on disagreement
  }
}

TEST(InlineSingleUseNonterminals, KeepsTheLanguageOfRandomGrammars) {
  std::mt19937 rng(29);
  for (int round = 0; round < 400; ++round) {
    GrammarDef g = random_grammar(rng, 3, 5, 7, 3, round % 2 == 0);
    const auto before = sentences(g, 5);
    GrammarDef pre = g;
    inline_single_use_nonterminals(pre, {}, 0);
    EXPECT_EQ(sentences(pre, 5), before) << "pre-bound, round " << round;
    GrammarDef post = g;
    inline_post_bound_single_use_nonterminals(post, {}, 3, 0);
    EXPECT_EQ(sentences(post, 5), before) << "post-bound, round " << round;
    for (const Rule& r : post.rules) {
      if (std::find(g.rules.begin(), g.rules.end(), r) == g.rules.end()) {
        EXPECT_LE(r.rhs.size(), 3u) << "round " << round;
      }
    }
  }
}

}  // namespace
}  // namespace kestrum::compiler
