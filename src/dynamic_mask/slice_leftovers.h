// Token slices of a constraint's dynamic mask vocabulary: the vocabulary
// subsets defined by a regular expression over a token's text that the
// walkers and proofs accept or reject as a whole.
//
//   cache id 0    "llg-safe+"        one or more characters other than the
//                                    double quote, the backslash and the
//                                    control characters
//   cache id 3    "llg-whitespace"   one or more of space, LF, CR, tab
//   cache id 512  master slice       every token class with bytes, in a
//                                    trie partitioned by its key: the
//                                    character count when safe-string and
//                                    at most kMaxMasterSliceChars (low 15
//                                    bits; 0 otherwise), 0x8000 when
//                                    whitespace
//   cache id 64   bounded word       optional single space, then 1 to N
//                                    safe non-space characters; only with
//                                    KESTRUM_EXPERIMENT_DIRECT_RESIDUAL_ASCII_WORD_SLICE
//                                    set (any value); its trie holds the
//                                    classes it does not accept
//
// plus the admitted-words table: per character budget c, the tokens of
// safe-string classes of 1 to c characters, and those with the whole
// whitespace slice. Budgets stop at the longest counted token, so the
// table holds at most 2 x (kMaxMasterSliceChars + 1) masks; a longer
// safe-string token has key 0 (or 0x8000), lies in no budget, and is
// walked under every master.
//
// N is the longest token's byte length (at most kMaxWordSliceBound),
// lowered by KESTRUM_EXPERIMENT_DIRECT_RESIDUAL_ASCII_WORD_SLICE_MAX_BYTES
// (trimmed unsigned decimal, optional '+'; 0 or anything else unparsable
// leaves N).
//
// Runs once per index: an index that already holds slices is left as it is.
// Failures are internal invariant failures, raised before the index is
// touched.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "constraint/constraint.h"
#include "mask_vocab/dynamic_mask_vocab.h"

namespace kestrum::dynamic_mask {

void prepare_llg_slice_leftovers(const constraint::Constraint& c, mask_vocab::DynamicMaskVocab& vocab);

// False when the constraint is a composed one whose authoritative segmented
// mask needs no slice: an overlay with components and links, an
// authoritative mask, and no component served by a dynamic terminal trie or
// by a static parser without a recursive parser automaton.
bool constraint_needs_slices(const constraint::Constraint& c);

namespace slice_leftovers_internal {
// The longest safe-string token, in characters, that the master slice's
// keys and the admitted-words table count: real vocabularies stay far
// below it, and the table grows by two masks per character of the
// longest counted token.
inline constexpr std::uint32_t kMaxMasterSliceChars = 1024;
// The widest bounded word slice: its automaton grows with the bound, and
// one of a 10,000-character bound passes the automaton size limit. Longer
// tokens stay out of the slice (they are walked).
inline constexpr std::uint32_t kMaxWordSliceBound = 1024;
// The bound rule of the byte cap (nullptr: unset), `longest` first clamped
// to kMaxWordSliceBound.
std::uint32_t word_slice_bound(std::uint32_t longest, const char* raw);
}  // namespace slice_leftovers_internal

}  // namespace kestrum::dynamic_mask
