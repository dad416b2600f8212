// Prepared master proofs: per lexer state, which terminals contain the
// safe-string slice or the whitespace slice (no token of the slice can break
// the terminal when read from that state), and the safe-string repeat radius
// of each terminal, held as interned row tables so that a walker settles a
// whole slice with a binary search instead of a proof.
//
// Proof slice 0 is the safe-string slice (slice cache id 0), proof slice 1
// the whitespace slice (cache id 3); no other slice has prepared proofs.
// Row index k + 2s for proof slice k and state s (prover and coverage
// tables), s for the radius table.
//
// An interned row table is three arrays: one row id per row index, the
// offsets of the unique rows (first 0, last the value count) and their
// values, strictly ascending within each row; equal rows share one unique
// row. A table is either wholly empty (absent) or complete.
//
// Coverage rows list the terminals whose prepared answer is exact (positive
// or negative); when the coverage table is empty the answer is exact only
// where the terminal's projected quotient covers the state. Terminals in
// `safe_plus_complete` have complete safe-string rows: a state whose
// coverage row lacks such a terminal does not contain the slice.
//
// Also here: the master slice's residual operation counts (how much of the
// master trie is left to walk once the layout groups a proof covers are
// passed over) and the master trie's per-node token markers the walk emits
// rejected tokens with.
//
// Immutable once prepared; shared by every copy of the vocabulary record.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "mask_vocab/token_alias_store.h"
#include "mask_vocab/vocab_partition.h"
#include "vocab/u8set.h"

namespace kestrum::mask_vocab {

class DynamicMaskVocab;
struct DynamicMaskTrie;
struct DynamicMaskSliceTrie;

// The first slice of the vocabulary with this cache id, null without one.
const DynamicMaskSliceTrie* find_slice(const DynamicMaskVocab& v, std::uint32_t cache_id);

struct SafeRadiusEntry {
  std::uint32_t terminal = 0;
  std::uint16_t radius = 0;
  friend bool operator==(const SafeRadiusEntry&, const SafeRadiusEntry&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const SafeRadiusEntry& e) {
    return H::combine(std::move(h), e.terminal, e.radius);
  }
};
using SharedRadiusEntries = Shared<std::vector<SafeRadiusEntry>>;

using TerminalRow = absl::InlinedVector<std::uint32_t, 4>;
using RadiusRow = absl::InlinedVector<SafeRadiusEntry, 4>;

struct InternedTerminalRows {
  std::vector<std::uint32_t> row_ids;
  std::vector<std::uint32_t> offsets;
  std::vector<std::uint32_t> terminals;
};
struct InternedRadiusRows {
  std::vector<std::uint32_t> row_ids;
  std::vector<std::uint32_t> offsets;
  std::vector<SafeRadiusEntry> entries;
};

// Each row sorted and deduplicated (radius rows by terminal: the first entry
// of a terminal after an unstable sort stays), equal rows interned.
InternedTerminalRows intern_terminal_rows(std::vector<TerminalRow> rows);
InternedRadiusRows intern_radius_rows(std::vector<RadiusRow> rows);

struct PreparedMasterProofs {
  SharedU32s prover_row_ids = share_u32s({});
  SharedU32s prover_offsets = share_u32s({});
  SharedU32s prover_terminals = share_u32s({});
  SharedU32s coverage_row_ids = share_u32s({});
  SharedU32s coverage_offsets = share_u32s({});
  SharedU32s coverage_terminals = share_u32s({});
  SharedU32s safe_plus_complete_terminals = share_u32s({});
  SharedU32s safe_radius_row_ids = share_u32s({});
  SharedU32s safe_radius_offsets = share_u32s({});
  SharedRadiusEntries safe_radius_entries = std::make_shared<const std::vector<SafeRadiusEntry>>();

  void set_prover(InternedTerminalRows rows);
  void set_coverage(InternedTerminalRows rows);
  void set_safe_radius(InternedRadiusRows rows);
  // Every table empty (no prepared proofs).
  void clear();

  // Whether all four invariants hold for `states` lexer states: each table
  // absent or complete (2 rows per state, 1 for radii), well framed,
  // strictly ascending rows, positive rows inside coverage rows, the
  // complete list strictly ascending.
  bool well_formed(std::uint64_t states) const;

  friend bool operator==(const PreparedMasterProofs& a, const PreparedMasterProofs& b);
};

// The prepared answer for (state, proof slice, terminal): true contained,
// false not, none when nothing prepared decides it. Allocates nothing and
// never computes a proof.
std::optional<bool> prepared_master_proof_result(const DynamicMaskVocab& vocab, std::uint32_t source,
                                                 std::uint32_t slice, std::uint32_t terminal);
// The prepared safe-string radius of a terminal from a state (at least 1),
// none without an entry.
std::optional<std::uint16_t> prepared_safe_radius(const PreparedMasterProofs& p, std::uint32_t source,
                                                  std::uint32_t terminal);

// The bytes on which some state that can reach acceptance moves to another
// such state.
U8Set partition_dfa_live_bytes(const VocabPartitionDfa& dfa);

// Whether a master decision (safe radius, whitespace) covers a layout group
// of class `c`: 1 <= character count <= radius, or whitespace and bit 15.
inline bool master_covers_layout_class(std::uint16_t c, std::uint16_t safe_radius, bool whitespace) {
  return static_cast<std::uint16_t>((c & 0x7FFF) - 1) < safe_radius || (whitespace && (c & 0x8000) != 0);
}

// Per k from 0 to the largest character count M of the master trie's root
// layout classes: the full-walk operations left when the groups of 1 to k
// characters are passed over (entry 2k) and when the whitespace groups are
// passed over too (entry 2k + 1). A root edge that cannot be paired with a
// class makes the entry the trie's whole operation count.
std::vector<std::uint32_t> master_residual_ops(const DynamicMaskTrie& master);

}  // namespace kestrum::mask_vocab
