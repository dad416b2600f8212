// Stack-effect application of the GLR parser: the `StackShifts`,
// `ReplaceShifts` and `GuardedStackShifts` actions applied to a whole set of
// parse stacks, each giving the union over its alternatives.
//
//   StackShifts      each {pop, pushes}: pop states off the top, then push
//                    `pushes` in order (last on top);
//   ReplaceShifts    each target replaces the top state;
//   GuardedStackShifts  each {guards, pop, pushes} applies only to stacks
//                    whose state `guard.pop` below the top (0 = the top) is
//                    in `guard.states`, for every guard.
//
// Called by the parser step (glr/parser.h) when every stack has one top, by
// the nondeterministic advance (glr/parser_nondet.h) per isolated top, and by
// the exact admission simulation (glr/parser_admissible.h). A stack that an
// alternative cannot take (too shallow, a guard fails) simply contributes
// nothing; nothing here reports an error. Pure functions over immutable
// shared nodes; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "glr/parser_union.h"
#include "glr/virtual_stack.h"
#include "parse_table/glr_table.h"

namespace kestrum::glr {

// A single explicit top path of parse stacks (glr/virtual_stack.h).
using ParseVStack = VirtualStack<TerminalsDisallowed>;

// The union over `shifts` of (g with `pop` states removed, then `pushes`
// pushed). Pops once per distinct `pop` value.
ParseGss apply_stack_shifts(ParseGss g, std::span<const parse_table::StackShift> shifts);

// The union over `sequences` of (g with the sequence pushed). A top suffix
// common to all sequences is pushed once over the union of the rest.
ParseGss apply_push_sequences(ParseGss g,
                              std::span<const std::span<const std::uint32_t>> sequences);

// The union over `targets` of (g with its top state replaced by the target).
ParseGss apply_replace_shifts(ParseGss g, std::span<const std::uint32_t> targets);

// The union over `shifts` of the alternatives applied to the stacks their
// guards accept. `index` (the cell's guard index, may be null) only narrows
// the candidates of the single-path route; the result does not depend on it.
ParseGss apply_guarded_stack_shifts(ParseGss g,
                                    std::span<const parse_table::GuardedStackShift> shifts,
                                    const parse_table::GuardedShiftCellIndex* index);

// The same result by a fast route, or none when no fast route applies
// (nothing is changed then).
std::optional<ParseGss> apply_guarded_stack_shifts_fast(
    const ParseGss& g, std::span<const parse_table::GuardedStackShift> shifts,
    const parse_table::GuardedShiftCellIndex* index);

// The guarded alternatives applied to the stacks of `v`: decided on its
// explicit path when `guarded_stack_shifts_are_decidable_from_vstack`,
// otherwise on the graph of `v`.
ParseGss apply_guarded_stack_shifts_from_vstack(
    ParseVStack v, std::span<const parse_table::GuardedStackShift> shifts,
    const parse_table::GuardedShiftCellIndex* index);

// The same for a virtual stack on which the list is decidable (the caller
// has checked): every guard is read on the explicit path, each depth once;
// `index` narrows the candidates to the alternatives whose guards all list
// the states read there.
ParseGss apply_guarded_stack_shifts_to_vstack(
    const ParseVStack& v, std::span<const parse_table::GuardedStackShift> shifts,
    const parse_table::GuardedShiftCellIndex* index);

// Whether every alternative is decided by the states of `v`'s explicit path:
// true when `v` holds whole stacks; otherwise false as soon as a guard that
// must be read, or the pop of an alternative whose guards all accept, reaches
// below the path.
bool guarded_stack_shifts_are_decidable_from_vstack(
    const ParseVStack& v, std::span<const parse_table::GuardedStackShift> shifts);

// Whether some alternative applies to some stack of `g` (leaving at least one
// stack); false for the empty graph.
bool stack_may_apply_guarded_shifts(const ParseGss& g,
                                    std::span<const parse_table::GuardedStackShift> shifts);

// The general routes alone, which every fast route must equal (for tests).
namespace parser_stack_shift_internal {

// Pops once per distinct `pop`, then `apply_push_sequences`.
ParseGss stack_shifts_by_pop_groups(ParseGss g, std::span<const parse_table::StackShift> shifts);
// Pops once, then pushes each target.
ParseGss replace_shifts_on_graph(ParseGss g, std::span<const std::uint32_t> targets);
// Level by level with popn / isolate, every alternative in turn.
ParseGss guarded_stack_shifts_on_graph(const ParseGss& g,
                                       std::span<const parse_table::GuardedStackShift> shifts);
// The predecessor remap one level below the explicit top path, or none when
// it does not apply to `g` and `shifts`.
std::optional<ParseGss> guarded_stack_shifts_as_predecessor_remap(
    const ParseGss& g, std::span<const parse_table::GuardedStackShift> shifts);

}  // namespace parser_stack_shift_internal

}  // namespace kestrum::glr
