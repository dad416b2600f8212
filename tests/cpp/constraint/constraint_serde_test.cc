// The constraint record form: round trips of a hand-assembled record under
// the codec switches, byte-level checks of the small codecs, and refusals.
#include "constraint/constraint_serde.h"

#include <gtest/gtest.h>

#include "constraint_fixture.h"
#include "parse_table/glr_table_compact.h"
#include "weight/weight.h"

namespace kestrum::constraint {
namespace {

using Bytes = std::vector<std::uint8_t>;
using constraint_testing::build_record;
using constraint_testing::lark_grammar;
using constraint_testing::vocab_pairs;

Constraint sample_record() {
  auto def = lark_grammar(R"(start: "a" B
B: /[b-d]+/
%ignore " ")");
  Vocab v = Vocab::create(vocab_pairs({{0, "a"}, {1, "bb"}, {2, " "}, {5, ""}}));
  Constraint c = build_record(def, v);
  c.special_token_terminals = {{1, 9}};
  c.possible_matches[1] = Weight::from_per_tsid_token_sets(std::vector<TsidTokenSet>{{0, RangeSetU32(1, 2)}});
  c.possible_matches_complete = true;
  c.parser_top_accept[-3] = Weight::all();
  c.state_to_internal_tsid = {0, 1, 1};
  c.internal_tsid_to_states = {{0}, {1, 2}};
  c.original_token_to_internal = {0, 1, 2, 0xFFFFFFFFu, 0xFFFFFFFFu, 3};
  c.internal_token_to_tokens = {{0}, {1}, {2}, {5}};
  c.word_group_sparse_total_entries = 77;
  c.direct_regular_automaton = grammar::DirectRegularAutomaton{{grammar::DirectRegularState{true, {{0, {0}}}, {}}}, {0}};
  return c;
}

Bytes write(const Constraint& c) {
  ByteWriter w;
  auto r = ConstraintSerde::serialize(c, w);
  EXPECT_TRUE(r.ok()) << r.error().display();
  return w.take();
}

Result<Constraint> read(const Bytes& b) {
  ByteReader r(b);
  return ConstraintSerde::deserialize(r);
}

void expect_same_fields(const Constraint& a, const Constraint& b) {
  EXPECT_EQ(a.runtime_backend, b.runtime_backend);
  EXPECT_EQ(a.parser_dwa, b.parser_dwa);
  EXPECT_EQ(a.parser_top_accept, b.parser_top_accept);
  EXPECT_EQ(a.direct_regular_automaton, b.direct_regular_automaton);
  ASSERT_EQ(a.table.table.has_value(), b.table.table.has_value());
  if (a.table.table) EXPECT_EQ(a.table.table->to_record_bytes(), b.table.table->to_record_bytes());
  EXPECT_EQ(a.terminal_display_names, b.terminal_display_names);
  EXPECT_EQ(a.tokenizer->num_states(), b.tokenizer->num_states());
  EXPECT_EQ(a.ignore_terminal, b.ignore_terminal);
  EXPECT_EQ(a.special_token_terminals, b.special_token_terminals);
  EXPECT_EQ(a.possible_matches, b.possible_matches);
  EXPECT_EQ(a.possible_matches_complete, b.possible_matches_complete);
  EXPECT_EQ(a.state_to_internal_tsid, b.state_to_internal_tsid);
  EXPECT_EQ(a.runtime_source_state_offset, b.runtime_source_state_offset);
  EXPECT_EQ(a.original_token_to_internal, b.original_token_to_internal);
  EXPECT_EQ(*a.token_bytes, *b.token_bytes);
  EXPECT_EQ(a.word_group_sparse_total_entries, b.word_group_sparse_total_entries);
}

TEST(ConstraintSerde, RoundTripKeepsThe24FieldsAndEmptiesTheRest) {
  Constraint c = sample_record();
  c.end_tokens = make_shared_u32s({7});
  c.tokenizer_has_epsilon_transitions = true;
  Bytes b = write(c);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 4), (Bytes{1, 0, 0, 0}));  // Dynamic
  auto back = read(b);
  ASSERT_TRUE(back.ok()) << back.error().display();
  expect_same_fields(c, *back);
  EXPECT_EQ(back->internal_tsid_to_states, c.internal_tsid_to_states);
  EXPECT_EQ(back->internal_token_to_tokens, c.internal_token_to_tokens);
  // Outside the form: empty state.
  EXPECT_TRUE(back->end_tokens->empty());
  EXPECT_FALSE(back->tokenizer_has_epsilon_transitions);
  EXPECT_FALSE(back->late_bind_vocab.is_filled());
  EXPECT_EQ(back->boundary_trigger.debug_string(), "None");
  // Writing the read record again gives the same bytes.
  EXPECT_EQ(write(*back), b);
}

TEST(ConstraintSerde, BackendIndexIsChecked) {
  Bytes b = write(sample_record());
  b[0] = 2;
  auto r = read(b);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "invalid value: integer `2`, expected variant index 0 <= i < 2");
}

