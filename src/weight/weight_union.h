// Pointwise union, difference and complement of weights.
//
// Weight::union_ and Weight::difference (declared in weight/weight.h) settle
// the trivial operands (full, empty, one stored map) first, then consult the
// calling thread's operation memo, and on a miss run their merges
// (Weight::union_uncached / Weight::difference_uncached) and store the result.
// ScopedWeightOpCache runs the same shortcuts and calls the same merges. The
// merges never see the full weight; they build through CompactRangeBuilder, so
// results are canonical and interned. An operand is returned itself when the
// result equals it and that is cheap to tell.
//
// Weight::complement only tells the empty weight from the others: the
// complement of the empty weight is the full weight, of any other weight the
// empty weight. Callers use it as an emptiness flip, never as a per-TSID
// complement (no such set is representable next to the full sentinel).
//
// Threading: any thread; operands are immutable and the memo is per thread.
#pragma once

#include "weight/weight.h"

namespace kestrum {

// A \ B for token sets, without memo: EMPTY_RANGESET when nothing is left, A
// itself when the sets are disjoint, else the interned difference.
SharedTokenSet token_set_difference(const SharedTokenSet& a, const SharedTokenSet& b);

}  // namespace kestrum
