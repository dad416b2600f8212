// Dynamic mask vocabulary index: building a constraint's index and the
// run-time structures the walks read.
//
//   dynamic_mask_vocab_for_runtime   the index the engine reads: the
//                                    installed one when usable, else a copy
//                                    prepared once on first use
//   build_dynamic_mask_vocab         a fresh index from the constraint's
//                                    token bytes: a trie partitioned at the
//                                    root by character type, plus the alias
//                                    store of token ids sharing bytes
//
// The eager preparation that installs an index in a constraint sits above
// the fill (mask_fill/runtime_prepare.h).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "constraint/constraint.h"
#include "mask_vocab/dynamic_mask_vocab.h"

namespace kestrum::dynamic_mask {

const mask_vocab::DynamicMaskVocab& dynamic_mask_vocab_for_runtime(const constraint::Constraint& c);
mask_vocab::DynamicMaskVocab build_dynamic_mask_vocab(const constraint::Constraint& c);
// The same index from (id, bytes) pairs in any order; the bytes need to
// live only for the call. `collect_ms` is reported with the profile line.
mask_vocab::DynamicMaskVocab build_dynamic_mask_vocab_for_tokens(
    std::vector<std::pair<std::uint32_t, std::span<const std::uint8_t>>> tokens, double collect_ms = 0.0);

// The flat walk tables, when the index has none yet: built from the
// determinized mask tokenizer, else the mask tokenizer, else the
// constraint's tokenizer.
void prepare_dynamic_mask_runtime_artifacts(const constraint::Constraint& c, mask_vocab::DynamicMaskVocab& v);

// Offers the master route a lazily built slice index when the eager
// preparation left slices out.
void offer_lazy_master_slices(const constraint::Constraint& c, mask_vocab::DynamicMaskVocab& v);

// The lexer a fill scans and walks with: the vocabulary's determinized
// mask lexer, else its mask lexer, else the constraint's own.
inline const std::shared_ptr<const tokenizer::Tokenizer>& fill_scan_lexer(const mask_vocab::DynamicMaskVocab& v,
                                                                         const constraint::Constraint& c) {
  return v.mask_determinized_tokenizer ? v.mask_determinized_tokenizer
         : v.mask_tokenizer            ? v.mask_tokenizer
                                       : c.tokenizer;
}

// KESTRUM_PROFILE_COMPILE or KESTRUM_PROFILE_COMPILE_SUMMARY is set.
bool compile_profiling();

}  // namespace kestrum::dynamic_mask
