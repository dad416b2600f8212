// Fixed-point normalization: the worked cases, the profile lines, and on
// random grammars the normal form it promises (no empty rules, no rule
// ending in its own left-hand side, no indirect left recursion but in the
// cases left on purpose) with the language kept on every non-empty word
// (Earley over every short word).
#include "grammar_normalize/normalization.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "grammar_normalize/boundary_graph.h"
#include "support/grammar_test_support.h"

namespace kestrum::grammar_normalize {
namespace {

using lr_test::ScopedEnv;

Symbol T(std::uint32_t id) { return Symbol::terminal(id); }
Symbol N(std::uint32_t id) { return Symbol::nonterminal(id); }

TEST(NormalizationTest, WorkedCases) {
  // Nothing to do: reflexive units and unreachable rules go, order stays.
  std::vector<Rule> plain{{0, {N(1), T(0)}}, {0, {N(0)}}, {1, {T(1)}}, {2, {T(0)}}};
  ASSERT_TRUE(normalize_grammar(plain, 0).ok());
  EXPECT_EQ(plain, (std::vector<Rule>{{0, {N(1), T(0)}}, {1, {T(1)}}}));
  // A -> a A | b.
  std::vector<Rule> right{{0, {T(0), N(0)}}, {0, {T(1)}}};
  ScopedEnv profile("KESTRUM_PROFILE_COMPILE", "");
  testing::internal::CaptureStderr();
  ASSERT_TRUE(normalize_grammar(right, 0).ok());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(right, (std::vector<Rule>{{0, {T(1)}}, {0, {N(1), T(1)}}, {1, {T(0)}}, {1, {N(1), T(0)}}}));
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 7) << err;
  EXPECT_NE(err.find("[kestrum-profile] normalize_grammar stage=inline_null_productions iteration=1 ms="),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("stage=fixed_point_iteration_total iteration=1 "), std::string::npos) << err;
}

TEST(NormalizationTest, ValidationSwitchRunsTheReference) {
  // The switch is on for " TRUE " and off for "2"; on, both normalizations
  // run and agree (a disagreement would stop the process), and the
  // reference adds its own profile lines.
  std::vector<Rule> base{{0, {T(0), N(0)}}, {0, {T(1)}}, {0, {}}};
  ScopedEnv profile("KESTRUM_PROFILE_COMPILE", "");
  auto lines = [&](const char* value) {
    ScopedEnv v("KESTRUM_VALIDATE_COMPILER_NORMALIZATION", value);
    std::vector<Rule> r = base;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(normalize_grammar(r, 0).ok());
    const std::string err = testing::internal::GetCapturedStderr();
    return std::count(err.begin(), err.end(), '\n');
  };
  EXPECT_GT(lines(" TRUE "), lines("2"));
}

TEST(NormalizationTest, NormalFormAndLanguage) {
  std::mt19937 rng(37);
  int unresolved = 0;
  const int rounds = 80;
  for (int round = 0; round < rounds; ++round) {
    const std::uint32_t nts = 2 + round % 3;
    std::vector<Rule> rules = lr_test::random_rules(rng, nts, 4);
    std::vector<Rule> out = rules;
    ASSERT_TRUE(normalize_grammar(out, 0).ok()) << "round " << round;
    for (const Rule& r : out) {
      EXPECT_FALSE(r.rhs.empty()) << "round " << round;
      EXPECT_FALSE(r.rhs.size() > 1 && r.rhs.back() == N(r.lhs)) << "round " << round;
    }
    // A cycle of members with left recursion of their own is left in
    // place rather than expanded with a loss of words (see
    // hidden_left_recursion.h); every other grammar reaches the normal form.
    unresolved += has_indirect_left_recursion(out);
    std::uint32_t count = nts;
    for (const Rule& r : out) {
      count = std::max(count, r.lhs + 1);
      for (const Symbol& s : r.rhs)
        if (s.is_nonterminal()) count = std::max(count, s.id + 1);
    }
    auto analysed = [&](std::vector<Rule> rs) {
      rs.insert(rs.begin(), Rule{count, {N(0)}});
      std::vector<std::string> tn(2, "t"), nn(count + 1, "n");
      return AnalyzedGrammar::from_composed_rules(std::move(rs), 2, tn, nn, count);
    };
    const AnalyzedGrammar a = analysed(rules), b = analysed(out);
    for (const auto& w : lr_test::all_words(2, 4)) {
      if (w.empty()) continue;
      ASSERT_EQ(lr_test::earley_accepts(a, w), lr_test::earley_accepts(b, w))
          << "round " << round << " word size " << w.size() << " " << [&] {
               std::string t;
               for (const Rule& r : rules) t += r.debug_string() + "\n";
               t += "--\n";
               for (const Rule& r : out) t += r.debug_string() + "\n";
               return t;
             }();
    }
  }
  EXPECT_LT(unresolved * 10, rounds);
}

}  // namespace
}  // namespace kestrum::grammar_normalize
