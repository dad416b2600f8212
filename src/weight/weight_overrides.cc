// Sparse per-state overrides (see weight/weight_overrides.h).
#include "weight/weight_overrides.h"

#include <algorithm>
#include <span>
#include <utility>

#include "absl/container/inlined_vector.h"
#include "weight/weight_builder.h"
#include "weight/weight_intersection.h"

namespace kestrum {
namespace {

bool is_empty_set(const SharedTokenSet& s) { return !s || s->empty(); }

// Patched entry list: runs appended in ascending order; an empty or reversed
// run is dropped, a run continuing the last entry with an equal set extends
// it.
class PatchedEntries {
 public:
  void append(uint32_t s, uint32_t e, const SharedTokenSet& t) {
    if (e < s || is_empty_set(t)) return;
    if (!list_.empty()) {
      WeightRangeEntry& last = list_.back();
      if (last.end != UINT32_MAX && s == last.end + 1 && same_shared_token_set(last.tokens, t)) {
        last.end = e;
        return;
      }
    }
    list_.push_back(WeightRangeEntry{s, e, t});
  }
  const WeightEntryList& list() const { return list_; }

 private:
  WeightEntryList list_;
};

}  // namespace

Weight Weight::with_sparse_tsid_overrides(std::span<const TsidSharedTokens> overrides) const {
  if (overrides.empty() || is_full()) return *this;
  CompactRangeBuilder builder;
  size_t m = 0;
  for (const WeightMapEntry& run : range_entries()) {
    uint32_t f = run.start;
    const uint32_t e = run.end;
    for (; m < overrides.size() && overrides[m].tsid < f; ++m) {
      if (!is_empty_set(overrides[m].tokens)) {
        builder.push(overrides[m].tsid, overrides[m].tsid, overrides[m].tokens);
      }
    }
    // f may pass e (override at e), so test against e before each step.
    bool done = false;
    for (; m < overrides.size() && overrides[m].tsid <= e; ++m) {
      const uint32_t t = overrides[m].tsid;
      if (!done && f < t) builder.push(f, t - 1, run.value);
      if (!is_empty_set(overrides[m].tokens)) builder.push(t, t, overrides[m].tokens);
      if (t == UINT32_MAX) {
        done = true;  // outside the contract; never wrap
      } else {
        f = t + 1;
      }
    }
    if (!done && f <= e) builder.push(f, e, run.value);
  }
  for (; m < overrides.size(); ++m) {
    if (!is_empty_set(overrides[m].tokens)) {
      builder.push(overrides[m].tsid, overrides[m].tsid, overrides[m].tokens);
    }
  }
  return builder.finish();
}

Weight Weight::with_sparse_tsid_range_overrides_intersection(
    std::span<const WeightRangeEntry> overrides, const Weight& other) const {
  if (is_empty()) return Weight::empty();
  if (other.is_empty()) return Weight::empty();
  if (is_full() || overrides.empty()) return intersection(other);

  // Patch the runs of this weight.
  const std::span<const WeightMapEntry> runs = range_entries();
  size_t ci = 0;
  uint32_t cs = runs[0].start;  // working start of the current run
  auto next_run = [&] {
    if (++ci < runs.size()) cs = runs[ci].start;
  };
  PatchedEntries patched;
  for (const WeightRangeEntry& o : overrides) {
    while (ci < runs.size() && runs[ci].end < o.start) {
      patched.append(cs, runs[ci].end, runs[ci].value);
      next_run();
    }
    if (ci < runs.size() && cs < o.start) {
      patched.append(cs, o.start - 1, runs[ci].value);
      cs = o.start;
    }
    patched.append(o.start, o.end, o.tokens);
    if (ci < runs.size() && cs <= o.end) {
      for (;;) {
        if (runs[ci].end > o.end) {
          cs = o.end + 1;  // runs[ci].end > o.end, so no wrap
          break;
        }
        next_run();
        if (ci >= runs.size() || runs[ci].start > o.end) break;
      }
    }
  }
  if (ci < runs.size()) {
    patched.append(cs, runs[ci].end, runs[ci].value);
    for (++ci; ci < runs.size(); ++ci) patched.append(runs[ci].start, runs[ci].end, runs[ci].value);
  }
  const WeightEntryList& p = patched.list();

  CompactRangeBuilder builder;
  if (other.is_full()) {
    for (const WeightRangeEntry& e : p) builder.push(e);
    return builder.finish();
  }

  // Intersect the patched runs with the other weight.
  using PairKey = std::pair<uintptr_t, uintptr_t>;
  weight_ops_internal::CallCache<PairKey> cache;
  auto meet_cached = [&](const SharedTokenSet& x,
                         const SharedTokenSet& y) -> const std::optional<SharedTokenSet>& {
    return cache.get(PairKey{identity_of(x), identity_of(y)}, [&] {
      std::optional<SharedTokenSet> r = shared_token_intersection(x, y);
      if (r && (*r)->empty()) r.reset();
      return r;
    });
  };
  const std::span<const WeightMapEntry> rv = other.range_entries();
  size_t vi = 0;
  for (const WeightRangeEntry& pr : p) {
    while (vi < rv.size() && rv[vi].end < pr.start) ++vi;
    if (vi >= rv.size()) break;
    while (vi < rv.size() && rv[vi].start <= pr.end) {
      const WeightMapEntry& r = rv[vi];
      const uint32_t lo = std::max(pr.start, r.start);
      const uint32_t hi = std::min(pr.end, r.end);
      const std::optional<SharedTokenSet>& x = meet_cached(pr.tokens, r.value);
      if (x) builder.push(lo, hi, *x);
      if (pr.end < r.end) break;  // keep r for the next patched run
      ++vi;
    }
  }
  return builder.finish();
}

}  // namespace kestrum
