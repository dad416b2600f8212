// Exclusion and intersection compile plan.
#include "lexer_compiler/exclusion_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lexer/regex_parse.h"
#include "lexer_compiler/nested_group_op.h"
#include "support/expr_test_matcher.h"
#include "support/lexer_dfa_test_support.h"
#include "support/scoped_env.h"

namespace kestrum::lexer_compiler {
namespace {

using lexer::testing::both;
using lexer::testing::minus;
using lexer::testing::re;
using test_support::ScopedEnv;

const lexer::Expr A = re("[ab]+"), B = re("ab"), C = re("a+b?"), D = re("b");

std::vector<std::string> names(const ExclusionCompilePlan& p) {
  std::vector<std::string> out;
  for (const auto& l : *p.profile_labels) out.push_back(l.name);
  return out;
}

TEST(ExclusionPlanTest, EmptyAndPlainLists) {
  const std::vector<std::string> no_labels;
  const ExclusionCompilePlan empty =
      build_exclusion_compile_plan_with_labels({}, std::span<const std::string>(no_labels));
  EXPECT_TRUE(empty.groups.empty());
  EXPECT_EQ(empty.visible_groups, 0u);
  ASSERT_TRUE(empty.profile_labels);
  EXPECT_TRUE(empty.profile_labels->empty());

  const std::vector<lexer::Expr> plain{A, B};
  const ExclusionCompilePlan p = build_exclusion_compile_plan_with_labels(plain, std::nullopt);
  EXPECT_EQ(p.groups, plain);
  EXPECT_TRUE(p.exclusions.empty() && p.intersections.empty());
  EXPECT_FALSE(p.profile_labels);
  EXPECT_FALSE(p.sequential_when_small);
}

TEST(ExclusionPlanTest, TopLevelChainsBecomeNumberedGroups) {
  const std::vector<std::string> t{"T"};
  {
    const ExclusionCompilePlan p =
        build_exclusion_compile_plan_with_labels(std::vector<lexer::Expr>{minus(A, B)}, t);
    EXPECT_EQ(p.groups, (std::vector<lexer::Expr>{A, B}));
    EXPECT_EQ(p.exclusions, (lexer::GroupTable{{0, {1}}}));
    EXPECT_TRUE(p.intersections.empty());
    EXPECT_EQ(p.visible_groups, 1u);
    EXPECT_EQ(*p.profile_labels,
              (std::vector<ProductComponentProfileLabel>{
                  {"T", "visible", false}, {"T::exclude#0", "internal_exclusion", false}}));
  }
  {
    const ExclusionCompilePlan p = build_exclusion_compile_plan_with_labels(
        std::vector<lexer::Expr>{minus(both(minus(A, B), C), D)}, t);
    EXPECT_EQ(p.groups, (std::vector<lexer::Expr>{A, B, D, C}));
    EXPECT_EQ(p.exclusions, (lexer::GroupTable{{0, {1, 2}}}));
    EXPECT_EQ(p.intersections, (lexer::GroupTable{{0, {3}}}));
    EXPECT_EQ(names(p), (std::vector<std::string>{"T", "T::exclude#0", "T::exclude#1",
                                                  "T::intersect#0"}));
    EXPECT_STREQ((*p.profile_labels)[3].origin, "internal_intersection");
  }
  {
    const ExclusionCompilePlan p = build_exclusion_compile_plan_with_labels(
        std::vector<lexer::Expr>{minus(A, B), both(C, D)}, std::nullopt);
    EXPECT_EQ(p.groups, (std::vector<lexer::Expr>{A, C, B, D}));
    EXPECT_EQ(p.exclusions, (lexer::GroupTable{{0, {2}}}));
    EXPECT_EQ(p.intersections, (lexer::GroupTable{{1, {3}}}));
  }
}

TEST(ExclusionPlanTest, NestedOperationsAreMaterialized) {
  const auto kinds = [](const ExclusionCompilePlan& p) {
    std::vector<lexer::Expr::Kind> out;
    for (const lexer::Expr& g : p.groups) out.push_back(g.kind());
    return out;
  };
  // A - (B - C): the operand becomes an embedded DFA.
  const ExclusionCompilePlan p1 = build_exclusion_compile_plan_with_labels(
      std::vector<lexer::Expr>{minus(A, minus(B, C))}, std::nullopt);
  EXPECT_EQ(kinds(p1), (std::vector<lexer::Expr::Kind>{A.kind(), lexer::Expr::Kind::Dfa}));
  // (A - B) C: no top-level operation; the sequence starts with a DFA.
  const ExclusionCompilePlan p2 = build_exclusion_compile_plan_with_labels(
      std::vector<lexer::Expr>{lexer::Expr::seq({minus(A, B), C})}, std::nullopt);
  ASSERT_EQ(p2.groups.size(), 1u);
  EXPECT_EQ(p2.groups[0].get_if<lexer::Expr::Seq>()->items[0].kind(), lexer::Expr::Kind::Dfa);
  // A shared node around A - B splits; one around a shared node does not.
  const std::vector<std::string> t{"T"};
  const ExclusionCompilePlan p3 = build_exclusion_compile_plan_with_labels(
      std::vector<lexer::Expr>{lexer::Expr::shared(minus(A, B))}, t);
  EXPECT_EQ(p3.groups.size(), 2u);
  EXPECT_TRUE((*p3.profile_labels)[0].shared);
  const ExclusionCompilePlan p4 = build_exclusion_compile_plan_with_labels(
      std::vector<lexer::Expr>{lexer::Expr::shared(lexer::Expr::shared(minus(A, B)))},
      std::nullopt);
  EXPECT_EQ(kinds(p4), (std::vector<lexer::Expr::Kind>{lexer::Expr::Kind::Dfa}));
}

TEST(ExclusionPlanTest, LabelCountMustMatch) {
  const std::vector<std::string> two{"a", "b"};
  try {
    (void)build_exclusion_compile_plan_with_labels(std::vector<lexer::Expr>{A}, two);
    FAIL();
  } catch (const InternalInvariantViolation& v) {
    EXPECT_NE(v.message.find("visible profile labels must match expression count"),
              std::string::npos);
  }
}

TEST(ExclusionPlanTest, SplitAndCounting) {
  const lexer::Expr e = minus(both(minus(A, B), C), lexer::Expr::seq({minus(C, D), both(A, D)}));
  const GroupOpSplit s = split_top_level_group_ops(e);
  EXPECT_EQ(s.base, A);
  EXPECT_EQ(s.exclusions.size(), 2u);
  EXPECT_EQ(s.intersections, std::vector<lexer::Expr>{C});
  EXPECT_EQ(group_op_node_count(e), 5u);
  EXPECT_TRUE(expr_contains_group_op(lexer::Expr::repeat(lexer::Expr::shared(minus(A, B)), 0, 2)));
  EXPECT_FALSE(expr_contains_group_op(lexer::Expr::seq({A, B})));
  EXPECT_TRUE(
      expr_is_shared(lexer::Expr::choice({A, lexer::Expr::repeat(lexer::Expr::shared(B), 1, 1)})));
  EXPECT_FALSE(expr_is_shared(e));
}

// 16 terminals with 8 nested operations each (128 in all) plan in parallel
// unless switched off; 15 never do. Both modes give the same groups.
std::vector<lexer::Expr> many_terminals(size_t n) {
  std::vector<lexer::Expr> out;
  for (size_t t = 0; t < n; ++t) {
    std::vector<lexer::Expr> arms;
    for (size_t j = 0; j < 8; ++j)
      arms.push_back(minus(re("[ab]+"), lexer::Expr::u8seq(std::string(1 + (t + j) % 5, 'a'))));
    out.push_back(
        minus(lexer::Expr::choice(std::move(arms)), lexer::Expr::u8seq(std::string(t % 3, 'b'))));
  }
  return out;
}

TEST(ExclusionPlanTest, ParallelAndSequentialPlansAgree) {
  const std::vector<lexer::Expr> exprs = many_terminals(16);
  std::vector<std::string> labels;
  for (size_t i = 0; i < 16; ++i) labels.push_back("t" + std::to_string(i));

  NestedGroupOpCache par_cache;
  const ExclusionCompilePlan par =
      build_exclusion_compile_plan_with_labels_and_cache(exprs, labels, par_cache);
  // Parallel tasks compile into caches of their own; the statistics come
  // back, the table does not.
  EXPECT_TRUE(par_cache.entries.empty());
  EXPECT_EQ(par_cache.misses + par_cache.hits, 128u);

  NestedGroupOpCache seq_cache;
  ScopedEnv off("KESTRUM_DISABLE_PARALLEL_NESTED_GROUP_PLAN", "");
  const ExclusionCompilePlan seq =
      build_exclusion_compile_plan_with_labels_and_cache(exprs, labels, seq_cache);
  EXPECT_FALSE(seq_cache.entries.empty());
  EXPECT_EQ(seq_cache.misses + seq_cache.hits, 128u);

  EXPECT_EQ(par.exclusions, seq.exclusions);
  EXPECT_EQ(par.intersections, seq.intersections);
  EXPECT_EQ(*par.profile_labels, *seq.profile_labels);
  ASSERT_EQ(par.groups.size(), seq.groups.size());
  for (size_t g = 0; g < par.groups.size(); ++g)
    for (const std::string& s : lexer::testing::all_strings("ab", 5))
      ASSERT_EQ(lexer::testing::full_match(par.groups[g], s),
                lexer::testing::full_match(seq.groups[g], s))
          << "group " << g << " input " << s;
}

TEST(ExclusionPlanTest, FifteenTerminalsPlanSequentially) {
  NestedGroupOpCache cache;
  (void)build_exclusion_compile_plan_with_labels_and_cache(many_terminals(15), std::nullopt,
                                                           cache);
  EXPECT_FALSE(cache.entries.empty());
}

}  // namespace
}  // namespace kestrum::lexer_compiler
