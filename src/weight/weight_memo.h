// Per-thread memos of weight and token-set operations, cache clearing and
// cache statistics.
//
// How the set operations use this header:
//   Weight::union_ / Weight::difference: after their shortcuts,
//     lookup_memoized_weight_op(kind, a, b); on a miss compute the *_uncached
//     merge, then store_memoized_weight_op(kind, a, b, result).
//   Weight::intersection / intersection_with_index: after the shortcuts,
//     lookup_public_weight_intersection(a, b); on a miss compute, then
//     store_public_weight_intersection(a, b, result).
//   shared_token_union / shared_token_intersection(_cached): after their
//     shortcuts, lookup_memoized_token_set_op(kind, a, b); on a miss compute,
//     intern with shared_rangeset, store_memoized_token_set_op(...).
//   A memo is borrowed only inside these calls, never while a result is
//   computed, so nested operations may use it freely.
//   TokenUnionCache (the token-set union cache of multiway unions) is defined
//   here because ScopedWeightOpCache owns one; token_union.cc fills it.
//
// Keys are operand identities; entries hold weak references only, so memos
// keep nothing alive, and a key cannot be confused with other operands while
// its weak references exist. Raising WEIGHT_OP_MEMO_GENERATION (from any
// thread) makes each thread empty its memos at its next access.
//
// Threading: the memos are thread_local, touched only by their own thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/container/inlined_vector.h"
#include "weight/weight.h"

namespace kestrum {

enum class WeightOpKind : uint8_t { Union = 0, Intersection = 1, Difference = 2 };

// Identity key of a memoised operation. Weight keys order the identities of
// Union and Intersection (smaller first) and keep Difference in call order;
// token-set keys always put the smaller identity first.
struct WeightOpKey {
  uint8_t op = 0;
  uintptr_t left = 0;
  uintptr_t right = 0;

  friend bool operator==(const WeightOpKey&, const WeightOpKey&) = default;
};
using TokenSetOpKey = WeightOpKey;

struct WeightOpMemoEntry {
  WeakWeightMap result;
  WeakWeightMap left;
  WeakWeightMap right;
};
struct TokenSetOpMemoEntry {
  WeakTokenSet result;
  WeakTokenSet left;
  WeakTokenSet right;
};

// Hasher for keys that already are well-mixed u64 values.
struct PremixedHash {
  size_t operator()(const WeightOpKey& k) const {
    return static_cast<size_t>(
        mix_weight_hash(mix_weight_hash(mix_weight_hash(0, k.op), k.left), k.right));
  }
  size_t operator()(const std::pair<uintptr_t, uintptr_t>& k) const {
    return static_cast<size_t>(mix_weight_hash(mix_weight_hash(0, k.first), k.second));
  }
};

class WeightOpMemo {
 public:
  // Stores since the last prune after which the next store thins both tables.
  static constexpr uint64_t kPruneInterval = 1024;

  std::optional<Weight> lookup(const WeightOpKey& key);
  void store(const WeightOpKey& key, const Weight& a, const Weight& b, const Weight& result);
  std::optional<SharedTokenSet> lookup_token_set(const TokenSetOpKey& key);
  void store_token_set(const TokenSetOpKey& key, const SharedTokenSet& a,
                       const SharedTokenSet& b, const SharedTokenSet& result);
  void clear_all();

  size_t weight_ops_size() const { return weight_ops_.size(); }
  size_t token_set_ops_size() const { return token_set_ops_.size(); }
  uint64_t stores_since_prune() const { return stores_since_prune_; }
  uint64_t generation() const { return generation_; }
  void set_generation(uint64_t g) { generation_ = g; }

 private:
  void maybe_prune();

  absl::flat_hash_map<WeightOpKey, WeightOpMemoEntry, PremixedHash> weight_ops_;
  absl::flat_hash_map<TokenSetOpKey, TokenSetOpMemoEntry, PremixedHash> token_set_ops_;
  uint64_t stores_since_prune_ = 0;
  uint64_t generation_ = 0;
};

struct PublicWeightIntersectionMemoEntry {
  WeakWeightMap left;   // operand with the smaller identity
  WeakWeightMap right;  // the other operand
  WeakWeightMap result;
};

class PublicWeightIntersectionMemo {
 public:
  // A store that finds this many entries empties the memo first.
  static constexpr size_t kMaxEntries = size_t{1} << 18;

