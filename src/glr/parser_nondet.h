// The nondeterministic advance: the general GLR step over a shared stack, and
// the reduction routines the other parser parts share.
//
// The step works in waves. A wave is one frontier graph; each of its top
// states is isolated and handled by its action for the terminal: shifts and
// stack effects go into the result, a `Skip` passes its stacks through, and
// every reduction yields branches (the popped stacks with the goto target
// pushed); a branch whose goto target reduces is continued at once by the
// deterministic advance (glr/parser_det.h) and joins the result when that
// consumed the terminal; the others form the next wave's frontier, where
// the branches under one top are shifted together. A Split, Accept or Skip top
// that is one concrete path is first offered to the deterministic advance. The step ends when a wave
// leaves no frontier. It is the last rung of the parser step
// (glr/parser.h) and the only one that always answers.
//
// Termination: a frontier that repeats an earlier one (cycle check by
// structural equality against a checkpoint that doubles its distance) ends
// the step, since every later wave would repeat earlier work. Reductions that
// grow the stacks without end (hidden left recursion over empty rules) are
// cut by a wave bound, (depth of the input + 2) x (num_states + 2), which
// raises the internal invariant "nondeterministic advance did not converge:
// waves=W states=S depth=D terminal=T".
//
// Accumulators are never created or changed here: each stack keeps its own
// through isolate, pop, push and the stack effects, and stacks that meet are
// united with merged accumulators. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "absl/container/inlined_vector.h"
#include "glr/parser_union.h"
#include "parse_table/glr_table.h"

namespace kestrum::glr {

struct AdvanceProfile;

// The stacks after `terminal`; the empty graph when no stack can take it.
ParseGss advance_nondeterministically(const parse_table::GLRTable& table, ParseGss g, std::uint32_t terminal);
// The same, recording waves, branches, reductions and merges in `profile`.
ParseGss advance_nondeterministically_profiled(const parse_table::GLRTable& table, ParseGss g, std::uint32_t terminal,
                                               AdvanceProfile& profile);

// For a single-top graph whose `Reduce` fans out to 2..8 branches that each
// finish the step with one and the same non-empty outcome: that outcome.
// None otherwise (nothing changed).
std::optional<ParseGss> try_collapse_small_reduce_fanout(const parse_table::GLRTable& table, const ParseGss& g,
                                                         std::uint32_t terminal);

// (state, stacks) pairs: `g` popped by `n`, split by the new top state
// (children_keys order).
using ReduceSources = absl::InlinedVector<std::pair<std::uint32_t, ParseGss>, 4>;
ReduceSources reduce_sources_from_isolated(const ParseGss& g, std::uint32_t n);

// One branch of a reduction: the popped stacks under one exposed state and
// that state's goto entry for the nonterminal.
struct ReduceBranch {
  ParseGss stacks;
  std::uint32_t target = 0;
  bool replace = false;
};
using ReduceBranches = absl::InlinedVector<ReduceBranch, 4>;
// The branches of reducing `nonterminal` with `n` states off `g`; exposed
// states without a goto entry are dropped.
ReduceBranches reduce_branches_from_isolated(const std::vector<parse_table::GotoRow>& goto_rows,
                                             const ParseGss& g, std::uint32_t nonterminal,
                                             std::uint32_t n);

namespace parser_nondet_internal {
// The branches by popn and isolate alone, whatever the shape of `g` (the
// route every single-path shortcut must equal).
ReduceBranches reduce_branches_on_graph(const std::vector<parse_table::GotoRow>& goto_rows, const ParseGss& g,
                                        std::uint32_t nonterminal, std::uint32_t n);
}  // namespace parser_nondet_internal

// A reduction branch after its goto and its deterministic continuation:
// `advanced` is set when the terminal was consumed on it (its outcome is
// final); otherwise `stacks` still awaits the terminal.
struct AdvancedBranch {
  ParseGss stacks;
  bool advanced = false;
};
// Pushes `target` on `g` (replacing the top when `replace`), then continues
// deterministically as far as that decides (on a virtual stack when `g` is
// one concrete path).
AdvancedBranch advance_reduce_branch(const parse_table::GLRTable& table, ParseGss g, std::uint32_t target,
                                     bool replace, std::uint32_t terminal);

}  // namespace kestrum::glr
