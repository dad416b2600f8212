// The lazy union table: a deterministic automaton over unions of lexer
// states, built cell by cell while vocabulary walks run and kept between
// them.
//
// A state id below `base()` (the tokenizer's state count) is a physical
// lexer state; an id from `base()` up is a virtual state standing for a
// sorted list of at least two physical states (its members). Virtual
// states, their transition rows and their metadata (matched and future
// terminals) are made on first use and kept in a DynamicLazyUnionCache,
// which the vocabulary index holds once for every walk over it (behind the
// mutex of LazyUnionCacheCell), so later mask fills reuse the rows earlier
// ones built.
//
// A cell is a u32: the target id in bits 0-30, bit 31 set when the target
// matches a terminal (for a union target: when some member target does),
// 0xFFFFFFFF dead. Rows of virtual states start sparse (up to 8 pairs) and
// turn dense (256 cells) at the ninth byte.
//
// Memory bound: at most 8192 virtual states per cache (ids base..base+8191);
// a walk that finds more than 4095 at its start clears the cache first, and
// the two-id union memo keeps at most 2048 keys. So one cache holds at most
// 8192 member lists, rows of at most 256 cells each and the base rows of
// the tokenizer's states. KESTRUM_DISABLE_LAZY_UNION_WALK (dynamic_mask)
// switches the walks over this table off; KESTRUM_DISABLE_LAZY_UNION_PAIR_
// MEMO switches the two-id memo off.
//
// Staleness: the cache is stamped with the tokenizer it was filled for (its
// owner identity, not its address: a freed tokenizer whose address is
// reused by another never matches) and cleared when a walk brings another
// one. An id the cache does not hold (after a clear) is an invalid state:
// every query reports it (KESTRUM_PROFILE_INVALID_LAZY_UNION_STATE, read at
// each occurrence), sets the caller's flag and answers neutrally; the
// caller discards such a walk and clears the cache.
//
// Threads: a table exists for one walk and holds the cache's lock for its
// whole life; nothing here is atomic. Walk entries only try the lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/inlined_vector.h"
#include "subset_table/subset_table.h"
#include "tokenizer/tokenizer.h"
#include "vocab/bitset.h"