TEST(ConstraintSerde, EveryTruncationFails) {
  Bytes b = write(sample_record());
  for (std::size_t n = 0; n < b.size(); n += (n < 64 ? 1 : 7))
    EXPECT_FALSE(read(Bytes(b.begin(), b.begin() + n)).ok()) << n;
}

TEST(ConstraintSerde, OmittedTsidInverseOccupiesNoBytesAndIsRebuilt) {
  Constraint c = sample_record();
  Constraint without = sample_record();
  without.internal_tsid_to_states.clear();
  const Bytes plain_empty = write(without);
  const bool prev = internal_tsid_inverse_artifact_serde::set_omit_inverse(true);
  const Bytes omitted = write(c);
  auto back = read(omitted);
  internal_tsid_inverse_artifact_serde::set_omit_inverse(prev);
  EXPECT_EQ(omitted.size() + 8, plain_empty.size());
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_TRUE(back->internal_tsid_to_states.empty());
  EXPECT_EQ(back->internal_tsid_groups(), c.internal_tsid_to_states);
}

TEST(ConstraintSerde, SavedFormSwitchesRoundTrip) {
  // The switches the saved constraint turns on around its core record.
  Constraint c = sample_record();
  const bool tb_p = token_bytes_artifact_serde::set_packed(true);
  const bool tb_e = token_bytes_artifact_serde::set_external(false);
  const bool om_p = original_token_map_artifact_serde::set_packed(true);
  const bool inv = internal_token_inverse_artifact_serde::set_omit_inverse(true);
  const Bytes b = write(c);
  auto back = read(b);
  token_bytes_artifact_serde::set_packed(tb_p);
  token_bytes_artifact_serde::set_external(tb_e);
  original_token_map_artifact_serde::set_packed(om_p);
  internal_token_inverse_artifact_serde::set_omit_inverse(inv);
  ASSERT_TRUE(back.ok()) << back.error().display();
  expect_same_fields(c, *back);
  EXPECT_TRUE(back->internal_token_to_tokens.empty());
  EXPECT_EQ(*back->internal_token_groups(), c.internal_token_to_tokens);
}

TEST(ConstraintSerde, TableAndProgramPlaceholders) {
  ParserTableStorage empty;
  ByteWriter w;
  EXPECT_EQ(table_serde::serialize(empty, w).error().message(),
            "template-only table requires its dedicated artifact section");
  const bool prev = parse_table::set_external_serde(true);
  ByteWriter w2;
  ASSERT_TRUE(table_serde::serialize(sample_record().table, w2).ok());
  EXPECT_EQ(w2.bytes(), Bytes{0});
  {
    Bytes one = {0};
    RecordDecoder d(one);
    ParserTableStorage out;
    out.table = parse_table::GLRTable{};
    ASSERT_TRUE(table_serde::deserialize(d, out));
    EXPECT_FALSE(out.table.has_value());
    Bytes bad = {3};
    RecordDecoder d2(bad);
    EXPECT_FALSE(table_serde::deserialize(d2, out));
    EXPECT_EQ(d2.error(), "invalid external parser placeholder");
  }
  parse_table::set_external_serde(prev);

  std::vector<std::shared_ptr<const CommitTemplateDfas>> programs = {
      nullptr, std::make_shared<const CommitTemplateDfas>(CommitTemplateDfas{{}, {}, {}, {1, std::nullopt}, {}, {}})};
  ByteWriter w3;
  core_programs::serialize(programs, w3);
  Bytes b3 = w3.take();
  RecordDecoder d3(b3);
  std::vector<std::shared_ptr<const CommitTemplateDfas>> back;
  ASSERT_TRUE(core_programs::deserialize(d3, back)) << d3.error();
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0], nullptr);
  EXPECT_EQ(*back[1], *programs[1]);
  const bool ext = core_programs::set_external(true);
  ByteWriter w4;
  core_programs::serialize(programs, w4);
  core_programs::set_external(ext);
  EXPECT_EQ(w4.bytes(), Bytes(8, 0));
}

TEST(ConstraintSerde, RootByteTables) {
  ByteWriter w;
  optional_u32_256_serde::serialize(std::nullopt, w);
  EXPECT_EQ(w.bytes(), Bytes{0});
  std::array<std::uint32_t, 256> t{};
  t[97] = 5;
  ByteWriter w2;
  optional_u32_256_serde::serialize(t, w2);
  Bytes b = w2.take();
  EXPECT_EQ(b.size(), 1u + 8 + 1024);
  RecordDecoder d(b);
  std::optional<std::array<std::uint32_t, 256>> back;
  ASSERT_TRUE(optional_u32_256_serde::deserialize(d, back));
  EXPECT_EQ(back, t);
  Bytes short_table = {1, 255, 0, 0, 0, 0, 0, 0, 0};
  short_table.resize(9 + 255 * 4, 0);
  RecordDecoder d2(short_table);
  EXPECT_FALSE(optional_u32_256_serde::deserialize(d2, back));
  EXPECT_EQ(d2.error(), "expected 256 root-byte entries, got 255");
}

}  // namespace
}  // namespace kestrum::constraint
