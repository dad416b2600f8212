// Identical-row merging and unreachable-state pruning: the table optimiser
// passes that shrink a finished LR table without changing its language.
//
// Rows: a state's action row, goto row and (when the table keeps one per
// state) advance row. Two states merge when these rows are equal once the
// states already merged count as one; merging repeats until nothing more
// merges (partition refinement: classes only grow), then the survivors are
// renumbered densely with state 0 kept at 0. Pruning drops every state that
// no shift, stack effect, guard, replace-shift or goto of a reachable state
// names, starting from state 0.
//
// Also here: the one place that knows which fields of an Action hold state
// ids (`remap_action_targets` and the row forms), and the row fingerprints
// and equality tests, exact and under a state map, that the merges bucket
// and decide with. Fingerprints combine entries commutatively, so they do
// not depend on a row's storage form or entry order.
//
// The table construction policy (table_optimize/table_policy.h) runs the
// passes. Each takes the table by exclusive reference; the fingerprints of
// one merge iteration are computed in parallel, the rest runs on the
// calling thread. A state id beyond the state map is an internal invariant
// failure.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "parse_table/glr_table.h"
#include "vocab/bitset.h"

namespace kestrum::table_optimize {

using parse_table::Action;
using parse_table::ActionRow;
using parse_table::GLRTable;
using parse_table::GotoRow;

// ---- Target remapping --------------------------------------------------------

// `action` with every state id s replaced by map[s]; stack-shift lists are
// re-sorted with duplicates removed, guard states and replace-shift targets
// sorted without duplicates (a new shared list; the old one is untouched).
Action remap_action_targets(const Action& action, std::span<const std::uint32_t> map);
void remap_action_targets_in_place(Action& action, std::span<const std::uint32_t> map);
// Every action of the row (which becomes Sparse) and every goto target.
void remap_action_row_targets_in_place(ActionRow& row, std::span<const std::uint32_t> map);
void remap_goto_row_targets_in_place(GotoRow& row, std::span<const std::uint32_t> map);

// ---- Row fingerprints and equality ---------------------------------------------

bool rows_equal(const ActionRow& action_a, const GotoRow& goto_a, const BitSet* advance_a,
                const ActionRow& action_b, const GotoRow& goto_b, const BitSet* advance_b);
std::uint64_t row_fingerprint(const ActionRow& action, const GotoRow& goto_row, const BitSet* advance);
// As above with every state id named by the rows read through `map` (class
// ids); advance rows are always compared as they stand.
bool rows_equal_after_remap(const ActionRow& action_a, const GotoRow& goto_a, const BitSet* advance_a,
                            const ActionRow& action_b, const GotoRow& goto_b, const BitSet* advance_b,
                            std::span<const std::uint32_t> map);
std::uint64_t remapped_row_fingerprint(const ActionRow& action, const GotoRow& goto_row, const BitSet* advance,
                                       std::span<const std::uint32_t> map);

// ---- Passes --------------------------------------------------------------------

// Merges states whose rows are equal under the merged classes, renumbering
// the classes by their lowest member; rewrites action, goto, advance (when
// it has one row per state), forwarded_shifts and num_states. Other derived
// fields keep the old numbering until the caller rebuilds them. Returns
// whether anything merged. KESTRUM_FORCE_ITERATIVE_ROW_MERGE (true/1/on/yes)
// selects the variant that merges exactly equal rows and rescans;
// KESTRUM_PROFILE_GLR_ROW_MERGE_DETAIL=1 prints a line per iteration.
bool merge_identical_rows(GLRTable& table);

// The incremental merge after a pass that rewrote the rows of `dirty` in a
// table that was fully merged before: only the dirty states and, after
// each merge, the states whose rows name an absorbed state are examined
// again. Same classes, numbering and rewritten fields as the full merge;
// false (table untouched) when nothing merges, when `dirty` is empty or
// names a state >= num_states, or with fewer than two states.
// KESTRUM_PROFILE_GLR_ROW_MERGE_DETAIL=1 prints the setup, a line per
// iteration and the apply line.
bool merge_identical_rows_from_dirty(GLRTable& table, std::span<const std::uint32_t> dirty);

// Appends every state id `action` holds: a shift's target, the pushes of
// each stack shift, each guard's states then the pushes of each guarded
// stack shift, a split's shift target, each replace-shift target.
void collect_action_targets(const Action& action, std::vector<std::uint32_t>& out);
// The same ids in the same order, each appended only when it is below
// seen.size() and not yet seen (it is then marked seen).
void push_action_targets(const Action& action, std::vector<std::uint8_t>& seen, std::vector<std::uint32_t>& out);

// Removes the states not reachable from state 0 and renumbers the rest in
// their old order. A table whose every state is reachable is left exactly
// as it was. Returns whether anything was removed.
bool prune_unreachable_states(GLRTable& table);

}  // namespace kestrum::table_optimize
