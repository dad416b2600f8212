// Unreachable-preserving lexer DFA minimization, and the observation
// partition of automata given as plain transition rows.
//
// `minimize_with_state_mapping_preserve_unreachable` minimizes without a
// reachability pass, so every input state has a valid image in the result;
// blocks are numbered by their lowest input state (state 0 stays 0). Acyclic
// single-group DFAs take a one-pass fast path. The finite mask DFA of the
// runtime residual oracle is built with it.
//
// `hopcroft_projected_observation_partition` groups states that no byte
// string can tell apart given one observation code per state; the
// tokenizer's exact terminal observation partition feeds it the rows and
// codes of a terminal-projected view.
//
// Both reuse the partition machinery of lexer_dfa_minimize.h (finalizer
// partition, reverse index, Hopcroft refinement, canonical block order,
// owned rebuild). Pure functions on the calling thread; environment
// switches are read on every call:
//   KESTRUM_PROFILE_TOKENIZER_TIMING (set, any value): timing lines.
//   KESTRUM_DISABLE_FINITE_MASK_ACYCLIC_MINIMIZE (set): no acyclic fast path.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "lexer/lexer_dfa.h"
#include "lexer/lexer_dfa_minimize.h"

namespace kestrum::lexer {

// Classification of an acyclic single-group DFA.
struct AcyclicSingleGroupPartition {
  std::vector<uint32_t> class_of;        // final class per state
  std::vector<uint32_t> representatives; // lowest state of each class, ascending
  std::vector<bool> live;                // state accepts or reaches acceptance
};

// Minimizes `dfa` keeping unreachable states (merged with equivalent ones).
// Returns the result and a mapping with a valid result id for every input
// state. A DFA with epsilon edges comes back unchanged with the identity
// mapping. Possible futures of the result are recomputed (set from
// liveness for single-group DFAs, which gives the same sets); the result's
// caches start empty.
std::pair<DFA, StateMapping> minimize_with_state_mapping_preserve_unreachable(DFA dfa);

// Keeps only the representatives (in class order), retargets transitions
// through `partition.class_of` and sets each survivor's future set to the
// 1-bit "some transition leads to a live state". Finalizers and the group
// table are unchanged; the mapping is the class list. An index outside its
// table is an internal invariant failure.
std::pair<DFA, StateMapping> rebuild_owned_from_flat_acyclic_partition(
    DFA dfa, const AcyclicSingleGroupPartition& partition);

// One (byte, target) transition row per state and one observation code per
// state; returns one class id per state, numbered from 1. Two states share
// a class exactly when they have the same code and, byte by byte, either
// both lack a transition or both move into states of one class. Rows must
// not repeat a byte; targets must be below the row count and there must be
// exactly one code per row (internal invariant failures otherwise).
std::vector<uint32_t> hopcroft_projected_observation_partition(
    std::span<const std::vector<std::pair<uint8_t, uint32_t>>> rows,
    std::span<const uint8_t> observation_codes);

}  // namespace kestrum::lexer
