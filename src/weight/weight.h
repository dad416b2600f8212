// Weight: a set of (TSID, token id) pairs, the label of every weighted
// automaton. A TSID is a tokenizer-state id (u32).
//
// Representation: one shared reference to an immutable range map from
// inclusive TSID ranges to token sets (shared immutable RangeSetU32 values).
// Invariants kept by every constructor and operation:
//   1. entries ascending and disjoint;
//   2. touching entries never carry equal token sets (they are one entry);
//   3. no entry carries an empty token set;
//   4. the full weight (all pairs) is the one entry u32::MAX..=u32::MAX with
//      the token set {u32::MAX}; fullness is decided by that shape;
//   5. TSID u32::MAX belongs to that sentinel: ordinary weights never cover it;
//   6. the empty weight has no entries.
// With 1-3 the map of a set of pairs is unique, so equality walks entries.
//
// Ownership and threading: weights and token sets are immutable; copying a
// Weight copies a shared_ptr (atomic count). Any number of threads may read
// and copy them at once. Equal weights and token sets are normally one stored
// value (interning, weight/weight_intern.h), so the address of the stored
// value (`identity`) stands for its content in memo keys.
//
// Stored values are always made with std::make_shared / allocate_shared, so
// their storage (and identity) stays reserved while a weak reference exists.
//
// Where things live:
//   weight.h/.cc              representation, singletons, queries, equality
//   weight_intern.h/.cc       interners, structural hash memo, cleanup deferral
//   weight_builder.h/.cc      CompactRangeBuilder, ALL_WEIGHT, constructors
//   weight_memo.h/.cc         per-thread operation memos, cache statistics
//   scoped_weight_op_cache.h  caller-held operation cache
//   The set operations declared as members below (union, difference,
//   intersection, subset tests, overrides, multiway unions) are defined in
//   weight_union.cc, weight_intersection.cc, token_union.cc, weight_subset.cc,
//   weight_overrides.cc and weight_multiway.cc.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "absl/functional/function_ref.h"
#include "weight/range_set.h"

namespace kestrum {

// ---------------------------------------------------------------------------
// Token sets

using TokenSet = RangeSetU32;
using SharedTokenSet = std::shared_ptr<const TokenSet>;
using WeakTokenSet = std::weak_ptr<const TokenSet>;

// TSID and token of the full weight's sentinel entry.
inline constexpr uint32_t kSentinelTsid = UINT32_MAX;
inline constexpr uint32_t kSentinelToken = UINT32_MAX;

// Identity of a stored value: its address. Compared, hashed and sorted only.
template <class T>
inline uintptr_t identity_of(const std::shared_ptr<T>& p) {
  return reinterpret_cast<uintptr_t>(p.get());
}

// True when a and b are the same stored token set, or else equal in content
// (same element count, same ranges). Null counts as empty.
bool same_shared_token_set(const SharedTokenSet& a, const SharedTokenSet& b);

struct SameSharedTokenSet {
  bool operator()(const SharedTokenSet& a, const SharedTokenSet& b) const {
    return same_shared_token_set(a, b);
  }
};

// The empty token set singleton; never interned, never released.
const SharedTokenSet& EMPTY_RANGESET();

// A new stored token set (not interned). Interning: shared_rangeset().
SharedTokenSet make_stored_token_set(TokenSet set);

// ---------------------------------------------------------------------------
// Weight map and entry types

using WeightMap = RangeMapU32<SharedTokenSet, SameSharedTokenSet>;
using WeightMapEntry = WeightMap::Entry;  // fields start, end, value
using SharedWeightMap = std::shared_ptr<const WeightMap>;
using WeakWeightMap = std::weak_ptr<const WeightMap>;

// A new stored weight map (not interned). Interning: finalize_weight_map().
SharedWeightMap make_stored_weight_map(WeightMap map);

// One entry of a weight copied out of its map; holds its own reference.
struct WeightRangeEntry {
  uint32_t start = 0;
  uint32_t end = 0;  // inclusive
  SharedTokenSet tokens;
};

// Entry list shared by the set operations: 16 entries inline.
using WeightEntryList = absl::InlinedVector<WeightRangeEntry, 16>;

// Up to four strictly ascending u64 cut points (u64 so that one past
// u32::MAX fits). Two overlapping entries give at most four.
struct CutPoints {
  std::array<uint64_t, 4> values{};
  uint32_t count = 0;

