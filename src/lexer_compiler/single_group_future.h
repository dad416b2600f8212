// Single-group DFA facts: liveness of a state, the longest remaining match
// from every state, and possible-future sets filled from class-level
// transition graphs.
//
// Terminal DFAs carry one group, group 0. A state is live when it accepts
// group 0 or has group 0 among its possible futures. The product builder
// (product_dfa.h) and the dense product paths build single-group DFAs over
// byte classes and fill their futures here before expanding to bytes; the
// residual and exclusion-certificate builders ask for liveness and the
// remaining-length table.
//
// Everything runs on the calling thread with exclusive access to the DFA it
// edits. The compressed-graph variant may be called inside pool jobs and
// yields the worker cooperatively every `yield_interval` steps.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "lexer/lexer_dfa.h"

namespace kestrum::lexer_compiler {

// Accepting for group 0 or group 0 among its possible futures. An unknown
// state is an internal invariant failure.
bool single_group_dfa_state_is_live(const lexer::DFA& dfa, uint32_t state);

// Per state, the length of the longest string leading from it through live
// states to an accepting state (none for states that are not live). The
// whole table is none when the live states contain a cycle, or when a live
// state neither accepts nor has a live successor (inconsistent futures).
// Iterative: live chains as long as the DFA are fine.
std::optional<std::vector<std::optional<uint32_t>>> single_group_dfa_max_remaining(
    const lexer::DFA& dfa);

// Overwrites the one-bit future set of every state i that has a row i:
// bit 0 set when some target of the row can reach an accepting state. Only
// the targets of the rows are read. A target past the state count is an
// internal invariant failure.
void set_single_group_futures_from_class_graph(
    lexer::DFA& dfa, std::span<const std::vector<std::pair<uint8_t, uint32_t>>> rows);

// Per state (one per accepting flag): whether some edge of the state leads
// to a state from which an accepting state is reachable (the state itself
// counts for its successors, not for itself). Offsets have one entry more
// than there are states. With a non-zero `yield_interval` the thread yields
// every that many states (edge building and search alike).
std::vector<bool> compute_single_group_futures_from_class_graph_csr(
    const std::vector<bool>& accepting, std::span<const uint32_t> offsets,
    std::span<const uint32_t> targets, uint32_t yield_interval);

// The same over a DFA: accepting flags from bit 0 of the finalizer sets,
// results written as one-bit future sets.
void set_single_group_futures_from_class_graph_csr(lexer::DFA& dfa,
                                                   std::span<const uint32_t> offsets,
                                                   std::span<const uint32_t> targets,
                                                   uint32_t yield_interval);

}  // namespace kestrum::lexer_compiler
