// ScopedWeightOpCache: a memo of pairwise weight operations held by a caller
// for one task (a determinization, a merge, an equivalence test, one worker's
// share of a parallel loop).
//
// Unlike the per-thread memos (weight/weight_memo.h) it keeps its results
// alive until it is dropped, and it consults neither per-thread memo. Keys are
// operand identities (union and intersection: smaller first); each entry holds
// weak references to its operands, so a key whose operands died is detected
// and recomputed. The maps only grow. Shortcut results (full, empty, same
// operand) are never entered.
//
// Single owner: use through exclusive access; parallel loops create one per
// worker task. Results may be used on any thread.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "weight/weight.h"
#include "weight/weight_memo.h"

namespace kestrum {

struct ScopedWeightOpEntry {
  WeakWeightMap left;   // weight of the key's first identity
  WeakWeightMap right;  // weight of the key's second identity
  Weight result;        // held strongly

  // Both operands still alive and the same stored values as a and b (passed
  // in key order).
  bool matches(const Weight& a, const Weight& b) const;
};

class ScopedWeightOpCache {
 public:
  ScopedWeightOpCache() = default;
  ScopedWeightOpCache(ScopedWeightOpCache&&) = default;
  ScopedWeightOpCache& operator=(ScopedWeightOpCache&&) = default;
  ScopedWeightOpCache(const ScopedWeightOpCache&) = delete;
  ScopedWeightOpCache& operator=(const ScopedWeightOpCache&) = delete;

  // Same results as Weight::union_, Weight::intersection, Weight::difference.
  // (`union` is a keyword, hence the trailing underscore.)
  Weight union_(const Weight& a, const Weight& b);
  Weight intersection(const Weight& a, const Weight& b);
  Weight difference(const Weight& a, const Weight& b);

  // Multiway union through this cache (weight_multiway.cc).
  Weight union_all(std::span<const Weight> weights);

  // The token-set union cache used by union_all.
  TokenUnionCache& token_union_cache() { return token_unions_; }

  size_t union_size() const { return unions_.size(); }
  size_t intersection_size() const { return intersections_.size(); }
  size_t difference_size() const { return differences_.size(); }

 private:
  using Key = std::pair<uintptr_t, uintptr_t>;
  using Map = absl::flat_hash_map<Key, ScopedWeightOpEntry, PremixedHash>;

  // Shared lookup/insert of the three maps; `first`/`second` in key order.
  template <class Compute>
  Weight cached(Map& map, const Weight& first, const Weight& second, Compute&& compute);

  Map unions_;
  Map intersections_;
  Map differences_;
  TokenUnionCache token_unions_;
};

}  // namespace kestrum
