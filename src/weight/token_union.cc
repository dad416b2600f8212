// Token-set unions and the multiway weight union. Entry points are declared in
// weight/token_union.h; Weight::union_sorted_point_entries lives here too.
#include "weight/token_union.h"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>
#include <vector>

#include "absl/container/btree_map.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/inlined_vector.h"
#include "base/invariant.h"
#include "weight/weight_builder.h"
#include "weight/weight_intern.h"

namespace kestrum {
namespace {

// Below this many entries the rescan beats the ordered sweep.
constexpr size_t kSweepMinEntries = 64;
// Coalescing is tried from this many entries on, and only pays when there are
// at least this many entries per distinct set (and shrinks the list as much).
constexpr size_t kCoalesceMinEntries = 2048;
constexpr uint64_t kCoalesceFactor = 32;

// ---------------------------------------------------------------------------
// Cache values that pin their key.
//
// A TokenUnionCache key names sets by address only. The cache inside a
// ScopedWeightOpCache outlives single calls, so a key could otherwise match
// sets stored later at the address of a released one. Each value therefore
// owns (through its deleter) a holder with references to the key's sets; the
// stored pointer is the interned union itself, so its identity is unchanged.

struct PinnedUnion {
  SharedTokenSet result;
  absl::InlinedVector<SharedTokenSet, 4> members;
};

struct PinnedUnionDeleter {
  PinnedUnion* holder;
  void operator()(const TokenSet*) const { delete holder; }
};

SharedTokenSet pin_union(const SharedTokenSet& result, std::span<const SharedTokenSet> members) {
  auto holder = std::make_unique<PinnedUnion>();
  holder->result = result;
  holder->members.assign(members.begin(), members.end());
  const TokenSet* p = result.get();
  // On a failed control-block allocation the deleter runs and frees the holder.
  return SharedTokenSet(p, PinnedUnionDeleter{holder.release()});
}

// The interned set behind a cache value (a plain value is returned as is).
SharedTokenSet unpin_union(const SharedTokenSet& value) {
  if (const auto* d = std::get_deleter<PinnedUnionDeleter>(value)) return d->holder->result;
  return value;
}

// Sorts ranges by (start, end) and merges overlapping or touching ones; the
// output is ascending, disjoint and non-touching.
void sort_and_merge_ranges(std::vector<U32Range>& ranges) {
  if (ranges.empty()) return;
  std::sort(ranges.begin(), ranges.end(), [](const U32Range& x, const U32Range& y) {
    return x.start != y.start ? x.start < y.start : x.end < y.end;
  });
  size_t out = 0;
  for (size_t i = 1; i < ranges.size(); ++i) {
    U32Range& cur = ranges[out];
    const U32Range& next = ranges[i];
    if (cur.end == UINT32_MAX || next.start <= cur.end + 1) {
      cur.end = std::max(cur.end, next.end);
    } else {
      ranges[++out] = next;
    }
  }
  ranges.resize(out + 1);
}

// Union of several token sets as merged ranges, by a k-way merge of their
// (already ascending) range lists: no sort of the concatenated ranges. Few
// lists (the common case) pick the lowest head by a linear scan, which beats
// a heap at that size; many lists use a min-heap. Writes into `out`.
void append_merged(std::vector<U32Range>& out, const U32Range& r) {
  if (!out.empty() && (out.back().end == UINT32_MAX || r.start <= out.back().end + 1)) {
    out.back().end = std::max(out.back().end, r.end);
  } else {
    out.push_back(r);
  }
}

void merge_token_set_ranges(std::span<const SharedTokenSet> sets, std::vector<U32Range>& out) {
  out.clear();
  constexpr size_t kLinearMax = 8;
  if (sets.size() <= kLinearMax) {
    struct Cursor {
      const U32Range* at;
      const U32Range* end;
    };
    std::array<Cursor, kLinearMax> heads;
    size_t live = 0;
    for (const SharedTokenSet& s : sets) {
      const std::span<const U32Range> rs = s->ranges();
      if (!rs.empty()) heads[live++] = Cursor{rs.data(), rs.data() + rs.size()};
    }
    while (live > 0) {
      size_t best = 0;
      for (size_t k = 1; k < live; ++k) {
        if (heads[k].at->start < heads[best].at->start) best = k;
      }
      append_merged(out, *heads[best].at);
      if (++heads[best].at == heads[best].end) heads[best] = heads[--live];
    }
    return;
  }
  struct Head {
    uint32_t start;
    uint32_t set;
    uint32_t pos;
  };
  absl::InlinedVector<Head, 16> heap;
  for (uint32_t k = 0; k < sets.size(); ++k) {
    if (!sets[k]->empty()) heap.push_back(Head{sets[k]->ranges()[0].start, k, 0});
  }
  auto later = [](const Head& x, const Head& y) { return x.start > y.start; };
  std::make_heap(heap.begin(), heap.end(), later);
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), later);
    Head& h = heap.back();
    const std::span<const U32Range> rs = sets[h.set]->ranges();
    append_merged(out, rs[h.pos]);
    if (++h.pos < rs.size()) {
      h.start = rs[h.pos].start;
      std::push_heap(heap.begin(), heap.end(), later);
    } else {
      heap.pop_back();
    }
  }
}

