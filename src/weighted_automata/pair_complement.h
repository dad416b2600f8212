// pair_complement: the weight of every ordinary (TSID, token) pair that a
// weight does not hold.
//
// The weight algebra's own `complement` only flips between the empty and the
// full weight (its callers rely on that). Determinization widens the member
// weights of a new subset by the pairs outside the label weight, which needs
// the set complement: pairs the label weight excludes are cut off by the
// transition anyway, so widening by them keeps every word's weight and lets
// subsets that differ only there become one state. TSID u32::MAX belongs to
// the full weight's marker and is never part of an ordinary weight, so the
// complement covers TSIDs 0..u32::MAX-1 with tokens 0..u32::MAX. The
// complement of the full weight is empty, of the empty weight full.
#pragma once

#include "weight/weight.h"

namespace kestrum::weighted_automata {

Weight pair_complement(const Weight& w);

}  // namespace kestrum::weighted_automata
