// Unit-reduction inlining: the table pass that removes reductions from
// action cells by computing ahead what the parser would do after them.
// Entry: collapse_sr_unit_reductions_with_compatible_gotos_except().
//
// Two rewrites, round after round until a round changes nothing:
//  - stack inlining: a reduce cell (or a split with reductions) becomes one
//    Shift / StackShifts / GuardedStackShifts doing the whole stack change
//    (table_optimize/stack_effect.h), computed per state in parallel;
//  - unit inlining: in a shift/reduce split that stack inlining left, each
//    unit reduction whose destination is one state is replaced by that
//    state's action on the same terminal; shifts that meet become subset
//    states (table_optimize/subset_states.h).
// The pass is transactional: it runs under a budget and an undo log, and
// any limit hit rolls the table back to its state at entry (aborted).
// After the first full round, a round whose changes moved no shift and
// made no subset state examines only the changed cells and their readers.
//
// Cells whose terminal is in `except` are left alone. Profile lines with
// KESTRUM_PROFILE_COMPILE or KESTRUM_PROFILE_COMPILE_SUMMARY.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "parse_table/glr_table.h"
#include "table_optimize/stack_effect.h"
#include "table_optimize/state_predecessors.h"
#include "table_optimize/subset_states.h"
#include "table_optimize/unit_inline_support.h"

namespace kestrum::table_optimize {

using parse_table::Action;
using parse_table::GLRTable;

struct UnitInlineReport {
  // Original states whose cells were rewritten (empty when aborted).
  std::vector<std::uint32_t> changed_original_states;
  std::optional<std::string> reason;  // the abort reason's name
  std::size_t iterations = 0, cells = 0, synthetic_states = 0, stack_effect_visits = 0;
  double elapsed_ms = 0;
  bool aborted = false;
};

UnitInlineReport collapse_sr_unit_reductions_with_compatible_gotos_except(GLRTable& table, const BitSet& except);

// ---- One cell ------------------------------------------------------------------------

// The one state a unit reduction of `nonterminal` in `state` always leads to
// through pushing gotos, when that state's gotos equal `state`'s.
std::optional<std::uint32_t> unit_reduce_destination(const GLRTable& table, const StatePredecessors& preds,
                                                     std::uint32_t state, std::uint32_t nonterminal);

enum class UnitInlineOutcome : std::uint8_t { Fail, NoChange, Replace };
struct UnitInlineResult {
  UnitInlineOutcome outcome = UnitInlineOutcome::NoChange;
  std::optional<Action> action;  // Replace: the new content (none: the cell empties)
};

using UnitInlinePath = std::set<UnitInlineCell>;

// Each unit reduction of the cell (state, terminal) with a destination is
// replaced by the destination's action on the terminal (itself rewritten
// first); the pieces merge into one action. Records the reads in `deps`.
UnitInlineResult try_inline_unit_reductions_for_cell_inner(GLRTable& table, const StatePredecessors& preds,
                                                           std::uint32_t state, std::uint32_t terminal,
                                                           const Action& action, SubsetStates& subsets,
                                                           UnitInlinePath& path, UnitInlineCell root,
                                                           UnitInlineDependencies& deps);

// A unit Reduce every destination of which immediately overwrites the top
// on the same terminal (and is not forwarded): left as it is.
bool is_trivial_origin_dependent_one_push(const GLRTable& table, const StatePredecessors& preds, std::uint32_t state,
                                          std::uint32_t terminal, const Action& action, StackEffectDependencies& deps);

}  // namespace kestrum::table_optimize
