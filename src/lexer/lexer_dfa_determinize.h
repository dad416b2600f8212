// Determinization of lexer NFAs into minimized lexer DFAs.
//
// Entry: `NFA::to_minimized_dfa` (lexer_nfa.h). An NFA that is already
// deterministic and free of epsilon edges is copied straight into a
// byte-labelled DFA; any other goes through a subset construction over
// byte classes (bytes no transition tells apart share a class), is
// minimized over class labels and expanded back to bytes. Subsets are
// sparse word lists interned by content hash; epsilon closures are computed
// once per state, reusing the closures of their targets.
//
// Single-threaded; keeps no shared state. With KESTRUM_PROFILE_TOKENIZER_TIMING
// set (any value), both stages print a profile line to standard error.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "lexer/lexer_dfa.h"
#include "lexer/lexer_nfa.h"

namespace kestrum::lexer {

// 1 + the largest group id accepted by any state; 0 when none accepts.
size_t nfa_group_count(std::span<const NFAState> states);

// Per NFA state, the groups accepted by a state it reaches over epsilon
// edges and byte transitions (itself included). Domain G for G >= 2; for
// G = 1 domain 1 (bit 0: acceptance reachable); domain 0 for G = 0.
std::vector<BitSet> compute_reachable_groups(std::span<const NFAState> states,
                                             size_t group_count);

// The byte-labelled copy of an epsilon-free NFA whose transitions on each
// state have pairwise disjoint byte sets. The start state becomes 0, the
// others keep their relative order.
DFA determinize_epsilon_free_deterministic(const NFA& nfa, size_t group_count,
                                           std::span<const BitSet> reachable);

// Per state of a class-labelled DFA, its transitions over bytes.
std::vector<DfaTransitions> expand_byte_class_transitions(
    std::span<const DFAState> states, const ClassByteLists& classes);

}  // namespace kestrum::lexer