  const uint64_t* begin() const { return values.data(); }
  const uint64_t* end() const { return values.data() + count; }
  uint64_t operator[](size_t i) const { return values[i]; }
  size_t size() const { return count; }
};

// Inserts `value` keeping the list ascending; a repeat is dropped. A fifth
// distinct value is an internal invariant failure.
void insert_boundary(CutPoints& list, uint64_t value);

// Item types of the generic constructors (sequences are spans).
struct TsidSharedTokens {
  uint32_t tsid = 0;
  SharedTokenSet tokens;
};
struct TsidTokenSet {
  uint32_t tsid = 0;
  TokenSet tokens;
};
// Copies the token set of `source_tsid` onto target_start..=target_end.
struct CoordinateRun {
  uint32_t target_start = 0;
  uint32_t target_end = 0;
  uint32_t source_tsid = 0;
};

// Declared here, defined by the set operations (weight_intersection.h).
struct WeightIntersectionIndex;

// The mixing step of every interner and memo hash; a hash starts at 0 and has
// no finishing step.
inline uint64_t mix_weight_hash(uint64_t h, uint64_t v) {
  return (std::rotl(h, 5) ^ v) * 0x517CC1B727220A95ULL;
}

// ---------------------------------------------------------------------------
// Weight

class Weight {
 public:
  // The empty weight (a reference to EMPTY_WEIGHT).
  Weight();
  // Adopts a stored map; the caller guarantees the invariants above.
  explicit Weight(SharedWeightMap map) : map_(std::move(map)) {}

  // --- singletons (weight.cc; `all` in weight_builder.cc) ---
  static Weight empty();
  static Weight all();

  // --- representation ---
  const WeightMap& map() const { return *map_; }
  const SharedWeightMap& shared_map() const { return map_; }
  // Identity of the stored map.
  uintptr_t identity() const { return reinterpret_cast<uintptr_t>(map_.get()); }
  bool same_stored(const Weight& other) const { return map_ == other.map_; }

  // --- queries (weight.cc) ---
  bool is_empty() const { return map_->empty(); }
  // The map is exactly the sentinel entry.
  bool is_full() const;
  // TSIDs with an entry; none for the full weight.
  std::optional<RangeSetU32> tsid_coverage() const;
  std::optional<uint64_t> tsid_coverage_len() const;
  // Owned copy of the TSID's token set ({u32::MAX} for the full weight).
  TokenSet tokens_for_tsid(uint32_t tsid) const;
  // Borrowed token set of the entry containing the TSID, or null. For the
  // full weight: the sentinel set only when tsid is u32::MAX.
  const TokenSet* token_set_for_tsid_ref(uint32_t tsid) const;
  // Shared token set of the TSID; EMPTY_RANGESET when uncovered.
  SharedTokenSet shared_tokens_for_tsid(uint32_t tsid) const;
  // One set per TSID; `tsids` ascending (repeats allowed), one forward pass.
  std::vector<SharedTokenSet> shared_tokens_for_sorted_tsids(
      std::span<const uint32_t> tsids) const;
  // (tsid, set) when there is exactly one entry covering one TSID < u32::MAX.
  std::optional<std::pair<uint32_t, SharedTokenSet>> single_tsid_shared_entry() const;
  // (start, end, set) when there is exactly one entry (the full weight too).
  std::optional<std::tuple<uint32_t, uint32_t, SharedTokenSet>> single_compact_entry_parts()
      const;
  // Every entry in ascending order; none for the full weight.
  std::optional<WeightEntryList> compact_entries() const;
  // Every stored entry, borrowed (the full weight yields its sentinel entry).
  std::span<const WeightMapEntry> range_entries() const { return map_->entries(); }

  // "Weight({3..=5: {1..=2}, 9..=9: {4..=4}})".
  std::string debug_string() const;

