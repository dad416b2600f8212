// Nested group-operation materialisation and the shared cache of duplicated
// nested operations.
#include "lexer_compiler/nested_group_op.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lexer/regex_parse.h"
#include "lexer_compiler/exclusion_plan.h"
#include "lexer_compiler/regex_build.h"
#include "support/expr_test_matcher.h"
#include "support/lexer_dfa_test_support.h"
#include "support/scoped_env.h"

namespace kestrum::lexer_compiler {
namespace {

using lexer::testing::all_strings;
using lexer::testing::both;
using lexer::testing::dfa_accepts;
using lexer::testing::full_match;
using lexer::testing::Groups;
using lexer::testing::minus;
using lexer::testing::re;
using test_support::ScopedEnv;

const lexer::Expr A = re("[ab]+"), B = re("ab"), C = re("a+b?"), X = re("[abx]+"),
                  Y = re("x?[ab]*");

void expect_same_language(const lexer::Expr& got, const lexer::Expr& want) {
  for (const std::string& s : all_strings("abx", 6))
    ASSERT_EQ(full_match(got, s), full_match(want, s)) << "input \"" << s << "\"";
}

TEST(NestedGroupOpTest, ExpressionsWithoutOperationsComeBackUnchanged) {
  NestedGroupOpCache cache;
  const lexer::Expr e = lexer::Expr::seq({A, lexer::Expr::repeat(B, 0, 3)});
  EXPECT_EQ(materialize_nested_group_ops(e, cache), e);
  EXPECT_EQ(cache.hits + cache.misses, 0u);
  const lexer::Expr shared = lexer::Expr::shared(lexer::Expr::seq({A, B}));
  const lexer::Expr out = materialize_nested_group_ops(shared, cache);
  ASSERT_EQ(out.kind(), lexer::Expr::Kind::Shared);
  EXPECT_EQ(out.get_if<lexer::Expr::Shared>()->inner.get(),
            shared.get_if<lexer::Expr::Shared>()->inner.get());
}

TEST(NestedGroupOpTest, RepeatedOperationCompilesOnce) {
  NestedGroupOpCache cache;
  const lexer::Expr e = lexer::Expr::seq({minus(A, B), minus(A, B)});
  const lexer::Expr out = materialize_nested_group_ops(e, cache);
  const auto& items = out.get_if<lexer::Expr::Seq>()->items;
  ASSERT_EQ(items.size(), 2u);
  ASSERT_EQ(items[0].kind(), lexer::Expr::Kind::Dfa);
  EXPECT_EQ(items[0].get_if<lexer::Expr::Dfa>()->dfa.get(),
            items[1].get_if<lexer::Expr::Dfa>()->dfa.get());
  EXPECT_EQ(cache.hits, 1u);
  EXPECT_EQ(cache.misses, 1u);
  EXPECT_EQ(cache.entries.size(), 1u);
  expect_same_language(out, e);
}

TEST(NestedGroupOpTest, InnerOperationsCountAsTheirOwnMisses) {
  NestedGroupOpCache cache;
  const lexer::Expr e = minus(X, minus(A, B));
  const lexer::Expr out = materialize_nested_group_ops(e, cache);
  EXPECT_EQ(out.kind(), lexer::Expr::Kind::Dfa);
  EXPECT_EQ(cache.misses, 2u);
  EXPECT_GE(cache.compiled_ms, cache.max_compile_ms);
  expect_same_language(out, e);
}

TEST(NestedGroupOpTest, MaterializedLanguagesMatchTheReference) {
  const std::vector<lexer::Expr> cases = {
      lexer::Expr::seq({re("x"), minus(A, B), re("x?")}),
      lexer::Expr::repeat(both(A, re("a.*")), 1, 2),
      lexer::Expr::choice(
          {minus(X, lexer::Expr::choice({B, re("x+")})), both(Y, minus(A, re("b")))}),
      lexer::Expr::shared(lexer::Expr::seq({minus(A, B), C})),
      minus(both(X, Y), minus(A, C)),
  };
  for (const lexer::Expr& e : cases) {
    SCOPED_TRACE(e.debug_string());
    NestedGroupOpCache cache;
    const lexer::Expr out = materialize_nested_group_ops(e, cache);
    EXPECT_FALSE(expr_contains_group_op(out));
    if (e.kind() == lexer::Expr::Kind::Shared) {
      EXPECT_EQ(out.kind(), lexer::Expr::Kind::Seq);
    }
    expect_same_language(out, e);
  }
}

TEST(NestedGroupOpTest, DeepOperationChainsAreRefused) {
  const auto chain = [](size_t levels) {
    lexer::Expr e = B;
    for (size_t i = 0; i < levels; ++i) e = minus(A, std::move(e));
    return e;
  };
  NestedGroupOpCache ok_cache;
  const lexer::Expr shallow = chain(6);
  expect_same_language(materialize_nested_group_ops(shallow, ok_cache), shallow);
  NestedGroupOpCache cache;
  EXPECT_THROW((void)materialize_nested_group_ops(chain(kMaxNestedGroupOpDepth + 2), cache),
               InternalInvariantViolation);
  // The per-thread count unwinds with the failure.
  NestedGroupOpCache again;
  EXPECT_NO_THROW((void)materialize_nested_group_ops(chain(6), again));
}

TEST(NestedGroupOpTest, LiftSingleNestedIntersection) {
  const lexer::Expr l = re("a+"), r = re("[ab]b"), x = re("x"), y = re("y");
  const auto lifted = lift_single_nested_intersection(lexer::Expr::seq({x, both(l, r), y}));
  ASSERT_TRUE(lifted);
  EXPECT_EQ(*lifted, both(lexer::Expr::optimize(lexer::Expr::seq({x, l, y})),
                          lexer::Expr::optimize(lexer::Expr::seq({x, r, y}))));
  EXPECT_TRUE(
      lift_single_nested_intersection(lexer::Expr::seq({x, lexer::Expr::shared(both(l, r))})));
  EXPECT_FALSE(lift_single_nested_intersection(lexer::Expr::seq({both(l, r), both(r, l)})));
  EXPECT_FALSE(lift_single_nested_intersection(lexer::Expr::choice({x, both(l, r)})));
  EXPECT_FALSE(lift_single_nested_intersection(lexer::Expr::seq({x, y})));
}

TEST(NestedGroupOpTest, RebuildSingleVisibleGroupExpression) {
  const std::vector<lexer::Expr> g{A, B, C};
  const auto ok = rebuild_single_visible_group_expression(g, {{0, {1}}}, {{0, {2}}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, lexer::Expr::optimize(both(minus(A, B), C)));
  struct Bad {
    const char* name;
    lexer::GroupTable e, i;
  };
  const Bad bad[] = {{"key_1", {{1, {2}}}, {{0, {1}}}},
                     {"id_0", {{0, {0, 1}}}, {{0, {2}}}},
                     {"out_of_range", {{0, {1, 3}}}, {{0, {2}}}},
                     {"listed_twice", {{0, {1, 2}}}, {{0, {2}}}},
                     {"unused_group", {{0, {1}}}, {}}};
  for (const Bad& b : bad)
    EXPECT_FALSE(rebuild_single_visible_group_expression(g, b.e, b.i)) << b.name;
  EXPECT_FALSE(rebuild_single_visible_group_expression({}, {}, {}));
}

// ---- Shared duplicated operations.

// 64 partitions: `singletons` of one terminal (the first two repeat the
// nested A - B), the rest of two plain terminals.
std::pair<std::vector<lexer::Expr>, PartitionTerminalMap> partition_set(size_t singletons) {
  std::vector<lexer::Expr> exprs{minus(X, minus(A, B)), minus(Y, minus(A, B))};
  PartitionTerminalMap parts{{0, {0}}, {1, {1}}};
  for (uint32_t p = 2; p < 64; ++p) {
    const size_t n = p < singletons ? 1 : 2;
    for (size_t k = 0; k < n; ++k) {
      parts[p].push_back(exprs.size());
      exprs.push_back(lexer::Expr::u8seq(std::string(1 + (p + k) % 4, 'a')));
    }
  }
  return {exprs, parts};
}

TEST(SharedNestedGroupOpTest, ScanRunsOnlyWhenItCanPayOff) {
  {
    const auto [exprs, parts] = partition_set(48);  // 48 * 4 >= 64 * 3
    const auto shared = shared_duplicate_nested_group_op_cache(exprs, parts);
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->duplicated().size(), 1u);
    EXPECT_TRUE(shared->duplicated().contains(minus(A, B)));
  }
  {
    const auto [exprs, parts] = partition_set(47);
    ::testing::internal::CaptureStderr();
    ScopedEnv timing("KESTRUM_PROFILE_TOKENIZER_TIMING");
    EXPECT_FALSE(shared_duplicate_nested_group_op_cache(exprs, parts));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
  {
    // Forced scan, nothing repeated: no cache, a line with duplicated=0.
    const std::vector<lexer::Expr> exprs{minus(X, minus(A, B)), minus(Y, minus(A, C))};
    ScopedEnv force("KESTRUM_EXPERIMENT_PRODUCT_TRACE_SHARED_NESTED_GROUP_OPS");
    ScopedEnv timing("KESTRUM_PROFILE_TOKENIZER_TIMING");
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(shared_duplicate_nested_group_op_cache(exprs, {{0, {0}}, {1, {1}}}));
    const std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("[kestrum/profile][tokenizer] shared_duplicate_nested_ops partitions=2 "
                       "singleton_partitions=2 duplicated=0 scan_ms="),
              std::string::npos)
        << out;
  }
}

TEST(SharedNestedGroupOpTest, PrewarmedOperationsAreSharedHits) {
  const std::vector<lexer::Expr> exprs{minus(X, minus(A, B)), minus(Y, minus(A, B)), C};
  const PartitionTerminalMap parts{{0, {0, 2}}, {1, {1}}};
  ScopedEnv force("KESTRUM_EXPERIMENT_PRODUCT_TRACE_SHARED_NESTED_GROUP_OPS");
  const auto shared = shared_duplicate_nested_group_op_cache(exprs, parts);
  ASSERT_TRUE(shared);
  {
    // Before the prewarm a duplicated operation must not be compiled here.
    NestedGroupOpCache cache(shared);
    EXPECT_THROW((void)materialize_nested_group_ops(minus(A, B), cache),
                 InternalInvariantViolation);
  }
  prewarm_shared_duplicate_nested_group_ops(shared);
  EXPECT_TRUE(shared->is_fully_prewarmed());
  for (size_t t : {0u, 1u}) {
    NestedGroupOpCache cache(shared);
    (void)build_exclusion_compile_plan_with_labels_and_cache(std::span(&exprs[t], 1),
                                                             std::nullopt, cache);
    EXPECT_EQ(cache.hits, 1u);
    EXPECT_EQ(cache.misses, 0u);
  }
  // A partition compile: group g is terminal ids[g], whatever their order.
  const std::vector<size_t> ids{2, 0};
  const lexer::DFA dfa =
      compile_terminal_ids_with_shared_duplicate_cache(exprs, std::nullopt, ids, shared);
  for (const std::string& s : all_strings("abx", 5)) {
    Groups want;
    for (uint32_t g = 0; g < ids.size(); ++g)
      if (full_match(exprs[ids[g]], s)) want.insert(g);
    ASSERT_EQ(dfa_accepts(dfa, s), want) << s;
  }
}

TEST(SharedNestedGroupOpTest, NestedDuplicatesPrewarmInLayers) {
  const lexer::Expr d1 = minus(A, B);
  const lexer::Expr d2 = minus(X, d1);
  const lexer::Expr d3 = minus(Y, d2);
  const std::vector<lexer::Expr> exprs{minus(X, d3), minus(Y, lexer::Expr::seq({d3, re("x")}))};
  ScopedEnv force("KESTRUM_EXPERIMENT_PRODUCT_TRACE_SHARED_NESTED_GROUP_OPS");
  const auto shared = shared_duplicate_nested_group_op_cache(exprs, {{0, {0}}, {1, {1}}});
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->duplicated().size(), 3u);
  ScopedEnv timing("KESTRUM_PROFILE_TOKENIZER_TIMING");
  ::testing::internal::CaptureStderr();
  prewarm_shared_duplicate_nested_group_ops(shared);
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("shared_nested_prewarm entries=3 layers=3 elapsed_ms="), std::string::npos)
      << out;
  for (const lexer::Expr& d : {d1, d2, d3}) {
    const auto cell = shared->cell_if_duplicated(d);
    ASSERT_TRUE(cell && cell->get());
    expect_same_language(lexer::Expr::dfa(cell->get()), d);
  }
  EXPECT_FALSE(shared->cell_if_duplicated(C));
}

}  // namespace
}  // namespace kestrum::lexer_compiler
