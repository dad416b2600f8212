// Weight and token-set intersection (see weight/weight_intersection.h).
#include "weight/weight_intersection.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "absl/container/inlined_vector.h"
#include "weight/weight_builder.h"
#include "weight/weight_intern.h"
#include "weight/weight_memo.h"

namespace kestrum {
namespace {

// Present only for a non-empty intersection (weights never carry empty sets).
std::optional<SharedTokenSet> meet(const SharedTokenSet& s, const SharedTokenSet& t) {
  std::optional<SharedTokenSet> r = shared_token_intersection(s, t);
  if (r && (*r)->empty()) return std::nullopt;
  return r;
}

std::optional<SharedTokenSet> present_unless_empty(SharedTokenSet r) {
  if (r->empty()) return std::nullopt;
  return r;
}

using weight_ops_internal::CallCache;

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t extra;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (extra > s.size() - i - 1) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are invalid.
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// The memo-mode tail after a memo miss (the caller has already handled
// equal and empty operands and looked the pair up): when one set contains
// the other, the smaller one is the answer and is returned shared, without
// a new set or a memo entry; otherwise the merged intersection is interned
// and memoised for the next caller.
std::optional<SharedTokenSet> intersect_by_containment_then_merge(const SharedTokenSet& s,
                                                                  const SharedTokenSet& t) {
  const uint64_t ns = s->len();
  const uint64_t nt = t->len();
  if (ns <= nt && !RangeSetU32::first_difference_range(*s, *t)) return s;
  if (!(ns < nt) && !RangeSetU32::first_difference_range(*t, *s)) return t;
  SharedTokenSet r = shared_rangeset(RangeSetU32::set_intersection(*s, *t));
  store_memoized_token_set_op(WeightOpKind::Intersection, s, t, r);
  return present_unless_empty(std::move(r));
}

std::optional<SharedTokenSet> intersect_direct(const SharedTokenSet& s, const SharedTokenSet& t) {
  if (s == t) return s;
  if (s->len() == t->len() && *s == *t) return s;
  const uint64_t ns = s->len();
  const uint64_t nt = t->len();
  if (ns <= nt && !RangeSetU32::first_difference_range(*s, *t)) return s;
  if (!(ns < nt) && !RangeSetU32::first_difference_range(*t, *s)) return t;
  if (std::optional<SharedTokenSet> hit =
          lookup_memoized_token_set_op(WeightOpKind::Intersection, s, t)) {
    return present_unless_empty(std::move(*hit));
  }
  SharedTokenSet r = shared_rangeset(RangeSetU32::set_intersection(*s, *t));
  store_memoized_token_set_op(WeightOpKind::Intersection, s, t, r);
  return present_unless_empty(std::move(r));
}

// Two single runs: the overlap carrying S_a ∩ S_b, or the empty weight.
Weight intersect_single_runs(const WeightMapEntry& x, const WeightMapEntry& y) {
  CutPoints cuts;
  insert_boundary(cuts, x.start);
  insert_boundary(cuts, uint64_t{x.end} + 1);
  insert_boundary(cuts, y.start);
  insert_boundary(cuts, uint64_t{y.end} + 1);
  if (cuts.size() < 2) return Weight::empty();
  CompactRangeBuilder builder;
  for (size_t k = 0; k + 1 < cuts.size(); ++k) {
    const uint64_t p = cuts[k];
    if (!(x.start <= p && p <= x.end && y.start <= p && p <= y.end)) continue;
    if (std::optional<SharedTokenSet> r = meet(x.value, y.value)) {
      builder.push(static_cast<uint32_t>(p), static_cast<uint32_t>(cuts[k + 1] - 1), std::move(*r));
    } else {
      builder.close_pending();
    }
  }
  return builder.finish();
}

// Merge walk over two multi-run weights. same_a stays true while every run of
// a lies inside one run of b whose set contains it (then a is the result).
Weight intersect_merge_walk(const Weight& a, const Weight& b) {
  const std::span<const WeightMapEntry> ra = a.range_entries();
  const std::span<const WeightMapEntry> rb = b.range_entries();
  size_t ia = 0;
  size_t ib = 0;
  bool same_a = true;
  bool same_b = true;
  CompactRangeBuilder builder;
  while (ia < ra.size() && ib < rb.size()) {
    const WeightMapEntry& ca = ra[ia];
    const WeightMapEntry& cb = rb[ib];
    const uint32_t lo = std::max(ca.start, cb.start);
    const uint32_t hi = std::min(ca.end, cb.end);
    if (lo <= hi) {
      if (std::optional<SharedTokenSet> r = meet(ca.value, cb.value)) {
        same_a = same_a && ca.start >= cb.start && ca.end <= cb.end && *r == ca.value;
        same_b = same_b && cb.start >= ca.start && cb.end <= ca.end && *r == cb.value;
        builder.push(lo, hi, std::move(*r));
      } else {
        same_a = false;
        same_b = false;
      }
    } else if (ca.end < cb.start) {
      same_a = false;
    } else {
      same_b = false;
    }
    const bool step_a = ca.end <= cb.end;
    const bool step_b = cb.end <= ca.end;
    if (step_a) ++ia;
    if (step_b) ++ib;
  }
  const bool a_done = ia == ra.size();
  const bool b_done = ib == rb.size();
  if (a_done && same_a) return a;
  if (b_done && same_b) return b;
  return builder.finish();
}

}  // namespace

// ---------------------------------------------------------------------------
// Token sets

TokenIntersectionMode token_intersection_mode_from_env(const char* value) {
  if (value == nullptr) return TokenIntersectionMode::Sweep;
  const std::string_view v(value);
  if (!valid_utf8(v)) return TokenIntersectionMode::Sweep;
  if (v == "memo") return TokenIntersectionMode::Memo;
  if (v == "sweep") return TokenIntersectionMode::Sweep;
  return TokenIntersectionMode::Direct;
}

TokenIntersectionMode token_intersection_mode() {
  static const TokenIntersectionMode kMode =
      token_intersection_mode_from_env(std::getenv("KESTRUM_EXPERIMENT_TOKEN_INTERSECTION"));
  return kMode;
}

std::optional<SharedTokenSet> shared_token_intersection(const SharedTokenSet& s,
                                                        const SharedTokenSet& t) {
  return shared_token_intersection_in_mode(s, t, token_intersection_mode());
}

std::optional<SharedTokenSet> shared_token_intersection_in_mode(const SharedTokenSet& s,
                                                                const SharedTokenSet& t,
                                                                TokenIntersectionMode mode) {
  switch (mode) {
    case TokenIntersectionMode::Memo:
      return shared_token_intersection_cached(s, t, /*sweep=*/false);
    case TokenIntersectionMode::Sweep:
      return shared_token_intersection_cached(s, t, /*sweep=*/true);
    case TokenIntersectionMode::Direct:
      break;
  }
  return intersect_direct(s, t);
}

std::optional<SharedTokenSet> shared_token_intersection_cached(const SharedTokenSet& s,
                                                               const SharedTokenSet& t,
                                                               bool sweep) {
  if (s == t || s->empty()) return s;
  if (t->empty()) return t;
  const uint64_t ns = s->len();
  const uint64_t nt = t->len();
  if (std::optional<SharedTokenSet> hit =
          lookup_memoized_token_set_op(WeightOpKind::Intersection, s, t)) {
    // Return the operand itself when the memoised result is as large as it.
    if ((*hit)->len() == ns) return s;
    if ((*hit)->len() == nt) return t;
    return present_unless_empty(std::move(*hit));
  }
  if (!sweep) return intersect_by_containment_then_merge(s, t);

  absl::InlinedVector<U32Range, 8> ranges;
  uint64_t count = 0;
  const std::span<const U32Range> rs = s->ranges();
  const std::span<const U32Range> rt = t->ranges();
  size_t i = 0;
  size_t j = 0;
  while (i < rs.size() && j < rt.size()) {
    const uint32_t lo = std::max(rs[i].start, rt[j].start);
    const uint32_t hi = std::min(rs[i].end, rt[j].end);
    if (lo <= hi) {
      ranges.push_back(U32Range{lo, hi});
      count += uint64_t{hi} - lo + 1;
    }
    if (rs[i].end < rt[j].end) {
      ++i;
    } else {
      ++j;
    }
  }
  SharedTokenSet r;
  if (count == ns) {
    r = s;
  } else if (count == nt) {
    r = t;
  } else if (count > 0) {
    r = shared_rangeset(RangeSetU32::from_sorted_disjoint(ranges));
  } else {
    r = EMPTY_RANGESET();
  }
  store_memoized_token_set_op(WeightOpKind::Intersection, s, t, r);
  return present_unless_empty(std::move(r));
}

// ---------------------------------------------------------------------------
// Weights

Weight Weight::intersection(const Weight& other) const {
  if (is_empty() || other.is_empty()) return Weight::empty();
  if (same_stored(other)) return *this;
  if (is_full()) return other;
  if (other.is_full()) return *this;
  if (std::optional<Weight> hit = lookup_public_weight_intersection(*this, other)) {
    return std::move(*hit);
  }
  Weight r = intersection_uncached_impl(*this, other);
  store_public_weight_intersection(*this, other, r);
  return r;
}

Weight Weight::intersection_uncached(const Weight& other) const {
  if (is_empty() || other.is_empty()) return Weight::empty();
  if (same_stored(other)) return *this;
  if (is_full()) return other;
  if (other.is_full()) return *this;
  return intersection_uncached_impl(*this, other);
}

Weight Weight::intersection_uncached_impl(const Weight& a, const Weight& b) {
  const WeightMap& ma = a.map();
  const WeightMap& mb = b.map();
  if (ma.size() == 1 && mb.size() == 1) return intersect_single_runs(ma.front(), mb.front());
  if (ma.size() == 1) {
    const WeightMapEntry& e = ma.front();
    return intersect_single_entry_with_weight(WeightRangeEntry{e.start, e.end, e.value}, b);
  }
  if (mb.size() == 1) {
    const WeightMapEntry& e = mb.front();
    return intersect_single_entry_with_weight(WeightRangeEntry{e.start, e.end, e.value}, a);
  }
  if (ma.empty()) return a;
  if (mb.empty()) return b;
  return intersect_merge_walk(a, b);
}

Weight intersect_single_entry_with_weight(const WeightRangeEntry& entry, const Weight& w) {
  const WeightMap& map = w.map();
  if (map.empty()) return Weight::empty();
  const SharedTokenSet& s = entry.tokens;
  if (w.is_full()) {
    // Callers are asked to settle the full weight first; answering it here
    // keeps a slip from reading the sentinel as an ordinary run.
    if (entry.start > entry.end || !s || s->empty()) return Weight::empty();
    CompactRangeBuilder builder;
    builder.push(entry.start, entry.end, s);
    return builder.finish();
  }
  if (entry.start == entry.end) {
    const uint32_t t = entry.start;
    const WeightMapEntry& first = map.front();
    const WeightMapEntry* hit;
    if (t < first.start) {
      return Weight::empty();
    } else if (t <= first.end) {
      hit = &first;
    } else {
      hit = map.find(t);
    }
    if (hit == nullptr) return Weight::empty();
    SharedTokenSet tokens;
    if (same_shared_token_set(hit->value, s)) {
      tokens = s;
    } else {
      std::optional<SharedTokenSet> r = meet(s, hit->value);
      if (!r) return Weight::empty();
      tokens = std::move(*r);
    }
    CompactRangeBuilder builder;
    builder.push(t, t, std::move(tokens));
    return builder.finish();
  }
  if (entry.start > entry.end) return Weight::empty();
  const std::span<const WeightMapEntry> runs = map.entries();
  auto it = std::lower_bound(runs.begin(), runs.end(), entry.start,
                             [](const WeightMapEntry& r, uint32_t v) { return r.end < v; });
  CallCache<uintptr_t> cache;
  CompactRangeBuilder builder;
  for (; it != runs.end() && it->start <= entry.end; ++it) {
    const uint32_t lo = std::max(it->start, entry.start);
    const uint32_t hi = std::min(it->end, entry.end);
    if (same_shared_token_set(it->value, s)) {
      builder.push(lo, hi, s);
      continue;
    }
    const std::optional<SharedTokenSet>& r =
        cache.get(identity_of(it->value), [&] { return meet(s, it->value); });
    if (r) {
      builder.push(lo, hi, *r);
    } else {
      builder.close_pending();
    }
  }
  return builder.finish();
}

Weight Weight::intersect_single_parts(uint32_t first_tsid, uint32_t last_tsid,
                                      const SharedTokenSet& tokens) const {
  return intersect_single_entry_with_weight(WeightRangeEntry{first_tsid, last_tsid, tokens}, *this);
}

WeightIntersectionIndex Weight::intersection_index() const {
  WeightIntersectionIndex index;
  index.weight = *this;
  index.entries.reserve(map().size());
  for (const WeightMapEntry& e : range_entries()) {
    index.entries.push_back(WeightRangeEntry{e.start, e.end, e.value});
  }
  return index;
}

Weight Weight::intersection_with_index(const WeightIntersectionIndex& index) const {
  const Weight& other = index.weight;
  if (is_empty() || other.is_empty()) return Weight::empty();
  if (same_stored(other)) return *this;
  if (is_full()) return other;
  if (other.is_full()) return *this;
  if (std::optional<Weight> hit = lookup_public_weight_intersection(*this, other)) {
    return std::move(*hit);
  }
  Weight r = intersect_weight_with_index(*this, index.entries);
  store_public_weight_intersection(*this, other, r);
  return r;
}

Weight intersect_weight_with_index(const Weight& a, std::span<const WeightRangeEntry> entries) {
  using PairKey = std::pair<uintptr_t, uintptr_t>;
  CallCache<PairKey> cache;
  CompactRangeBuilder builder;  // joins touching pieces with equal sets
  auto ends_below = [](const WeightRangeEntry& e, uint32_t v) { return e.end < v; };
  size_t from = 0;  // a's runs ascend, so the first entry to visit never moves back
  for (const WeightMapEntry& run : a.range_entries()) {
    // Gallop from the previous position, then binary-search the last step:
    // neighbouring runs usually land on nearby entries.
    size_t step = 1;
    size_t hi = from;
    while (hi < entries.size() && entries[hi].end < run.start) {
      from = hi + 1;
      hi = from + step;
      step *= 2;
    }
    hi = std::min(hi, entries.size());
    auto it = std::lower_bound(entries.begin() + static_cast<ptrdiff_t>(from),
                               entries.begin() + static_cast<ptrdiff_t>(hi), run.start, ends_below);
    from = static_cast<size_t>(it - entries.begin());
    for (; it != entries.end() && it->start <= run.end; ++it) {
      const uint32_t lo = std::max(run.start, it->start);
      const uint32_t hi = std::min(run.end, it->end);
      const std::optional<SharedTokenSet>& r =
          cache.get(PairKey{identity_of(run.value), identity_of(it->tokens)},
                    [&] { return meet(run.value, it->tokens); });
      if (r) builder.push(lo, hi, *r);
    }
  }
  return builder.finish();
}

}  // namespace kestrum
