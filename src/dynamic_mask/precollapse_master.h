// Precollapse master decision: before a dense walk from several roots,
// try to prove that two whole token groups are allowed, so that the walk
// need not step them: the tokens of the safe+ slice (characters other than
// the double quote, the backslash and control bytes) up to a number of
// characters, and every token of the whitespace slice (slice_leftovers.h).
//
//   precollapse_master_eligible   the cheap gate a caller tests first
//   precollapse_master_supported  the lexical support test of the roots
//
// Neither test fails: every unmet condition ends in no decision. Both run
// on the filling thread, read the vocabulary's slices (their first-byte
// sets are computed once, under their own once flag) and keep nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "constraint/constraint_state.h"
#include "dynamic_mask/scan_cache.h"
#include "dynamic_mask/walk_roots.h"
#include "mask_vocab/dynamic_mask_vocab.h"

namespace kestrum::dynamic_mask {

// Whether a walk from `roots` may ask for a decision: no root carries a
// pending exclusion, the vocabulary is not grammar-quotiented and holds
// the master (cache id 512), safe+ (0) and whitespace (3) slices, and the
// first bytes of the safe+ or of the whitespace slice all lie among the
// bytes the roots' epsilon-free lexer states can read (from `flat16`, 256
// cells per state, when given; else from the lexer). An error of the scan
// cache is passed on.
std::variant<bool, std::string> precollapse_master_eligible(const mask_vocab::DynamicMaskVocab& vocab,
                                                           const DynamicBranches& roots, DynamicNfaScanCache& cache,
                                                           std::span<const std::uint16_t> flat16);

// Whether the roots may be given a decision at all: roots, none with a
// pending exclusion, every one with its exact source state, the three
// slices, and some terminal of a root's source state that can hold either
// proof slice's bytes. The proofs themselves are the master route's
// (master_route.h), run over the walk's own table and parser cache.
bool precollapse_master_supported(const constraint::ConstraintState& state, const mask_vocab::DynamicMaskVocab& vocab,
                                  const DynamicBranches& roots);

}  // namespace kestrum::dynamic_mask
