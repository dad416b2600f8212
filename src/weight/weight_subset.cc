// Weight::is_subset and Weight::is_disjoint (see weight/weight_subset.h).
#include "weight/weight_subset.h"

#include <algorithm>
#include <span>

namespace kestrum {

bool Weight::is_subset(const Weight& other) const {
  if (is_empty()) return true;
  if (other.is_full()) return true;
  if (other.is_empty()) return false;
  if (is_full()) return false;
  const std::span<const WeightMapEntry> rb = other.range_entries();
  size_t cur = 0;
  for (const WeightMapEntry& run : range_entries()) {
    const uint32_t e = run.end;
    uint32_t pos = run.start;
    for (;;) {
      if (cur >= rb.size()) return false;
      const WeightMapEntry& cb = rb[cur];
      if (cb.end < pos) {
        ++cur;
        continue;
      }
      if (cb.start > pos) return false;  // TSID pos has no run in other
      // Sizes first: a larger set cannot be contained.
      if (run.value->len() > cb.value->len()) return false;
      if (RangeSetU32::first_difference_range(*run.value, *cb.value)) return false;
      if (cb.end < e) {
        pos = cb.end + 1;
        ++cur;
        continue;
      }
      if (cb.end == e) ++cur;
      break;
    }
  }
  return true;
}

bool Weight::is_disjoint(const Weight& other) const {
  if (is_empty() || other.is_empty()) return true;
  if (same_stored(other)) return false;
  if (is_full() || other.is_full()) return false;
  const std::span<const WeightMapEntry> ra = range_entries();
  const std::span<const WeightMapEntry> rb = other.range_entries();
  size_t ia = 0;
  size_t ib = 0;
  while (ia < ra.size() && ib < rb.size()) {
    const WeightMapEntry& ca = ra[ia];
    const WeightMapEntry& cb = rb[ib];
    const uint32_t lo = std::max(ca.start, cb.start);
    const uint32_t hi = std::min(ca.end, cb.end);
    if (lo <= hi && RangeSetU32::first_intersection_range(*ca.value, *cb.value)) return false;
    if (ca.end <= cb.end) {
      ++ia;
    } else {
      ++ib;
    }
  }
  return true;
}

}  // namespace kestrum