uint32_t narrow(uint64_t v) { return static_cast<uint32_t>(v); }

std::optional<SharedTokenSet> union_active_token_sets_impl(std::span<const SharedTokenSet> sets,
                                                           TokenUnionCache& cache, bool pin);

// ---------------------------------------------------------------------------
// Segment algorithms over entries sorted by start (overlaps present).

// Sweep: each entry enters at its start and leaves at end + 1; the present
// sets are kept ordered by identity, so a segment's key comes out sorted.
Weight union_all_multiway_incremental_with_cache(const std::vector<WeightRangeEntry>& entries,
                                                 TokenUnionCache& cache, bool pin) {
  const size_t n = entries.size();
  struct End {
    uint64_t at;
    const SharedTokenSet* tokens;
  };
  std::vector<End> ends;
  ends.reserve(n);
  for (const WeightRangeEntry& e : entries) ends.push_back(End{uint64_t{e.end} + 1, &e.tokens});
  std::sort(ends.begin(), ends.end(), [](const End& x, const End& y) { return x.at < y.at; });

  struct Present {
    SharedTokenSet tokens;
    size_t count;
  };
  absl::btree_map<uintptr_t, Present> active;
  std::vector<SharedTokenSet> scratch;
  CompactRangeBuilder builder;
  size_t i = 0;
  size_t j = 0;
  while (i < n || j < n) {
    uint64_t pos;
    if (i < n) {
      pos = entries[i].start;
      if (j < n && ends[j].at < pos) pos = ends[j].at;
    } else {
      pos = ends[j].at;
    }
    // Removals before additions at one position.
    for (; j < n && ends[j].at == pos; ++j) {
      if (active.empty()) continue;
      auto it = active.find(identity_of(*ends[j].tokens));
      if (it != active.end() && --it->second.count == 0) active.erase(it);
    }
    for (; i < n && entries[i].start == pos; ++i) {
      auto [it, inserted] =
          active.try_emplace(identity_of(entries[i].tokens), Present{entries[i].tokens, 0});
      ++it->second.count;
    }
    if (j == n) break;
    uint64_t next = ends[j].at;
    if (i < n && entries[i].start < next) next = entries[i].start;
    if (active.empty()) {
      builder.close_pending();
      continue;
    }
    scratch.clear();
    for (const auto& [id, present] : active) scratch.push_back(present.tokens);
    std::optional<SharedTokenSet> u = union_active_token_sets_impl(scratch, cache, pin);
    if (!u) fail_internal_invariant("non-empty active set has a token union");
    builder.push(narrow(pos), narrow(next - 1), std::move(*u));
  }
  return builder.finish();
}

