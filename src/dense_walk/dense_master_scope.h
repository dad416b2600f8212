// The master scope of a dense walk: whether the walk runs as a master walk
// (over the vocabulary's dynamic-radius master trie, starting from its
// precomputed admitted-token words for a safe-string radius and whitespace
// flag, with the root layout gate filtering its zero-length root ops)
// instead of over its own trie, and with which radius.
//
// A master walk is only ever an acceleration: an ordinary walk gives the
// same mask. So the scope may always decline, and it does until the master
// provers exist.
#pragma once

#include <cstdint>
#include <optional>

#include "dynamic_mask/walk_kernels.h"
#include "mask_vocab/dynamic_mask_vocab.h"

namespace kestrum::dynamic_mask::full_walk_dense {

struct DenseMasterScope {
  std::uint32_t radius = 0;
  bool whitespace = false;
  std::optional<std::uint16_t> upper_radius;  // in force when present
};

// The scope of a walk from `roots`, given the caller's precollapse decision
// (none today): none keeps the walk ordinary.
inline std::optional<DenseMasterScope> settle_dense_master_scope(const mask_vocab::DynamicMaskVocab& vocab,
                                                                 const BranchList& roots,
                                                                 std::optional<DenseMasterScope> decision) {
  (void)vocab;
  (void)roots;
  (void)decision;
  // TODO: master walks need the master provers, the safe-string and
  // whitespace proof slices and the master trie's admitted-token words;
  // until they exist every walk stays ordinary.
  return std::nullopt;
}

}  // namespace kestrum::dynamic_mask::full_walk_dense
