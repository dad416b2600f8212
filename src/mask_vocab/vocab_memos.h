// DynamicMaskMemos: answers the dynamic walkers compute while they run and
// that outlive one mask request, held by the vocabulary index (its `memos`)
// and shared by every copy of the record, every constraint state and every
// thread that walks with it.
//
//   pending-guard blocked masks   output-mask words of the tokens a set of
//                                 pending exclusions blocks, by the sorted
//                                 (source state, terminal) pairs
//   slice containment answers     whether a terminal, lexed from a source
//                                 state, contains a vocabulary slice: the
//                                 direct search's answers and the answers
//                                 over the terminal's projected quotient,
//                                 in one map, the kind in the slice id's
//                                 two top bits
//   wide frontier indexes         a direct-regular frontier index by an
//                                 opaque 64-bit key
//   dense subset tables           subset tables by root list, and the flat
//                                 table they are built from
//                                 (subset_cache.h, bounded there)
//
// The blocked-mask memo keeps the first value stored under a key and is
// emptied whole when a 257th key arrives. Slice answers replace an older
// answer under the same key; the map is emptied whole when it would pass
// 65,536 entries (kSliceAnswerEntries), and KESTRUM_DISABLE_SLICE_
// CONTAINMENT_MEMO (set means off, read once per process) keeps it empty,
// so every proof is computed afresh. The wide-frontier memo replaces and is
// unbounded (its keys are bounded by the parse-stack nodes of one
// direct-regular runtime). Each memo has a mutex of its own, held only for
// one probe or insert; stored masks are immutable and shared, so they stay
// valid after the memo is emptied. The run-time preparation gives each
// prepared constraint memos of its own: the answers are about its lexer.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "mask_vocab/subset_cache.h"

namespace kestrum::mask_vocab {

using GuardKey = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
using SharedMaskWords = std::shared_ptr<const std::vector<std::uint32_t>>;

class DynamicMaskMemos {
 public:
  static constexpr std::size_t kBoundedMemoEntries = 256;
  static constexpr std::size_t kSliceAnswerEntries = std::size_t{1} << 16;

  // The mask now stored under the key (the first one stored stays).
  SharedMaskWords cache_pending_guard_blocked_mask(std::span<const std::pair<std::uint32_t, std::uint32_t>> key,
                                                   std::vector<std::uint32_t> mask);
  SharedMaskWords cached_pending_guard_blocked_mask(
      std::span<const std::pair<std::uint32_t, std::uint32_t>> key) const;
  std::size_t pending_guard_entries() const;

  void cache_direct_slice_contained(std::uint32_t terminal, std::uint32_t source, std::uint32_t slice,
                                    bool contained);
  std::optional<bool> cached_direct_slice_contained(std::uint32_t terminal, std::uint32_t source,
                                                    std::uint32_t slice) const;
  // The same for answers over the terminal's projected quotient.
  void cache_projected_slice_contained(std::uint32_t terminal, std::uint32_t source, std::uint32_t slice,
                                       bool contained);
  std::optional<bool> cached_projected_slice_contained(std::uint32_t terminal, std::uint32_t source,
                                                       std::uint32_t slice) const;
  // Drops the projected answers (their quotients were replaced); the direct
  // answers stay.
  void clear_projected_slice_answers();
  std::size_t slice_answer_entries() const;

  void cache_direct_regular_wide_frontier_index(std::uint64_t key, std::uint64_t index);
  std::optional<std::uint64_t> cached_direct_regular_wide_frontier_index(std::uint64_t key) const;

  DenseSubsetCache& dense_subsets() { return dense_subsets_; }

 private:
  // Both kinds of slice answer share one map: the slice id carries the kind
  // in its two top bits, so slice ids must stay below 0x40000000.
  static constexpr std::uint32_t kProjectedSliceTag = 0x80000000u;
  static constexpr std::uint32_t kDirectSliceTag = 0xC0000000u;
  static constexpr std::uint32_t kSliceTagBits = 0xC0000000u;
  void store_slice_answer(std::uint32_t terminal, std::uint32_t source, std::uint32_t tagged, bool contained);
  std::optional<bool> find_slice_answer(std::uint32_t terminal, std::uint32_t source, std::uint32_t tagged) const;

  mutable std::mutex guard_mu_;
  absl::flat_hash_map<GuardKey, SharedMaskWords> guard_masks_;
  mutable std::mutex partition_mu_;
  absl::flat_hash_map<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>, bool> partition_answers_;
  mutable std::mutex frontier_mu_;
  absl::flat_hash_map<std::uint64_t, std::uint64_t> frontier_indexes_;
  DenseSubsetCache dense_subsets_;
};

}  // namespace kestrum::mask_vocab
