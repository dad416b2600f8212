// Fast tokenizer byte forms "TKF2" and "TKF3": one flat, unpadded,
// little-endian block holding a tokenizer's physical states (group byte
// sets, transition arrays, then per-state epsilon, finalizer and future
// tables; TKF3 stores the metadata as one record with equal sets stored
// once). Terminal expressions, virtual runtimes and derived caches are not
// stored (TKF3 may carry the scalar-dispatch answer as a header flag).
//
// Written by constraint saving and by the boundary walk; read back by
// tokenizer_raw_read.h. The writers are pure functions of an immutable
// tokenizer and may run concurrently on one tokenizer.
//
// Layout (TKF2): 32-byte header [tag, G, N, T, E, F, U as u32; S, W, flags,
// reserved as u8], then 32*G group byte sets, transition offsets (N+1 u32),
// T bytes, T targets (S bytes each), epsilon offsets and targets (S),
// finalizer offsets and ids (W), future offsets and ids (W). S is 2 when
// N <= 65536 else 4; W is 2 when G <= 65536 else 4.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "lexer/lexer_dfa.h"
#include "tokenizer/tokenizer.h"

namespace kestrum::tokenizer {

inline constexpr size_t kFastHeaderLen = 32;
// The older read-only form has no width/flags/reserved bytes.
inline constexpr size_t kFastV1HeaderLen = 28;
inline constexpr uint8_t kFastScalarDispatchFlag = 1;

struct FastTokenizerLayout {
  size_t state_count = 0;       // N
  size_t transition_count = 0;  // T
  size_t epsilon_count = 0;     // E
  size_t finalizer_count = 0;   // F
  size_t future_count = 0;      // U
  uint32_t terminal_count = 0;  // G
  size_t state_id_width = 2;    // S
  size_t terminal_id_width = 2; // W
  // Byte length of the TKF2 form.
  size_t total_len = 0;

  // Header plus group sets and the transition arrays (the part TKF3 shares
  // with TKF2).
  size_t transition_prefix_len() const;
  friend bool operator==(const FastTokenizerLayout&, const FastTokenizerLayout&) = default;
};

// 2 when `count` ids (0 .. count-1) fit in u16, else 4.
inline size_t fast_id_width(uint64_t count) { return count <= 65536 ? 2 : 4; }

// Layout of writing `states` with the tokenizer's terminal count.
FastTokenizerLayout fast_layout(const Tokenizer& tok, std::span<const lexer::DFAState> states);

// Layout for `write_fast_bytes_with_layout`; none when the tokenizer keeps
// transitions in class-compressed segments (the owned writers handle it).
std::optional<FastTokenizerLayout> fast_layout_for_write(const Tokenizer& tok);

// Writes the TKF2 form of `dfa` (or only its transition prefix) into `out`,
// whose length must match the layout exactly. Reads from `tok` only its
// terminal count. Error text on a length mismatch (nothing written).
Result<void> write_fast_bytes_for_dfa(const Tokenizer& tok, const lexer::DFA& dfa,
                                      const FastTokenizerLayout& layout, std::span<uint8_t> out,
                                      bool transition_prefix_only);

// The complete TKF2 form of `tok` into `out` (length `layout.total_len`).
Result<void> write_fast_bytes_with_layout(const Tokenizer& tok, const FastTokenizerLayout& layout,
                                          std::span<uint8_t> out);

// Owned TKF2 / TKF3 forms. Internal failures are invariant failures.
std::vector<uint8_t> to_fast_bytes(const Tokenizer& tok);
std::vector<uint8_t> to_fast_bytes_with_packed_metadata(const Tokenizer& tok);

// Sets the scalar-dispatch flag of a TKF3 form in place.
void mark_fast_wire_scalar_deterministic_dispatch(std::span<uint8_t> form);

// TKF3 metadata record: distinct finalizer and future sets, per-state row
// numbers (rows numbered by first use in ascending state order), and the
// epsilon edges of the states that have any.
struct FastPackedMetadataArtifact {
  std::vector<std::vector<uint32_t>> finalizer_rows;
  std::vector<uint32_t> finalizer_row_ids;
  std::vector<std::vector<uint32_t>> future_rows;
  std::vector<uint32_t> future_row_ids;
  std::vector<uint32_t> epsilon_states;
  std::vector<uint32_t> epsilon_offsets;
  std::vector<uint32_t> epsilon_targets;

  friend bool operator==(const FastPackedMetadataArtifact&,
                         const FastPackedMetadataArtifact&) = default;
};

FastPackedMetadataArtifact fast_packed_metadata_artifact(std::span<const lexer::DFAState> states);

// Distinct rows of per-state id lists, numbered by first use; `list_of(i)`
// gives state i's ascending ids. Returns (rows, one row id per state).
struct FastRowTable {
  std::vector<std::vector<uint32_t>> rows;
  std::vector<uint32_t> row_ids;
};
FastRowTable fast_row_table(size_t state_count,
                            const std::function<void(size_t, std::vector<uint32_t>&)>& list_of);

// Record encoding of the metadata (u64 counts, u32 values).
void encode_fast_packed_metadata(const FastPackedMetadataArtifact& a, std::vector<uint8_t>& out);
// Decodes one record from the front of `bytes` (trailing bytes allowed).
// Every count is checked against the bytes left before anything is reserved.
Result<FastPackedMetadataArtifact> decode_fast_packed_metadata(std::span<const uint8_t> bytes);

// The DFA a fast form is written from: the tokenizer's own DFA when it is
// the only storage in use, else every physical state gathered through the
// tokenizer's queries (transitions, metadata and epsilon edges of whatever
// storage holds them).
lexer::DFA fast_form_source_dfa(const Tokenizer& tok);
// True when the tokenizer's own DFA holds every physical state.
bool fast_form_uses_own_dfa(const Tokenizer& tok);

}  // namespace kestrum::tokenizer
