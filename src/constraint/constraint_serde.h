// ConstraintSerde: the record form of a Constraint, the core of a saved
// constraint. It writes and reads 24 of the record's fields, always in this
// order, through the record encoding (base/record.h):
//    1 runtime_backend (u32 variant)   13 possible_matches_complete
//    2 parser_dwa                      14 state_to_internal_tsid
//    3 parser_top_accept               15 internal_tsid_to_states (omissible)
//    4 parser_top_accept_parts         16 runtime_source_state_offset
//    5 direct_regular_l1_complete_..   17 runtime_product_source_offsets
//    6 direct_regular_automaton        18 runtime_product_source_states
//    7 table (table_serde)             19 runtime_product_exact_source_states
//    8 terminal_display_names          20 template_dfas_by_terminal (core_programs)
//    9 tokenizer                       21 original_token_to_internal (OTM codec)
//   10 ignore_terminal                 22 internal_token_to_tokens (omissible)
//   11 special_token_terminals         23 token_bytes (token-bytes codec)
//   12 possible_matches                24 word_group_sparse_total_entries
// Every other field of a read record is in its empty state; the saved
// constraint restores its other sections and the runtime cache rebuild
// recomputes the caches. Several field codecs change form by per-thread
// switches (token bytes, the token map, the inverse maps, the tokenizer,
// the parse table, the core programs, pooled weights): writer and reader
// must run with the same settings, which the saved constraint guarantees.
//
// Readers take untrusted bytes; a failed read returns the first error and
// keeps nothing. Stateless apart from the per-thread switches.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/record.h"
#include "constraint/constraint.h"

namespace kestrum::constraint {

struct ConstraintSerde {
  static Result<void> serialize(const Constraint& c, ByteWriter& out);
  static Result<Constraint> deserialize(ByteReader& in);
};

// The parser-automaton field: with the external switch on (the automaton
// travels in a section of its own) a one-byte placeholder 00, read back as
// the one-state empty automaton.
namespace dwa_artifact_serde {
bool set_external(bool on);  // returns the previous value
bool external();
}  // namespace dwa_artifact_serde

// The inverse maps of the record, left out while their switch is on (they
// are rebuilt on first use from the forward maps).
namespace internal_tsid_inverse_artifact_serde {
bool set_omit_inverse(bool on);  // returns the previous value
bool omit_inverse();
void serialize(const std::vector<std::vector<std::uint32_t>>& v, ByteWriter& out);
bool deserialize(RecordDecoder& in, std::vector<std::vector<std::uint32_t>>& out);
}  // namespace internal_tsid_inverse_artifact_serde

namespace internal_token_inverse_artifact_serde {
bool set_omit_inverse(bool on);
bool omit_inverse();
void serialize(const std::vector<std::vector<std::uint32_t>>& v, ByteWriter& out);
bool deserialize(RecordDecoder& in, std::vector<std::vector<std::uint32_t>>& out);
}  // namespace internal_token_inverse_artifact_serde

// An optional table of exactly 256 u32 entries (one per byte value).
namespace optional_u32_256_serde {
void serialize(const std::optional<std::array<std::uint32_t, 256>>& t, ByteWriter& out);
bool deserialize(RecordDecoder& in, std::optional<std::array<std::uint32_t, 256>>& out);
}  // namespace optional_u32_256_serde

// The parse-table field: with the external table switch on (the parse
// table travels in a section of its own) a one-byte placeholder 00;
// otherwise the GLR table's record. A template-only field cannot be
// written without that switch.
namespace table_serde {
Result<void> serialize(const ParserTableStorage& t, ByteWriter& out);
bool deserialize(RecordDecoder& in, ParserTableStorage& out);
}  // namespace table_serde

// The per-terminal commit templates: with EXTERNAL on (the programs travel
// in the parser section) an empty sequence; otherwise the sequence itself.
namespace core_programs {
bool set_external(bool on);
bool external();
void serialize(const std::vector<std::shared_ptr<const CommitTemplateDfas>>& v, ByteWriter& out);
bool deserialize(RecordDecoder& in, std::vector<std::shared_ptr<const CommitTemplateDfas>>& out);
}  // namespace core_programs

namespace immutable_tokenizer_serde {
bool deserialize(RecordDecoder& in, std::shared_ptr<const tokenizer::Tokenizer>& out);
}  // namespace immutable_tokenizer_serde

}  // namespace kestrum::constraint
