// Canonical LR(1) tables. Entry: build_lr1_table() (shifts and gotos from
// the transitions, reduces and accepts from the complete items, in parallel
// over states, then row emission). The row-bisimulation construction (that
// table, then the same-core state merge) is build_legacy_row_bisim_table()
// in table_optimize/same_core_merge.h.
//
// A reduce pops the item's `stack_depth`, not its rule's length: replacing
// transitions have already taken their entries off the stack.
#pragma once

#include <cstdint>
#include <vector>

#include "grammar_normalize/analysis.h"
#include "parse_table/glr_table.h"
#include "parse_table/lr1_items.h"

namespace kestrum::parse_table {

using grammar_normalize::AnalyzedGrammar;

// Construction LegacyRowBisim, admission policy RowPresenceExact.
GLRTable build_lr1_table(const AnalyzedGrammar& grammar, const std::vector<LR1ItemMap>& item_sets,
                         const std::vector<TransitionMap>& transitions);

}  // namespace kestrum::parse_table
