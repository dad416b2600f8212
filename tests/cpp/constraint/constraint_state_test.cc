// State start, copy and acceptance of a fresh state.
#include "constraint/constraint_state.h"

#include <gtest/gtest.h>

#include "constraint_fixture.h"
#include "support/scoped_env.h"

namespace kestrum::constraint {
namespace {

using constraint_testing::build_fixture;

TEST(ConstraintState, DynamicStartHoldsTheFirstStackUnderTheStartState) {
  auto fx = build_fixture(R"(start: "a" "b"+)", {{0, "a"}, {1, "b"}});
  ConstraintState s = fx.constraint->start();
  ASSERT_EQ(s.parser_states.size(), 1u);
  EXPECT_EQ(s.parser_states[0].first, 0u);
  EXPECT_FALSE(s.is_rejected());
  EXPECT_FALSE(s.is_accepting());
  EXPECT_EQ(s.generation, 0u);
  EXPECT_FALSE(s.cached_mask().has_value());  // a dynamic start is not prefilled
  auto stacks = s.debug_parser_stacks();
  ASSERT_TRUE(stacks.ok());
  ASSERT_EQ(stacks->size(), 1u);
  EXPECT_EQ((*stacks)[0].second.size(), 1u);
  EXPECT_EQ((*stacks)[0].second[0].first, (std::vector<std::uint32_t>{0}));
}

TEST(ConstraintState, StaticStartBuildsTheSameFirstMap) {
  auto fx = build_fixture(R"(start: "a" "b"+)", {{0, "a"}, {1, "b"}});
  Constraint stat = fx.constraint->clone();
  stat.runtime_backend = ConstraintRuntimeBackend::Static;
  ConstraintState s = stat.start();
  ASSERT_EQ(s.parser_states.size(), 1u);
  EXPECT_EQ(s.parser_states[0].first, 0u);
  EXPECT_EQ(s.commit_buffers.flat_frontier.frontier_reservation, 256u);
  stat.prime_initial_commit_hot_path();  // no mask cached yet: returns at once
}

TEST(ConstraintState, AcceptanceOfTheEmptyInputFollowsTheGrammar) {
  struct Case {
    const char* lark;
    bool accepting;
  };
  const Case cases[] = {
      {R"(start: "a"*)", true},
      {R"(start: "a"+)", false},
      {R"(start: "a"? "b"?)", true},
  };
  for (const Case& k : cases) {
    auto fx = build_fixture(k.lark, {{0, "a"}, {1, "b"}});
    EXPECT_EQ(fx.constraint->start().is_accepting(), k.accepting) << k.lark;
  }
}

TEST(ConstraintState, CopySharesStacksButNoMutablePart) {
  auto fx = build_fixture(R"(start: "a" "b"+)", {{0, "a"}, {1, "b"}});
  ConstraintState s = fx.constraint->start();
  s.generation = 5;
  s.store_cached_mask(MaskCacheData{{1u}, {}, 5});
  ConstraintState copy = s.clone();
  EXPECT_EQ(copy.generation, 5u);
  EXPECT_EQ(copy.terminated, s.terminated);
  EXPECT_FALSE(copy.cached_mask().has_value());
  EXPECT_TRUE(s.cached_mask().has_value());
  EXPECT_FALSE(copy.shares_mask_scratch_with(s));
  ASSERT_EQ(copy.parser_states.size(), 1u);
  EXPECT_EQ(copy.parser_states[0].second.root.id(), s.parser_states[0].second.root.id());
  // Terminated states are accepting whatever they hold.
  copy.terminated = true;
  copy.parser_states.clear();
  EXPECT_TRUE(copy.is_accepting());
  EXPECT_TRUE(copy.is_rejected());
}

TEST(ConstraintState, DynamicPreallocationIs32OnlyForPlainUnambiguousRecords) {
  auto fx = build_fixture(R"(start: "a" "b"+)", {{0, "a"}, {1, "b"}});
  EXPECT_EQ(dynamic_flat_frontier_preallocation(*fx.constraint), 32u);
  EXPECT_EQ(fx.constraint->start().commit_buffers.flat_frontier.frontier_reservation, 32u);
  Constraint stat = fx.constraint->clone();
  stat.runtime_backend = ConstraintRuntimeBackend::Static;
  EXPECT_EQ(dynamic_flat_frontier_preallocation(stat), 256u);
  Constraint no_table = fx.constraint->clone();
  no_table.table.table.reset();
  EXPECT_THROW(dynamic_flat_frontier_preallocation(no_table), InternalInvariantViolation);
}

TEST(ConstraintState, LazyMaskScratchRuleComparesBytesExactly) {
  struct Case {
    std::optional<std::string> raw;
    bool lazy;
  };
  const Case cases[] = {{std::nullopt, true}, {"1", true},   {"true", true}, {"TRUE", false},
                        {" 1", false},        {"yes", false}, {"0", false},   {"", false}};
  for (const Case& k : cases)
    EXPECT_EQ(lazy_mask_stacks_rule(k.raw), k.lazy) << (k.raw ? *k.raw : "<unset>");
  EXPECT_EQ(CommitBuffers::for_mask_only_shadow().flat_frontier.stack_reservation,
            lazy_mask_stacks() ? 0u : 64u);
}

TEST(ConstraintState, MaskScratchIsSizedFromTheRecord) {
  Constraint c;
  c.internal_token_dense_words = 3;
  MaskScratch m = MaskScratch::for_constraint(c);
  EXPECT_EQ(m.dense_acc, (std::vector<std::uint64_t>(3, 0)));
  EXPECT_EQ(m.output_words.capacity(), 0u);  // no body tokens
  EXPECT_TRUE(m.component_scratches.empty());
  Constraint none;
  EXPECT_TRUE(MaskScratch::for_constraint(none).dense_acc.empty());
}

TEST(ConstraintState, ClearKeepsParserCachesResetDropsThem) {
  CommitBuffers b = CommitBuffers::with_flat_frontier_preallocation(256);
  b.admission_cache.push_back(ParserAdmissionCacheEntry{});
  b.stacks_by_state[3] = ParseGss();
  b.clear_all();
  EXPECT_EQ(b.admission_cache.size(), 1u);
  EXPECT_TRUE(b.stacks_by_state.empty());
  b.reset_all();
  EXPECT_TRUE(b.admission_cache.empty());
}

}  // namespace
}  // namespace kestrum::constraint
