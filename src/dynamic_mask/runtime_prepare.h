// Dynamic mask vocabulary preparation: building a constraint's vocabulary
// index and the run-time structures the dynamic engine reads.
//
//   rebuild_dynamic_runtime_caches   the eager preparation of a freshly
//                                    compiled or loaded constraint, before
//                                    it is shared (compile, load)
//   dynamic_mask_vocab_for_runtime   the index the engine reads: the
//                                    installed one when usable, else a copy
//                                    prepared once on first use
//   build_dynamic_mask_vocab         a fresh index from the constraint's
//                                    token bytes: a trie partitioned at the
//                                    root by character type, plus the alias
//                                    store of token ids sharing bytes
//
// The eager preparation also registers the dynamic engine's fill with the
// constraint role, so that every prepared constraint can fill masks.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "constraint/constraint.h"
#include "mask_vocab/dynamic_mask_vocab.h"

namespace kestrum::dynamic_mask {

void rebuild_dynamic_runtime_caches(constraint::Constraint& c);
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

// Registers the dynamic engine's fill with the constraint role (once).
void install_dynamic_mask_engine();

}  // namespace kestrum::dynamic_mask
