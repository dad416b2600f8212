// The constraint record form and its field codecs. Entry points:
// constraint_serde.h.
#include "constraint/constraint_serde.h"

#include "parse_table/glr_table_compact.h"
#include "parse_table/glr_table_record.h"
#include "grammar/grammar_def_bytes.h"
#include "tokenizer/tokenizer_record.h"
#include "weight/weight_serde.h"

namespace kestrum::constraint {

namespace {

struct Switches {
  bool omit_tsid_inverse = false;
  bool omit_token_inverse = false;
  bool external_core_programs = false;
  bool external_dwa = false;
};
Switches& switches() {
  thread_local Switches s;
  return s;
}

void write_nested_u32s(const std::vector<std::vector<std::uint32_t>>& v, ByteWriter& out) {
  out.write_u64(v.size());
  for (const auto& row : v) {
    out.write_u64(row.size());
    for (std::uint32_t x : row) out.write_u32(x);
  }
}

// Runs a ByteReader-based reader inside a record decode, carrying its error.
template <class T, class F>
bool read_with(RecordDecoder& in, T& out, F&& read) {
  if (!in.ok()) return false;
  auto r = read(in.reader());
  if (!r.ok()) return in.fail(r.error().message());
  out = std::move(r).value();
  return true;
}

// TODO: the weighted-automaton model's record form replaces this stand-in
// (state count and start state of the parser automaton).
// With the external switch on (the automaton travels in a section of its
// own) the field is the one-byte placeholder 00.
void write_dwa(const DWA& d, ByteWriter& out) {
  if (switches().external_dwa) {
    out.write_u8(0);
    return;
  }
  out.write_u32(d.num_states);
  out.write_u32(d.start_state);
}
bool read_dwa(RecordDecoder& in, DWA& d) {
  if (!in.ok()) return false;
  if (switches().external_dwa) {
    auto b = in.reader().read_u8();
    if (!b) return in.fail_eof();
    if (*b != 0) return in.fail("invalid external DWA placeholder");
    d = DWA::new_empty();
    return true;
  }
  return in.read(d.num_states) && in.read(d.start_state);
}

}  // namespace

namespace dwa_artifact_serde {
bool set_external(bool on) { return std::exchange(switches().external_dwa, on); }
bool external() { return switches().external_dwa; }
}  // namespace dwa_artifact_serde

namespace internal_tsid_inverse_artifact_serde {
bool set_omit_inverse(bool on) { return std::exchange(switches().omit_tsid_inverse, on); }
bool omit_inverse() { return switches().omit_tsid_inverse; }
void serialize(const std::vector<std::vector<std::uint32_t>>& v, ByteWriter& out) {
  if (!omit_inverse()) write_nested_u32s(v, out);
}
bool deserialize(RecordDecoder& in, std::vector<std::vector<std::uint32_t>>& out) {
  if (omit_inverse()) {
    out.clear();
    return in.ok();
  }
  return in.read(out);
}
}  // namespace internal_tsid_inverse_artifact_serde

namespace internal_token_inverse_artifact_serde {
bool set_omit_inverse(bool on) { return std::exchange(switches().omit_token_inverse, on); }
bool omit_inverse() { return switches().omit_token_inverse; }
void serialize(const std::vector<std::vector<std::uint32_t>>& v, ByteWriter& out) {
  if (!omit_inverse()) write_nested_u32s(v, out);
}
bool deserialize(RecordDecoder& in, std::vector<std::vector<std::uint32_t>>& out) {
  if (omit_inverse()) {
    out.clear();
    return in.ok();
  }
  return in.read(out);
}
}  // namespace internal_token_inverse_artifact_serde

namespace optional_u32_256_serde {
void serialize(const std::optional<std::array<std::uint32_t, 256>>& t, ByteWriter& out) {
  if (!t) {
    out.write_u8(0);
    return;
  }
  out.write_u8(1);
  out.write_u64(256);
  for (std::uint32_t v : *t) out.write_u32(v);
}
bool deserialize(RecordDecoder& in, std::optional<std::array<std::uint32_t, 256>>& out) {
  std::optional<std::vector<std::uint32_t>> raw;
  if (!in.read(raw)) return false;
  if (!raw) {
    out.reset();
    return true;
  }
  if (raw->size() != 256)
    return in.fail("expected 256 root-byte entries, got " + std::to_string(raw->size()));
  out.emplace();
  std::copy(raw->begin(), raw->end(), out->begin());
  return true;
}
}  // namespace optional_u32_256_serde

namespace table_serde {
Result<void> serialize(const ParserTableStorage& t, ByteWriter& out) {
  if (parse_table::external_serde_enabled()) {
    out.write_u8(0);
    return {};
  }
  if (!t.table) return Error::serialization("template-only table requires its dedicated artifact section");
  t.table->write_record(out);
  return {};
}
bool deserialize(RecordDecoder& in, ParserTableStorage& out) {
  if (!in.ok()) return false;
  if (parse_table::external_serde_enabled()) {
    auto b = in.reader().read_u8();
    if (!b) return in.fail_eof();
    if (*b != 0) return in.fail("invalid external parser placeholder");
    out.table.reset();
    return true;
  }
  parse_table::GLRTable table;
  if (!parse_table::GLRTable::read_record(in, table)) return false;
  out.table = std::move(table);
  return true;
}
}  // namespace table_serde

namespace core_programs {
bool set_external(bool on) { return std::exchange(switches().external_core_programs, on); }
bool external() { return switches().external_core_programs; }
void serialize(const std::vector<std::shared_ptr<const CommitTemplateDfas>>& v, ByteWriter& out) {
  if (external()) {
    out.write_u64(0);
    return;
  }
  out.write_u64(v.size());
  for (const auto& p : v) {
    out.write_u8(p ? 1 : 0);
    if (p) record_encode(out, *p);
  }
}
bool deserialize(RecordDecoder& in, std::vector<std::shared_ptr<const CommitTemplateDfas>>& out) {
  std::uint64_t n = 0;
  if (!in.read_count(n)) return false;
  out.clear();
  out.reserve(in.reserve_hint(n, sizeof(void*), 1));
  for (std::uint64_t i = 0; i < n; ++i) {
    std::optional<CommitTemplateDfas> p;
    if (!in.read(p)) return false;
    out.push_back(p ? std::make_shared<const CommitTemplateDfas>(std::move(*p)) : nullptr);
  }
  return true;
}
}  // namespace core_programs

namespace immutable_tokenizer_serde {
bool deserialize(RecordDecoder& in, std::shared_ptr<const tokenizer::Tokenizer>& out) {
  return read_with(in, out, [](ByteReader& r) -> Result<std::shared_ptr<const tokenizer::Tokenizer>> {
    KESTRUM_TRY(tokenizer::Tokenizer tok, tokenizer::artifact_serde::deserialize(r));
    return std::make_shared<const tokenizer::Tokenizer>(std::move(tok));
  });
}
}  // namespace immutable_tokenizer_serde

Result<void> ConstraintSerde::serialize(const Constraint& c, ByteWriter& out) {
  out.write_u32(c.runtime_backend == ConstraintRuntimeBackend::Dynamic ? 1 : 0);
  write_dwa(c.parser_dwa, out);
  record_encode(out, c.parser_top_accept);
  record_encode(out, c.parser_top_accept_parts);
  record_encode(out, c.direct_regular_l1_complete_by_terminal);
  grammar::write_optional_direct_regular_automaton(out, c.direct_regular_automaton);
  KESTRUM_TRY_VOID(table_serde::serialize(c.table, out));
  record_encode(out, c.terminal_display_names);
  if (!c.tokenizer) return Error::serialization("constraint record has no tokenizer");
  KESTRUM_TRY_VOID(tokenizer::artifact_serde::serialize(*c.tokenizer, out));
  record_encode(out, c.ignore_terminal);
  record_encode(out, c.special_token_terminals);
  record_encode(out, c.possible_matches);
  record_encode(out, c.possible_matches_complete);
  record_encode(out, c.state_to_internal_tsid);
  internal_tsid_inverse_artifact_serde::serialize(c.internal_tsid_to_states, out);
  record_encode(out, c.runtime_source_state_offset);
  record_encode(out, c.runtime_product_source_offsets);
  record_encode(out, c.runtime_product_source_states);
  record_encode(out, c.runtime_product_exact_source_states);
  core_programs::serialize(c.template_dfas_by_terminal, out);
  original_token_map_artifact_serde::serialize(c.original_token_to_internal, out);
  internal_token_inverse_artifact_serde::serialize(c.internal_token_to_tokens, out);
  token_bytes_artifact_serde::serialize(c.token_bytes, out);
  out.write_u64(c.word_group_sparse_total_entries);
  if (std::optional<Error> e = take_pooled_weight_serde_encode_error()) return std::move(*e);
  return {};
}

Result<Constraint> ConstraintSerde::deserialize(ByteReader& reader) {
  RecordDecoder in(reader.rest());
  Constraint c;
  std::uint32_t backend = 0;
  if (!in.read_variant_index(2, "variant index 0 <= i < 2", backend))
    return Error::serialization(in.error());
  c.runtime_backend = backend == 1 ? ConstraintRuntimeBackend::Dynamic : ConstraintRuntimeBackend::Static;
  const bool ok =
      read_dwa(in, c.parser_dwa) && in.read(c.parser_top_accept) && in.read(c.parser_top_accept_parts) &&
      in.read(c.direct_regular_l1_complete_by_terminal) &&
      read_with(in, c.direct_regular_automaton, grammar::read_optional_direct_regular_automaton) &&
      table_serde::deserialize(in, c.table) && in.read(c.terminal_display_names) &&
      immutable_tokenizer_serde::deserialize(in, c.tokenizer) && in.read(c.ignore_terminal) &&
      in.read(c.special_token_terminals) && in.read(c.possible_matches) &&
      in.read(c.possible_matches_complete) && in.read(c.state_to_internal_tsid) &&
      internal_tsid_inverse_artifact_serde::deserialize(in, c.internal_tsid_to_states) &&
      in.read(c.runtime_source_state_offset) && in.read(c.runtime_product_source_offsets) &&
      in.read(c.runtime_product_source_states) && in.read(c.runtime_product_exact_source_states) &&
      core_programs::deserialize(in, c.template_dfas_by_terminal) &&
      original_token_map_artifact_serde::deserialize(in, c.original_token_to_internal) &&
      internal_token_inverse_artifact_serde::deserialize(in, c.internal_token_to_tokens) &&
      token_bytes_artifact_serde::deserialize(in, c.token_bytes) &&
      in.read(c.word_group_sparse_total_entries);
  if (!ok) return Error::serialization(in.error());
  (void)reader.skip(in.position());
  return c;
}

}  // namespace kestrum::constraint
