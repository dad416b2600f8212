// Subset states: one parse state that behaves like a set of states (its
// origin set), with rows merged from its members' rows. A merged shift or
// goto whose members lead to different states leads to the subset state
// of their union, so building one subset state may create others; the
// recursion is bounded by the pass budget. A creation that fails is undone
// completely (with every state made while building it) and remembered.
//
// Runs on the thread of the pass that owns the table, the origin sets, the
// index and the failed set; only the budget may be shared.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "parse_table/glr_table.h"
#include "parse_table/lr_pending.h"
#include "table_optimize/state_predecessors.h"
#include "table_optimize/unit_inline_support.h"

namespace kestrum::table_optimize {

using parse_table::Action;
using parse_table::ActionRow;
using parse_table::GLRTable;
using parse_table::GotoRow;
using parse_table::PendingAction;

// What the subset-state operations share for one pass: per state its
// origin set ({s} for states older than the pass), the index of created
// subset states, the sets whose creation failed, and the budget.
struct SubsetStates {
  std::vector<StateList> origins;
  absl::flat_hash_map<StateList, std::uint32_t> index;
  absl::flat_hash_set<StateList> failed;
  UnitInlineBudget* budget = nullptr;
  // Creations in progress (each may start others while building its rows).
  std::size_t nesting = 0;

  // Identity origins for the table's current states.
  static SubsetStates for_table(const GLRTable& table, UnitInlineBudget& budget);
};

// The state standing for the ascending set `set`: its member when it has
// one, the indexed state, or a new state appended to the table; nullopt
// when the set failed before, the budget refuses, or its rows cannot be
// merged.
std::optional<std::uint32_t> ensure_subset_state(GLRTable& table, const StateList& set, SubsetStates& subsets);

// Rows of a state standing for `members`; nullopt when a cell cannot be
// merged (a stack-effect, replace-shifts or skip action; shifts or gotos
// with different replace flags), a target set cannot get a state, or the
// budget ran out (reason "cells" or "elapsed_ms").
std::optional<ActionRow> build_merged_action_row(GLRTable& table, const StateList& members, SubsetStates& subsets);
std::optional<GotoRow> build_merged_goto_row(GLRTable& table, const StateList& members, SubsetStates& subsets);
// The members' advance rows united (num_terminals + 1 bits); read off their
// action rows when the table does not keep one advance row per state.
BitSet union_advance_rows(const GLRTable& table, const StateList& members);

// Adds one action to a cell being merged; true when it cannot join (the
// caller abandons the cell).
bool merge_action_into_pending(PendingAction& cell, Action action, GLRTable& table, SubsetStates& subsets);
bool merge_shift_into_pending(PendingAction& cell, std::uint32_t target, bool replace, GLRTable& table,
                              SubsetStates& subsets);

// Rebuilds the subset states (from `first_synthetic` on) whose origin sets
// hold a changed state; a state whose rows cannot be rebuilt keeps them.
void refresh_merged_states_depending_on(GLRTable& table, std::uint32_t first_synthetic, SubsetStates& subsets,
                                        const std::set<std::uint32_t>& changed);

}  // namespace kestrum::table_optimize
