// Subset construction for acyclic 32-bit-symbol NFAs.
//
// Entry: determinize(). The grammar layer and the template compiler turn
// their acyclic NFAs into fa::DFAs with it before minimizing
// (finite_automata/minimize.h). Runs on the calling thread; the input is
// only read.
#pragma once

#include "finite_automata/dfa.h"
#include "finite_automata/nfa.h"

namespace kestrum::fa {

// A DFA accepting the same label strings as `nfa`, start state 0. DFA states
// are numbered in breadth-first order of discovery, the successors of one
// state in ascending label order. An NFA without states or start states
// gives DFA() (one non-accepting state). A cyclic NFA (epsilon edges
// included, reachable or not) is an internal invariant failure
// "determinize: input NFA is cyclic": the construction relies on
// acyclicity to stay finite and small.
DFA determinize(const NFA& nfa);

}  // namespace kestrum::fa
