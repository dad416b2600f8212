// The runtime cache rebuild: the parse-table indexes and the lexer-state
// relation against brute force over the record, the product-state map,
// and reuse of consistent tables.
#include <gtest/gtest.h>

#include <random>

#include "constraint/constraint.h"
#include "constraint_fixture.h"
#include "support/scoped_env.h"

namespace kestrum::constraint {
namespace {

using constraint_testing::build_record;
using constraint_testing::lark_grammar;
using constraint_testing::vocab_pairs;
using U32s = std::vector<std::uint32_t>;
constexpr std::uint32_t kNone = 0xFFFFFFFFu;

Constraint record_of(const char* lark) {
  return build_record(lark_grammar(lark), Vocab::create(vocab_pairs({{0, "a"}, {1, "b"}})));
}

TEST(RuntimeRebuild, TableIndexesMatchTheirDefinitionsOverTheTable) {
  Constraint c = record_of(R"(start: x+
x: "a" | "b" x "a")");
  c.table.table->unconditional_advance.clear();
  c.table.table->guarded_shift_index.clear();
  c.rebuild_runtime_caches_impl(false, std::nullopt);
  const parse_table::GLRTable& t = *c.table.table;
  ASSERT_EQ(t.unconditional_advance.size(), t.action.size());
  for (std::size_t s = 0; s < t.action.size(); ++s) {
    EXPECT_EQ(t.unconditional_advance[s], parse_table::action_unconditional_advance_row(t.action[s], t.num_terminals));
  }
  ASSERT_EQ(t.guarded_shift_index.size(), t.num_states);
  for (std::size_t s = 0; s < t.action.size(); ++s)
    EXPECT_EQ(t.guarded_shift_index[s], parse_table::guarded_shift_row_index(t.action[s]));
  EXPECT_TRUE(c.tokenizer_has_epsilon_transitions == c.tokenizer->has_epsilon_transitions());
}

TEST(RuntimeRebuild, DirectRegularTableGetsEmptyGuardMaps) {
  Constraint c = record_of(R"(start: "a")");
  parse_table::GLRTable t;
  t.num_states = 4;
  t.num_terminals = 2;
  c.table.table = t;
  c.rebuild_runtime_caches_impl(false, std::nullopt);
  EXPECT_EQ(c.table.table->guarded_shift_index.size(), 4u);
  for (const auto& m : c.table.table->guarded_shift_index) EXPECT_TRUE(m.empty());
}

TEST(RuntimeRebuild, RecordWithoutParserStopsWithTheMutationMessage) {
  Constraint c = record_of(R"(start: "a")");
  c.table.table.reset();
  try {
    c.rebuild_runtime_caches_impl(false, std::nullopt);
    FAIL() << "no stop";
  } catch (const InternalInvariantViolation& v) {
    EXPECT_EQ(v.message, kLrTableMutationForbidden);
  }
}

// Brute force: state s lists t when s is in group t or s maps to t.
std::vector<U32s> relation_reference(const Constraint& c, std::uint32_t states) {
  std::vector<U32s> rows(states);
  for (std::uint32_t t = 0; t < c.internal_tsid_to_states.size(); ++t)
    for (std::uint32_t s : c.internal_tsid_to_states[t])
      if (s < states) rows[s].push_back(t);
  for (std::uint32_t s = 0; s < states && s < c.state_to_internal_tsid.size(); ++s)
    rows[s].push_back(c.state_to_internal_tsid[s]);
  for (auto& r : rows) {
    std::sort(r.begin(), r.end());
    r.erase(std::unique(r.begin(), r.end()), r.end());
  }
  return rows;
}

TEST(RuntimeRebuild, LexerStateRelationAgainstBruteForce) {
  std::mt19937 rng(11);
  for (int round = 0; round < 30; ++round) {
    Constraint c = record_of(R"(start: "a" "b"+)");
    const std::uint32_t n = c.tokenizer->num_states();
    const std::uint32_t tsids = 1 + rng() % 4;
    c.state_to_internal_tsid.clear();
    for (std::uint32_t s = 0; s < n; ++s) c.state_to_internal_tsid.push_back(rng() % 5 == 0 ? kNone : rng() % tsids);
    c.internal_tsid_to_states.assign(tsids, {});
    for (std::uint32_t s = 0; s < n + 2; ++s)  // states past the tokenizer are skipped
      if (rng() % 3 == 0) c.internal_tsid_to_states[rng() % tsids].push_back(s);
    c.rebuild_runtime_caches_impl(false, std::nullopt);
    const auto want = relation_reference(c, n);
    ASSERT_EQ(c.state_internal_tsid_offsets.size(), n + 1u);
    for (std::uint32_t s = 0; s < n; ++s) {
      auto got = c.internal_tsids_for_state(s);
      EXPECT_EQ(U32s(got.begin(), got.end()), want[s]) << "state " << s;
    }
  }
}

TEST(RuntimeRebuild, RelationShortcutsKeepConsistentTables) {
  Constraint c = record_of(R"(start: "a" "b"+)");
  const std::uint32_t n = c.tokenizer->num_states();
  c.runtime_source_state_offset.reset();
  c.state_to_internal_tsid.clear();
  for (std::uint32_t s = 0; s < n; ++s) c.state_to_internal_tsid.push_back(s);
  c.rebuild_runtime_caches_impl(false, std::nullopt);
  EXPECT_TRUE(c.state_internal_tsid_offsets.empty());  // one-to-one map suffices
  c.state_internal_tsid_offsets = {kNone};
  c.rebuild_runtime_caches_impl(false, std::nullopt);
  EXPECT_EQ(c.state_internal_tsid_offsets, U32s{kNone});  // the marker form stays
}

TEST(RuntimeRebuild, ProductStateMap) {
  struct Case {
    std::optional<std::uint32_t> offset;
    U32s offsets, sources, exact;
    std::optional<std::uint32_t> offset_after;
    std::size_t entries;
  };
  const Case cases[] = {
      {2, {0, 2, 3}, {1, 4, 7}, {kNone, 1}, 2, 2},
      {0, {9}, {}, {}, 0, 0},
      {0, {}, {}, {}, std::nullopt, 0},             // inconsistent: dropped
      {2, {0, 2, 1}, {1, 4, 7}, {0, 1}, std::nullopt, 0},  // end before start
      {2, {0, 2, 9}, {1, 4, 7}, {0, 1}, std::nullopt, 0},  // end past the sources
  };
  for (const Case& k : cases) {
    Constraint c = record_of(R"(start: "a")");
    c.runtime_source_state_offset = k.offset;
    c.runtime_product_source_offsets = k.offsets;
    c.runtime_product_source_states = k.sources;
    c.runtime_product_exact_source_states = k.exact;
    c.rebuild_runtime_caches_impl(false, std::nullopt);
    EXPECT_EQ(c.runtime_source_state_offset, k.offset_after);
    EXPECT_EQ(c.runtime_product_state_by_source_subset.size(), k.entries);
  }
  Constraint c = record_of(R"(start: "a")");
  c.runtime_source_state_offset = 2;
  c.runtime_product_source_offsets = {0, 2, 3};
  c.runtime_product_source_states = {1, 4, 7};
  c.runtime_product_exact_source_states = {kNone, 1};
  c.rebuild_runtime_caches_impl(false, std::nullopt);
  EXPECT_EQ(c.runtime_product_state_for_source_subset(U32s{1, 4}), 0u);
  EXPECT_EQ(c.runtime_product_state_for_source_subset(U32s{7}), 1u);
  EXPECT_EQ(c.tokenizer_start_state(), 0u);
}

TEST(RuntimeRebuild, FastTokenizerTableIsReusedWhenItFits) {
  Constraint c = record_of(R"(start: "a" "b"+)");
  c.rebuild_runtime_caches_impl(false, std::nullopt);
  const auto* first = c.tokenizer_fast_transitions.get_if<FastTokenizerTransitions::Flat16>();
  ASSERT_NE(first, nullptr);
  const void* cells = first->transitions.get();
  c.rebuild_runtime_caches_impl(false, std::nullopt);
  EXPECT_EQ(c.tokenizer_fast_transitions.get_if<FastTokenizerTransitions::Flat16>()->transitions.get(), cells);
  c.tokenizer_fast_transitions = FastTokenizerTransitions(FastTokenizerTransitions::Fallback{c.tokenizer->num_states() + 1});
  c.rebuild_runtime_caches_impl(false, std::nullopt);
  EXPECT_STREQ(c.tokenizer_fast_transitions.form_name(), "Flat16");
}

TEST(RuntimeRebuild, ProfileLinesUnderTheCompileProfileSwitch) {
  Constraint c = record_of(R"(start: "a")");
  {
    test_support::ScopedEnv env("KESTRUM_PROFILE_COMPILE_SUMMARY", "");
    testing::internal::CaptureStderr();
    c.rebuild_runtime_caches_impl(false, std::nullopt);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[kestrum/profile][runtime_finalize_guarded_split] guarded_index_ms="), std::string::npos);
    EXPECT_NE(err.find("[kestrum/profile][runtime_finalize] terminal_live_ms=0.000 guarded_shift_ms="),
              std::string::npos);
    EXPECT_NE(err.find(" total_ms="), std::string::npos);
  }
  testing::internal::CaptureStderr();
  c.rebuild_runtime_caches_impl(false, std::nullopt);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace kestrum::constraint
