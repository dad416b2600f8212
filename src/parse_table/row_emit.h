// Row emission and table finishing: turns the pending rows and goto maps of
// an LR construction into a GLRTable. Entries: finish_table() and
// finish_table_with_early_identity_quotient() (the LALR(1) finishing step
// that first merges states whose rows are identical as they stand).
//
// Action rows come out in the sparse form, ascending by terminal key (end of
// input last): inline up to 8 cells, sorted above that. No default-row
// compression and no derived rows here; the construction policy adds them.
// Runs on the calling thread; consumes its inputs.
#pragma once

#include <vector>

#include "grammar_normalize/analysis.h"
#include "parse_table/glr_table.h"
#include "parse_table/lr_pending.h"

namespace kestrum::parse_table {

using grammar_normalize::AnalyzedGrammar;

// The sparse action row of one pending row.
ActionRow emit_action_row(PendingRow row);
// The goto row of one goto map: inline up to 8 entries (ascending), the
// hash form above that.
GotoRow emit_goto_row(GotoMap map);

GLRTable finish_table(const AnalyzedGrammar& grammar, PendingTable rows,
                      GlrTableConstruction construction, AdmissionPolicy policy);

// Merges every state into the first earlier state whose normalised pending
// row and goto map are equal as they stand (targets are not mapped through
// merges and the pass is not repeated), renumbers the survivors densely in
// ascending order, then finishes with Lalr and ExactSimulation.
GLRTable finish_table_with_early_identity_quotient(const AnalyzedGrammar& grammar,
                                                   PendingTable rows);

}  // namespace kestrum::parse_table
