// Unions of walk-table states, memoised for one walk.
//
// When several guard-less branches under one parser entry meet, a walk may
// replace them by one branch on a state that stands for the union of their
// states. The table answers that union through `merge_states` (a list of
// its states in, the union state or none out); these helpers ask it at most
// once per pair and per triple of states in a walk. The keys are sorted, so
// every order of the same states hits one entry, and absent answers are
// kept too: states that cannot merge cost one lookup at every later
// meeting. The memos belong to one walk table (the states are its own) and
// one thread.
//
// What `merge_states` answers, per table:
//   flat tables          the vocabulary's projection state whose member set
//                        is the union of the given states' members
//                        (VocabProjectionMerge); none without one
//   configuration table  the configuration of the united member states,
//                        interned on first use; none for an epsilon-free
//                        lexer, a narrowed restart, differing parser
//                        projections, or a cache that may not grow
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "mask_vocab/dynamic_mask_vocab.h"

namespace kestrum::dynamic_mask {

struct FullWalkUnionMemos {
  absl::flat_hash_map<std::uint64_t, std::optional<std::uint32_t>> pairs;
  absl::flat_hash_map<std::array<std::uint32_t, 3>, std::optional<std::uint32_t>> triples;
  void clear() {
    pairs.clear();
    triples.clear();
  }
};

// The union of two states, asked of the table under the key (min, max);
// the union of a state with itself is asked like any other pair.
template <class Table>
std::optional<std::uint32_t> full_walk_projection_union_two(Table& table, FullWalkUnionMemos& memos, std::uint32_t x,
                                                            std::uint32_t y) {
  if (x > y) std::swap(x, y);
  const std::uint64_t key = (std::uint64_t{x} << 32) | y;
  if (auto it = memos.pairs.find(key); it != memos.pairs.end()) return it->second;
  const std::uint32_t states[] = {x, y};
  const std::optional<std::uint32_t> u = table.merge_states(std::span<const std::uint32_t>(states));
  memos.pairs.emplace(key, u);
  return u;
}

// The union of three states under their sorted triple (equal states stay in
// the key).
template <class Table>
std::optional<std::uint32_t> full_walk_projection_union_three(Table& table, FullWalkUnionMemos& memos, std::uint32_t x,
                                                              std::uint32_t y, std::uint32_t z) {
  if (x > y) std::swap(x, y);
  if (y > z) std::swap(y, z);
  if (x > y) std::swap(x, y);
  const std::array<std::uint32_t, 3> key{x, y, z};
  if (auto it = memos.triples.find(key); it != memos.triples.end()) return it->second;
  const std::optional<std::uint32_t> u = table.merge_states(std::span<const std::uint32_t>(key));
  memos.triples.emplace(key, u);
  return u;
}

// The flat tables' union: the vocabulary's mask projection states.
struct VocabProjectionMerge {
  const mask_vocab::DynamicMaskVocab* vocab;
  std::optional<std::uint32_t> merge_states(std::span<const std::uint32_t> states) const {
    return vocab->mask_projection_state_for_projection_states(states);
  }
};

}  // namespace kestrum::dynamic_mask
