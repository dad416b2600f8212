// RangeSetU32 and RangeMapU32: sorted disjoint inclusive ranges over u32.
//
// RangeSetU32 is a set of u32 values held as ascending, disjoint and
// non-touching inclusive ranges (touching ranges are always merged), so two
// sets with equal contents have equal range lists. It knows its element count
// (u64: the full domain has 2^32 elements). Token sets of weights are shared
// immutable RangeSetU32 values (weight/weight.h).
//
// RangeMapU32<V, Same> maps inclusive u32 ranges to values. Entries are
// ascending and disjoint; inserting a range overwrites the values it overlaps,
// then touching or overlapping entries whose values are `Same` are merged, so
// the map of a given function is unique. It counts the keys it covers (u64).
//
// Both are plain value types: no internal synchronisation; any number of
// threads may read one value at once. Built by the weight constructors and
// set operations; used by everything that reads token sets or weights.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "absl/container/inlined_vector.h"

namespace kestrum {

// One inclusive range [start, end]; start <= end in every stored range.
struct U32Range {
  uint32_t start = 0;
  uint32_t end = 0;

  // Element count of the range (1 .. 2^32).
  uint64_t size() const { return uint64_t{end} - start + 1; }
  friend bool operator==(const U32Range&, const U32Range&) = default;
};

class RangeSetU32 {
 public:
  using Ranges = absl::InlinedVector<U32Range, 2>;

  RangeSetU32() = default;
  // The range [start, end]; empty when start > end.
  RangeSetU32(uint32_t start, uint32_t end);
  // Any ranges in any order (reversed ones are skipped); sorted and merged.
  static RangeSetU32 from_ranges(std::span<const U32Range> ranges);
  // Any values in any order, repeats allowed.
  static RangeSetU32 from_values(std::span<const uint32_t> values);
  // Ranges already ascending and disjoint; touching ones are merged. The
  // caller guarantees the order (checked only in debug builds).
  static RangeSetU32 from_sorted_disjoint(std::span<const U32Range> ranges);

  // Adds [start, end] (ignored when start > end). Appending past the last
  // range is O(1); an insertion inside the set moves the tail.
  void insert(uint32_t start, uint32_t end);
  void insert(uint32_t value) { insert(value, value); }
  void clear() {
    ranges_.clear();
    len_ = 0;
  }

  uint64_t len() const { return len_; }
  size_t range_count() const { return ranges_.size(); }
  bool empty() const { return ranges_.empty(); }
  std::span<const U32Range> ranges() const { return {ranges_.data(), ranges_.size()}; }
  auto begin() const { return ranges_.begin(); }
  auto end() const { return ranges_.end(); }
  bool contains(uint32_t value) const;
  // Smallest / largest element; the set must not be empty.
  uint32_t first() const { return ranges_.front().start; }
  uint32_t last() const { return ranges_.back().end; }

  // Equal contents: same element count, then the same ranges.
  friend bool operator==(const RangeSetU32& a, const RangeSetU32& b) {
    return a.len_ == b.len_ && std::equal(a.ranges_.begin(), a.ranges_.end(),
                                          b.ranges_.begin(), b.ranges_.end());
  }

  // New sets by merging the two range lists in one pass.
  static RangeSetU32 set_union(const RangeSetU32& a, const RangeSetU32& b);
  static RangeSetU32 set_intersection(const RangeSetU32& a, const RangeSetU32& b);
  static RangeSetU32 set_difference(const RangeSetU32& a, const RangeSetU32& b);

  // Lazy answers that stop at the first witness and build nothing.
  // First (lowest) range of a \ b, or none when a is a subset of b.
  static std::optional<U32Range> first_difference_range(const RangeSetU32& a,
                                                        const RangeSetU32& b);
  // First (lowest) range of a ∩ b, or none when they are disjoint.
  static std::optional<U32Range> first_intersection_range(const RangeSetU32& a,
                                                          const RangeSetU32& b);
  bool is_subset_of(const RangeSetU32& other) const {
    return len_ <= other.len_ && !first_difference_range(*this, other);
  }
  bool is_disjoint_from(const RangeSetU32& other) const {
    return !first_intersection_range(*this, other);
  }

  // "{1..=2, 5..=5}" (inclusive ranges, ascending).
  std::string debug_string() const;

 private:
  Ranges ranges_;
  uint64_t len_ = 0;
};

// Entry of a RangeMapU32: keys start..=end map to `value`.
template <class V>
struct RangeMapEntry {
  uint32_t start = 0;
  uint32_t end = 0;
  V value{};
};

// Default value sameness for RangeMapU32: operator==.
struct RangeMapEqualValues {
  template <class V>
  bool operator()(const V& a, const V& b) const {
    return a == b;
  }
};

template <class V, class Same = RangeMapEqualValues>
class RangeMapU32 {
 public:
  using Entry = RangeMapEntry<V>;
  using Entries = absl::InlinedVector<Entry, 1>;

