// Token space and internal TSID space: the fallback chains over whichever
// table form is populated, derived inverse tables, the initial map and the
// possible-match queries (against a brute-force reading of the weight).
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "constraint/constraint.h"
#include "constraint/parser_state_map.h"
#include "constraint_fixture.h"
#include "weight/weight.h"

namespace kestrum::constraint {
namespace {

using constraint_testing::build_fixture;
using constraint_testing::vocab_pairs;
using U32s = std::vector<std::uint32_t>;
constexpr std::uint32_t kNone = 0xFFFFFFFFu;

std::vector<U32Range> ranges(const RangeSetU32& s) { return {s.ranges().begin(), s.ranges().end()}; }

TEST(TokenSpace, IdentitySpaceWithoutAnyMap) {
  Constraint c;
  EXPECT_EQ(c.internal_token_count(), 0u);
  EXPECT_TRUE(c.internal_token_universe().empty());
  EXPECT_EQ(c.internal_token_groups(), nullptr);

  std::vector<std::pair<std::uint32_t, std::string>> toks;
  for (std::uint32_t i = 0; i <= 99; ++i) toks.emplace_back(i, "x");
  c.token_bytes = token_bytes_map_from_pairs(vocab_pairs(toks));
  ASSERT_TRUE(c.with_end_tokens(U32s{5, 120}).ok());
  EXPECT_EQ(c.internal_token_count(), 121u);
  EXPECT_EQ(ranges(c.internal_token_universe()), (std::vector<U32Range>{{0, 120}}));
  EXPECT_EQ(c.final_internal_token_for_original(3), std::nullopt);  // no map at all
}

TEST(TokenSpace, CountFallbackChain) {
  Constraint c;
  // All-marker map: the count falls through to the identity rule, the
  // universe still follows the (non-empty) map.
  c.original_token_to_internal = {kNone, kNone};
  EXPECT_EQ(c.internal_token_count(), 0u);
  EXPECT_EQ(ranges(c.internal_token_universe()), (std::vector<U32Range>{{0, 0}}));
  c.original_token_to_internal = {2, kNone, 0};
  EXPECT_EQ(c.internal_token_count(), 3u);
  c.internal_token_buf_masks.resize(7);
  EXPECT_EQ(c.internal_token_count(), 7u);
  // Offsets whose last entry differs from the flat count are ignored.
  c.internal_token_buf_offsets = {0, 1, 2, 3, 4};
  EXPECT_EQ(c.internal_token_count(), 7u);
  c.backed_internal_token_buf_flat = BackedInternalTokenBufMasks{4};
  EXPECT_EQ(c.internal_token_count(), 4u);
  // A stored inverse wins over everything.
  c.internal_token_to_tokens = {{2}, {}, {0}, {}, {}, {}, {}, {}, {}};
  EXPECT_EQ(c.internal_token_count(), 9u);
  EXPECT_EQ(c.internal_token_groups(), &c.internal_token_to_tokens);
}

TEST(TokenSpace, DerivedGroupsAndFinalInternalIds) {
  Constraint c;
  c.original_token_to_internal = {1, kNone, 0, 1, 5};
  c.internal_token_buf_masks.resize(3);  // fixes the count at 3
  // Entry 5 of the map is at or above the count: an invariant failure.
  EXPECT_THROW((void)c.internal_token_groups(), InternalInvariantViolation);
  EXPECT_FALSE(c.deferred_internal_token_to_tokens.is_filled());
  c.original_token_to_internal[4] = 2;
  const auto* g = c.internal_token_groups();
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(*g, (std::vector<U32s>{{2}, {0, 3}, {4}}));
  EXPECT_TRUE(c.deferred_internal_token_to_tokens.is_filled());
  EXPECT_EQ(c.final_internal_token_for_original(3), 1u);
  EXPECT_EQ(c.final_internal_token_for_original(1), std::nullopt);
  EXPECT_EQ(c.final_internal_token_for_original(9), std::nullopt);
  c.original_token_to_internal[0] = 3;  // at the count
  EXPECT_EQ(c.final_internal_token_for_original(0), std::nullopt);
}

TEST(TokenSpace, PackedMapIsReadInPlaceAndUnpackedOnce) {
  Constraint c;
  auto b = original_token_map_artifact_serde::pack_fixed(U32s{0, kNone, 1});
  const std::size_t n = b.size();
  c.packed_original_token_to_internal = std::make_shared<const PackedOriginalTokenMap>(
      PackedOriginalTokenMap::parse_backed(SharedBytes(std::move(b)), 0, n).value());
  EXPECT_FALSE(c.deferred_original_token_to_internal.is_filled());
  EXPECT_EQ(c.internal_token_count(), 2u);  // rule 5 fills the cell
  EXPECT_EQ(c.final_internal_token_for_original(2), 1u);
  EXPECT_TRUE(c.deferred_original_token_to_internal.is_filled());
  EXPECT_EQ(*c.internal_token_groups(), (std::vector<U32s>{{0}, {2}}));
}

TEST(TsidSpace, ForwardInverseAndStartState) {
  Constraint c;
  c.state_to_internal_tsid = {2, kNone, 0};
  EXPECT_EQ(c.internal_tsid_count(), 3u);
  EXPECT_EQ(c.internal_tsid_groups(), (std::vector<U32s>{{2}, {}, {0}}));
  EXPECT_EQ(U32s(c.internal_tsids_for_state(1).begin(), c.internal_tsids_for_state(1).end()), U32s{kNone});
  EXPECT_TRUE(c.internal_tsids_for_state(3).empty());
  // The relation form answers first.
  c.state_internal_tsid_offsets = {0, 2, 2, 3};
  c.state_internal_tsids = {0, 2, 1};
  EXPECT_EQ(U32s(c.internal_tsids_for_state(0).begin(), c.internal_tsids_for_state(0).end()), (U32s{0, 2}));
  EXPECT_TRUE(c.internal_tsids_for_state(1).empty());
  EXPECT_EQ(c.tokenizer_start_state(), 0u);
  c.runtime_source_state_offset = 10;
  c.runtime_product_exact_source_states = {4, 0};
  EXPECT_EQ(c.tokenizer_start_state(), 14u);
  c.runtime_product_exact_source_states = {kNone};
  EXPECT_EQ(c.tokenizer_start_state(), 0u);
  EXPECT_FALSE(c.runtime_product_state_for_source_subset(U32s{1, 2}).has_value());
  c.runtime_product_state_by_source_subset[{1, 2}] = 7;
  EXPECT_EQ(c.runtime_product_state_for_source_subset(U32s{1, 2}), 7u);
  EXPECT_FALSE(c.runtime_product_state_for_source_subset(U32s{1}).has_value());
}

TEST(TsidSpace, DeferringTheInverseNeedsAnExactOneToOneForwardMap) {
  auto fx = build_fixture(R"(start: "a" "b")", {{0, "a"}});
  Constraint c = fx.constraint->clone();
  const std::uint32_t n = c.tokenizer->num_states();
  c.state_to_internal_tsid.clear();
  c.deferred_internal_tsid_to_states.reset();  // derived from the old forward map
  for (std::uint32_t s = 0; s < n; ++s) c.state_to_internal_tsid.push_back(s / 2);
  EXPECT_TRUE(c.can_defer_internal_tsid_inverse());
  c.internal_tsid_to_states = c.internal_tsid_groups();
  EXPECT_TRUE(c.can_defer_internal_tsid_inverse());
  c.internal_tsid_to_states[0].push_back(n - 1);  // lists a state twice
  EXPECT_FALSE(c.can_defer_internal_tsid_inverse());
  c.internal_tsid_to_states.clear();
  c.state_to_internal_tsid[0] = kNone;
  EXPECT_FALSE(c.can_defer_internal_tsid_inverse());
  c.state_to_internal_tsid[0] = 0;
  c.state_to_internal_tsid.pop_back();
  EXPECT_FALSE(c.can_defer_internal_tsid_inverse());
  c.state_to_internal_tsid.push_back(0);
  c.runtime_source_state_offset = 0;
  EXPECT_FALSE(c.can_defer_internal_tsid_inverse());
}

TEST(TokenSpace, InitialMapIsTheFirstStackUnderStateZero) {
  auto fx = build_fixture(R"(start: "a")", {{0, "a"}});
  ParserStateMap m = fx.constraint->initial_state_map();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].first, 0u);
  auto stacks = glr::to_stacks(m[0].second, 10);
  ASSERT_TRUE(stacks.has_value());
  ASSERT_EQ(stacks->size(), 1u);
  EXPECT_EQ((*stacks)[0].first, U32s{0});
  Constraint no_table = fx.constraint->clone();
  no_table.table.table.reset();
  EXPECT_THROW((void)no_table.initial_state_map(), InternalInvariantViolation);
}

