// Nonterminal merging: the worked cases, and on random small grammars the
// language of the merged rules against the language of the input (an
// Earley recognizer over every short word).
#include "grammar_normalize/nonterminal_merge.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/grammar_test_support.h"

namespace kestrum::grammar_normalize {
namespace {

Symbol T(std::uint32_t id) { return Symbol::terminal(id); }
Symbol N(std::uint32_t id) { return Symbol::nonterminal(id); }

TEST(NonterminalMergeTest, WorkedCases) {
  enum : std::uint32_t { x, y, z };
  struct Case {
    const char* name;
    std::vector<Rule> in;
    std::uint32_t start;
    std::vector<Rule> out;
  };
  const std::vector<Case> cases{
      {"B into A", {{0, {N(1), N(2)}}, {1, {T(x)}}, {2, {T(x)}}}, 0, {{0, {N(1), N(1)}}, {1, {T(x)}}}},
      {"into the start", {{1, {T(x)}}, {2, {T(x)}}}, 2, {{2, {T(x)}}}},
      {"through a single production", {{1, {N(2)}}, {2, {T(y)}}, {0, {N(1), N(2)}}}, 0,
       {{1, {T(y)}}, {0, {N(1), N(1)}}}},
      {"a mutual pair stays, a plain pair merges",
       {{0, {T(x), N(1)}}, {0, {T(y)}}, {1, {T(x), N(0)}}, {1, {T(y)}}, {2, {T(z)}}, {3, {T(z)}}, {4, {N(2), N(3)}}},
       4,
       {{0, {T(x), N(1)}}, {0, {T(y)}}, {1, {T(x), N(0)}}, {1, {T(y)}}, {2, {T(z)}}, {4, {N(2), N(2)}}}},
      {"a mutual pair alone", {{0, {T(x), N(1)}}, {0, {T(y)}}, {1, {T(x), N(0)}}, {1, {T(y)}}}, 0,
       {{0, {T(x), N(1)}}, {0, {T(y)}}, {1, {T(x), N(0)}}, {1, {T(y)}}}},
      {"one left-hand side", {{0, {T(x)}}, {0, {T(x)}}}, 0, {{0, {T(x)}}, {0, {T(x)}}}},
      {"duplicates collapse when merging", {{0, {N(1)}}, {0, {N(2)}}, {1, {T(x)}}, {1, {T(x)}}, {2, {T(x)}}}, 0,
       {{0, {N(1)}}, {1, {T(x)}}}},
  };
  for (const Case& c : cases) EXPECT_EQ(merge_identical_nonterminals(c.in, c.start), c.out) << c.name;
  EXPECT_TRUE(merge_identical_nonterminals({}, 0).empty());
}

TEST(NonterminalMergeTest, ExpandableSingleProductions) {
  std::map<std::uint32_t, std::set<std::vector<Symbol>>> sets{
      {0, {{N(1)}}}, {1, {{N(2), T(0)}}}, {2, {{T(1)}}}, {3, {{N(4)}}}, {4, {{N(3)}}}, {5, {{N(3)}, {T(0)}}}};
  const SingleProductions sp = compute_expandable_single_productions(sets);
  EXPECT_EQ(sp.single_productions.size(), 5u);
  EXPECT_EQ(sp.expandable, (std::set<std::uint32_t>{0, 1, 2}));
}

// Random grammars over two terminals: merging keeps the language of the
// start nonterminal, repeated until the rule count stops changing.
TEST(NonterminalMergeTest, KeepsTheLanguage) {
  std::mt19937 rng(17);
  int merged = 0;
  for (int round = 0; round < 150; ++round) {
    const std::uint32_t nts = 3 + round % 4;
    std::vector<Rule> rules;
    for (std::uint32_t a = 0; a < nts; ++a) {
      for (std::uint32_t k = 1 + rng() % 2; k > 0; --k) {
        std::vector<Symbol> rhs;
        for (std::uint32_t len = rng() % 3; len > 0; --len)
          rhs.push_back(rng() % 3 == 0 && a + 1 < nts ? N(a + 1 + rng() % (nts - a - 1)) : T(rng() % 2));
        rules.push_back(Rule{a, rhs});
      }
    }
    // Twin nonterminals make merges likely.
    if (round % 2 == 0 && nts > 2) {
      std::vector<Rule> extra;
      for (const Rule& r : rules)
        if (r.lhs == nts - 1) extra.push_back(Rule{nts, r.rhs});
      rules.insert(rules.end(), extra.begin(), extra.end());
      rules.push_back(Rule{0, {N(nts)}});
    }
    std::vector<Rule> out = rules;
    for (std::size_t before = out.size() + 1; out.size() != before;) {
      before = out.size();
      out = merge_identical_nonterminals(out, 0);
    }
    merged += out.size() < rules.size();
    const std::uint32_t count = nts + 1;
    auto analysed = [&](std::vector<Rule> rs) {
      rs.insert(rs.begin(), Rule{count, {N(0)}});
      std::vector<std::string> tn(2, "t"), nn(count + 1, "n");
      return AnalyzedGrammar::from_composed_rules(std::move(rs), 2, tn, nn, count);
    };
    const AnalyzedGrammar a = analysed(rules), b = analysed(out);
    for (const auto& w : lr_test::all_words(2, 5))
      ASSERT_EQ(lr_test::earley_accepts(a, w), lr_test::earley_accepts(b, w)) << "round " << round;
  }
  EXPECT_GT(merged, 20);
}

}  // namespace
}  // namespace kestrum::grammar_normalize
