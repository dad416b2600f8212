// Token-set and weight-map interners, cleanup deferral and the per-thread
// structural hash memo.
#include "weight/weight_intern.h"

#include <array>
#include <mutex>
#include <shared_mutex>

#include "absl/container/inlined_vector.h"

namespace kestrum {

namespace {

// Sharded map u64 content hash -> bucket of weak references. A shard's lock
// is held across the scan of a bucket and the insertion, so equal values
// interned concurrently end up as one stored value.
template <class T>
class Interner {
 public:
  using Shared = std::shared_ptr<const T>;
  using Weak = std::weak_ptr<const T>;
  using Bucket = absl::InlinedVector<Weak, 1>;

  // Returns the live stored value under `hash` that `same` accepts, or stores
  // `make()` and sets `*stored`.
  template <class Same, class Make>
  Shared intern(uint64_t hash, Same&& same, Make&& make, bool* stored) {
    Shard& shard = shard_for(hash);
    std::unique_lock lock(shard.mu);
    Bucket& bucket = shard.map[hash];
    size_t i = 0;
    while (i < bucket.size()) {
      Shared live = bucket[i].lock();
      if (!live) {
        // Dead reference: fill the gap with the last element, look again.
        if (i + 1 != bucket.size()) bucket[i] = std::move(bucket.back());
        bucket.pop_back();
        continue;
      }
      if (same(*live)) {
        *stored = false;
        return live;
      }
      ++i;
    }
    Shared fresh = make();
    bucket.push_back(Weak(fresh));
    *stored = true;
    return fresh;
  }

  void prune() {
    for (Shard& shard : shards_) {
      std::unique_lock lock(shard.mu);
      for (auto it = shard.map.begin(); it != shard.map.end();) {
        Bucket& bucket = it->second;
        // Keep the live references in their order.
        size_t kept = 0;
        for (size_t i = 0; i < bucket.size(); ++i) {
          if (!bucket[i].expired()) {
            if (kept != i) bucket[kept] = std::move(bucket[i]);
            ++kept;
          }
        }
        bucket.resize(kept);
        if (kept == 0) {
          shard.map.erase(it++);
        } else {
          ++it;
        }
      }
    }
  }

  InternerCounts counts() const {
    InternerCounts c;
    for (const Shard& shard : shards_) {
      std::shared_lock lock(shard.mu);
      c.buckets += shard.map.size();
      for (const auto& [key, bucket] : shard.map) {
        c.entries += bucket.size();
        for (const Weak& w : bucket) c.live_entries += w.expired() ? 0 : 1;
      }
    }
    return c;
  }

 private:
  static constexpr size_t kShardBits = 6;

  struct alignas(64) Shard {
    mutable std::shared_mutex mu;
    absl::flat_hash_map<uint64_t, Bucket> map;
  };

  Shard& shard_for(uint64_t hash) {
    // The content hash's low bits are weak (the last mixing step is a
    // multiply), so the shard comes from a second mix's high bits.
    const uint64_t h = (hash ^ (hash >> 29)) * 0x9E3779B97F4A7C15ULL;
    return shards_[h >> (64 - kShardBits)];
  }