  RangeMapU32() = default;

  // Entries already ascending, disjoint and canonical (no touching entries
  // with `Same` values, no reversed ranges): adopted as they are, in one pass.
  static RangeMapU32 from_canonical_entries(Entries entries) {
    RangeMapU32 m;
    for (const Entry& e : entries) m.covered_ += uint64_t{e.end} - e.start + 1;
    m.entries_ = std::move(entries);
    return m;
  }

  // Maps every key of [start, end] to `value`, replacing earlier values on
  // the overlap, then merges touching/overlapping entries with `Same` values.
  // Ignored when start > end.
  void insert(uint32_t start, uint32_t end, V value);

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // Number of keys covered (u64; up to 2^32).
  uint64_t covered_len() const { return covered_; }
  std::span<const Entry> entries() const { return {entries_.data(), entries_.size()}; }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  const Entry& front() const { return entries_.front(); }
  const Entry& back() const { return entries_.back(); }

  // Entry whose range contains `key`, or null.
  const Entry* find(uint32_t key) const {
    // Last entry with start <= key.
    auto it = std::upper_bound(entries_.begin(), entries_.end(), key,
                               [](uint32_t k, const Entry& e) { return k < e.start; });
    if (it == entries_.begin()) return nullptr;
    --it;
    return it->end >= key ? &*it : nullptr;
  }

  // The covered keys, touching entries merged whatever their values.
  RangeSetU32 covered_ranges() const {
    RangeSetU32 out;
    for (const Entry& e : entries_) out.insert(e.start, e.end);
    return out;
  }

 private:
  static bool touching(const Entry& a, const Entry& b) {
    return a.end != UINT32_MAX && a.end + 1 == b.start;
  }

  Entries entries_;
  uint64_t covered_ = 0;
};

template <class V, class Same>
void RangeMapU32<V, Same>::insert(uint32_t start, uint32_t end, V value) {
  if (start > end) return;
  Same same;
  // Common case: ascending inserts past the last entry.
  if (entries_.empty() || entries_.back().end < start) {
    covered_ += uint64_t{end} - start + 1;
    if (!entries_.empty()) {
      Entry& last = entries_.back();
      if (touching(last, Entry{start, end, V{}}) && same(last.value, value)) {
        last.end = end;
        return;
      }
    }
    entries_.push_back(Entry{start, end, std::move(value)});
    return;
  }
  // General case: rebuild the affected window [lo, hi) of entries.
  // lo: first entry whose end >= start - 1 (could touch or overlap).
  size_t lo = static_cast<size_t>(
      std::lower_bound(entries_.begin(), entries_.end(), start,
                       [](const Entry& e, uint32_t s) { return e.end < s && e.end + 1 < s; }) -
      entries_.begin());
  // hi: first entry whose start > end + 1 (not touching or overlapping).
  size_t hi = static_cast<size_t>(
      std::upper_bound(entries_.begin() + lo, entries_.end(), end,
                       [](uint32_t e_, const Entry& e) {
                         return e_ != UINT32_MAX ? e.start > e_ + 1 : false;
                       }) -
      entries_.begin());
  absl::InlinedVector<Entry, 4> window;
  for (size_t i = lo; i < hi; ++i) {
    const Entry& e = entries_[i];
    covered_ -= uint64_t{e.end} - e.start + 1;
    if (e.start < start && e.end >= start) {
      window.push_back(Entry{e.start, start - 1, e.value});  // left remainder
    } else if (e.end < start) {
      window.push_back(e);  // touches on the left
    }
  }
  window.push_back(Entry{start, end, std::move(value)});
  for (size_t i = lo; i < hi; ++i) {
    const Entry& e = entries_[i];
    if (e.end > end && e.start <= end) {
      window.push_back(Entry{end + 1, e.end, e.value});  // right remainder
    } else if (e.start > end) {
      window.push_back(e);  // touches on the right
    }
  }
  // Merge touching equal neighbours inside the window.
  absl::InlinedVector<Entry, 4> merged;
  for (Entry& e : window) {
    if (!merged.empty() && touching(merged.back(), e) && same(merged.back().value, e.value)) {
      merged.back().end = e.end;
    } else {
      merged.push_back(std::move(e));
    }
  }
  for (const Entry& e : merged) covered_ += uint64_t{e.end} - e.start + 1;
  // Splice the window back in.
  const size_t old_n = hi - lo;
  const size_t new_n = merged.size();
  if (new_n > old_n) {
    entries_.insert(entries_.begin() + static_cast<ptrdiff_t>(hi), new_n - old_n, Entry{});
  } else if (new_n < old_n) {
    entries_.erase(entries_.begin() + static_cast<ptrdiff_t>(lo + new_n),
                   entries_.begin() + static_cast<ptrdiff_t>(hi));
  }
  for (size_t i = 0; i < new_n; ++i) entries_[lo + i] = std::move(merged[i]);
}

}  // namespace kestrum
