// Precollapse master decision: before a dense walk from several roots,
// try to prove that two whole token groups are allowed, so that the walk
// need not step them: the tokens of the safe+ slice (characters other than
// the double quote, the backslash and control bytes) up to a number of
// characters, and every token of the whitespace slice (slice_leftovers.h).
//
//   precollapse_master_eligible   the cheap gate a caller tests first
//   precollapse_master_decision   the decision itself
//
// The decision never fails: every unmet condition and every unproven case
// ends in no decision. Runs on the filling thread; reads the vocabulary's
// slices (their first-byte sets are computed once, under their own once
// flag) and keeps nothing.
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

// Safe+ tokens of at most `radius` characters (65535: the whole slice)
// and, with `whitespace`, every whitespace-slice token are allowed for the
// roots. (0, false) is never a decision.
struct PrecollapseMaster {
  std::uint16_t radius = 0;
  bool whitespace = false;
  friend bool operator==(const PrecollapseMaster&, const PrecollapseMaster&) = default;
};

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

// The decision for `roots` (lexer_states: the state count of the walk's
// lexer view). Declines without roots, with a pending exclusion or a root
// without its exact source state, without the three slices, and when no
// terminal of a root's source state can hold either slice's bytes.
std::optional<PrecollapseMaster> precollapse_master_decision(const constraint::ConstraintState& state,
                                                             const mask_vocab::DynamicMaskVocab& vocab,
                                                             const DynamicBranches& roots,
                                                             std::uint32_t lexer_states);

}  // namespace kestrum::dynamic_mask
