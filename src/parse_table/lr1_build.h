// Canonical LR(1) tables. Entries: build_lr1_table() (shifts and gotos from
// the transitions, reduces and accepts from the complete items, in parallel
// over states, then row emission) and build_legacy_row_bisim_table() (that
// table, then the same-core state merge unless it is too large).
//
// A reduce pops the item's `stack_depth`, not its rule's length: replacing
// transitions have already taken their entries off the stack.
#pragma once

#include <cstdint>
#include <vector>

#include "parse_table/analysis.h"
#include "parse_table/glr_table.h"
#include "parse_table/lr1_items.h"

namespace kestrum::parse_table {

// Construction LegacyRowBisim, admission policy RowPresenceExact.
GLRTable build_lr1_table(const AnalyzedGrammar& grammar, const std::vector<LR1ItemMap>& item_sets,
                         const std::vector<TransitionMap>& transitions);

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

}  // namespace kestrum::parse_table