  std::optional<Weight> lookup(const Weight& a, const Weight& b);
  void store(const Weight& a, const Weight& b, const Weight& result);
  void clear() { entries_.clear(); }

  size_t size() const { return entries_.size(); }
  uint64_t generation() const { return generation_; }
  void set_generation(uint64_t g) { generation_ = g; }

 private:
  absl::flat_hash_map<std::pair<uintptr_t, uintptr_t>, PublicWeightIntersectionMemoEntry,
                      PremixedHash>
      entries_;
  uint64_t generation_ = 0;
};

// Process-wide generation of both memos above.
std::atomic<uint64_t>& WEIGHT_OP_MEMO_GENERATION();

// The calling thread's memos, without the generation check (statistics).
WeightOpMemo& this_thread_weight_op_memo();
PublicWeightIntersectionMemo& this_thread_public_weight_intersection_memo();

// Runs `f(memo)` on the calling thread's memo after emptying it if the
// generation moved. `f` must not call back into weight operations.
template <class F>
decltype(auto) with_weight_op_memo(F&& f) {
  WeightOpMemo& memo = this_thread_weight_op_memo();
  const uint64_t g = WEIGHT_OP_MEMO_GENERATION().load(std::memory_order_acquire);
  if (g != memo.generation()) {
    memo.clear_all();
    memo.set_generation(g);
  }
  return std::forward<F>(f)(memo);
}
template <class F>
decltype(auto) with_public_weight_intersection_memo(F&& f) {
  PublicWeightIntersectionMemo& memo = this_thread_public_weight_intersection_memo();
  const uint64_t g = WEIGHT_OP_MEMO_GENERATION().load(std::memory_order_acquire);
  if (g != memo.generation()) {
    memo.clear();
    memo.set_generation(g);
  }
  return std::forward<F>(f)(memo);
}

// Key builders (identity order as described on WeightOpKey).
WeightOpKey weight_op_key(WeightOpKind op, const Weight& a, const Weight& b);
TokenSetOpKey token_set_op_key(WeightOpKind op, const SharedTokenSet& a, const SharedTokenSet& b);

// Entry points of the operations (see the top of this header).
std::optional<Weight> lookup_memoized_weight_op(WeightOpKind op, const Weight& a,
                                                const Weight& b);
void store_memoized_weight_op(WeightOpKind op, const Weight& a, const Weight& b,
                              const Weight& result);
std::optional<SharedTokenSet> lookup_memoized_token_set_op(WeightOpKind op,
                                                           const SharedTokenSet& a,
                                                           const SharedTokenSet& b);
void store_memoized_token_set_op(WeightOpKind op, const SharedTokenSet& a,
                                 const SharedTokenSet& b, const SharedTokenSet& result);
std::optional<Weight> lookup_public_weight_intersection(const Weight& a, const Weight& b);
void store_public_weight_intersection(const Weight& a, const Weight& b, const Weight& result);

// Empties the memos of all threads lazily: raises WEIGHT_OP_MEMO_GENERATION
// and WEIGHT_HASH_MEMO_GENERATION.
void clear_weight_op_caches();
// clear_weight_op_caches(), then clear_stale_weights().
void clear_weight_caches();

// Statistics over the interners and the calling thread's memos. The numbers
// are read at different moments; memo counts skip the generation check.
struct WeightCacheStats {
  uint64_t token_set_entries = 0;
  uint64_t live_token_set_entries = 0;
  uint64_t weight_buckets = 0;
  uint64_t weight_entries = 0;
  uint64_t live_weight_entries = 0;
  uint64_t current_thread_weight_ops = 0;
  uint64_t current_thread_token_set_ops = 0;
  uint64_t current_thread_public_intersections = 0;
  uint64_t current_thread_weight_hashes = 0;
  uint64_t weight_op_generation = 0;
  uint64_t weight_hash_generation = 0;
};
WeightCacheStats weight_cache_stats();

// Token-set union cache of the multiway union: key = identities of three or
// more token sets in ascending order, value = their interned union. The value
// may also keep the key's sets alive (token_union.cc does), so that a cache
// outliving one call cannot match sets stored later at a released address.
using TokenUnionKey = absl::InlinedVector<uintptr_t, 4>;
using TokenUnionCache = absl::flat_hash_map<TokenUnionKey, SharedTokenSet>;

}  // namespace kestrum