namespace kestrum::lazy_union {

inline constexpr std::uint32_t kDeadCell = 0xFFFFFFFFu;
inline constexpr std::uint32_t kPendingCell = 0xFFFFFFFEu;
inline constexpr std::uint32_t kAcceptBit = 0x80000000u;
inline constexpr std::uint32_t kVirtualStateReserve = 8192;
// A walk that starts with more virtual states than this clears the cache.
inline constexpr std::size_t kClearAtStartAbove = 4095;
inline constexpr std::uint32_t kMaxBaseStates = 0x7FFFE000u;
inline constexpr std::size_t kUnionPairMemoCap = 2048;
using subset_table::kManyFinalizers;
using subset_table::kNoFinalizer;
using subset_table::MemberList;

// Sorts (only when out of order) and deduplicates a target list.
template <class List>
void canonicalize_lazy_targets(List& v) {
  bool sorted = true;
  for (std::size_t i = 1; i < v.size() && sorted; ++i) sorted = v[i - 1] <= v[i];
  if (!sorted) {
    if (v.size() <= 20) {
      for (std::size_t i = 1; i < v.size(); ++i)
        for (std::size_t j = i; j > 0 && v[j - 1] > v[j]; --j) std::swap(v[j - 1], v[j]);
    } else {
      std::sort(v.begin(), v.end());
    }
  }
  std::size_t w = 0;
  for (std::size_t i = 0; i < v.size(); ++i)
    if (w == 0 || v[w - 1] != v[i]) v[w++] = v[i];
  v.resize(w);
}

struct DynamicLazyUnionRow {
  // Sparse: up to 8 (byte, cell) pairs in insertion order. Dense when
  // `dense` is set (256 cells, kPendingCell where not computed yet).
  absl::InlinedVector<std::pair<std::uint8_t, std::uint32_t>, 8> sparse;
  std::unique_ptr<std::array<std::uint32_t, 256>> dense;
  bool is_dense() const { return dense != nullptr; }
};

using DynamicLazyUnionMetadata = subset_table::StateSetMetadata;

struct DynamicLazyUnionCache {
  std::uint32_t base_state_count = 0;
  // The tokenizer the cache was filled for (owner identity).
  std::weak_ptr<const tokenizer::Tokenizer> tokenizer_stamp;
  std::vector<std::unique_ptr<std::array<std::uint32_t, 256>>> base_rows;
  std::optional<absl::flat_hash_map<std::uint64_t, std::uint32_t>> state_by_pair;
  std::optional<absl::flat_hash_map<std::uint64_t, std::uint32_t>> state_by_union_pair;
  absl::flat_hash_map<MemberList, std::uint32_t> state_by_subset;
  std::vector<MemberList> subsets;
  std::vector<DynamicLazyUnionRow> rows;
  std::vector<std::optional<DynamicLazyUnionMetadata>> metadata;
  // Per root lexer state: 1 sparse positive output pays, 2 negative output
  // from every token pays (written by the hot lane).
  absl::flat_hash_map<std::uint32_t, std::uint8_t> dense_output_hints;
  // A fact about the stamped tokenizer that walk entries compute once and
  // keep here (cleared with the stamp, not by `clear_cache`): whether every
  // byte transition leads to a physical state without epsilon moves.
  std::optional<bool> byte_targets_epsilon_free;
};

// Empties the cache in place (the stamps stay; the next table sizes the
// base rows again).
void clear_cache(DynamicLazyUnionCache& cache);

// The cache's exclusive hold.
class LazyUnionCacheGuard {
 public:
  LazyUnionCacheGuard(std::unique_lock<std::mutex> lock, DynamicLazyUnionCache& cache)
      : lock_(std::move(lock)), cache_(&cache) {}
  DynamicLazyUnionCache& cache() const { return *cache_; }

 private:
  std::unique_lock<std::mutex> lock_;
  DynamicLazyUnionCache* cache_;
};

// The cache with its mutex, as the vocabulary index holds it.
class LazyUnionCacheCell {
 public:
  // The hold when the mutex is free; none, without waiting, when busy.
  std::optional<LazyUnionCacheGuard> try_lock() {
    std::unique_lock<std::mutex> l(mu_, std::try_to_lock);
    if (!l.owns_lock()) return std::nullopt;
    return LazyUnionCacheGuard(std::move(l), cache_);
  }
  // Waits for the mutex (only to clear the cache after a stale walk).
  LazyUnionCacheGuard lock() { return LazyUnionCacheGuard(std::unique_lock<std::mutex>(mu_), cache_); }

 private:
  std::mutex mu_;
  DynamicLazyUnionCache cache_;
};

// The id of a sorted, distinct list of physical ids: the member itself for
// one, a new or known virtual id for several; none for an empty list, a
// member not below `base`, 8192 virtual states reached or id overflow.
std::optional<std::uint32_t> intern_sorted_physical_inner(std::uint32_t base, DynamicLazyUnionCache& cache,
                                                          MemberList members, bool pair_keyed);

// The bytes stepping a state to itself: with the matched flag clear, with
// it set.
struct LazyUnionIdentityClasses {
  std::array<std::uint64_t, 4> identity_bytes{};
  std::array<std::uint64_t, 4> identity_matched_bytes{};
  friend bool operator==(const LazyUnionIdentityClasses&, const LazyUnionIdentityClasses&) = default;
};

// Whether the two-id union memo is on (KESTRUM_DISABLE_LAZY_UNION_PAIR_MEMO
// not "1", "on", "yes" or "true", trimmed and in any case; read once).
bool union_pair_memo_switch();

class FullWalkLazyUnion {
 public:
  // Per-state tables of the physical states the caller may supply (empty:
  // computed from the tokenizer).
  struct BaseTables {
    std::span<const std::uint16_t> flat16;
    std::span<const std::uint32_t> flat32;
    std::span<const std::uint32_t> finalizer_code;
    std::span<const std::uint8_t> single_finalizer_continues;
  };

