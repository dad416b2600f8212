// Stack effects: what a chain of reductions, gotos and the final shift does
// to the parse stack when a state reads a terminal, computed symbolically so
// that a reduce cell can be replaced by one action doing the whole change.
//
// A frame is a stack change relative to the entry stack (depth 0 = its top,
// the origin state): `pop` entry states removed, then `pushes` (bottom
// first) on what remains, under `guards` (conditions on entry-stack states
// at given depths). States below the origin come from the run-time
// predecessor analysis; where several are possible and they lead to
// different gotos, the frame splits with a guard per group.
//
// Also here: the normal forms of effect lists, the action that expresses a
// list of unguarded effects, the canonical view of a stack-shift list under
// a state map, and the rewrite that makes alternatives differing only in a
// state below the top coincide when one state's gotos contain the other's.
//
// Plain functions on caller-owned values; the budget they charge may be
// shared between threads (atomic).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>
#include <absl/container/inlined_vector.h>

#include "parse_table/glr_table.h"
#include "table_optimize/state_predecessors.h"
#include "table_optimize/unit_inline_support.h"

namespace kestrum::table_optimize {

using parse_table::Action;
using parse_table::GLRTable;
using parse_table::GotoEntry;
using parse_table::GotoRow;
using parse_table::GuardedStackShift;
using parse_table::StackShift;
using parse_table::StackShiftGuard;

struct StackEffectFrame {
  std::uint32_t pop = 0;
  std::vector<std::uint32_t> pushes;
  // At most one guard per depth, ascending by depth, states sorted and
  // never empty, no guard deeper than `pop`.
  std::vector<StackShiftGuard> guards;

