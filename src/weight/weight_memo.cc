// Per-thread operation memos, cache clearing and cache statistics.
#include "weight/weight_memo.h"

#include <algorithm>

#include "weight/weight_intern.h"

namespace kestrum {

std::atomic<uint64_t>& WEIGHT_OP_MEMO_GENERATION() {
  static std::atomic<uint64_t> generation{0};
  return generation;
}

WeightOpMemo& this_thread_weight_op_memo() {
  thread_local WeightOpMemo memo;
  return memo;
}

PublicWeightIntersectionMemo& this_thread_public_weight_intersection_memo() {
  thread_local PublicWeightIntersectionMemo memo;
  return memo;
}

// ---------------------------------------------------------------------------
// WeightOpMemo

namespace {

// Shared lookup of both tables: a hit needs live operands and a live result;
// a dead operand removes the entry, a dead result only misses (the entry
// waits for the next prune or replacement).
template <class Map, class Shared>
std::optional<Shared> lookup_entry(Map& map, const WeightOpKey& key) {
  if (map.empty()) return std::nullopt;
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  if (!it->second.left.expired() && !it->second.right.expired()) {
    if (Shared result = it->second.result.lock()) return result;
    return std::nullopt;
  }
  map.erase(it);
  return std::nullopt;
}

}  // namespace

std::optional<Weight> WeightOpMemo::lookup(const WeightOpKey& key) {
  std::optional<SharedWeightMap> hit = lookup_entry<decltype(weight_ops_), SharedWeightMap>(
      weight_ops_, key);
  if (!hit) return std::nullopt;
  return Weight(std::move(*hit));
}

std::optional<SharedTokenSet> WeightOpMemo::lookup_token_set(const TokenSetOpKey& key) {
  return lookup_entry<decltype(token_set_ops_), SharedTokenSet>(token_set_ops_, key);
}

void WeightOpMemo::maybe_prune() {
  if (stores_since_prune_ < kPruneInterval) return;
  absl::erase_if(weight_ops_, [](const auto& kv) { return kv.second.result.expired(); });
  absl::erase_if(token_set_ops_, [](const auto& kv) { return kv.second.result.expired(); });
  stores_since_prune_ = 0;
}

void WeightOpMemo::store(const WeightOpKey& key, const Weight& a, const Weight& b,
                         const Weight& result) {
  maybe_prune();
  weight_ops_.insert_or_assign(key, WeightOpMemoEntry{WeakWeightMap(result.shared_map()),
                                                      WeakWeightMap(a.shared_map()),
                                                      WeakWeightMap(b.shared_map())});
  ++stores_since_prune_;
}

void WeightOpMemo::store_token_set(const TokenSetOpKey& key, const SharedTokenSet& a,
                                   const SharedTokenSet& b, const SharedTokenSet& result) {
  maybe_prune();
  token_set_ops_.insert_or_assign(
      key, TokenSetOpMemoEntry{WeakTokenSet(result), WeakTokenSet(a), WeakTokenSet(b)});
  ++stores_since_prune_;
}

void WeightOpMemo::clear_all() {
  weight_ops_.clear();
  token_set_ops_.clear();
  stores_since_prune_ = 0;
}

// ---------------------------------------------------------------------------
// PublicWeightIntersectionMemo

std::optional<Weight> PublicWeightIntersectionMemo::lookup(const Weight& a, const Weight& b) {
  if (entries_.empty()) return std::nullopt;
  const uintptr_t ia = a.identity();
  const uintptr_t ib = b.identity();
  const std::pair<uintptr_t, uintptr_t> key = ia <= ib ? std::pair(ia, ib) : std::pair(ib, ia);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  SharedWeightMap left = it->second.left.lock();
  SharedWeightMap right = it->second.right.lock();
  SharedWeightMap result = it->second.result.lock();
  if (left && right && result && identity_of(left) == key.first &&
      identity_of(right) == key.second) {
    return Weight(std::move(result));
  }
  entries_.erase(it);
  return std::nullopt;
}

void PublicWeightIntersectionMemo::store(const Weight& a, const Weight& b, const Weight& result) {
  if (entries_.size() >= kMaxEntries) entries_.clear();
  const bool a_first = a.identity() <= b.identity();
  const Weight& lo = a_first ? a : b;
  const Weight& hi = a_first ? b : a;
  entries_.insert_or_assign(
      std::pair(lo.identity(), hi.identity()),
      PublicWeightIntersectionMemoEntry{WeakWeightMap(lo.shared_map()),
                                        WeakWeightMap(hi.shared_map()),
                                        WeakWeightMap(result.shared_map())});
}

// ---------------------------------------------------------------------------
// Entry points

WeightOpKey weight_op_key(WeightOpKind op, const Weight& a, const Weight& b) {
  uintptr_t l = a.identity();
  uintptr_t r = b.identity();
  if (op != WeightOpKind::Difference && r < l) std::swap(l, r);
  return WeightOpKey{static_cast<uint8_t>(op), l, r};
}

TokenSetOpKey token_set_op_key(WeightOpKind op, const SharedTokenSet& a, const SharedTokenSet& b) {
  uintptr_t l = identity_of(a);
  uintptr_t r = identity_of(b);
  if (r < l) std::swap(l, r);
  return TokenSetOpKey{static_cast<uint8_t>(op), l, r};
}

std::optional<Weight> lookup_memoized_weight_op(WeightOpKind op, const Weight& a,
                                                const Weight& b) {
  const WeightOpKey key = weight_op_key(op, a, b);
  return with_weight_op_memo([&](WeightOpMemo& m) { return m.lookup(key); });
}

void store_memoized_weight_op(WeightOpKind op, const Weight& a, const Weight& b,
                              const Weight& result) {
  const WeightOpKey key = weight_op_key(op, a, b);
  with_weight_op_memo([&](WeightOpMemo& m) { m.store(key, a, b, result); });
}

std::optional<SharedTokenSet> lookup_memoized_token_set_op(WeightOpKind op,
                                                           const SharedTokenSet& a,
                                                           const SharedTokenSet& b) {
  const TokenSetOpKey key = token_set_op_key(op, a, b);
  return with_weight_op_memo([&](WeightOpMemo& m) { return m.lookup_token_set(key); });
}

void store_memoized_token_set_op(WeightOpKind op, const SharedTokenSet& a,
                                 const SharedTokenSet& b, const SharedTokenSet& result) {
  const TokenSetOpKey key = token_set_op_key(op, a, b);
  with_weight_op_memo([&](WeightOpMemo& m) { m.store_token_set(key, a, b, result); });
}

std::optional<Weight> lookup_public_weight_intersection(const Weight& a, const Weight& b) {
  return with_public_weight_intersection_memo(
      [&](PublicWeightIntersectionMemo& m) { return m.lookup(a, b); });
}

void store_public_weight_intersection(const Weight& a, const Weight& b, const Weight& result) {
  with_public_weight_intersection_memo(
      [&](PublicWeightIntersectionMemo& m) { m.store(a, b, result); });
}

void clear_weight_op_caches() {
  WEIGHT_OP_MEMO_GENERATION().fetch_add(1, std::memory_order_acq_rel);
  WEIGHT_HASH_MEMO_GENERATION().fetch_add(1, std::memory_order_acq_rel);
}

void clear_weight_caches() {
  clear_weight_op_caches();
  clear_stale_weights();
}

WeightCacheStats weight_cache_stats() {
  WeightCacheStats s;
  const InternerCounts tokens = token_set_interner_counts();
  s.token_set_entries = tokens.entries;
  s.live_token_set_entries = tokens.live_entries;
  const InternerCounts weights = weight_interner_counts();
  s.weight_buckets = weights.buckets;
  s.weight_entries = weights.entries;
  s.live_weight_entries = weights.live_entries;
  const WeightOpMemo& ops = this_thread_weight_op_memo();
  s.current_thread_weight_ops = ops.weight_ops_size();
  s.current_thread_token_set_ops = ops.token_set_ops_size();
  s.current_thread_public_intersections = this_thread_public_weight_intersection_memo().size();
  s.current_thread_weight_hashes = this_thread_weight_hash_memo().size();
  s.weight_op_generation = WEIGHT_OP_MEMO_GENERATION().load();
  s.weight_hash_generation = WEIGHT_HASH_MEMO_GENERATION().load();
  return s;
}

}  // namespace kestrum