  // The table over the locked cache with its root: the union of `roots`.
  // None (the guard released) for fewer than two roots, a tokenizer of
  // 0x7FFFE000 states or more, or roots that cannot be interned. Fits the
  // cache to the tokenizer first (clears it for another tokenizer or when
  // it holds more than 4095 virtual states). `accelerate`: the walk
  // accelerations are on (the two-id memo needs them and its own switch).
  static std::optional<FullWalkLazyUnion> make(std::shared_ptr<const tokenizer::Tokenizer> tok, BaseTables base,
                                               LazyUnionCacheGuard guard, std::span<const std::uint32_t> roots,
                                               bool& overflowed, bool pair_keyed, bool accelerate);

  FullWalkLazyUnion(FullWalkLazyUnion&&) = default;
  FullWalkLazyUnion& operator=(FullWalkLazyUnion&&) = default;

  std::uint32_t root() const { return root_; }
  std::uint32_t base() const { return base_; }
  // Every id the table can hand out lies below this.
  std::uint32_t state_count() const { return base_ + kVirtualStateReserve; }
  const tokenizer::Tokenizer& tokenizer() const { return *tok_; }
  DynamicLazyUnionCache& cache() { return guard_.cache(); }
  bool overflowed() const { return *overflowed_; }

  // The id of the union of the listed ids (physical or virtual); none (and
  // the flag set) when it cannot be interned.
  std::optional<std::uint32_t> intern_states(std::span<const std::uint32_t> ids);

  // The cell of (state, byte); rows and virtual states are made on demand.
  std::uint32_t transition(std::uint32_t s, std::uint8_t b);

  // Builds the whole row of a wide union (64 members or more, no flat
  // base) at once; false when it does not apply or interning fails.
  bool maybe_materialize_sparse_wide_row(std::uint32_t index);
  void build_virtual_metadata(std::uint32_t index);

  // Whether `s` is a physical id or a virtual id the cache holds; an
  // invalid id is reported and flags the table.
  bool check_valid(std::uint32_t s);
  // The metadata of a valid virtual state (built on first use); null for
  // an invalid one (reported).
  const DynamicLazyUnionMetadata* virtual_metadata(std::uint32_t s);

  const BitSet& futures(std::uint32_t s);
  const BitSet& matched(std::uint32_t s);
  bool future_contains(std::uint32_t s, std::uint32_t t) { return futures(s).contains(t); }
  std::uint32_t finalizer_code(std::uint32_t s);
  bool single_finalizer_continues(std::uint32_t s);
  absl::InlinedVector<std::uint32_t, 4> matched_terminals(std::uint32_t s);
  // Whether `m` is `s` or one of its members (false for an invalid id,
  // reported).
  bool has_member(std::uint32_t s, std::uint32_t m);

  std::optional<LazyUnionIdentityClasses> base_identity_byte_classes(std::uint32_t s) const;
  std::optional<LazyUnionIdentityClasses> proven_identity_byte_classes(std::uint32_t s);
  MemberList continuation_witness_components(std::uint32_t s);

 private:
  FullWalkLazyUnion(std::shared_ptr<const tokenizer::Tokenizer> tok, BaseTables base, LazyUnionCacheGuard guard,
                    bool& overflowed, bool pair_keyed, bool union_pair_memo);
  std::uint32_t physical_cell(std::uint32_t s, std::uint8_t b) const;
  void report_invalid(std::uint32_t s);

  std::shared_ptr<const tokenizer::Tokenizer> tok_;
  BaseTables base_tables_;
  LazyUnionCacheGuard guard_;
  bool* overflowed_;
  std::uint32_t base_ = 0;
  bool pair_keyed_ = false;
  bool union_pair_memo_ = false;
  std::uint32_t root_ = 0;
  BitSet empty_;  // the answer for an invalid id (no terminal; allocates nothing)
};

}  // namespace kestrum::lazy_union
