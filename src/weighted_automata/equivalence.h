// find_difference: the equivalence oracle of acyclic DWAs.
//
// Breadth-first search over pairs of states of the two automata together
// with their path weights; labels are visited in ascending order, so the
// word returned is a shortest differing word, the first one discovered.
// Used by the self-checks of determinization and minimisation and by tests.
// Read only (apart from the automata's acyclicity caches); callable from any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "weighted_automata/dwa.h"
#include "weighted_automata/wa_error.h"

namespace kestrum::weighted_automata {

// No word: equal weighted languages. A word: their weights differ on it.
// Error "exact weighted DWA equivalence currently supports only acyclic
// inputs" when either automaton has a cycle.
WaResult<std::optional<std::vector<int32_t>>> find_difference(const DWA& a, const DWA& b);

// "[4, -1]": a word in the list form of the self-check messages.
std::string word_list_text(const std::vector<int32_t>& word);

}  // namespace kestrum::weighted_automata