TEST(TokenSpace, PossibleMatchQueriesAgreeWithTheWeight) {
  auto fx = build_fixture(R"(start: WORD
WORD: /[a-z]+/)",
                          {{0, "ab"}, {1, "c"}, {2, "9"}, {3, "abc"}, {4, ""}});
  Constraint c = fx.constraint->clone();
  const std::uint32_t n = c.tokenizer->num_states();
  for (std::uint32_t s = 0; s < n; ++s) c.state_to_internal_tsid.push_back(s);
  c.state_internal_tsid_offsets.clear();  // the relation the rebuild made answers first
  c.state_internal_tsids.clear();
  c.original_token_to_internal = {0, 1, 2, 0, 3};
  c.internal_token_buf_masks = {{{0, 9}}, {{0, 2}}, {}, {{0, 16}}};
  // Terminal 0 matches internal tokens 0 and 1 from state 0, nothing else.
  std::vector<TsidTokenSet> items;
  items.push_back(TsidTokenSet{0, RangeSetU32(0, 1)});
  c.possible_matches[0] = Weight::from_per_tsid_token_sets(items);

  EXPECT_EQ(c.possible_match_original_tokens_definitely_empty(0, 0), PossibleMatchEmptiness::Unknown);
  std::set<std::uint32_t> seen;
  EXPECT_FALSE(c.visit_possible_match_original_tokens(0, 0, [&](std::uint32_t t) { seen.insert(t); }));
  EXPECT_TRUE(seen.empty());
  c.possible_matches_complete = true;
  EXPECT_EQ(c.possible_match_original_tokens_definitely_empty(0, 0), PossibleMatchEmptiness::NotEmpty);
  EXPECT_TRUE(c.visit_possible_match_original_tokens(0, 0, [&](std::uint32_t t) { seen.insert(t); }));
  EXPECT_EQ(seen, (std::set<std::uint32_t>{0, 1, 3}));
  // A state past the tokenizer and a terminal without weight.
  EXPECT_EQ(c.possible_match_original_tokens_definitely_empty(n + 5, 0), PossibleMatchEmptiness::DefinitelyEmpty);
  seen.clear();
  EXPECT_TRUE(c.visit_possible_match_original_tokens(0, 1, [&](std::uint32_t t) { seen.insert(t); }));
  EXPECT_TRUE(seen.empty());
  // Token 1 of the weight has no output bits: only its own range is dead.
  c.possible_matches[0] = Weight::from_per_tsid_token_sets(std::vector<TsidTokenSet>{{0, RangeSetU32(2, 2)}});
  EXPECT_EQ(c.possible_match_original_tokens_definitely_empty(0, 0), PossibleMatchEmptiness::DefinitelyEmpty);
  // Without token bytes the longest token is 0 bytes: definitely empty.
  c.token_bytes = empty_token_bytes_map();
  EXPECT_EQ(c.possible_match_original_tokens_definitely_empty(0, 0), PossibleMatchEmptiness::DefinitelyEmpty);
}

TEST(TokenSpace, ConcurrentFirstReadersShareOneDerivedTable) {
  Constraint c;
  for (std::uint32_t i = 0; i < 5000; ++i) c.original_token_to_internal.push_back(i % 97);
  std::vector<const std::vector<U32s>*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] { seen[t] = c.internal_token_groups(); });
  for (auto& th : threads) th.join();
  for (const auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(seen[0]->size(), 97u);
  EXPECT_EQ((*seen[0])[3].front(), 3u);
}

TEST(TokenSpace, StaticExclusionStateOfAPlainConstraintIsTheState) {
  Constraint c;
  EXPECT_EQ(c.static_exclusion_state(42), 42u);
}

}  // namespace
}  // namespace kestrum::constraint
