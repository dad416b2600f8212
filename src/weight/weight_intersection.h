// Intersection of weights and of token sets.
//
// Weight::intersection (weight/weight.h) answers empty, identical and full
// operands first, then the calling thread's PublicWeightIntersectionMemo, and
// on a miss runs Weight::intersection_uncached_impl: a cut-point split for two
// single-run operands, a clipped walk for one single-run operand, else a merge
// walk that returns an operand itself when every one of its runs lies inside
// a run of the other whose set contains it. Results are canonical and
// interned; a per-call cache computes each pair of token sets once per call.
//
// WeightIntersectionIndex is a weight prepared for many intersections with
// other weights: its runs as a flat array, searched by binary search per run
// of the other operand. It shares memo entries with Weight::intersection.
//
// shared_token_intersection is the primitive under all of this. Its mode is
// read once per process from KESTRUM_EXPERIMENT_TOKEN_INTERSECTION ("memo",
// "sweep" or anything else for "direct"; unset means sweep); all modes give
// the same interned results and differ only in the order of their checks.
//
// Threading: any thread. Memos are per thread; the mode is set once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/inlined_vector.h"
#include "weight/weight.h"

namespace kestrum {

// A weight prepared for repeated intersections (Weight::intersection_index).
// Immutable; holds a reference to the weight and to each run's token set.
struct WeightIntersectionIndex {
  std::vector<WeightRangeEntry> entries;  // the runs, ascending
  Weight weight;
};

// Intersection of `a` (not full) with prepared runs (ascending, disjoint).
Weight intersect_weight_with_index(const Weight& a, std::span<const WeightRangeEntry> entries);

// Intersection of one run with a weight. Meant for non-full weights; the full
// weight gives the run itself.
Weight intersect_single_entry_with_weight(const WeightRangeEntry& entry, const Weight& w);

namespace weight_ops_internal {

// Per-call cache of token-set results keyed by set identities (one set, or a
// pair of sets). A set is typically shared by many runs, so a call meets few
// distinct keys: they are searched linearly in an inline list. Calls over
// weights with hundreds of runs and many distinct sets can meet hundreds of
// keys, so past a small size the keys are also indexed by hash, which keeps
// such calls linear. Lives for one call; holds its results strongly.
template <class Key>
class CallCache {
 public:
  using Value = std::optional<SharedTokenSet>;

  // The returned reference is valid until the next call of get.
  template <class Compute>
  const Value& get(const Key& key, Compute&& compute) {
    if (index_.empty()) {
      for (const auto& [k, v] : items_) {
        if (k == key) return v;
      }
    } else if (auto it = index_.find(key); it != index_.end()) {
      return items_[it->second].second;
    }
    items_.emplace_back(key, compute());
    if (items_.size() > kLinearMax) {
      if (index_.empty()) {
        for (size_t i = 0; i < items_.size(); ++i) index_.emplace(items_[i].first, i);
      } else {
        index_.emplace(key, items_.size() - 1);
      }
    }
    return items_.back().second;
  }

 private:
  static constexpr size_t kLinearMax = 16;
  absl::InlinedVector<std::pair<Key, Value>, 8> items_;
  absl::flat_hash_map<Key, size_t> index_;
};

}  // namespace weight_ops_internal

enum class TokenIntersectionMode : uint8_t { Direct = 0, Memo = 1, Sweep = 2 };

// The mode for a raw value of KESTRUM_EXPERIMENT_TOKEN_INTERSECTION (null
// when unset). Compared exactly: no trimming, case-sensitive; a value that is
// not valid UTF-8 counts as unset.
TokenIntersectionMode token_intersection_mode_from_env(const char* value);
// The process mode, read from the environment on first use.
TokenIntersectionMode token_intersection_mode();

// S ∩ T in the process mode. None when two non-empty sets do not meet; an
// empty operand is returned itself (present, with no ranges). An operand
// equal to the result is returned itself.
std::optional<SharedTokenSet> shared_token_intersection(const SharedTokenSet& s,
                                                        const SharedTokenSet& t);
// The same in a given mode (tests and benchmarks compare the modes).
std::optional<SharedTokenSet> shared_token_intersection_in_mode(const SharedTokenSet& s,
                                                                const SharedTokenSet& t,
                                                                TokenIntersectionMode mode);
// Memo first, then either the containment checks and a merge (sweep false)
// or one sweep that collects ranges and counts them (sweep true).
std::optional<SharedTokenSet> shared_token_intersection_cached(const SharedTokenSet& s,
                                                               const SharedTokenSet& t,
                                                               bool sweep);

}  // namespace kestrum
