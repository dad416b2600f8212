// Terminal admissibility: which terminals a set of parse stacks can take
// next, whether it can take one given terminal (or any of a set), and whether
// some stack accepts at end of input.
//
// A terminal is admissible when some stack, after any number of reductions,
// reaches an action that consumes it (for end of input: that accepts). The
// table's `admission_policy` says how to decide:
//   RowPresenceExact  a top state's action row (or `advance` set) decides;
//   ExactSimulation   the reductions are simulated breadth first over
//                     single-top frontiers, deduplicated by graph shape
//                     (per terminal in the set forms), until a consuming
//                     action is found or nothing is left to try.
// Terminal ids are u32 with kEofTerminal for end of input; terminal sets are
// BitSets over num_terminals + 1 positions, position num_terminals standing
// for end of input; positions above it are never admitted.
//
// Callers: the commit engine prunes lexer states with the may-advance
// queries and `stack_admissible_terminals`; the constraint record asks
// `stacks_finished`. The plain forms close the graph over control terminals
// first; the `_control_closed` forms take a graph that is already closed.
//
// Everything runs on the caller's thread; all scratch belongs to the call.
// Failures: a simulation whose reductions grow the stacks without end stops
// after (depth + 2) x (num_states + 2) x (top states + 1) x (terminals + 1)
// frontiers with the internal invariant "exact admission simulation did not
// converge: frontiers=F states=S depth=D". With KESTRUM_ASSERT_ROW_PRESENCE_EXACT
// on, row-presence answers that differ from the simulation stop the process
// (InternalFailure) with "RowPresenceExact mismatch ..." messages.
#pragma once

#include <cstdint>
#include <optional>

#include "glr/parser_union.h"
#include "parse_table/glr_table.h"
#include "vocab/bitset.h"

namespace kestrum::glr {

// Whether some stack accepts at end of input; false for the empty graph.
bool stacks_finished(const parse_table::GLRTable& table, const ParseGss& g);
bool stacks_finished_control_closed(const parse_table::GLRTable& table, const ParseGss& g);

// Whether some stack can take `terminal` (kEofTerminal: any consuming or
// accepting action for end of input).
bool stack_may_advance_on(const parse_table::GLRTable& table, const ParseGss& g,
                          std::uint32_t terminal);
bool stack_may_advance_on_control_closed(const parse_table::GLRTable& table, const ParseGss& g,
                                         std::uint32_t terminal);

// Whether some stack can take some terminal of `terminals` (bit positions).
bool stack_may_advance_on_any(const parse_table::GLRTable& table, const ParseGss& g,
                              const BitSet& terminals);
bool stack_may_advance_on_any_control_closed(const parse_table::GLRTable& table, const ParseGss& g,
                                             const BitSet& terminals);

// The admissible terminals among `candidates`, with the candidates' domain.
// The graph need not be control-closed.
BitSet stack_admissible_terminals(const parse_table::GLRTable& table, const ParseGss& g,
                                  const BitSet& candidates);

// The one admissible terminal below `limit` (ids, end of input excluded),
// none when there is none or more than one: the same answer as counting
// `stack_admissible_terminals` over every terminal below `limit`. Reads the
// top states' advance rows without allocating when the table decides by
// row presence with advance sets and has no control terminals (and the
// row-presence check switch is off); otherwise forms the set.
std::optional<std::uint32_t> stack_sole_admissible_terminal(const parse_table::GLRTable& table, const ParseGss& g,
                                                            std::uint32_t limit);

// The exact simulations, for control-closed graphs, whatever the policy.
BitSet exact_admission_admissible_terminals(const parse_table::GLRTable& table, const ParseGss& g,
                                            const BitSet& candidates);
bool exact_admission_may_advance_on_any(const parse_table::GLRTable& table, const ParseGss& g,
                                        const BitSet& terminals);
// With `acceptance` clear every consuming action for `terminal` counts; with
// it set only acceptance (Accept, or a Split's accept, at end of input).
bool exact_admission_may_advance_on_mode(const parse_table::GLRTable& table, const ParseGss& g,
                                         std::uint32_t terminal, bool acceptance);

}  // namespace kestrum::glr
