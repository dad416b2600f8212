#include "tokenizer/tokenizer_view.h"

#include <gtest/gtest.h>

#include "tokenizer/tokenizer_packed.h"
#include "tokenizer_test_support.h"

namespace kestrum::tokenizer {
namespace {

using testing::dispatch_dfa;
using testing::regex;
using testing::tokenizer_of;

Tokenizer sample() {
  std::vector<lexer::Expr> terms = {regex("[a-c]+x"), regex("b[0-9]*"), regex("\"[^\"]*\"")};
  return tokenizer_of(dispatch_dfa(terms), terms);
}

void expect_same_rows(const lexer::DFA& got, const Tokenizer& want) {
  ASSERT_EQ(got.num_states(), want.num_states());
  for (uint32_t s = 0; s < want.num_states(); ++s) {
    for (int b = 0; b < 256; ++b)
      EXPECT_EQ(got.step(s, uint8_t(b)), want.step(s, uint8_t(b))) << s << " " << b;
    EXPECT_EQ(got.states()[s].finalizers, want.state_finalizers(s));
    EXPECT_EQ(got.states()[s].possible_future_group_ids, want.state_futures(s));
    EXPECT_EQ(got.states()[s].epsilon_targets, want.dfa.states()[s].epsilon_targets);
  }
}

TEST(MaterializedDfa, PlainTokenizerMaterializesToItsOwnSteps) {
  const Tokenizer tok = sample();
  expect_same_rows(materialized_dfa(tok), tok);
  expect_same_rows(materialized_noncompressed_dfa(tok), tok);
}

// Moves every state's rows of `tok` into a packed table (the first `split`
// states) and a packed segment (the rest), emptying the DFA rows.
Tokenizer packed_copy(const Tokenizer& tok, uint32_t split) {
  std::vector<std::vector<TransitionPair>> head, tail;
  for (uint32_t s = 0; s < tok.num_states(); ++s) {
    std::vector<TransitionPair> row;
    for (const auto& e : tok.dfa.transitions(s))
      row.push_back({e.byte, s < split ? e.value : e.value - split});
    (s < split ? head : tail).push_back(row);
  }
  Tokenizer out = tok;
  for (uint32_t s = 0; s < out.num_states(); ++s)
    out.dfa.set_transitions_from_sorted_entries(s, std::vector<lexer::ByteTarget>{});
  out.packed_runtime_transitions =
      std::make_shared<const PackedRuntimeTransitions>(pack_runtime_rows(head));
  out.packed_runtime_transition_segments =
      std::make_shared<const std::vector<PackedRuntimeTransitionSegment>>(
          std::vector<PackedRuntimeTransitionSegment>{
              {split, std::make_shared<const PackedRuntimeTransitions>(pack_runtime_rows(tail))}});
  out.invalidate_derived_caches();
  return out;
}

TEST(MaterializedDfa, PackedRowsAndSegmentsAreApplied) {
  const Tokenizer tok = sample();
  // Targets of the tail rows must stay inside the tail: a dispatch DFA's
  // components only point forward, so split at a component root.
  const auto roots = tok.dfa.states()[0].epsilon_targets;
  const uint32_t split = roots.back();
  for (uint32_t s = split; s < tok.num_states(); ++s)
    for (const auto& e : tok.dfa.transitions(s)) ASSERT_GE(e.value, split);
  const Tokenizer packed = packed_copy(tok, split);
  expect_same_rows(materialized_dfa(packed), tok);
}

TEST(MaterializedDfa, PackedCompressedSegmentsExpandThroughTheirClasses) {
  // Three states 0 -[ab]-> 1 -[ab]-> 2, stored as one shared row.
  lexer::DFA dfa(3);
  dfa.ensure_group_capacity(1);
  Tokenizer tok = Tokenizer::from_parts(std::move(dfa), 1, nullptr);
  PackedCompressedTransitionSegment seg;
  seg.state_offset = 0;
  seg.state_count = 3;
  std::vector<uint8_t> b2c(256, 1);
  b2c['a'] = b2c['b'] = 0;
  seg.byte_to_class = PackedRuntimeBytes::owned(b2c);
  std::vector<std::vector<uint8_t>> members(2);
  for (int b = 0; b < 256; ++b) members[b2c[b]].push_back(uint8_t(b));
  seg.class_members = std::make_shared<const std::vector<std::vector<uint8_t>>>(members);
  seg.row_ids = PackedRowIds::narrowest(std::vector<uint32_t>{0, 0, 1}, 2);
  seg.row_offsets = std::make_shared<const std::vector<uint32_t>>(std::vector<uint32_t>{0, 1, 1});
  seg.classes = PackedRuntimeBytes::owned({0});
  seg.deltas = PackedI16Values::owned({1});
  seg.expanded_transition_count = 4;
  tok.packed_compressed_transition_segments =
      std::make_shared<const std::vector<PackedCompressedTransitionSegment>>(
          std::vector<PackedCompressedTransitionSegment>{seg});
  const lexer::DFA m = materialized_dfa(tok);
  EXPECT_EQ(m.step(0, 'a'), 1u);
  EXPECT_EQ(m.step(1, 'b'), 2u);
  EXPECT_EQ(m.step(1, 'c'), std::nullopt);
  EXPECT_TRUE(m.transitions(2).empty());
  EXPECT_TRUE(materialized_noncompressed_dfa(tok).transitions(0).empty());
}

TEST(DeterministicView, RenumbersStartFirstAndKeepsChosenTerminals) {
  lexer::DFA dfa(1);
  dfa.ensure_group_capacity(2);
  dfa.set_group_u8set(0, U8Set::from_byte('a'));
  dfa.set_group_u8set(1, U8Set::from_byte('b'));
  const Tokenizer tok = Tokenizer::from_parts(std::move(dfa), 2, nullptr);
  // States 0 -a-> 1 -a-> 2 (accepts 0); start at 1.
  const std::vector<std::vector<uint32_t>> fin = {{}, {}, {0}};
  const std::vector<std::vector<uint32_t>> fut = {{0}, {0}, {0}};
  const std::vector<uint32_t> offsets = {0, 1, 2, 2};
  const std::vector<TransitionPair> entries = {{'a', 1}, {'a', 2}};
  const bool keep[] = {true, false};
  const auto view = materialize_deterministic_view(tok, 1, fin, fut, offsets, entries, keep);
  ASSERT_TRUE(view);
  const auto& [t, map] = *view;
  EXPECT_EQ(map, (std::vector<uint32_t>{1, 0, 2}));
  EXPECT_EQ(t.step(0, 'a'), 2u);
  EXPECT_EQ(t.step(1, 'a'), 0u);
  EXPECT_TRUE(t.state_finalizers(2).contains(0));
  EXPECT_EQ(t.dfa.group_id_to_u8set()[0], U8Set::from_byte('a'));
  EXPECT_TRUE(t.dfa.group_id_to_u8set()[1].is_empty());

  struct Bad {
    const char* name;
    uint32_t start;
    std::vector<uint32_t> offsets;
    std::vector<TransitionPair> entries;
    std::vector<std::vector<uint32_t>> fin;
  };
  const std::vector<Bad> bad = {
      {"start out of range", 3, offsets, entries, fin},
      {"short offsets", 0, {0, 1, 2}, entries, fin},
      {"offsets past entries", 0, {0, 1, 2, 3}, entries, fin},
      {"decreasing offsets", 0, {0, 2, 1, 2}, entries, fin},
      {"target out of range", 0, offsets, {{'a', 1}, {'a', 3}}, fin},
      {"unkept terminal", 0, offsets, entries, {{}, {1}, {0}}},
      {"terminal out of range", 0, offsets, entries, {{}, {5}, {0}}},
  };
  for (const Bad& b : bad)
    EXPECT_FALSE(materialize_deterministic_view(tok, b.start, b.fin, fut, b.offsets, b.entries, keep))
        << b.name;
  const bool one_flag[] = {true};
  EXPECT_FALSE(materialize_deterministic_view(tok, 0, fin, fut, offsets, entries, one_flag));
}

TEST(RuntimeMetadataMove, PlainTokenizerIsUnchanged) {
  Tokenizer tok = sample();
  const Tokenizer before = tok;
  materialize_runtime_metadata_for_structural_mutation(tok);
  expect_same_rows(tok.dfa, before);
}

}  // namespace
}  // namespace kestrum::tokenizer
