// Process-wide interning of token sets and weight maps, and the per-thread
// memo of structural weight hashes.
//
// `shared_rangeset` and `finalize_weight_map` return the stored value equal to
// their argument when one is alive, else store the argument. Every constructor
// and set operation ends in them, so equal values built on different threads
// are normally one stored value and memos can key on identities.
//
// Interners: sharded concurrent maps u64 content hash -> bucket of weak
// references (the interners never keep a value alive). Lookup, comparison and
// insertion of one call happen under the exclusive lock of the key's shard;
// dead references met in a bucket are dropped at once. Every 1024 stores per
// interner one thread prunes the whole interner (try-lock flag), unless a
// cleanup deferral is open; closing the outermost deferral prunes once.
//
// Threading: every function here may be called from any thread at once.
// `WeightHashMemo` is per thread and lock-free.
#pragma once

#include <atomic>
#include <cstdint>

#include "absl/container/flat_hash_map.h"
#include "weight/weight.h"

namespace kestrum {

// Interned token set equal to `set`; EMPTY_RANGESET for an empty set.
SharedTokenSet shared_rangeset(TokenSet set);
// Interned weight for `map`; EMPTY_WEIGHT for a map without entries. The map
// must keep the weight invariants.
Weight finalize_weight_map(WeightMap map);

// The same without interning (decoders of saved pools): always a new stored
// value; an empty set is stored too (it is not EMPTY_RANGESET). An empty map
// gives EMPTY_WEIGHT.
SharedTokenSet shared_rangeset_artifact_local(TokenSet set);
Weight finalize_weight_map_artifact_local(WeightMap map);

// Content hashes of the interners: token set by its ranges; weight map by its
// entries' bounds and the identities of their token sets.
uint64_t token_set_content_hash(const TokenSet& set);
uint64_t weight_content_hash(const WeightMap& map);
// Structural hash of a weight, computed without the memo; equal contents give
// equal hashes (token sets enter by content).
uint64_t weight_structural_hash(const Weight& weight);

// Removes dead references (and emptied buckets) from the token-set interner,
// resp. the weight interner; shard by shard under exclusive locks.
void prune_dead_token_sets();
void prune_dead_weight_maps();
// Prunes both interners and resets their insert counters and flags.
void clear_stale_weights();

// One open cleanup deferral: while any is open, interning neither prunes nor
// advances the insert counters. Closing the outermost one (finish() or
// destruction, whichever is first) runs clear_stale_weights().
class WeightInternerCleanupDeferral {
 public:
  // Opens a deferral.
  WeightInternerCleanupDeferral();
  ~WeightInternerCleanupDeferral() { finish(); }
  WeightInternerCleanupDeferral(WeightInternerCleanupDeferral&& other) noexcept
      : active_(other.active_) {
    other.active_ = false;
  }
  WeightInternerCleanupDeferral(const WeightInternerCleanupDeferral&) = delete;
  WeightInternerCleanupDeferral& operator=(const WeightInternerCleanupDeferral&) = delete;
  WeightInternerCleanupDeferral& operator=(WeightInternerCleanupDeferral&&) = delete;

  // Closes the deferral; later calls do nothing.
  void finish();
  bool active() const { return active_; }

 private:
  bool active_ = true;
};

// Per-thread memo of structural hashes keyed by weight identity.
class WeightHashMemo {
 public:
  struct Entry {
    WeakWeightMap weight;
    uint64_t hash = 0;
  };

  // The structural hash of `weight`; resets the memo when the process-wide
  // hash-memo generation moved, thins dead entries every 1024 inserts.
  uint64_t get_or_insert(const Weight& weight);
  // Removes entries whose weight is gone.
  void maybe_cleanup();
  size_t size() const { return entries_.size(); }

 private:
  absl::flat_hash_map<uintptr_t, Entry> entries_;
  uint64_t inserts_since_cleanup_ = 0;
  uint64_t generation_ = 0;
};

// The calling thread's hash memo (created on first use).
WeightHashMemo& this_thread_weight_hash_memo();

// Process-wide generation of the structural-hash memos.
std::atomic<uint64_t>& WEIGHT_HASH_MEMO_GENERATION();

// Counters and bucket statistics of the interners (statistics, tests).
struct InternerCounts {
  uint64_t buckets = 0;
  uint64_t entries = 0;       // weak references held
  uint64_t live_entries = 0;  // of those, references whose value is alive
};
InternerCounts token_set_interner_counts();
InternerCounts weight_interner_counts();
uint64_t token_inserts_since_cleanup();
uint64_t weight_inserts_since_cleanup();
uint64_t interner_cleanup_deferral_depth();

}  // namespace kestrum
