// Composition of lexer DFAs and their group algebra.
//
// The lexer compiler joins many small DFAs into one whose groups are the
// grammar's terminal ids: `DFA::append_rebased_component` (component taken),
// `DFA::append_rebased_component_ref` (component read) and
// `DFA::append_rebased_single_group_component_refs_batch` append component
// states after the existing ones, shift their targets by the returned base
// and map component group g to a global group. The caller then joins the
// components, typically by epsilon edges from a root. `DFA::project_groups*`
// cut the group dimension; `DFA::apply_group_exclusions` /
// `apply_group_intersections` adjust accepted groups. All are declared in
// lexer_dfa.h; this header adds the bit-set helpers.
//
// Threading: the appends need exclusive access to the receiver; large
// components (4096 states or more) are rewritten on the oneTBB pool of the
// caller when it has at least two threads, unless
// KESTRUM_SERIAL_APPEND_REBASE is set (any value). The batch always runs its
// entries in parallel. Results never depend on the path taken.
#pragma once

#include <cstddef>

#include "lexer/lexer_dfa.h"

namespace kestrum::lexer {

// A set of `n` bits holding the members of `set` below n (widens or
// narrows).
BitSet project_bitset(const BitSet& set, size_t n);
BitSet resized_bitset(const BitSet& set, size_t n);

}  // namespace kestrum::lexer
