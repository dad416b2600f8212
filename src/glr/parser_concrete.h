// Concrete stacks: the parser's stacks written out one by one (bottom-first
// state vectors, each with its accumulator), and the plain vector operations
// on them.
//
// Two users: the per-stack reference of the advance self-checks
// (glr/parser_profile.h), which simulates every stack separately with a
// first-in first-out queue of paths and a seen map, and the bounded
// concrete-path fast paths of the parser step, which advance a small graph
// stack by stack and build it again.
//
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "glr/parser_union.h"
#include "parse_table/glr_table.h"

namespace kestrum::glr {

// One stack, bottom first, with its accumulator.
using ConcreteStack = std::pair<std::vector<std::uint32_t>, TerminalsDisallowed>;

// Stacks compared lexicographically as unsigned states (a proper prefix
// before its extensions), which is std::vector's own order.
using ConcreteSeenMap = std::map<std::vector<std::uint32_t>, TerminalsDisallowed>;
using ConcreteQueue = std::deque<std::vector<std::uint32_t>>;

// The stacks this graph can hold before the self-checks give up on it.
inline constexpr std::size_t kConcreteStackLimit = 4096;

// Every stack of `g` once (equal stacks with their accumulators merged),
// sorted by state list. More than 4096 stacks stop with the internal failure
// "stack enumeration exceeded explicit limit".
std::vector<ConcreteStack> normalized_concrete_stacks(const ParseGss& g);

// The stacks as text for failure messages: "[[0 3] <acc>, [0 5] <acc>]",
// each accumulator in its debug form.
std::string concrete_stacks_text(const std::vector<ConcreteStack>& stacks);

// True when both lists hold the same stacks in the same order with
// accumulators that are each a subset of the other.
bool same_concrete_stacks(const std::vector<ConcreteStack>& a, const std::vector<ConcreteStack>& b);

// `stack` without its last `pop` states, then `pushes`; none when the stack
// is shorter than `pop`.
std::optional<std::vector<std::uint32_t>> apply_concrete_stack_effect(std::span<const std::uint32_t> stack,
                                                                      std::size_t pop,
                                                                      std::span<const std::uint32_t> pushes);

// Files (stack, acc) in `seen`: a new stack is inserted, a known one takes
// the merge of both accumulators. True when the map changed (new stack, or
// an accumulator that grew).
bool merge_concrete_path_accumulator(ConcreteSeenMap& seen, std::vector<std::uint32_t> stack,
                                     TerminalsDisallowed acc);

// One reduction (nonterminal, pop) on `path`: at least one state must stay
// below the popped ones and the exposed state needs a goto entry; the new
// path goes through `merge_concrete_path_accumulator` and, when that reports
// a change, to the back of `queue`.
void enqueue_concrete_reduction(const std::vector<parse_table::GotoRow>& goto_rows,
                                std::span<const std::uint32_t> path, const TerminalsDisallowed& acc,
                                std::uint32_t nonterminal, std::uint32_t pop, ConcreteSeenMap& seen,
                                ConcreteQueue& queue);

// The per-stack reference step: every stack of `before` advanced on its own
// over `terminal` by the table's actions (reductions through a queue of
// paths), the results filed as concrete stacks. Stops with the internal
// failure "stack enumeration exceeded explicit limit" beyond 4096 stacks.
std::vector<ConcreteStack> concrete_reference_advance(const parse_table::GLRTable& table, const ParseGss& before,
                                                      std::uint32_t terminal);

// ---- Bounded concrete-path advances ------------------------------------------
//
// A small graph (root depth at most 64, at most 32 stacks) advanced stack by
// stack on inline vectors and built again over shared bottom prefixes. Each
// declines (none) on a bound or a case it does not simulate: a path of more
// than 16 actions, a stack that would pass 64 states, more than 32 distinct
// results, a Split, or a result group of more than 16 stacks. Every stack
// that dies simply contributes nothing: all dying is the empty graph.

// For at most 4 top states, at least one of which reduces (Reduce or
// GuardedStackShifts), the others taking a Shift or a one-element
// StackShifts or ReplaceShifts.
std::optional<ParseGss> try_advance_bounded_concrete_paths(const parse_table::GLRTable& table, const ParseGss& g,
                                                           std::uint32_t terminal);

// (state, terminal) pairs: the stacks whose top is the state advance on the
// terminal (the first pair naming it); stacks of other tops are dropped.
using TerminalAssignment = std::span<const std::pair<std::uint32_t, std::uint32_t>>;

// Each top state on its own terminal: 2 to 8 pairs with distinct states, at
// most 8 tops, some top reducing. Skip keeps a stack as it is.
std::optional<ParseGss> advance_stacks_disjoint_top_terminals_bounded(const parse_table::GLRTable& table,
                                                                      const ParseGss& g,
                                                                      TerminalAssignment assignment);

// Whether some stack may advance under 1 to 8 pairs: false, true, or none
// when the bounded simulation cannot tell.
std::optional<bool> stack_may_advance_disjoint_top_terminals_bounded(const parse_table::GLRTable& table,
                                                                     const ParseGss& g,
                                                                     TerminalAssignment assignment);

}  // namespace kestrum::glr
