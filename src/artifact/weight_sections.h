// The non-automaton weights of a saved constraint: the four weight maps
// (`parser_top_accept`, `parser_top_accept_parts`,
// `direct_regular_l1_complete_by_terminal`, `possible_matches`) travel as
// one "WPL3" weight pool (section 0) while the core record holds, in place
// of every weight, its u32 index into that pool.
//
// Weight order (part of the format): the values of map 1 by ascending key;
// then per key of map 2 its list in order; then maps 3 and 4 by ascending
// key. The pool lists each weight instance once, by first appearance;
// instances are told apart by identity, never by content.
//
// A loaded constraint keeps the pool as `packed_non_dwa_weights` (index
// maps into the read-only pool), and saving it again writes the pool's
// bytes unchanged. Unlike the bare pooled form, the loader also puts the
// decoded weights back into the four maps, because the run-time readers of
// those maps do not read the pool yet.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "constraint/constraint.h"
#include "weight/packed_weight_pool.h"
#include "weight/weight.h"

namespace kestrum::artifact {

struct SerializedWeightPool {
  std::vector<Weight> pool;
  std::vector<std::uint32_t> ids;  // one per weight of the weight order
};

SerializedWeightPool constraint_serialized_weight_pool_with_ids(const constraint::Constraint& c);

// The ids of the weight order read from `packed_non_dwa_weights`; none
// without it. A packed map that misses a key of the constraint's maps is an
// internal invariant failure ("packed acceptance-part count mismatch" for a
// list of another length).
std::optional<std::vector<std::uint32_t>> packed_constraint_serialized_weight_ids(
    const constraint::Constraint& c);

// Installs `packed_non_dwa_weights` from a pool and the ids of the weight
// order. Errors: "packed Weight id count overflow", "packed Weight id count
// mismatch: expected {T}, found {n}" (the constraint is then unchanged).
Result<void> attach_packed_non_dwa_weights(constraint::Constraint& c,
                                           std::shared_ptr<const PackedRuntimeWeightPool> pool,
                                           std::vector<std::uint32_t> ids);

// Packs the weights of a freshly compiled constraint when their distinct
// non-full weights hold more than 99,999 entries; true when it did.
bool compact_large_non_dwa_weight_runtime(constraint::Constraint& c);

// Section 0: the pool's own bytes when the constraint holds packed
// weights, else the WPL3 form of `pool`.
std::vector<std::uint8_t> encode_weights_section(const constraint::Constraint& c,
                                                 std::span<const Weight> pool);

// Puts the weights of the packed pool back into the four maps (the keys
// and list lengths are already those of the record). Errors are those of
// the pool decoder.
Result<void> restore_non_dwa_weight_values(constraint::Constraint& c);

}  // namespace kestrum::artifact
