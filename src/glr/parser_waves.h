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

}  // namespace kestrum::glr
