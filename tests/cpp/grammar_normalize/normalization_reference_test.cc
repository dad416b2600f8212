// The reference normalization and its hidden left-recursion stage: the
// worked cases, the language kept on random small grammars (Earley over
// every short word), and agreement with the fixed-point normalization,
// which the validation switch relies on.
#include "grammar_normalize/normalization_reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "base/invariant.h"
#include "grammar_normalize/boundary_graph.h"
#include "grammar_normalize/normalization.h"
#include "support/grammar_test_support.h"

namespace kestrum::grammar_normalize {
namespace {

using lr_test::ScopedEnv;

Symbol T(std::uint32_t id) { return Symbol::terminal(id); }
Symbol N(std::uint32_t id) { return Symbol::nonterminal(id); }

std::string show(const std::vector<Rule>& rules) {
  std::string t;
  for (const Rule& r : rules) t += r.debug_string() + "\n";
  return t;
}

TEST(ReferenceNormalizationTest, WorkedCases) {
  struct Case {
    const char* name;
    std::vector<Rule> in;
    std::vector<Rule> want;
  };
  const std::vector<Case> cases = {
      {"empty list", {}, {}},
      // A -> a A | b: A -> b | A' b, A' -> a | A' a with A' = 1.
      {"direct right recursion",
       {{0, {T(0), N(0)}}, {0, {T(1)}}},
       {{0, {T(1)}}, {0, {N(1), T(1)}}, {1, {T(0)}}, {1, {N(1), T(0)}}}},
      // A -> x B, B -> y A | z: A -> x B is inlined to A -> x y A | x z,
      // then made left-recursive; B is no longer reachable.
      {"indirect right recursion",
       {{0, {T(0), N(1)}}, {1, {T(1), N(0)}}, {1, {T(2)}}},
       {{0, {T(0), T(2)}}, {0, {N(2), T(0), T(2)}}, {2, {T(0), T(1)}}, {2, {N(2), T(0), T(1)}}}},
      // Reflexive units and unreachable rules go; the rest keeps its order.
      {"nothing to do",
       {{0, {N(1), T(0)}}, {0, {N(0)}}, {1, {T(1)}}, {2, {T(0)}}},
       {{0, {N(1), T(0)}}, {1, {T(1)}}}},
  };
  for (const Case& c : cases) {
    std::vector<Rule> r = c.in;
    ASSERT_TRUE(reference::normalize_grammar(r, 0).ok()) << c.name;
    EXPECT_EQ(r, c.want) << c.name << "\n" << show(r);
  }
}

TEST(ReferenceNormalizationTest, ProfileLinesOfOneIteration) {
  // A -> a A | b ends after one iteration with nothing nullable left: seven
  // iteration lines, then the post-loop lines with both skips.
  std::vector<Rule> r{{0, {T(0), N(0)}}, {0, {T(1)}}};
  ScopedEnv profile("KESTRUM_PROFILE_COMPILE", "");
  testing::internal::CaptureStderr();
  ASSERT_TRUE(reference::normalize_grammar(r, 0).ok());
  const std::string err = testing::internal::GetCapturedStderr();
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = err.find("] normalize_grammar stage=", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 10u) << err;
  for (const char* want : {"stage=clone_snapshot iteration=1 ", "stage=equality_convergence_check iteration=1 ",
                           "phase=post_loop skipped=nullable_eliminated\n",
                           "phase=final skipped=post_inline_unchanged\n"})
    EXPECT_NE(err.find(want), std::string::npos) << want << "\n" << err;
}

TEST(ReferenceNormalizationTest, RunawayRightRecursionStopsAtTheRuleBudget) {
  // Right ends 2 -> 3 -> 2 and 3 -> 4 -> 3: every round of inlining
  // re-forms a cycle, so the rules grow until the budget stops both loops.
  const std::vector<Rule> in{{0, {T(1)}},       {1, {T(1)}},       {1, {T(0), N(0)}}, {1, {N(0)}},
                             {2, {T(1)}},       {2, {T(1), N(3)}}, {3, {T(1)}},       {3, {N(0), N(2)}},
                             {3, {N(2), N(4)}}, {4, {T(1)}},       {4, {N(3)}},       {4, {N(1), N(1)}}};
  std::vector<Rule> a = in, b = in;
  a.insert(a.begin(), Rule{0, {N(3)}});
  b.insert(b.begin(), Rule{0, {N(3)}});
  EXPECT_THROW((void)reference::normalize_grammar(a, 0), CompilationResourceLimit);
  EXPECT_THROW((void)normalize_grammar(b, 0), CompilationResourceLimit);
}

TEST(ReferenceHiddenLeftRecursionTest, WorkedCases) {
  // A -> B a | c, B -> A b | d (a b c d = 0 1 2 3).
  std::vector<Rule> r{{0, {N(1), T(0)}}, {0, {T(2)}}, {1, {N(0), T(1)}}, {1, {T(3)}}};
  std::size_t nullable = 9;
  EXPECT_TRUE(reference::compute_nullable_and_eliminate_hidden_left_recursion(r, nullable));
  EXPECT_EQ(nullable, 0u);
  EXPECT_EQ(r, (std::vector<Rule>{{0, {T(2)}},
                                  {1, {T(3)}},
                                  {0, {T(3), T(0)}},
                                  {0, {N(0), T(1), T(0)}},
                                  {1, {T(2), T(1)}},
                                  {1, {N(1), T(0), T(1)}}}))
      << show(r);
  // Direct left recursion alone is left alone.
  std::vector<Rule> direct{{0, {N(0), T(0)}}, {0, {T(1)}}};
  EXPECT_FALSE(reference::compute_nullable_and_eliminate_hidden_left_recursion(direct, nullable));
  EXPECT_EQ(direct, (std::vector<Rule>{{0, {N(0), T(0)}}, {0, {T(1)}}}));
  // Behind a nullable prefix: A -> N B a, B -> A b | d, N -> e | (empty).
  std::vector<Rule> hidden{{0, {N(2), N(1), T(0)}}, {1, {N(0), T(1)}}, {1, {T(3)}}, {2, {T(2)}}, {2, {}}};
  EXPECT_TRUE(reference::compute_nullable_and_eliminate_hidden_left_recursion(hidden, nullable));
  EXPECT_EQ(nullable, 1u);
  EXPECT_FALSE(has_indirect_left_recursion(hidden)) << show(hidden);
}

// A grammar with a fresh start rule in front, for the Earley reference.
AnalyzedGrammar analysed(std::vector<Rule> rs, std::uint32_t count) {
  rs.insert(rs.begin(), Rule{count, {N(0)}});
  std::vector<std::string> tn(2, "t"), nn(count + 1, "n");
  return AnalyzedGrammar::from_composed_rules(std::move(rs), 2, tn, nn, count);
}

std::uint32_t nonterminal_count(const std::vector<Rule>& a, const std::vector<Rule>& b) {
  std::uint32_t count = 1;
  for (const auto* list : {&a, &b})
    for (const Rule& r : *list) {
      count = std::max(count, r.lhs + 1);
      for (const Symbol& s : r.rhs)
        if (s.is_nonterminal()) count = std::max(count, s.id + 1);
    }
  return count;
}

// Same words of length 1 .. max_len (normalization drops the empty word).
void expect_same_language(const std::vector<Rule>& in, const std::vector<Rule>& out, bool with_empty,
                          const std::string& where) {
  const std::uint32_t count = nonterminal_count(in, out);
  const AnalyzedGrammar a = analysed(in, count), b = analysed(out, count);
  for (const auto& w : lr_test::all_words(2, 5)) {
    if (w.empty() && !with_empty) continue;
    ASSERT_EQ(lr_test::earley_accepts(a, w), lr_test::earley_accepts(b, w))
        << where << " word size " << w.size() << "\n" << show(in) << "--\n" << show(out);
  }
}

TEST(ReferenceHiddenLeftRecursionTest, KeepsTheLanguageOnRandomGrammars) {
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    const std::vector<Rule> in = lr_test::random_rules(rng, 2 + round % 4, 3);
    std::vector<Rule> out = in;
    std::size_t nullable = 0;
    reference::compute_nullable_and_eliminate_hidden_left_recursion(out, nullable);
    expect_same_language(in, out, true, "round " + std::to_string(round));
  }
}

TEST(ReferenceNormalizationTest, KeepsTheLanguageAndAgreesWithTheFixedPointLoop) {
  std::mt19937 rng(29);
  int stopped = 0;
  const int rounds = 200;
  for (int round = 0; round < rounds; ++round) {
    const std::vector<Rule> in = lr_test::random_rules(rng, 2 + round % 3, 3);
    std::vector<Rule> ref = in, fixed = in;
    // Grammars whose right-recursion elimination keeps growing stop at the
    // rule budget, the same way in both.
    bool ref_stopped = false, fixed_stopped = false;
    try {
      ASSERT_TRUE(reference::normalize_grammar(ref, 0).ok());
    } catch (const CompilationResourceLimit&) {
      ref_stopped = true;
    }
    try {
      ASSERT_TRUE(normalize_grammar(fixed, 0).ok());
    } catch (const CompilationResourceLimit&) {
      fixed_stopped = true;
    }
    ASSERT_EQ(ref_stopped, fixed_stopped) << "round " << round << "\n" << show(in);
    if (ref_stopped) {
      ++stopped;
      continue;
    }
    ASSERT_EQ(ref, fixed) << "round " << round << "\n" << show(in) << "--\n" << show(ref) << "--\n" << show(fixed);
    for (const Rule& r : ref) EXPECT_FALSE(r.rhs.empty()) << "round " << round;
    expect_same_language(in, ref, false, "round " + std::to_string(round));
  }
  EXPECT_LT(stopped * 20, rounds);
}

}  // namespace
}  // namespace kestrum::grammar_normalize
