// Multiway union of weights: Weight::union_all, Weight::union_all_reconstruction,
// Weight::union_all_direct (weight/weight.h) and ScopedWeightOpCache::union_all
// (weight/scoped_weight_op_cache.h).
//
// All four collect the operands first: a full operand ends the call with the
// full weight (later operands are not read), empty ones are skipped. Then:
//   - none left: the empty weight; one: that operand itself;
//   - every operand covers a single TSID: a per-TSID merge;
//   - 2 to 4 operands: a left fold of the pairwise union (no sorting);
//   - 5 or more: sorted by identity and de-duplicated; 5 or more distinct go
//     to the multiway merge (weight/token_union.h), fewer are folded.
// union_all_direct never folds: two or more distinct operands always take the
// multiway merge. All four give equal weights for the same input, whatever
// its order.
//
// Threading: any thread; ScopedWeightOpCache::union_all needs exclusive use of
// its cache.
#pragma once

#include <iterator>
#include <optional>
#include <span>
#include <type_traits>

#include "absl/container/inlined_vector.h"
#include "weight/weight.h"

namespace kestrum {

// Per-TSID merge: present when every operand is a single-TSID weight (one
// entry, start = end, below u32::MAX); sets of a repeated TSID are united.
std::optional<Weight> union_all_single_tsid_entries(std::span<const Weight* const> operands);
std::optional<Weight> union_all_single_tsid_entries(std::span<const Weight> operands);

namespace weight_multiway_internal {
enum class UnionAllKind { Plain, Reconstruction, Direct };
using OperandList = absl::InlinedVector<const Weight*, 8>;
// Unites collected operands (none empty or full) by the rules above.
Weight union_collected(OperandList& operands, UnionAllKind kind);
}  // namespace weight_multiway_internal

// Weight::union_all over any forward range whose elements are lvalue weights
// (a map's values, a projection of caller records that returns references).
// Stops reading at the first full weight.
template <class Range>
Weight union_all_of(const Range& weights) {
  static_assert(std::is_lvalue_reference_v<decltype(*std::begin(weights))>,
                "union_all_of keeps pointers to the elements: they must be lvalues");
  weight_multiway_internal::OperandList operands;
  for (const auto& w : weights) {
    static_assert(std::is_same_v<std::decay_t<decltype(w)>, Weight>,
                  "union_all_of needs a range of Weight lvalues");
    if (w.is_full()) return Weight::all();
    if (!w.is_empty()) operands.push_back(&w);
  }
  return weight_multiway_internal::union_collected(
      operands, weight_multiway_internal::UnionAllKind::Plain);
}

}  // namespace kestrum
