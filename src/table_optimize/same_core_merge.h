// Same-core merging of canonical LR(1) states. Entries:
// merge_same_core_lr1_states() and the row-bisimulation construction
// build_legacy_row_bisim_table() (the canonical table, then that merge).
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
#include <optional>
#include <vector>

#include "grammar_normalize/analysis.h"
#include "parse_table/glr_table.h"
#include "parse_table/lr1_items.h"
#include "parse_table/lr_pending.h"

namespace kestrum::table_optimize {

using parse_table::GLRTable;
using parse_table::Item;
using parse_table::LR1ItemMap;
using parse_table::TransitionMap;

using grammar_normalize::AnalyzedGrammar;

// Per state, the lowest state whose core key equals its own.
std::vector<std::uint32_t> core_classes(const std::vector<std::vector<Item>>& core_keys);

// The input table unchanged when no two states merge, else the merged
// table. `core_keys` holds one key per state (internal invariant failure
// otherwise).
GLRTable merge_same_core_lr1_states(GLRTable table, const std::vector<std::vector<Item>>& core_keys);

// KESTRUM_SAME_CORE_MAX_PRE_MERGE_STATES, read at every call: trimmed
// decimal u32 with an optional "+"; unset or invalid -> 4096; 0 -> no limit
// (nullopt).
std::optional<std::uint32_t> same_core_pre_merge_limit();

// The canonical table with its same-core states merged where that keeps
// the rows consistent; over the pre-merge limit the canonical table is
// returned unmerged (profile line: same_core_skip_reason=pre_merge_states).
GLRTable build_legacy_row_bisim_table(const AnalyzedGrammar& grammar,
                                      const std::vector<LR1ItemMap>& item_sets,
                                      const std::vector<TransitionMap>& transitions);

}  // namespace kestrum::table_optimize