  friend bool operator==(const StackEffectFrame&, const StackEffectFrame&) = default;
  friend auto operator<=>(const StackEffectFrame&, const StackEffectFrame&) = default;
  template <class H>
  friend H AbslHashValue(H h, const StackEffectFrame& f) {
    h = H::combine(std::move(h), f.pop, f.pushes);
    for (const StackShiftGuard& g : f.guards) h = H::combine(std::move(h), g.pop, g.states);
    return h;
  }
  GuardedStackShift to_effect() const { return GuardedStackShift{guards, pop, pushes}; }
};

// The frame after a goto: pushes `e.target`, or replaces the top state with
// it (taking one from the entry stack when nothing is pushed).
void apply_goto(StackEffectFrame& f, const GotoEntry& e);
// Removes `pop` states: pushed ones first, then entry-stack ones.
void pop_states(StackEffectFrame& f, std::uint32_t pop);
// Replaces the top state with `target`, taking one from the entry stack when
// nothing is pushed.
void overwrite_top(StackEffectFrame& f, std::uint32_t target);

// Intersects with the guard already at `depth` or adds one; false when the
// frame can never apply.
bool add_guard_to_frame(StackEffectFrame& frame, std::uint32_t depth, std::span<const std::uint32_t> states);

enum class ComposeOutcome : std::uint8_t { Composed, NotApplicable, Unsupported };
struct ComposeResult {
  ComposeOutcome outcome = ComposeOutcome::Unsupported;
  StackEffectFrame frame;  // when Composed
};
ComposeResult compose_guarded_shift_with_frame(StackEffectFrame frame, const GuardedStackShift& shift);

enum class ReduceOutcome : std::uint8_t { Frames, Dead, Undetermined };
struct ReduceResult {
  ReduceOutcome outcome = ReduceOutcome::Dead;
  std::vector<StackEffectFrame> frames;  // when Frames: sorted, distinct, non-empty
  bool origin_dependent = false;
};
ReduceResult apply_reduce_to_frame(StackEffectFrame frame, const std::vector<GotoRow>& gotos, std::uint32_t lhs,
                                   std::uint32_t length, std::uint32_t origin, const StatePredecessors& preds,
                                   StatesAtDepthMemo& memo, UnitInlineBudget& budget);

// Sorted by (pop, pushes), duplicates removed.
void normalize_stack_shifts(std::vector<StackShift>& shifts);
// Guard states sorted and distinct, guards sorted by depth with repeats
// removed, effects sorted and distinct; effects pushing nothing are removed
// when `drop_empty`, else kept.
void normalize_guarded_effects(std::vector<GuardedStackShift>& effects, bool drop_empty = true);
// References to `shifts` sorted by pop then mapped pushes, one per class of
// equal mapped shifts. A pushed state outside `map` is an invariant failure.
absl::InlinedVector<const StackShift*, 2> normalized_remapped_stack_shifts(const std::vector<StackShift>& shifts,
                                                                          std::span<const std::uint32_t> map);
// The smallest action for a list of unguarded effects: none for an empty
// list, Shift for one effect pushing one state with pop 0 (push) or 1
// (replace), else StackShifts over the normalised list.
std::optional<Action> stack_shift_action(std::vector<StackShift> shifts);

// Where two alternatives differ only at one position below the top and
// one differing state's gotos are contained in the other's, the larger
// takes its place (in place; the caller normalises).
void canonicalize_stack_shift_predecessors_by_goto_superset(const GLRTable& table, std::vector<StackShift>& shifts);
// The table pass over every StackShifts cell whose terminal is not in
// `except`; off with KESTRUM_DISABLE_STACK_SHIFT_PREDECESSOR_CANONICALIZATION.
void canonicalize_stack_shift_predecessors_except(GLRTable& table, const BitSet& except);

// ---- Effects of an action ------------------------------------------------------

struct StackEffectResult {
  std::vector<GuardedStackShift> effects;  // sorted, distinct
  bool origin_dependent = false;
};

struct StackEffectVisitKey {
  std::uint32_t state = 0, terminal = 0;
  std::uint8_t kind = 0;
  StackEffectFrame frame;
  friend bool operator==(const StackEffectVisitKey&, const StackEffectVisitKey&) = default;
  template <class H>
  friend H AbslHashValue(H h, const StackEffectVisitKey& k) {
    return H::combine(std::move(h), k.state, k.terminal, k.kind, k.frame);
  }
};
using StackEffectVisited = absl::flat_hash_set<StackEffectVisitKey>;
using UnitInlineCell = std::pair<std::uint32_t, std::uint32_t>;
// ((origin, terminal), (read state, terminal)).
using StackEffectDependencies = std::vector<std::pair<UnitInlineCell, UnitInlineCell>>;

// nullopt: no answer (budget, a cycle on the path, an accept, undetermined
// states below the origin, a guarded shift that cannot be composed, or a
// chain nested too deeply to follow).
std::optional<StackEffectResult> stack_effects_for_action(const GLRTable& table, const StatePredecessors& preds,
                                                          std::uint32_t origin, std::uint32_t terminal,
                                                          std::uint32_t state, const Action& action,
                                                          StackEffectFrame frame, StatesAtDepthMemo& memo,
                                                          StackEffectVisited& visited, StackEffectDependencies& deps,
                                                          UnitInlineBudget& budget);

enum class StackInlineOutcome : std::uint8_t {
  NotCandidate = 0,
  Unresolved = 1,
  NoEffects = 2,
  OriginDependentUnitReduce = 3,
  TrivialOriginDependentOnePush = 4,
  Rejected = 5,
  Inlined = 6,
};
struct StackInlineAttempt {
  std::optional<Action> action;  // when Inlined
  StackInlineOutcome outcome = StackInlineOutcome::NotCandidate;
};

// The replacement of the reduce (or reducing split) cell (state, terminal),
// or why there is none.
StackInlineAttempt try_inline_action_to_stack_shifts_detailed(const GLRTable& table, const StatePredecessors& preds,
                                                              std::uint32_t state, std::uint32_t terminal,
                                                              const Action& action, StatesAtDepthMemo& memo,
                                                              StackEffectDependencies& deps, UnitInlineBudget& budget);

}  // namespace kestrum::table_optimize