// Rescan: for every elementary segment, collect the entries that cover it.
Weight union_all_multiway_rescan_with_cache(const std::vector<WeightRangeEntry>& entries,
                                            TokenUnionCache& cache, bool pin) {
  const size_t n = entries.size();
  absl::InlinedVector<uint64_t, 2 * kSweepMinEntries> bounds;
  for (const WeightRangeEntry& e : entries) {
    bounds.push_back(e.start);
    bounds.push_back(uint64_t{e.end} + 1);
  }
  std::sort(bounds.begin(), bounds.end());
  bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
  if (bounds.size() < 2) return Weight::empty();

  absl::InlinedVector<SharedTokenSet, 8> scratch;
  CompactRangeBuilder builder;
  size_t f = 0;
  for (size_t k = 0; k + 1 < bounds.size(); ++k) {
    const uint32_t lo = narrow(bounds[k]);
    const uint32_t hi = narrow(bounds[k + 1] - 1);
    while (f < n && entries[f].end < lo) ++f;
    scratch.clear();
    for (size_t x = f; x < n && entries[x].start <= lo; ++x) {
      if (entries[x].end >= hi) scratch.push_back(entries[x].tokens);
    }
    if (scratch.size() >= 2) {
      std::sort(scratch.begin(), scratch.end(), [](const SharedTokenSet& a, const SharedTokenSet& b) {
        return identity_of(a) < identity_of(b);
      });
      scratch.erase(std::unique(scratch.begin(), scratch.end(),
                                [](const SharedTokenSet& a, const SharedTokenSet& b) {
                                  return identity_of(a) == identity_of(b);
                                }),
                    scratch.end());
    }
    std::optional<SharedTokenSet> u =
        union_active_token_sets_impl(std::span<const SharedTokenSet>(scratch.data(), scratch.size()),
                                     cache, pin);
    if (u) {
      builder.push(lo, hi, std::move(*u));
    } else {
      builder.close_pending();
    }
  }
  return builder.finish();
}

}  // namespace

namespace token_union_internal {

bool coalesce_repeated_token_body_ranges(std::vector<WeightRangeEntry>& entries) {
  const uint64_t before = entries.size();
  absl::flat_hash_map<uintptr_t, size_t> group_of;
  for (const WeightRangeEntry& e : entries) group_of.try_emplace(identity_of(e.tokens), 0);
  uint64_t product = 0;
  if (__builtin_mul_overflow(uint64_t{group_of.size()}, kCoalesceFactor, &product)) {
    product = UINT64_MAX;
  }
  if (product > before) return false;

  struct TokenBodyGroup {
    SharedTokenSet tokens;
    std::vector<U32Range> ranges;
  };
  std::vector<TokenBodyGroup> groups;
  groups.reserve(group_of.size());
  group_of.clear();
  for (const WeightRangeEntry& e : entries) {
    auto [it, inserted] = group_of.try_emplace(identity_of(e.tokens), groups.size());
    if (inserted) groups.push_back(TokenBodyGroup{e.tokens, {}});
    groups[it->second].ranges.push_back(U32Range{e.start, e.end});
  }
  std::vector<WeightRangeEntry> merged;
  for (TokenBodyGroup& g : groups) {
    sort_and_merge_ranges(g.ranges);
    for (const U32Range& r : g.ranges) merged.push_back(WeightRangeEntry{r.start, r.end, g.tokens});
  }
  // Only a 32-fold shrink pays for the extra sort the groups cost later.
  if (uint64_t{merged.size()} * kCoalesceFactor > before) return false;
  entries = std::move(merged);
  return true;
}

}  // namespace token_union_internal

SharedTokenSet shared_token_union(const SharedTokenSet& a, const SharedTokenSet& b) {
  if (a == b) return b;
  const uint64_t na = a->len();
  const uint64_t nb = b->len();
  if (na == nb && *a == *b) return b;
  if (na <= nb && !RangeSetU32::first_difference_range(*a, *b)) return b;
  if (nb <= na && !RangeSetU32::first_difference_range(*b, *a)) return a;
  if (std::optional<SharedTokenSet> hit = lookup_memoized_token_set_op(WeightOpKind::Union, a, b)) {
    return std::move(*hit);
  }
  SharedTokenSet result = shared_rangeset(RangeSetU32::set_union(*a, *b));
  store_memoized_token_set_op(WeightOpKind::Union, a, b, result);
  return result;
}

