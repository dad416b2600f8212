// The record: assembly by hand through the fixture, copy rules, end tokens,
// mask length and body token queries.
#include "constraint/constraint.h"

#include <gtest/gtest.h>

#include "constraint_fixture.h"

namespace kestrum::constraint {
namespace {

using constraint_testing::build_fixture;
using constraint_testing::build_record;
using constraint_testing::lark_grammar;
using constraint_testing::vocab_pairs;

TEST(ConstraintRecord, FixtureAssemblesTheDynamicRoad) {
  auto fx = build_fixture(R"(start: "a" "b"+)", {{0, "a"}, {1, "b"}, {2, "ab"}, {3, ""}});
  const Constraint& c = *fx.constraint;
  EXPECT_EQ(c.runtime_backend, ConstraintRuntimeBackend::Dynamic);
  ASSERT_TRUE(c.table.table.has_value());
  EXPECT_EQ(c.token_bytes, fx.vocab.shared_entries());
  EXPECT_EQ(*c.empty_byte_token_ids, (std::vector<std::uint32_t>{3}));
  EXPECT_EQ(c.tokenizer_fast_transitions.state_count(), c.tokenizer->num_states());
  // The debug print names all fields in order, first and last included.
  const std::string dbg = c.debug_string();
  EXPECT_EQ(dbg.rfind("Constraint { end_tokens: []", 0), 0u);
  EXPECT_NE(dbg.find("deferred_table_rules: OnceCell(<uninit>) }"), std::string::npos);
  EXPECT_LT(dbg.find("seed_universe_dense"), dbg.find("dwa_fast_transitions"));
}

TEST(ConstraintRecord, CopyCarriesFilledCellsOnlyAndSharesTheSeedCache) {
  auto def = lark_grammar(R"(start: "x")");
  Vocab v = Vocab::create(vocab_pairs({{0, "x"}, {1, "y"}}));
  Constraint src = build_record(def, v);
  src.original_token_to_internal.clear();
  auto packed_bytes = original_token_map_artifact_serde::pack_fixed(std::vector<std::uint32_t>{1, 0});
  src.packed_original_token_to_internal = std::make_shared<const PackedOriginalTokenMap>(
      PackedOriginalTokenMap::parse_backed(SharedBytes(std::move(packed_bytes)), 0, 11).value());

  // Empty cells stay empty in the copy; filling one side leaves the other.
  Constraint early = src.clone();
  EXPECT_FALSE(early.deferred_original_token_to_internal.is_filled());
  (void)early.original_token_map();
  EXPECT_TRUE(early.deferred_original_token_to_internal.is_filled());
  EXPECT_FALSE(src.deferred_original_token_to_internal.is_filled());

  // A filled cell is copied as a filled, private copy.
  (void)src.original_token_map();
  Constraint late = src.clone();
  ASSERT_TRUE(late.deferred_original_token_to_internal.is_filled());
  EXPECT_EQ(*late.deferred_original_token_to_internal.get(), (std::vector<std::uint32_t>{1, 0}));
  EXPECT_NE(late.deferred_original_token_to_internal.get(), src.deferred_original_token_to_internal.get());

  // Field 85: one cache for all copies.
  {
    std::lock_guard<std::mutex> lock(late.seed_terminal_dense_fallback->mutex);
    late.seed_terminal_dense_fallback->map[{1, 2}] = empty_shared_u64s();
  }
  EXPECT_EQ(src.seed_terminal_dense_fallback->map.count({1, 2}), 1u);

  // Shared payloads stay shared.
  src.boundary_trigger.value = BoundaryTrigger::Tokens{make_shared_u32s({4, 9})};
  Constraint third = src.clone();
  EXPECT_EQ(std::get<BoundaryTrigger::Tokens>(third.boundary_trigger.value).ids,
            std::get<BoundaryTrigger::Tokens>(src.boundary_trigger.value).ids);
  EXPECT_EQ(third.tokenizer, src.tokenizer);
  EXPECT_EQ(third.boundary_trigger.debug_string(), "Tokens([4, 9])");
}

TEST(ConstraintRecord, EndTokensAreSortedAndRepeatsRefused) {
  Constraint c;
  c.serialized_artifact_cache = std::make_shared<const std::vector<std::uint8_t>>(3, 1);
  ASSERT_TRUE(c.with_end_tokens(std::vector<std::uint32_t>{7, 2}).ok());
  EXPECT_EQ(*c.end_tokens, (std::vector<std::uint32_t>{2, 7}));
  EXPECT_NE(c.serialized_artifact_cache, nullptr);  // a cached saved form stays
  auto dup = c.with_end_tokens(std::vector<std::uint32_t>{5, 3, 5});
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().display(), "Compilation error: duplicate end-token ID");
  ASSERT_TRUE(c.with_end_tokens(std::vector<std::uint32_t>{4000000000u}).ok());
  ASSERT_TRUE(c.with_end_tokens({}).ok());
  EXPECT_TRUE(c.end_tokens->empty());
}

TEST(ConstraintRecord, MaskLengthFromBodyAndEndTokens) {
  struct Case {
    std::vector<std::pair<std::uint32_t, std::string>> tokens;
    std::vector<std::uint32_t> ends;
    std::uint32_t words;
  };
  const Case cases[] = {
      {{}, {}, 0},
      {{}, {31}, 1},
      {{}, {32}, 2},
      {{{31, "a"}}, {31}, 1},
      {{{31, "a"}}, {32}, 2},
      {{{0, "a"}, {64, "b"}}, {}, 3},
      {{{0, "a"}}, {95}, 3},
  };
  for (const Case& k : cases) {
    Constraint c;
    c.token_bytes = token_bytes_map_from_pairs(vocab_pairs(k.tokens));
    ASSERT_TRUE(c.with_end_tokens(k.ends).ok());
    EXPECT_EQ(c.mask_len(), k.words) << k.tokens.size() << " tokens, " << k.ends.size() << " ends";
  }
}

TEST(ConstraintRecord, BodyTokensCountSpecialTokensUnlessBoundToAnOpenSlot) {
  std::vector<std::pair<std::uint32_t, std::string>> tokens;
  for (std::uint32_t i = 0; i < 100; ++i) tokens.emplace_back(i, "t" + std::to_string(i));
  Constraint c;
  c.token_bytes = token_bytes_map_from_pairs(vocab_pairs(tokens));
  c.special_token_terminals = {{/*terminal*/ 4, /*token*/ 150}};
  EXPECT_EQ(c.body_max_original_token_id(), 150u);
  EXPECT_TRUE(c.has_special_token_id(150));
  c.late_grammar_slots = {{"slot", 4}};
  EXPECT_EQ(c.body_max_original_token_id(), 99u);
  EXPECT_FALSE(c.has_special_token_id(150));
  EXPECT_EQ(c.max_token_byte_len(), 3u);
  EXPECT_EQ(Constraint().max_token_byte_len(), 0u);
  EXPECT_FALSE(Constraint().body_max_original_token_id().has_value());
}

TEST(ConstraintRecord, SpecialTokenTerminalsSortByTokenThenTerminal) {
  std::vector<grammar::Terminal> terms = {
      grammar::Terminal::literal(0, "x"), grammar::Terminal::special_token(7, 50),
      grammar::Terminal::special_token(3, 50), grammar::Terminal::special_token(5, 10),
      grammar::Terminal::pattern(1, "[a-z]+", false)};
  EXPECT_EQ(collect_special_token_terminals(terms),
            (std::vector<SpecialTokenTerminal>{{5, 10}, {3, 50}, {7, 50}}));
  EXPECT_TRUE(collect_special_token_terminals(std::span<const grammar::Terminal>(terms).first(1)).empty());
}

}  // namespace
}  // namespace kestrum::constraint
