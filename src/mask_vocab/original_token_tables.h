// Original-token tables of the dynamic mask vocabulary: the flat tables
// that turn an accepted trie token, or an accepted trie subtree, into bits
// of the output mask (original model token t is bit t mod 32 of u32 word
// t / 32).
//
//   canonical tables   every trie token's aliases, by trie token id
//   word masks         the same aliases as ready (word, bit mask) pairs
//   token markers      per trie node its whole contribution in one u64:
//                        0                  no token
//                        bit 63 clear       word (bits 32-62) and bits (0-31)
//                        bit 63 set         spill: t + 1 in bits 0-62, OR
//                                           the word masks of trie token t
//   subtree tables     the aliases of the tokens under each node as one run
//   all-original words every original id any trie token stands for
//
// Built once per vocabulary record, then shared read-only. A table that
// does not fit its trie (an offset out of order or out of range) is an
// internal invariant failure; no result is produced.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "mask_vocab/dynamic_mask_trie.h"
#include "mask_vocab/token_alias_store.h"

namespace kestrum::mask_vocab {

inline constexpr std::uint64_t kSpillMarker = std::uint64_t{1} << 63;

struct WordMask {
  std::uint32_t word = 0;
  std::uint32_t bits = 0;
  friend bool operator==(const WordMask&, const WordMask&) = default;
};
using SharedWordMasks = Shared<std::vector<WordMask>>;
using SharedU64s = Shared<std::vector<std::uint64_t>>;

// Word masks in first-touch order of each token's words (any alias order).
std::pair<SharedU32s, SharedWordMasks> build_canonical_original_word_masks(
    std::span<const std::uint32_t> offsets, std::span<const std::uint32_t> tokens);
// For aliases ascending within each token: consecutive aliases of one
// word merge, nothing else does.
std::pair<SharedU32s, SharedWordMasks> build_canonical_original_word_masks_sorted(
    std::span<const std::uint32_t> offsets, std::span<const std::uint32_t> tokens);
SharedU64s build_node_token_markers(std::span<const DynamicMaskTrieNode> nodes,
                                    std::span<const std::uint32_t> offsets,
                                    std::span<const std::uint32_t> tokens);
SharedU64s build_full_walk_token_markers(const DynamicMaskTrie& trie, std::span<const std::uint64_t> markers);
std::pair<SharedU32s, SharedU32s> flatten_subtree_original_tokens(const DynamicMaskTrie& trie,
                                                                  std::span<const std::uint32_t> offsets,
                                                                  std::span<const std::uint32_t> tokens);
SharedU32s build_all_original_token_words(std::span<const std::uint32_t> tokens);

// ORs one token marker into `out` (bits beyond `out` are dropped).
inline void or_token_marker(std::uint64_t marker, std::span<std::uint32_t> out,
                            std::span<const std::uint32_t> word_offsets,
                            std::span<const WordMask> word_masks) {
  if (marker == 0) return;
  if ((marker & kSpillMarker) == 0) {
    const auto w = static_cast<std::uint32_t>(marker >> 32);
    if (w < out.size()) out[w] |= static_cast<std::uint32_t>(marker);
    return;
  }
  const auto t = static_cast<std::uint32_t>(marker) - 1;
  for (std::uint32_t i = word_offsets[t]; i < word_offsets[t + 1]; ++i)
    if (word_masks[i].word < out.size()) out[word_masks[i].word] |= word_masks[i].bits;
}

}  // namespace kestrum::mask_vocab
