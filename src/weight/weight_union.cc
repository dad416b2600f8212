// Weight union, difference and complement (see weight/weight_union.h).
#include "weight/weight_union.h"

#include <algorithm>
#include <span>

#include "weight/token_union.h"
#include "weight/weight_builder.h"
#include "weight/weight_intersection.h"
#include "weight/weight_intern.h"
#include "weight/weight_memo.h"

namespace kestrum {
namespace {

// Two single-run operands that overlap: at most three pieces, cut at the four
// run bounds.
Weight union_single_runs(const WeightMapEntry& x, const WeightMapEntry& y) {
  CutPoints cuts;
  insert_boundary(cuts, x.start);
  insert_boundary(cuts, uint64_t{x.end} + 1);
  insert_boundary(cuts, y.start);
  insert_boundary(cuts, uint64_t{y.end} + 1);
  CompactRangeBuilder builder;
  for (size_t k = 0; k + 1 < cuts.size(); ++k) {
    const uint64_t p = cuts[k];
    const uint32_t lo = static_cast<uint32_t>(p);
    const uint32_t hi = static_cast<uint32_t>(cuts[k + 1] - 1);
    const bool in_x = x.start <= p && p <= x.end;
    const bool in_y = y.start <= p && p <= y.end;
    if (in_x && in_y) {
      builder.push(lo, hi, shared_token_union(x.value, y.value));
    } else if (in_x) {
      builder.push(lo, hi, x.value);
    } else if (in_y) {
      builder.push(lo, hi, y.value);
    }
  }
  return builder.finish();
}

// Walks both maps in place; each side keeps a working start that moves past
// the part of its current run already written.
Weight union_general(const Weight& a, const Weight& b) {
  const std::span<const WeightMapEntry> ra = a.range_entries();
  const std::span<const WeightMapEntry> rb = b.range_entries();
  if (ra.empty()) return b;
  if (rb.empty()) return a;
  size_t ia = 0;
  size_t ib = 0;
  uint32_t sa = ra[0].start;
  uint32_t sb = rb[0].start;
  auto advance_a = [&] {
    if (++ia < ra.size()) sa = ra[ia].start;
  };
  auto advance_b = [&] {
    if (++ib < rb.size()) sb = rb[ib].start;
  };
  CompactRangeBuilder builder;
  for (;;) {
    const bool has_a = ia < ra.size();
    const bool has_b = ib < rb.size();
    if (!has_a && !has_b) return builder.finish();
    if (!has_a) {
      builder.push(sb, rb[ib].end, rb[ib].value);
      advance_b();
      continue;
    }
    if (!has_b) {
      builder.push(sa, ra[ia].end, ra[ia].value);
      advance_a();
      continue;
    }
    const WeightMapEntry& ca = ra[ia];
    const WeightMapEntry& cb = rb[ib];
    if (ca.end < sb) {
      builder.push(sa, ca.end, ca.value);
      advance_a();
      continue;
    }
    if (cb.end < sa) {
      builder.push(sb, cb.end, cb.value);
      advance_b();
      continue;
    }
    if (sa < sb) {
      builder.push(sa, sb - 1, ca.value);
      sa = sb;
    } else if (sb < sa) {
      builder.push(sb, sa - 1, cb.value);
      sb = sa;
    }
    const uint32_t e = std::min(ca.end, cb.end);
    builder.push(sa, e, shared_token_union(ca.value, cb.value));
    if (ca.end == e && cb.end == e) {
      advance_a();
      advance_b();
    } else if (ca.end == e) {
      sb = e + 1;  // e < cb.end, no wrap
      advance_a();
    } else {
      sa = e + 1;
      advance_b();
    }
  }
}

}  // namespace

Weight Weight::union_(const Weight& other) const {
  if (is_full() || other.is_full()) return Weight::all();
  if (is_empty()) return other;
  if (other.is_empty()) return *this;
  if (same_stored(other)) return *this;
  if (std::optional<Weight> hit = lookup_memoized_weight_op(WeightOpKind::Union, *this, other)) {
    return std::move(*hit);
  }
  Weight r = union_uncached(*this, other);
  store_memoized_weight_op(WeightOpKind::Union, *this, other, r);
  return r;
}

Weight Weight::union_uncached(const Weight& a, const Weight& b) {
  const WeightMap& ma = a.map();
  const WeightMap& mb = b.map();
  if (!ma.empty() && !mb.empty()) {
    // Disjoint spans: copy the runs in order; the builder joins the two runs
    // that meet at the junction when their sets are equal.
    const Weight* first = nullptr;
    const Weight* second = nullptr;
    if (ma.back().end < mb.front().start) {
      first = &a;
      second = &b;
    } else if (mb.back().end < ma.front().start) {
      first = &b;
      second = &a;
    }
    if (first) {
      CompactRangeBuilder builder;
      for (const WeightMapEntry& e : first->range_entries()) builder.push(e.start, e.end, e.value);
      for (const WeightMapEntry& e : second->range_entries()) builder.push(e.start, e.end, e.value);
      return builder.finish();
    }
    if (ma.size() == 1 && mb.size() == 1) return union_single_runs(ma.front(), mb.front());
  }
  return union_general(a, b);
}

SharedTokenSet token_set_difference(const SharedTokenSet& a, const SharedTokenSet& b) {
  if (a == b) return EMPTY_RANGESET();
  if (a->len() == b->len() && *a == *b) return EMPTY_RANGESET();
  if (a->len() <= b->len() && !RangeSetU32::first_difference_range(*a, *b)) {
    return EMPTY_RANGESET();
  }
  if (!RangeSetU32::first_intersection_range(*a, *b)) return a;
  RangeSetU32 d = RangeSetU32::set_difference(*a, *b);
  if (d.len() == 0) return EMPTY_RANGESET();
  return shared_rangeset(std::move(d));
}

Weight Weight::difference(const Weight& other) const {
  if (is_empty()) return Weight::empty();
  if (other.is_full()) return Weight::empty();
  if (other.is_empty()) return *this;
  if (same_stored(other)) return Weight::empty();
  // The full weight is a sentinel: minus anything neither empty nor full it
  // stays full (no per-TSID complement is formed).
  if (is_full()) return Weight::all();
  if (std::optional<Weight> hit =
          lookup_memoized_weight_op(WeightOpKind::Difference, *this, other)) {
    return std::move(*hit);
  }
  Weight r = difference_uncached(*this, other);
  store_memoized_weight_op(WeightOpKind::Difference, *this, other, r);
  return r;
}

Weight Weight::difference_uncached(const Weight& a, const Weight& b) {
  if (a.is_empty()) return a;
  const std::span<const WeightMapEntry> rb = b.range_entries();
  size_t cur = 0;  // cursor on b's runs; rb.size() means no run
  bool unchanged = true;
  using DiffKey = std::pair<uintptr_t, uintptr_t>;
  weight_ops_internal::CallCache<DiffKey> differences;
  CompactRangeBuilder builder;
  for (const WeightMapEntry& run : a.range_entries()) {
    const uint32_t s = run.start;
    const uint32_t e = run.end;
    while (cur < rb.size() && rb[cur].end < s) ++cur;
    uint32_t pos = s;
    for (;;) {
      if (cur >= rb.size() || rb[cur].start > e) {
        builder.push(pos, e, run.value);
        break;
      }
      if (rb[cur].end < pos) {
        while (cur < rb.size() && rb[cur].end < pos) ++cur;
        if (cur >= rb.size() || rb[cur].start > e) {
          builder.push(pos, e, run.value);
          break;
        }
      }
      const WeightMapEntry& cb = rb[cur];
      uint32_t o = pos;
      if (pos < cb.start) {
        builder.push(pos, cb.start - 1, run.value);
        o = cb.start;
      }
      const uint32_t m = std::min(e, cb.end);
      // Runs share sets, so one call meets the same pair many times.
      const std::optional<SharedTokenSet>& cached =
          differences.get(DiffKey{identity_of(run.value), identity_of(cb.value)},
                          [&] { return std::optional<SharedTokenSet>(token_set_difference(run.value, cb.value)); });
      SharedTokenSet d = *cached;
      if (d->empty()) {
        builder.close_pending();
        unchanged = false;
      } else {
        if (!same_shared_token_set(d, run.value)) unchanged = false;
        builder.push(o, m, std::move(d));
      }
      if (cb.end <= e) {
        const uint32_t old_end = cb.end;
        ++cur;
        if (old_end == e) break;
        pos = m + 1;  // m = cb.end < e
      } else {
        break;  // cb reaches into a's next run; it stays current
      }
    }
  }
  if (unchanged) return a;
  return builder.finish();
}

Weight Weight::complement() const {
  if (is_full()) return Weight::empty();
  if (is_empty()) return Weight::all();
  // Deliberately not a per-TSID complement: callers use this to flip between
  // the empty and the full weight only.
  return Weight::empty();
}

}  // namespace kestrum
