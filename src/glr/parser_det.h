// The deterministic advance: parser steps in which one stack, or stacks that
// all behave alike, take a chain of reductions and then consume the
// terminal, done without the general wave loop (glr/parser_nondet.h).
//
// `advance_deterministically` runs the LR steps on a `VirtualStack` (an
// explicit top path over a shared remainder): the reductions and the final
// shift work on a flat vector of states and the result becomes graph nodes
// once, at the end. A graph that its caller holds alone (one owner of the
// root and of its one top Segment) is advanced in place instead, so that a
// deterministic step builds no node at all: see
// `try_advance_deterministically_in_place`.
//
// Every path here either completes the step or declines; what a decline
// leaves behind is said per function, and the caller (glr/parser.h) goes on
// with its next path from there. All paths give the same stacks and
// accumulators as the general step (the self-checks of glr/parser_profile.h
// compare them).
//
// Single-threaded per call; the table and the graph nodes are shared
// read-only, except the nodes of a graph the caller holds alone.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>

#include "absl/container/inlined_vector.h"
#include "glr/gss_top_rewrite.h"
#include "glr/parser_profile.h"
#include "glr/parser_union.h"
#include "glr/virtual_stack.h"
#include "parse_table/glr_table.h"

namespace kestrum::glr {

using ParseVStack = VirtualStack<TerminalsDisallowed>;

// TopPureShift and TopPureShifts: glr/gss_top_rewrite.h.

// What the raw loop leaves: a virtual stack or a graph, and whether the
// terminal was consumed.
struct RawAdvance {
  std::variant<ParseVStack, ParseGss> stacks;
  bool advanced = false;
  // The stacks as a graph (a virtual stack materialised).
  ParseGss into_gss() &&;
};

// True: `g` holds the finished step. False: declined, and `g` holds the
// stacks as far as the loop got: unchanged when `g` is not one concrete
// path; with the reductions so far applied after a decline; the empty graph
// after a reduction without goto; the floor result when a pop below the
// explicit path left several paths.
bool advance_deterministically(const parse_table::GLRTable& table, ParseGss& g, std::uint32_t terminal);
// The same, recording into `profile`.
bool advance_deterministically_profiled(const parse_table::GLRTable& table, ParseGss& g, std::uint32_t terminal,
                                        AdvanceProfile& profile);

// For a graph held alone whose every stack lies in its root's one top
// Segment: the step done by rewriting that Segment in place. True: `g`
// holds the finished step (or, after a reduction without goto, the empty
// graph, which `killed` reports). False: nothing changed (another holder,
// another shape, or a step the in-place form does not take).
bool try_advance_deterministically_in_place(const parse_table::GLRTable& table, ParseGss& g,
                                            std::uint32_t terminal, bool* killed = nullptr);

// The loop on a virtual stack the caller holds, declining on every Split:
// shifts and Skip keep the result virtual.
RawAdvance advance_deterministically_from_vstack_raw(const parse_table::GLRTable& table, ParseVStack v,
                                                     std::uint32_t terminal);

// A Split on a virtual stack: its shift part and each reduction branch (by
// the raw loop), united; none when a branch declines. `v` is only read.
std::optional<ParseGss> advance_split_from_vstack(const parse_table::GLRTable& table, const ParseVStack& v,
                                                  std::uint32_t terminal,
                                                  std::optional<parse_table::GotoEntry> shift,
                                                  std::span<const parse_table::Reduction> reduces);

// A graph of exactly one stack of at most 64 states as a virtual stack.
std::optional<ParseVStack> single_concrete_path_as_vstack(const ParseGss& g);

// Reductions on the whole graph while all stacks share one top state whose
// action is a Reduce, ending in a shift-like action; at most 15 reductions.
std::optional<ParseGss> try_advance_uniform_deterministic_frontier(const parse_table::GLRTable& table,
                                                                   const ParseGss& g, std::uint32_t terminal);

// Two or more top states that each take a shift depending on the top state
// alone (tops without action drop out); none otherwise. A Shift's replace
// flag is taken as it stands.
std::optional<ParseGss> advance_pure_frontier_shifts(const std::vector<parse_table::ActionRow>& action,
                                                     const ParseGss& g, std::uint32_t terminal);

// One state's action as a top pure shift (target, replace), for the reduce
// waves; a replacing Shift in a forwarded-shift cell counts as a push here.
std::optional<parse_table::GotoEntry> effective_pure_frontier_shift(const parse_table::GLRTable& table,
                                                                    std::uint32_t state, std::uint32_t terminal,
                                                                    const parse_table::Action& action);

// The gotos of a reduction whose pop went below the explicit path, applied
// to the popped floor as top pure shifts (stacks whose top has no entry are
// dropped; no entry gives the empty graph).
ParseGss rebuild_floor_cross_from_shifts(ParseGss floor, TopPureShifts crossings);

// apply_top_pure_shifts and remap_top_values_owned: glr/gss_top_rewrite.h.

}  // namespace kestrum::glr
