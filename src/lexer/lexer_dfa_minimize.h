// Lexer DFA minimization: merges states no byte input can tell apart.
//
// Two states merge only when they have equal finalizer sets (words and
// domain) and, for every byte, either both lack a transition or both have
// one into mergeable states; a missing transition differs from one into a
// state that accepts nothing. Possible futures play no part: they are
// emptied first and recomputed on the result. Epsilon edges are never
// minimized: a DFA with one is returned as it is.
//
// Entry points: `DFA::minimize`, `DFA::minimize_impl` (lexer_dfa.h),
// `minimize_with_state_mapping` and `minimize_owned_reachable`; the rest are
// their stages, exposed for the unreachable-preserving variants and for
// tests. The refinement core is Hopcroft's algorithm over a reverse
// transition index. Everything runs on the calling thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "lexer/lexer_dfa.h"

namespace kestrum::lexer {

using Block = std::vector<uint32_t>;
using Blocks = std::vector<Block>;
// One u32 per old state: its new id, or kDeadState.
using StateMapping = std::vector<uint32_t>;

struct Partition {
  std::vector<uint32_t> block_of;  // block id per state
  Blocks blocks;                   // members per block, in significant order
};

// Reverse index of the byte transitions of a DFA, grouped by target; within
// a target, entries come in ascending source order, then label order.
// Entries are one u32 (label << 24 | source) for up to 0xFFFFFF states, else
// (label, source) pairs. Epsilon edges are not indexed.
class InverseTransitions {
 public:
  static InverseTransitions build(const DFA& dfa);
  // The same with a chosen entry width (tests exercise both forms).
  static InverseTransitions build_with_width(const DFA& dfa, bool wide);

  bool wide() const { return wide_; }
  size_t num_states() const { return offsets_.size() - 1; }
  std::span<const uint32_t> offsets() const { return offsets_; }

  // Calls f(label, source) for every transition into `target`.
  template <class F>
  void for_each_into(uint32_t target, F&& f) const {
    const uint32_t a = offsets_[target], b = offsets_[target + 1];
    if (!wide_) {
      for (uint32_t i = a; i < b; ++i) {
        const uint32_t e = packed_[i];
        f(static_cast<uint8_t>(e >> 24), e & 0xFFFFFFu);
      }
    } else {
      for (uint32_t i = a; i < b; ++i) f(wide_entries_[i].first, wide_entries_[i].second);
    }
  }

 private:
  bool wide_ = false;
  std::vector<uint32_t> offsets_{0};
  std::vector<uint32_t> packed_;
  std::vector<std::pair<uint8_t, uint32_t>> wide_entries_;
};

// The coarsest refinement of (`block_of`, `blocks`) in which, for every
// block and label, all or none of a block's states move into it. Existing
// block ids are kept and new blocks appended in creation order.
Blocks hopcroft_refine_partition_impl_for_state_count(
    size_t num_states, std::vector<uint32_t> block_of, Blocks blocks,
    const InverseTransitions& inverse);

// States with equal finalizer sets share a block; blocks in order of first
// appearance, members ascending.
Partition partition_by_finalizers(const DFA& dfa);

// Outcome of the topology pre-refinement.
struct PrerefineOutcome {
  enum class Kind : uint8_t {
    // Every state alone and the DFA acyclic: `blocks` is final.
    Singletons,
    // Some states share a class: full refinement is needed.
    Refined,
    // Every state alone but the DFA has a cycle: the signatures prove
    // nothing, refinement is needed.
    SelfLoop,
  };
  Kind kind = Kind::SelfLoop;
  std::vector<uint32_t> class_of;  // Refined only
  Blocks blocks;                   // Singletons and Refined
};

// Linear-time classification by transition topology (strongly connected
// components, then signatures in post-order). `block_of` is the finalizer
// partition. The DFA must have no epsilon edges.
PrerefineOutcome topology_prerefine_partition(const DFA& dfa,
                                              std::span<const uint32_t> block_of);

// Builds the reverse index and refines.
Blocks hopcroft_refine_partition(const DFA& dfa, std::vector<uint32_t> block_of,
                                 Blocks blocks);

// One state per nonempty block (the block holding state 0 moved to the
// front), copied from the block's first member with retargeted edges;
// futures recomputed. Returns the DFA and the state-to-block map.
std::pair<DFA, StateMapping> rebuild_from_blocks_with_mapping(const DFA& dfa,
                                                              Blocks blocks);
// The same, moving the representatives out of `dfa`. With `liveness` (one
// flag per old state), each survivor's future set becomes the 1-bit "some
// byte leads to a live state" and futures are not recomputed.
std::pair<DFA, StateMapping> rebuild_owned_from_blocks_with_mapping_impl(
    DFA dfa, Blocks blocks, std::optional<std::span<const bool>> liveness);

// Sorts members ascending and blocks by smallest member (empty blocks last).
void canonicalize_partition_blocks(Blocks& blocks);

// first then second; kDeadState stays kDeadState.
StateMapping compose_mappings(std::span<const uint32_t> first,
                              std::span<const uint32_t> second);

// Zeroes the possible-future words (domain kept); resets the hash cache.
void clear_possible_futures_for_minimization(DFA& dfa);

// As DFA::minimize, also returning the old-to-new map (identity when the
// DFA has epsilon edges and is returned unchanged).
std::pair<DFA, StateMapping> minimize_with_state_mapping(const DFA& dfa);

// Minimizes in place without a reachability pass: unreachable states are
// minimized along with the rest.
DFA minimize_owned_reachable(DFA dfa);

}  // namespace kestrum::lexer
