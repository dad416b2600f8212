// Partition ids, residual strategies and the partitioned tokenizer build.
#include "compiler/tokenizer_build.h"

#include <gtest/gtest.h>

#include <random>

#include "compiler/grammar_test_support.h"
#include "compiler/terminal_factoring.h"
#include "lexer_compiler/regex_build.h"
#include "support/scoped_env.h"

namespace kestrum::compiler {
namespace {

using grammar::GrammarDef;
using grammar::Terminal;
using kestrum::test_support::ScopedEnv;

GrammarDef with_terminals(std::vector<Terminal> terminals) {
  GrammarDef g;
  g.terminals = std::move(terminals);
  return g;
}

TEST(LexerPartitionIds, ResidualClassesAndNames) {
  GrammarDef g = with_terminals({Terminal::literal(0, "a"), Terminal::pattern(1, "b+", false),
                                 Terminal::literal(2, "c"), Terminal::literal(3, "d"),
                                 Terminal::literal(4, "e")});
  g.lexer_partitions = {{0, "p"}, {1, "default"}, {2, "p"}, {4, "q"}};
  g.residual_isolation_classes = {{4, 9}};
  const ResidualClasses classes = lexer_residual_isolation_classes(g);
  EXPECT_EQ(classes, (ResidualClasses{std::nullopt, std::nullopt, std::nullopt, std::nullopt, 9}));
  // "named:p" 0, "named:default" 1 (not the key "default"), "default" 2,
  // the residual class beats the named partition.
  EXPECT_EQ(lexer_partition_ids_with_residual_classes(g, false, classes),
            (std::vector<uint32_t>{0, 1, 0, 2, 3}));
  EXPECT_EQ(lexer_partition_ids_with_residual_classes(g, true, classes),
            (std::vector<uint32_t>{0, 1, 2, 3, 4}));
  try {
    lexer_partition_ids_with_residual_classes(g, false, ResidualClasses(2));
    ADD_FAILURE() << "no failure";
  } catch (const InternalInvariantViolation& v) {
    EXPECT_EQ(v.message, "one residual-isolation entry is required per terminal");
  }
}

std::vector<Terminal> literals(size_t n, uint32_t first_id = 0) {
  std::vector<Terminal> out;
  for (size_t i = 0; i < n; ++i) out.push_back(Terminal::literal(first_id + i, "l" + std::to_string(i)));
  return out;
}

TEST(LexerPartitionIds, DynamicHybrid) {
  ScopedEnv unset("KESTRUM_DYNAMIC_LITERAL_GROUP_MIN_SIZE", nullptr);
  {
    // 63 literals in a named group and a pattern: every terminal alone.
    GrammarDef g = with_terminals(literals(63));
    g.terminals.push_back(Terminal::pattern(63, "x+", false));
    for (uint32_t i = 0; i < 63; ++i) g.lexer_partitions[i] = "kw";
    const auto ids = lexer_partition_ids_dynamic_hybrid(g, lexer_residual_isolation_classes(g), true);
    for (uint32_t i = 0; i < 64; ++i) EXPECT_EQ(ids[i], i);
  }
  {
    // 64 literals stay one group; the pattern is alone, numbered by first
    // occurrence.
    GrammarDef g = with_terminals({Terminal::pattern(0, "x+", false)});
    for (const Terminal& t : literals(64, 1)) g.terminals.push_back(t);
    auto ids = lexer_partition_ids_dynamic_hybrid(g, lexer_residual_isolation_classes(g), true);
    EXPECT_EQ(ids[0], 0u);
    for (uint32_t i = 1; i < 65; ++i) EXPECT_EQ(ids[i], 1u);
    // A residual class takes a literal out of its group (and out of its count).
    g.residual_isolation_classes = {{1, 3}};
    ids = lexer_partition_ids_dynamic_hybrid(g, lexer_residual_isolation_classes(g), true);
    EXPECT_EQ(ids[1], 1u);
    for (uint32_t i = 2; i < 65; ++i) EXPECT_EQ(ids[i], i);  // 63 left: small
  }
  for (const char* value : {"1", "0"}) {
    ScopedEnv min("KESTRUM_DYNAMIC_LITERAL_GROUP_MIN_SIZE", value);
    EXPECT_EQ(dynamic_literal_group_min_size(), 1u);
    GrammarDef g = with_terminals(literals(3));
    EXPECT_EQ(lexer_partition_ids_dynamic_hybrid(g, lexer_residual_isolation_classes(g), true),
              (std::vector<uint32_t>{0, 0, 0}));
  }
  {
    // Non-literal singletons off: the plain partitioning without singletons.
    GrammarDef g = with_terminals({Terminal::pattern(0, "a+", false), Terminal::literal(1, "b"),
                                   Terminal::pattern(2, "c+", false)});
    g.lexer_partitions = {{2, "n"}};
    const ResidualClasses classes = lexer_residual_isolation_classes(g);
    EXPECT_EQ(lexer_partition_ids_dynamic_hybrid(g, classes, false),
              lexer_partition_ids_with_residual_classes(g, false, classes));
    EXPECT_EQ(lexer_partition_ids_dynamic_hybrid(g, classes, false), (std::vector<uint32_t>{0, 0, 1}));
  }
  for (const std::pair<const char*, uint64_t> c : {std::pair{" +7 ", uint64_t{7}}, {"-3", 64}, {"x", 64}, {"", 64}}) {
    ScopedEnv min("KESTRUM_DYNAMIC_LITERAL_GROUP_MIN_SIZE", c.first);
    EXPECT_EQ(dynamic_literal_group_min_size(), c.second) << c.first;
  }
}

TEST(ResidualStrategy, Choice) {
  auto singletons = [](uint32_t n) {
    std::vector<uint32_t> ids(n);
    for (uint32_t i = 0; i < n; ++i) ids[i] = i;
    return ids;
  };
  ScopedEnv trace_unset("KESTRUM_L1_PRODUCT_TRACE_TERMINAL_RESIDUALS", nullptr);
  ScopedEnv direct_unset("KESTRUM_L1_DIRECT_TERMINAL_RESIDUALS", nullptr);
  {
    const ResidualStrategy s = choose_residual_strategy(singletons(47), true);
    EXPECT_EQ(s.partitions, 0u);
    EXPECT_TRUE(s.product_trace);
    EXPECT_FALSE(s.direct);
  }
  {
    const ResidualStrategy s = choose_residual_strategy(singletons(48), true);
    EXPECT_EQ(s.partitions, 48u);
    EXPECT_EQ(s.singleton_partitions, 48u);
    EXPECT_TRUE(s.direct_by_partition_topology);
    EXPECT_TRUE(s.direct);
    EXPECT_FALSE(s.product_trace);
  }
  {
    // 60 partitions, 53 singletons: 530 < 540, no topology.
    std::vector<uint32_t> ids = singletons(53);
    for (uint32_t p = 53; p < 60; ++p) ids.insert(ids.end(), {p, p});
    const ResidualStrategy s = choose_residual_strategy(ids, true);
    EXPECT_EQ(s.partitions, 60u);
    EXPECT_EQ(s.singleton_partitions, 53u);
    EXPECT_FALSE(s.direct_by_partition_topology);
    EXPECT_TRUE(s.product_trace);
  }
  EXPECT_FALSE(choose_residual_strategy(singletons(3), false).product_trace);
  {
    ScopedEnv direct("KESTRUM_L1_DIRECT_TERMINAL_RESIDUALS", "1");
    EXPECT_TRUE(choose_residual_strategy(singletons(3), false).direct);
    const ResidualStrategy s = choose_residual_strategy(singletons(3), true);
    EXPECT_TRUE(s.product_trace);
    EXPECT_FALSE(s.direct);
  }
  ScopedEnv trace_off("KESTRUM_L1_PRODUCT_TRACE_TERMINAL_RESIDUALS", "false");
  EXPECT_FALSE(choose_residual_strategy(singletons(3), true).product_trace);
}

// Every partitioning compiles to a tokenizer whose language per terminal,
// from the start, equals the unpartitioned build's.
TEST(PartitionedTokenizerBuild, EqualsTheUnpartitionedTokenizer) {
  GrammarDef g = with_terminals({Terminal::literal(0, "if"), Terminal::pattern(1, "[a-z]+", false),
                                 Terminal::pattern(2, "[0-9]+", false), Terminal::literal(3, "="),
                                 Terminal::pattern(4, "i[a-f]*", false), Terminal::literal(5, "iff")});
  const std::vector<lexer::Expr> exprs = prepare_factored_terminal_expressions(g);
  auto shared = std::make_shared<const std::vector<lexer::Expr>>(exprs);
  const tokenizer::Tokenizer reference = lexer_compiler::build_regex(exprs).into_tokenizer(6, shared);

  std::vector<std::string> samples;
  const std::string alphabet = "if=0a9ez";
  std::vector<std::string> frontier{""};
  for (int len = 0; len < 4; ++len) {
    std::vector<std::string> next;
    for (const std::string& s : frontier)
      for (char c : alphabet) next.push_back(s + c);
    samples.insert(samples.end(), next.begin(), next.end());
    frontier = std::move(next);
  }
  auto matches = [](const tokenizer::Tokenizer& t, const std::string& s) {
    auto r = t.execute_from_state(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()), 0);
    std::set<std::pair<uint32_t, size_t>> out;
    for (const auto& m : r.matches) out.insert({m.id, m.width});
    return out;
  };
  const std::vector<std::string> labels = {"if", "name", "num", "eq", "ihex", "iff"};
  const ResidualClasses classes(6);
  const std::vector<std::vector<uint32_t>> partitionings = {
      {0, 0, 0, 0, 0, 0}, {0, 1, 2, 3, 4, 5}, {0, 1, 1, 0, 2, 0}};
  for (const auto& ids : partitionings)
    for (bool with_labels : {false, true})
      for (std::optional<bool> adaptive : {std::optional<bool>(), std::optional<bool>(false)}) {
        const tokenizer::Tokenizer t = build_tokenizer_from_exprs_partitioned_impl_with_trace_policy(
            exprs, with_labels ? &labels : nullptr, ids, with_labels ? &classes : nullptr, adaptive,
            false, true);
        EXPECT_EQ(t.num_terminals, 6u);
        ASSERT_TRUE(t.exprs);
        EXPECT_EQ(*t.exprs, exprs);
        for (const std::string& s : samples) EXPECT_EQ(matches(t, s), matches(reference, s)) << s;
      }
}

TEST(PartitionedTokenizerBuild, DiagnosticLines) {
  GrammarDef g = with_terminals({Terminal::literal(0, "a"), Terminal::literal(1, "b")});
  const std::vector<lexer::Expr> exprs = prepare_factored_terminal_expressions(g);
  const std::vector<uint32_t> ids = {0, 1};
  {
    ScopedEnv detail("KESTRUM_PROFILE_TOKENIZER_DETAIL", "");
    testing::internal::CaptureStderr();
    build_tokenizer_from_exprs_partitioned_impl_with_trace_policy(exprs, nullptr, ids, nullptr,
                                                                  std::nullopt, false, true);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[kestrum/profile][l1_residual_strategy] partitions=0 singleton_partitions=0 "
                       "product_trace=false direct=false direct_by_partition_topology=false\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("[kestrum/profile][tokenizer] partitioned_build_done terminals=2 partitions=2 "
                       "elapsed_ms="),
              std::string::npos)
        << err;
  }
  ScopedEnv detail("KESTRUM_PROFILE_TOKENIZER_DETAIL", nullptr);
  ScopedEnv l1("KESTRUM_PROFILE_L1_IMPLEMENTATIONS", "0");
  testing::internal::CaptureStderr();
  build_tokenizer_from_exprs_partitioned_impl_with_trace_policy(exprs, nullptr, ids, nullptr,
                                                                std::nullopt, false, true);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("l1_residual_strategy"), std::string::npos);
  EXPECT_EQ(err.find("partitioned_build_done"), std::string::npos);
}

}  // namespace
}  // namespace kestrum::compiler
