// RangeSetU32: construction, insertion and the merging set operations.
#include "weight/range_set.h"

#include <algorithm>
#include <cassert>
#include <vector>

namespace kestrum {

namespace {

// Appends [s, e] to a canonical range list whose last range ends below or at
// e and starts at or below s, merging when it touches or overlaps.
inline void append_merge(RangeSetU32::Ranges& out, uint64_t& len, uint32_t s, uint32_t e) {
  if (!out.empty()) {
    U32Range& last = out.back();
    if (last.end == UINT32_MAX || s <= last.end + 1) {
      if (e > last.end) {
        len += uint64_t{e} - last.end;
        last.end = e;
      }
      return;
    }
  }
  out.push_back(U32Range{s, e});
  len += uint64_t{e} - s + 1;
}

}  // namespace

RangeSetU32::RangeSetU32(uint32_t start, uint32_t end) {
  if (start <= end) {
    ranges_.push_back(U32Range{start, end});
    len_ = uint64_t{end} - start + 1;
  }
}

RangeSetU32 RangeSetU32::from_ranges(std::span<const U32Range> ranges) {
  absl::InlinedVector<U32Range, 8> sorted;
  sorted.reserve(ranges.size());
  for (const U32Range& r : ranges) {
    if (r.start <= r.end) sorted.push_back(r);
  }
  std::sort(sorted.begin(), sorted.end(), [](const U32Range& a, const U32Range& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  RangeSetU32 out;
  for (const U32Range& r : sorted) append_merge(out.ranges_, out.len_, r.start, r.end);
  return out;
}

RangeSetU32 RangeSetU32::from_values(std::span<const uint32_t> values) {
  std::vector<uint32_t> sorted(values.begin(), values.end());
  std::sort(sorted.begin(), sorted.end());
  RangeSetU32 out;
  for (uint32_t v : sorted) append_merge(out.ranges_, out.len_, v, v);
  return out;
}

RangeSetU32 RangeSetU32::from_sorted_disjoint(std::span<const U32Range> ranges) {
  RangeSetU32 out;
  out.ranges_.reserve(ranges.size());
  for (const U32Range& r : ranges) {
    assert(r.start <= r.end);
    assert(out.ranges_.empty() || out.ranges_.back().end < r.start);
    append_merge(out.ranges_, out.len_, r.start, r.end);
  }
  return out;
}

void RangeSetU32::insert(uint32_t start, uint32_t end) {
  if (start > end) return;
  if (ranges_.empty() || ranges_.back().start <= start) {
    // At or after the last range's start: merge into it or append.
    if (!ranges_.empty() && ranges_.back().end >= end) return;
    append_merge(ranges_, len_, start, end);
    return;
  }
  // First range that could touch or overlap [start, end]: end + 1 >= start.
  auto lo = std::lower_bound(ranges_.begin(), ranges_.end(), start,
                             [](const U32Range& r, uint32_t s) {
                               return r.end != UINT32_MAX && r.end + 1 < s;
                             });
  // One past the last range that could touch or overlap: start <= end + 1.
  auto hi = std::upper_bound(lo, ranges_.end(), end, [](uint32_t e, const U32Range& r) {
    return e != UINT32_MAX && r.start > e + 1;
  });
  uint32_t s = start;
  uint32_t e = end;
  for (auto it = lo; it != hi; ++it) {
    s = std::min(s, it->start);
    e = std::max(e, it->end);
    len_ -= it->size();
  }
  len_ += uint64_t{e} - s + 1;
  if (lo == hi) {
    ranges_.insert(lo, U32Range{s, e});
  } else {
    *lo = U32Range{s, e};
    ranges_.erase(lo + 1, hi);
  }
}

bool RangeSetU32::contains(uint32_t value) const {
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), value,
                             [](uint32_t v, const U32Range& r) { return v < r.start; });
  if (it == ranges_.begin()) return false;
  --it;
  return it->end >= value;
}

RangeSetU32 RangeSetU32::set_union(const RangeSetU32& a, const RangeSetU32& b) {
  RangeSetU32 out;
  out.ranges_.reserve(a.ranges_.size() + b.ranges_.size());
  size_t i = 0, j = 0;
  while (i < a.ranges_.size() || j < b.ranges_.size()) {
    const U32Range* r;
    if (j == b.ranges_.size() ||
        (i < a.ranges_.size() && a.ranges_[i].start <= b.ranges_[j].start)) {
      r = &a.ranges_[i++];
    } else {
      r = &b.ranges_[j++];
    }
    append_merge(out.ranges_, out.len_, r->start, r->end);
  }
  return out;
}

RangeSetU32 RangeSetU32::set_intersection(const RangeSetU32& a, const RangeSetU32& b) {
  RangeSetU32 out;
  size_t i = 0, j = 0;
  while (i < a.ranges_.size() && j < b.ranges_.size()) {
    const U32Range& x = a.ranges_[i];
    const U32Range& y = b.ranges_[j];
    const uint32_t s = std::max(x.start, y.start);
    const uint32_t e = std::min(x.end, y.end);
    if (s <= e) {
      out.ranges_.push_back(U32Range{s, e});
      out.len_ += uint64_t{e} - s + 1;
    }
    if (x.end < y.end) {
      ++i;
    } else {
      ++j;
    }
  }
  return out;
}

RangeSetU32 RangeSetU32::set_difference(const RangeSetU32& a, const RangeSetU32& b) {
  RangeSetU32 out;
  size_t j = 0;
  for (const U32Range& x : a.ranges_) {
    // `cur` is the first value of x not yet emitted or removed (u64: may
    // pass u32::MAX).
    uint64_t cur = x.start;
    while (j < b.ranges_.size() && b.ranges_[j].end < cur) ++j;
    size_t k = j;
    while (cur <= x.end && k < b.ranges_.size() && b.ranges_[k].start <= x.end) {
      const U32Range& y = b.ranges_[k];
      if (y.start > cur) {
        out.ranges_.push_back(U32Range{static_cast<uint32_t>(cur), y.start - 1});
        out.len_ += uint64_t{y.start} - cur;
      }
      cur = std::max<uint64_t>(cur, uint64_t{y.end} + 1);
      if (y.end > x.end) break;  // y may still cover the next range of a
      ++k;
    }
    j = k;
    if (cur <= x.end) {
      out.ranges_.push_back(U32Range{static_cast<uint32_t>(cur), x.end});
      out.len_ += uint64_t{x.end} - cur + 1;
    }
  }
  return out;
}

std::optional<U32Range> RangeSetU32::first_difference_range(const RangeSetU32& a,
                                                            const RangeSetU32& b) {
  size_t j = 0;
  for (const U32Range& x : a.ranges_) {
    uint64_t cur = x.start;
    while (j < b.ranges_.size() && b.ranges_[j].end < cur) ++j;
    if (j == b.ranges_.size() || b.ranges_[j].start > cur) {
      // cur is not covered: the uncovered run ends before the next range of b
      // or at x.end.
      uint32_t e = x.end;
      if (j < b.ranges_.size() && b.ranges_[j].start <= x.end) e = b.ranges_[j].start - 1;
      return U32Range{static_cast<uint32_t>(cur), e};
    }
    // b.ranges_[j] covers cur; canonical ranges do not touch, so the next
    // uncovered value is one past its end.
    const uint64_t next = uint64_t{b.ranges_[j].end} + 1;
    if (next <= x.end) {
      uint32_t e = x.end;
      if (j + 1 < b.ranges_.size() && b.ranges_[j + 1].start <= x.end) {
        e = b.ranges_[j + 1].start - 1;
      }
      return U32Range{static_cast<uint32_t>(next), e};
    }
  }
  return std::nullopt;
}

std::optional<U32Range> RangeSetU32::first_intersection_range(const RangeSetU32& a,
                                                              const RangeSetU32& b) {
  size_t i = 0, j = 0;
  while (i < a.ranges_.size() && j < b.ranges_.size()) {
    const U32Range& x = a.ranges_[i];
    const U32Range& y = b.ranges_[j];
    const uint32_t s = std::max(x.start, y.start);
    const uint32_t e = std::min(x.end, y.end);
    if (s <= e) return U32Range{s, e};
    if (x.end < y.end) {
      ++i;
    } else {
      ++j;
    }
  }
  return std::nullopt;
}

std::string RangeSetU32::debug_string() const {
  std::string out = "{";
  bool first = true;
  for (const U32Range& r : ranges_) {
    if (!first) out += ", ";
    first = false;
    out += std::to_string(r.start);
    out += "..=";
    out += std::to_string(r.end);
  }
  out += "}";
  return out;
}

}  // namespace kestrum
