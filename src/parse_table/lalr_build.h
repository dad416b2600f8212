// LALR(1) table construction. Entry: build_lalr_table_impl().
//
// LR(0) states give the shifts and gotos; reductions come from FOLLOW sets
// when those are conflict-free (the SLR(1) fast path), else from LALR(1)
// item lookaheads. Conflicts are kept, never resolved: the result is a GLR
// table with construction Lalr and admission policy ExactSimulation.
// Single-threaded; runs on the calling compile worker.
#pragma once

#include <optional>
#include <vector>

#include "grammar_normalize/analysis.h"
#include "parse_table/glr_table.h"
#include "parse_table/lr0_items.h"
#include "parse_table/lr_pending.h"

namespace kestrum::parse_table {

using grammar_normalize::AnalyzedGrammar;

// Adds the reductions (and the accept of rule 0) of every complete item to
// `pending`: lookaheads from `lookaheads[state][item]` when given, else
// FOLLOW of the rule's left-hand side.
void add_completed_lr0_reductions(const AnalyzedGrammar& grammar, const Lr0Automaton& lr0,
                                  const std::vector<std::vector<BitSet>>* lookaheads,
                                  std::vector<PendingRow>& pending);

// Switches read at every call: KESTRUM_DISABLE_FLAT_LR0_KERNELS,
// KESTRUM_ASSERT_FLAT_LR0_KERNELS, KESTRUM_LALR_TRY_SLR_FAST_PATH and the
// compile profile switches.
GLRTable build_lalr_table_impl(const AnalyzedGrammar& grammar, bool early_identity_quotient);

// KESTRUM_LALR_EARLY_IDENTITY_QUOTIENT as the construction entry reads it:
// true unless set to a value other than 1/on/yes/true.
bool lalr_early_identity_quotient_enabled();

// What the last fast-path decision was, for tests and the profile line.
struct LalrBuildReport {
  bool try_slr = false;
  bool selected_slr = false;
  bool slr_conflict = false;
};
GLRTable build_lalr_table_impl(const AnalyzedGrammar& grammar, bool early_identity_quotient,
                               LalrBuildReport* report);

}  // namespace kestrum::parse_table