namespace {

// `pin`: whether the cache may outlive the sets it names (see the header).
std::optional<SharedTokenSet> union_active_token_sets_impl(std::span<const SharedTokenSet> sets,
                                                           TokenUnionCache& cache, bool pin) {
  if (sets.empty()) return std::nullopt;
  if (sets.size() == 1) return sets[0];
  if (sets.size() == 2) return shared_token_union(sets[0], sets[1]);

  TokenUnionKey key;
  key.reserve(sets.size());
  for (const SharedTokenSet& s : sets) key.push_back(identity_of(s));
  if (!cache.empty()) {
    auto it = cache.find(key);
    if (it != cache.end()) return unpin_union(it->second);
  }
  thread_local std::vector<U32Range> merged;
  merge_token_set_ranges(sets, merged);
  if (merged.empty()) return std::nullopt;
  SharedTokenSet result = shared_rangeset(RangeSetU32::from_sorted_disjoint(merged));
  cache.insert_or_assign(std::move(key), pin ? pin_union(result, sets) : result);
  return result;
}

}  // namespace

std::optional<SharedTokenSet> union_active_token_sets(std::span<const SharedTokenSet> sets,
                                                      TokenUnionCache& cache) {
  return union_active_token_sets_impl(sets, cache, /*pin=*/true);
}

namespace {

Weight multiway_union(std::span<const Weight* const> operands, bool reconstruction,
                      TokenUnionCache& cache, bool pin) {
  size_t total = 0;
  for (const Weight* w : operands) total += w->map().size();
  if (total == 0) return Weight::empty();

  std::vector<WeightRangeEntry> entries;
  entries.reserve(total);
  for (const Weight* w : operands) {
    for (const WeightMapEntry& e : w->range_entries()) {
      entries.push_back(WeightRangeEntry{e.start, e.end, e.value});
    }
  }
  if (reconstruction && entries.size() >= kCoalesceMinEntries) {
    token_union_internal::coalesce_repeated_token_body_ranges(entries);
  }
  std::sort(entries.begin(), entries.end(),
            [](const WeightRangeEntry& x, const WeightRangeEntry& y) { return x.start < y.start; });

  bool disjoint = true;
  for (size_t k = 1; k < entries.size(); ++k) {
    if (!(entries[k - 1].end < entries[k].start)) {
      disjoint = false;
      break;
    }
  }
  if (disjoint) {
    CompactRangeBuilder builder;
    for (const WeightRangeEntry& e : entries) builder.push(e);
    return builder.finish();
  }
  if (entries.size() >= kSweepMinEntries) {
    return union_all_multiway_incremental_with_cache(entries, cache, pin);
  }
  return union_all_multiway_rescan_with_cache(entries, cache, pin);
}

}  // namespace

Weight union_all_multiway_impl_with_token_cache(std::span<const Weight* const> operands,
                                                bool reconstruction, TokenUnionCache& cache) {
  return multiway_union(operands, reconstruction, cache, /*pin=*/true);
}

Weight union_all_multiway_impl(std::span<const Weight* const> operands, bool reconstruction) {
  // The cache dies with this call, while the operands hold every set it
  // names: no pinning needed.
  TokenUnionCache cache;
  return multiway_union(operands, reconstruction, cache, /*pin=*/false);
}

Weight union_all_multiway(std::span<const Weight* const> operands) {
  return union_all_multiway_impl(operands, /*reconstruction=*/false);
}

Weight union_all_multiway_with_token_cache(std::span<const Weight* const> operands,
                                           TokenUnionCache& cache) {
  return union_all_multiway_impl_with_token_cache(operands, /*reconstruction=*/false, cache);
}

Weight union_all_multiway(std::span<const Weight> operands) {
  absl::InlinedVector<const Weight*, 8> refs;
  refs.reserve(operands.size());
  for (const Weight& w : operands) refs.push_back(&w);
  return union_all_multiway(std::span<const Weight* const>(refs.data(), refs.size()));
}

Weight Weight::union_sorted_point_entries(std::span<const TsidSharedTokens> items) {
  CompactRangeBuilder builder;
  std::optional<TsidSharedTokens> current;
  for (const TsidSharedTokens& item : items) {
    if (!item.tokens || item.tokens->empty()) continue;
    if (!current) {
      current = item;
    } else if (item.tsid == current->tsid) {
      current->tokens = shared_token_union(current->tokens, item.tokens);
    } else {
      builder.push(current->tsid, current->tsid, std::move(current->tokens));
      current = item;
    }
  }
  if (current) builder.push(current->tsid, current->tsid, std::move(current->tokens));
  return builder.finish();
}

}  // namespace kestrum
