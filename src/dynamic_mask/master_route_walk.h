// What the generic walk needs to run over the master trie under a master
// decision (master_route.h): the trie, its per-node token markers, the
// slice whose subtree tables name the tokens below a node, and the decision
// whose covered root layout groups the walk passes over.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "mask_vocab/dynamic_mask_trie.h"
#include "mask_vocab/slice_trie.h"

namespace kestrum::dynamic_mask {

struct MasterProof {
  std::uint16_t safe_radius = 0;
  bool whitespace = false;
  friend bool operator==(const MasterProof&, const MasterProof&) = default;
};

struct MasterTrieWalk {
  const mask_vocab::DynamicMaskTrie* trie = nullptr;
  std::span<const std::uint64_t> node_markers;
  const mask_vocab::DynamicMaskSliceTrie* slice = nullptr;
  MasterProof proof;
  std::optional<std::uint16_t> upper_radius;
  // The tokens the decision allows unwalked (the vocabulary's admitted
  // words at 2 min(radius, max) + whitespace), null when the vocabulary
  // has no such entry: then only the generic walk can take the master.
  const std::vector<std::uint32_t>* admitted_words = nullptr;
};

}  // namespace kestrum::dynamic_mask