  // Identity, then fullness, then entries compared by content.
  friend bool operator==(const Weight& a, const Weight& b);

  // Structural hash, memoised per thread (weight_intern.cc). The hash of a
  // Weight as a hash-map key anywhere in the system.
  uint64_t structural_hash_cached() const;
  template <typename H>
  friend H AbslHashValue(H h, const Weight& w) {
    return H::combine(std::move(h), w.structural_hash_cached());
  }

  // --- constructors (weight_builder.cc) ---
  // Every TSID of tsid_first..=tsid_last maps to `tokens` (empty weight when
  // the range is reversed or the set empty).
  static Weight from_uniform(uint32_t tsid_first, uint32_t tsid_last, TokenSet tokens);
  static Weight from_token_set_for_tsid(uint32_t tsid, TokenSet tokens);
  // One TSID per item; empty sets are skipped; for a repeated TSID the later
  // non-empty set wins.
  static Weight from_per_tsid_shared(std::span<const TsidSharedTokens> items);
  static Weight from_per_tsid_token_sets(std::span<const TsidTokenSet> items);
  // One run per item (start..=end -> tokens); later runs win on overlaps.
  static Weight from_tsid_runs_shared(std::span<const WeightRangeEntry> items);
  // The same TSID ranges with every token set replaced by remap(set); called
  // once per entry in ascending order. Empty and full weights are returned
  // unchanged without calling remap.
  Weight remap_token_sets_preserving_tsid_ranges(
      absl::FunctionRef<SharedTokenSet(const SharedTokenSet&)> remap) const;
  // `runs` sorted by source TSID; each copies its source TSID's set onto its
  // target range. Not for the empty or full weight.
  Weight lift_sorted_coordinate_runs(std::span<const CoordinateRun> runs) const;

  // --- set operations (defined in the weight-ops files, see top) ---
  // `union` is a keyword: the union operations carry a trailing underscore.
  Weight union_(const Weight& other) const;  // memoised per thread
  static Weight union_uncached(const Weight& a, const Weight& b);  // neither full
  Weight difference(const Weight& other) const;                    // memoised
  static Weight difference_uncached(const Weight& a, const Weight& b);  // neither full
  Weight complement() const;
  Weight intersection(const Weight& other) const;  // memoised per thread
  Weight intersection_uncached(const Weight& other) const;
  static Weight intersection_uncached_impl(const Weight& a, const Weight& b);  // neither full
  WeightIntersectionIndex intersection_index() const;
  Weight intersection_with_index(const WeightIntersectionIndex& index) const;
  Weight intersect_single_parts(uint32_t first_tsid, uint32_t last_tsid,
                                const SharedTokenSet& tokens) const;  // self not full
  bool is_subset(const Weight& other) const;
  bool is_disjoint(const Weight& other) const;
  // Overrides ascending by TSID, disjoint, below u32::MAX.
  Weight with_sparse_tsid_overrides(std::span<const TsidSharedTokens> overrides) const;
  Weight with_sparse_tsid_range_overrides_intersection(
      std::span<const WeightRangeEntry> overrides, const Weight& other) const;
  static Weight union_all(std::span<const Weight> weights);
  static Weight union_all_reconstruction(std::span<const Weight> weights);
  static Weight union_all_direct(std::span<const Weight> weights);
  // Items sorted by TSID; sets of consecutive items with one TSID are united.
  static Weight union_sorted_point_entries(std::span<const TsidSharedTokens> items);

 private:
  SharedWeightMap map_;
};

std::ostream& operator<<(std::ostream& os, const Weight& w);

// The empty weight singleton (its stored map); never interned.
const Weight& EMPTY_WEIGHT();
// The full weight singleton, interned on first use (weight_builder.cc).
const Weight& ALL_WEIGHT();

// Every stored entry of the weight in ascending order. The full weight gets
// no special treatment (it yields its sentinel entry): callers test it first.
WeightEntryList compact_entries(const Weight& weight);

}  // namespace kestrum

template <>
struct std::hash<kestrum::Weight> {
  size_t operator()(const kestrum::Weight& w) const noexcept {
    return static_cast<size_t>(w.structural_hash_cached());
  }
};
