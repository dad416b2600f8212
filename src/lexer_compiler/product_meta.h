// Metadata of one product DFA state computed from its tuple under a
// coordinate layout: which groups the state accepts and which are still
// possible from it.
//
// A product coordinate is one `ProductComponent` (product_state.h) standing
// for the ascending list of groups in its layout entry. The product builder
// (product_dfa.h) and `add_product_tuple_state` call these for every new
// state. Two rules:
//   - general: every group of a coordinate takes that component state's
//     accepting and live flags (groups at or past the group count skipped);
//   - single visible group: group 0 accepts when it accepts in the tuple, no
//     group of its exclusion entry accepts and every group of its
//     intersection entry accepts; no future set is computed here.
//
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "lexer/lexer_dfa.h"
#include "lexer_compiler/product_state.h"
#include "vocab/bitset.h"

namespace kestrum::lexer_compiler {

// (finalizer set, possible-future set), both over `group_count` groups. A
// coordinate outside `components` or `layout` is an internal invariant
// failure.
std::pair<BitSet, BitSet> product_state_metadata_with_layout(
    std::span<const ProductComponent> components,
    std::span<const std::vector<size_t>> layout, size_t group_count,
    std::span<const ProductTuplePair> tuple);

// A one-group set whose bit 0 tells whether the state accepts group 0.
// `exclusions` / `intersections` may be null (absent maps); only their
// entry for group 0 is read. A layout group at or past `group_count` is an
// internal invariant failure.
BitSet product_state_single_visible_finalizer_with_layout(
    std::span<const ProductComponent> components, std::span<const std::vector<size_t>> layout,
    size_t group_count, std::span<const ProductTuplePair> tuple,
    const lexer::GroupTable* exclusions, const lexer::GroupTable* intersections);

}  // namespace kestrum::lexer_compiler
