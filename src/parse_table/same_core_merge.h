// Same-core merging of canonical LR(1) states. Entry:
// merge_same_core_lr1_states().
//
// States that share an LR(0) core start in one class; a class is split
// until all its members have equal rows once every target is read as its
// class (and equal advance rows when the table keeps one per state). The
// result is the coarsest such partition inside the core classes, so the
// merged table has exactly the canonical table's behaviour and no new
// conflicts. Each class becomes one state, numbered by its lowest member
// (state 0 stays 0).
//
// Signatures of one refinement round are computed in parallel from 256
// active states on; buckets, the partition and the rebuild are sequential,
// so the result does not depend on scheduling.
// KESTRUM_PROFILE_GLR_CORE_MERGE_DETAIL=1 (exactly) prints one line per
// round.
#pragma once

#include <cstdint>
#include <vector>

#include "parse_table/glr_table.h"
#include "parse_table/lr_pending.h"

namespace kestrum::parse_table {

// Per state, the lowest state whose core key equals its own.
std::vector<std::uint32_t> core_classes(const std::vector<std::vector<Item>>& core_keys);

// The input table unchanged when no two states merge, else the merged
// table. `core_keys` holds one key per state (internal invariant failure
// otherwise).
GLRTable merge_same_core_lr1_states(GLRTable table, const std::vector<std::vector<Item>>& core_keys);

}  // namespace kestrum::parse_table
