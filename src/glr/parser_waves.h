// Wave fast paths: whole frontiers of several top states (or one top with
// a length-1 reduction) advanced in one graph operation, without isolating
// each top state as the general waves do (glr/parser_nondet.h).
//
// Each either declines (none; nothing changed, the caller goes on with its
// next path) or returns the complete outcome of advancing the whole
// frontier over the terminal, which equals the general step's (the
// self-checks of glr/parser_profile.h compare them). The parser step
// (glr/parser.h) tries them in a fixed order.
//
// A plain Shift with its replace flag set replaces the top here as in the
// general step, also in a forwarded-shift cell; only a Split's shift part
// reads the forwarded cells (it pushes there).
//
// Pure functions over shared graphs and a shared table; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "glr/parser_union.h"
#include "parse_table/glr_table.h"

namespace kestrum::glr {

// A single top state whose action reduces with length 1 (a Reduce, or a
// Split of one length-1 reduction and nothing else): the reduction, the
// predecessors' gotos and the shifts that follow, over the stacks below.
std::optional<ParseGss> try_advance_single_top_pop1_reduce_frontier(const parse_table::GLRTable& table,
                                                                    const ParseGss& g, std::uint32_t terminal);
// Top `top` reduced to `nonterminal` (length 1), then each exposed state's
// goto and the pure shift of its target; other tops' stacks are dropped.
std::optional<ParseGss> advance_pop1_reduce_predecessor_frontier(const parse_table::GLRTable& table,
                                                                 const ParseGss& g, std::uint32_t top,
                                                                 std::uint32_t nonterminal, std::uint32_t terminal);

// Two or more tops that shift, or reduce with length 1 to a single
// predecessor whose (non-replacing) goto target then replace-shifts.
std::optional<ParseGss> try_advance_mixed_top_replace_wave(const parse_table::GLRTable& table, const ParseGss& g,
                                                           std::uint32_t terminal);

// Two or more tops that reduce with length 1 or take guarded stack shifts.
std::optional<ParseGss> try_advance_pop1_reduce_guarded_stackshift_wave(const parse_table::GLRTable& table,
                                                                        const ParseGss& g, std::uint32_t terminal);

// Two or more tops of which exactly one has an action, a StackShifts whose
// every effect pops one state.
std::optional<ParseGss> try_advance_single_active_pop1_stackshift_wave(
    const std::vector<parse_table::ActionRow>& action, const ParseGss& g, std::uint32_t terminal);

// --- Gated wave fast paths (KESTRUM_ENABLE_NONDET_WAVE_SPECIALIZATIONS) ------
// Tried in each wave of the nondeterministic advance after the ungated one,
// in the order of `try_advance_gated_wave`. A plain Shift's replace flag is
// read as the general step reads it (forwarded cells do not change it).

// Two or more tops of which exactly one has an action, a length-1 reduction
// whose goto and deterministic continuation finish the step.
std::optional<ParseGss> try_advance_single_active_pop1_reduce_wave(const parse_table::GLRTable& table,
                                                                   const ParseGss& g, std::uint32_t terminal);
// Two or more tops over one common single-path base, each active one
// reducing with length 1.
std::optional<ParseGss> try_advance_pop1_common_base_reduce_wave(const parse_table::GLRTable& table,
                                                                 const ParseGss& g, std::uint32_t terminal);
// Tops that shift, take stack shifts or reduce with length 1, advanced in
// passes of their own (each pass: the shifts at once, the reductions'
// branches continued, the unfinished ones the next pass's frontier).
std::optional<ParseGss> try_advance_mixed_top_pop1_shift_reduce_wave(const parse_table::GLRTable& table,
                                                                     const ParseGss& g, std::uint32_t terminal);
// Tops that shift or take stack shifts popping at most one state: as one
// top-effect rewrite, as the common-suffix form, or over a common base.
std::optional<ParseGss> try_advance_pop1_stackshift_shift_wave(const parse_table::GLRTable& table,
                                                               const ParseGss& g, std::uint32_t terminal);
// Tops over one base that shift or take stack shifts, and exactly one
// length-1 reduction whose continuation finishes the step.
std::optional<ParseGss> try_advance_pop1_reduce_plus_stackshift_wave(const parse_table::GLRTable& table,
                                                                     const ParseGss& g, std::uint32_t terminal);
// Tops that shift, or take one stack shift popping one state and pushing
// [a, b]: grouped by b, each group one rewrite with b pushed once.
std::optional<ParseGss> try_advance_single_alt_pop1_common_suffix_stackshift_wave(
    const parse_table::GLRTable& table, const ParseGss& g, std::uint32_t terminal);

// Which gated path answered.
enum class GatedWave : std::uint8_t {
  SingleActivePop1Reduce,
  CommonBaseReduce,
  MixedTopShiftReduce,
  StackShiftShift,
  ReducePlusStackShift,
  CommonSuffixStackShift,
};
// The gated paths in their order; the first answer wins.
std::optional<std::pair<ParseGss, GatedWave>> try_advance_gated_wave(const parse_table::GLRTable& table,
                                                                     const ParseGss& g, std::uint32_t terminal);

}  // namespace kestrum::glr