  std::array<Shard, size_t{1} << kShardBits> shards_;
};

// Process-wide state, created on first use and never destroyed (thread-local
// memos may still release references during process exit).
Interner<TokenSet>& global_token_sets() {
  static auto* const kInterner = new Interner<TokenSet>();
  return *kInterner;
}
Interner<WeightMap>& global_weights() {
  static auto* const kInterner = new Interner<WeightMap>();
  return *kInterner;
}

std::atomic<uint64_t> g_token_inserts_since_cleanup{0};
std::atomic<uint64_t> g_weight_inserts_since_cleanup{0};
std::atomic<bool> g_token_cleanup_in_progress{false};
std::atomic<bool> g_weight_cleanup_in_progress{false};
std::atomic<uint64_t> g_cleanup_deferral_depth{0};

constexpr uint64_t kInsertsPerPrune = 1024;

// Prune trigger after a store, outside the shard lock.
template <class T>
void after_store(Interner<T>& interner, std::atomic<uint64_t>& counter,
                 std::atomic<bool>& in_progress) {
  if (g_cleanup_deferral_depth.load(std::memory_order_acquire) != 0) return;
  const uint64_t n = counter.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (n < kInsertsPerPrune) return;
  bool expected = false;
  if (!in_progress.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return;
  counter.store(0, std::memory_order_release);
  interner.prune();
  in_progress.store(false, std::memory_order_release);
}

bool same_weight_entries(const WeightMap& a, const WeightMap& b) {
  if (a.size() != b.size()) return false;
  const auto ea = a.entries();
  const auto eb = b.entries();
  for (size_t i = 0; i < ea.size(); ++i) {
    if (ea[i].start != eb[i].start || ea[i].end != eb[i].end) return false;
    if (!same_shared_token_set(ea[i].value, eb[i].value)) return false;
  }
  return true;
}

}  // namespace

uint64_t token_set_content_hash(const TokenSet& set) {
  uint64_t h = 0;
  for (const U32Range& r : set) {
    h = mix_weight_hash(h, r.start);
    h = mix_weight_hash(h, r.end);
  }
  return h;
}

uint64_t weight_content_hash(const WeightMap& map) {
  uint64_t h = 0;
  for (const WeightMapEntry& e : map) {
    h = mix_weight_hash(h, e.start);
    h = mix_weight_hash(h, e.end);
    h = mix_weight_hash(h, identity_of(e.value));
  }
  return h;
}

SharedTokenSet shared_rangeset(TokenSet set) {
  if (set.empty()) return EMPTY_RANGESET();
  const uint64_t h = token_set_content_hash(set);
  bool stored = false;
  SharedTokenSet out = global_token_sets().intern(
      h, [&](const TokenSet& live) { return live == set; },
      [&] { return make_stored_token_set(std::move(set)); }, &stored);
  if (stored) {
    after_store(global_token_sets(), g_token_inserts_since_cleanup, g_token_cleanup_in_progress);
  }
  return out;
}

Weight finalize_weight_map(WeightMap map) {
  if (map.empty()) return Weight::empty();
  const uint64_t h = weight_content_hash(map);
  bool stored = false;
  SharedWeightMap out = global_weights().intern(
      h, [&](const WeightMap& live) { return same_weight_entries(live, map); },
      [&] { return make_stored_weight_map(std::move(map)); }, &stored);
  if (stored) {
    after_store(global_weights(), g_weight_inserts_since_cleanup, g_weight_cleanup_in_progress);
  }
  return Weight(std::move(out));
}

SharedTokenSet shared_rangeset_artifact_local(TokenSet set) {
  return make_stored_token_set(std::move(set));
}

Weight finalize_weight_map_artifact_local(WeightMap map) {
  if (map.empty()) return Weight::empty();
  return Weight(make_stored_weight_map(std::move(map)));
}

void prune_dead_token_sets() { global_token_sets().prune(); }
void prune_dead_weight_maps() { global_weights().prune(); }

void clear_stale_weights() {
  prune_dead_token_sets();
  prune_dead_weight_maps();
  g_token_inserts_since_cleanup.store(0, std::memory_order_release);
  g_weight_inserts_since_cleanup.store(0, std::memory_order_release);
  g_token_cleanup_in_progress.store(false, std::memory_order_release);
  g_weight_cleanup_in_progress.store(false, std::memory_order_release);
}

WeightInternerCleanupDeferral::WeightInternerCleanupDeferral() {
  g_cleanup_deferral_depth.fetch_add(1, std::memory_order_acq_rel);
}

void WeightInternerCleanupDeferral::finish() {
  if (!active_) return;
  active_ = false;
  if (g_cleanup_deferral_depth.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    clear_stale_weights();
  }
}

std::atomic<uint64_t>& WEIGHT_HASH_MEMO_GENERATION() {
  static std::atomic<uint64_t> generation{0};
  return generation;
}

uint64_t weight_structural_hash(const Weight& weight) {
  if (weight.is_full()) return mix_weight_hash(0, 1);
  uint64_t h = 0;
  for (const WeightMapEntry& e : weight.map()) {
    h = mix_weight_hash(h, e.start);
    h = mix_weight_hash(h, e.end);
    h = mix_weight_hash(h, 0);
    const TokenSet& t = *e.value;
    h = mix_weight_hash(h, t.len());
    h = mix_weight_hash(h, t.range_count());
    for (const U32Range& r : t) {
      h = mix_weight_hash(h, r.start);
      h = mix_weight_hash(h, r.end);
    }
  }
  return h;
}

void WeightHashMemo::maybe_cleanup() {
  absl::erase_if(entries_, [](const auto& kv) { return kv.second.weight.expired(); });
}

uint64_t WeightHashMemo::get_or_insert(const Weight& weight) {
  const uint64_t g = WEIGHT_HASH_MEMO_GENERATION().load(std::memory_order_acquire);
  if (g != generation_) {
    entries_.clear();
    inserts_since_cleanup_ = 0;
    generation_ = g;
  } else if (inserts_since_cleanup_ >= kInsertsPerPrune) {
    maybe_cleanup();
    inserts_since_cleanup_ = 0;
  }
  const uintptr_t id = weight.identity();
  auto it = entries_.find(id);
  if (it != entries_.end()) {
    // The identity cannot be reused while this weak reference exists, so a
    // live upgrade is the same stored value.
    if (SharedWeightMap live = it->second.weight.lock(); live == weight.shared_map()) {
      return it->second.hash;
    }
  }
  const uint64_t h = weight_structural_hash(weight);
  entries_.insert_or_assign(id, Entry{WeakWeightMap(weight.shared_map()), h});
  ++inserts_since_cleanup_;
  return h;
}

WeightHashMemo& this_thread_weight_hash_memo() {
  thread_local WeightHashMemo memo;
  return memo;
}

uint64_t Weight::structural_hash_cached() const {
  return this_thread_weight_hash_memo().get_or_insert(*this);
}

InternerCounts token_set_interner_counts() { return global_token_sets().counts(); }
InternerCounts weight_interner_counts() { return global_weights().counts(); }
uint64_t token_inserts_since_cleanup() { return g_token_inserts_since_cleanup.load(); }
uint64_t weight_inserts_since_cleanup() { return g_weight_inserts_since_cleanup.load(); }
uint64_t interner_cleanup_deferral_depth() { return g_cleanup_deferral_depth.load(); }

}  // namespace kestrum
