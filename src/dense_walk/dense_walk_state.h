// The dense walker's per-depth data: branches, branch sets, the depth stack,
// the transition memo of branch sets, and deferred output.
//
// The dense walker (for epsilon-free lexers whose trie depth bound fits a
// byte) carries, per trie depth, the set of branches alive after the bytes
// of the current trie path. Its names mirror the generic walk's kernels
// with other definitions (a branch set has a compact form, sets can be
// held by id), so they live in their own namespace.
//
//   FullWalkBranch              the generic walk's branch (walk_kernels.h)
//   FullWalkManyState           a branch list, or Compact: three branches
//                               with empty guards over one parser entry
//   FullWalkManyTransitionMemo  interns small branch sets (held ids below
//                               1024) so the driver can record their byte
//                               transitions in 256-wide rows
//   FullWalkManyCursor/Stack    what the driver keeps per depth
//   DeferredOutput              allowed markers collected before they are
//                               written into the output words
//
// Everything here belongs to one walk on one thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/inlined_vector.h"
#include "dynamic_mask/walk_kernels.h"
#include "mask_vocab/original_token_tables.h"

namespace kestrum::dynamic_mask::full_walk_dense {

// Branches, prune guards and branch lists are the generic walk's
// (walk_kernels.h): one definition of a branch and of the longest-match and
// exclusion memories serves both walkers.
using dynamic_mask::BranchList;
using dynamic_mask::FullWalkBranch;
using dynamic_mask::FullWalkPruneGuard;
using dynamic_mask::PruneMemory;
using dynamic_mask::push_unique;

struct CompactBranches {
  std::array<std::uint32_t, 3> lexers{};
  std::uint32_t parser = 0;
  friend bool operator==(const CompactBranches&, const CompactBranches&) = default;
};
// A Listed state and a Compact state never compare equal.
using FullWalkManyState = std::variant<BranchList, CompactBranches>;

// Compact when the list holds exactly three branches with empty guards
// over one parser entry, else the list itself.
FullWalkManyState full_walk_many_state_from_branches(BranchList list);

using HeldId = std::uint16_t;
inline constexpr HeldId kNoTransition = 0xFFFF;

// A depth's branch set: listed, compact, or held by the memo.
using FullWalkManyCursor = std::variant<BranchList, CompactBranches, HeldId>;

class FullWalkManyTransitionMemo {
 public:
  static constexpr std::uint64_t kDefaultLimit = 1024;
  // A limit of 0 holds nothing (the accelerations are off).
  explicit FullWalkManyTransitionMemo(std::uint64_t limit) : limit_(limit) {}

  // The state's held id (an equal state held earlier, or the state newly
  // held), or the state itself when it is not eligible (more than 8
  // branches, a guard of more than 4 pairs) or the memo is full.
  FullWalkManyCursor hold(FullWalkManyState state);

  std::size_t size() const { return states_.size(); }
  const FullWalkManyState& state(HeldId id) const { return states_.at(id); }
  // Recorded transitions: kNoTransition until the driver records one.
  HeldId transition(HeldId from, std::uint8_t byte) const { return rows_.at(from)[byte]; }
  void record_transition(HeldId from, std::uint8_t byte, HeldId to);
  bool is_self_loop(HeldId id, std::uint8_t byte) const;
  void record_self_loop(HeldId id, std::uint8_t byte);
  // Every byte recorded as mapping the held state onto itself.
  const std::array<std::uint64_t, 4>& self_loop_bytes(HeldId id) const { return self_loop_bytes_.at(id); }

 private:
  std::uint64_t limit_;
  std::vector<FullWalkManyState> states_;
  std::vector<std::array<HeldId, 256>> rows_;
  std::vector<std::array<std::uint64_t, 4>> self_loop_bytes_;
  absl::flat_hash_map<std::uint64_t, absl::InlinedVector<HeldId, 2>> index_;
};

// Slot d: the cursor saved for trie depth d. Slots only grow and are
// reused by later saves at the same depth.
class FullWalkManyStack {
 public:
  void save(std::size_t depth, const FullWalkManyCursor& cursor);
  // The cursor saved at `depth`; a depth without one is a broken driver
  // invariant ("a Many lexer-stack entry must have a saved correlated
  // frontier").
  const FullWalkManyCursor& at(std::size_t depth) const;
  std::size_t slot_count() const { return slots_.size(); }
  bool has(std::size_t depth) const { return depth < slots_.size() && slots_[depth].has_value(); }

 private:
  std::vector<std::optional<FullWalkManyCursor>> slots_;
};

// Makes `dst` a copy of `src`; between two held cursors only the id moves.
void clone_from(FullWalkManyCursor& dst, const FullWalkManyCursor& src);

// Output collected while the driver defers it.
struct DeferredOutput {
  bool deferring = false;
  bool direct = true;
  std::vector<std::uint64_t> allowed_markers;
  std::vector<std::uint64_t> rejected_markers;
  std::vector<std::uint32_t> dead_subtrees;
};

// Writes the allowed markers into `out`, empties the three lists (keeping
// their capacity) and switches to direct output.
void full_walk_commit_deferred_positive(std::span<const std::uint32_t> word_offsets,
                                        std::span<const mask_vocab::WordMask> word_masks, DeferredOutput& d,
                                        std::span<std::uint32_t> out);

}  // namespace kestrum::dynamic_mask::full_walk_dense
