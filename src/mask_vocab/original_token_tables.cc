// Original-token table builders. Entry: original_token_tables.h.
#include "mask_vocab/original_token_tables.h"

#include <algorithm>

#include "base/invariant.h"

namespace kestrum::mask_vocab {

namespace {

std::size_t token_count_of(std::span<const std::uint32_t> offsets) {
  return offsets.empty() ? 0 : offsets.size() - 1;
}

// The alias run of trie token t, checked.
std::span<const std::uint32_t> aliases_of(std::span<const std::uint32_t> offsets,
                                          std::span<const std::uint32_t> tokens, std::size_t t) {
  if (t + 1 >= offsets.size()) fail_internal_invariant("trie token id beyond the canonical offsets");
  const std::uint32_t a = offsets[t];
  const std::uint32_t b = offsets[t + 1];
  if (b < a || b > tokens.size()) fail_internal_invariant("canonical original-token offsets out of order");
  return tokens.subspan(a, b - a);
}

}  // namespace

std::pair<SharedU32s, SharedWordMasks> build_canonical_original_word_masks(
    std::span<const std::uint32_t> offsets, std::span<const std::uint32_t> tokens) {
  const std::size_t n = token_count_of(offsets);
  std::vector<std::uint32_t> scratch;
  if (!tokens.empty()) scratch.assign(*std::max_element(tokens.begin(), tokens.end()) / 32 + 1, 0);
  std::vector<std::uint32_t> word_offsets{0};
  word_offsets.reserve(n + 1);
  std::vector<WordMask> pairs;
  std::vector<std::uint32_t> touched;
  for (std::size_t t = 0; t < n; ++t) {
    for (std::uint32_t i : aliases_of(offsets, tokens, t)) {
      const std::uint32_t w = i / 32;
      if (scratch[w] == 0) touched.push_back(w);
      scratch[w] |= 1u << (i % 32);
    }
    for (std::uint32_t w : touched) {
      pairs.push_back(WordMask{w, scratch[w]});
      scratch[w] = 0;
    }
    touched.clear();
    word_offsets.push_back(static_cast<std::uint32_t>(pairs.size()));
  }
  return {share_u32s(std::move(word_offsets)), std::make_shared<const std::vector<WordMask>>(std::move(pairs))};
}

std::pair<SharedU32s, SharedWordMasks> build_canonical_original_word_masks_sorted(
    std::span<const std::uint32_t> offsets, std::span<const std::uint32_t> tokens) {
  const std::size_t n = token_count_of(offsets);
  std::vector<std::uint32_t> word_offsets{0};
  std::vector<WordMask> pairs;
  for (std::size_t t = 0; t < n; ++t) {
    bool have = false;
    std::uint32_t cur = 0, mask = 0;
    for (std::uint32_t i : aliases_of(offsets, tokens, t)) {
      if (have && i / 32 != cur) {
        pairs.push_back(WordMask{cur, mask});
        mask = 0;
      }
      mask |= 1u << (i % 32);
      cur = i / 32;
      have = true;
    }
    if (have) pairs.push_back(WordMask{cur, mask});
    word_offsets.push_back(static_cast<std::uint32_t>(pairs.size()));
  }
  return {share_u32s(std::move(word_offsets)), std::make_shared<const std::vector<WordMask>>(std::move(pairs))};
}

SharedU64s build_node_token_markers(std::span<const DynamicMaskTrieNode> nodes,
                                    std::span<const std::uint32_t> offsets,
                                    std::span<const std::uint32_t> tokens) {
  std::vector<std::uint64_t> markers;
  markers.reserve(nodes.size());
  for (const DynamicMaskTrieNode& node : nodes) {
    if (!node.token_id) {
      markers.push_back(0);
      continue;
    }
    const std::uint32_t t = *node.token_id;
    const auto aliases = aliases_of(offsets, tokens, t);
    bool single = !aliases.empty();
    std::uint32_t bits = 0;
    const std::uint32_t w = single ? aliases[0] / 32 : 0;
    for (std::uint32_t i : aliases) {
      if (i / 32 != w) {
        single = false;
        break;
      }
      bits |= 1u << (i % 32);
    }
    markers.push_back(single ? (std::uint64_t{w} << 32) | bits : kSpillMarker | (std::uint64_t{t} + 1));
  }
  return std::make_shared<const std::vector<std::uint64_t>>(std::move(markers));
}

SharedU64s build_full_walk_token_markers(const DynamicMaskTrie& trie, std::span<const std::uint64_t> markers) {
  std::vector<std::uint64_t> out;
  out.reserve(trie.full_walk_token_nodes.size());
  for (std::uint32_t node : trie.full_walk_token_nodes) {
    if (node >= markers.size()) fail_internal_invariant("full-walk token node beyond the node markers");
    out.push_back(markers[node]);
  }
  return std::make_shared<const std::vector<std::uint64_t>>(std::move(out));
}

std::pair<SharedU32s, SharedU32s> flatten_subtree_original_tokens(const DynamicMaskTrie& trie,
                                                                  std::span<const std::uint32_t> offsets,
                                                                  std::span<const std::uint32_t> tokens) {
  std::vector<std::uint32_t> sub_offsets{0};
  sub_offsets.reserve(trie.subtree_tokens.size() + 1);
  std::vector<std::uint32_t> sub_tokens;
  sub_tokens.reserve(tokens.size());
  for (std::uint32_t t : trie.subtree_tokens) {
    const auto aliases = aliases_of(offsets, tokens, t);
    sub_tokens.insert(sub_tokens.end(), aliases.begin(), aliases.end());
    sub_offsets.push_back(static_cast<std::uint32_t>(sub_tokens.size()));
  }
  return {share_u32s(std::move(sub_offsets)), share_u32s(std::move(sub_tokens))};
}

SharedU32s build_all_original_token_words(std::span<const std::uint32_t> tokens) {
  if (tokens.empty()) return share_u32s({});
  std::vector<std::uint32_t> words(*std::max_element(tokens.begin(), tokens.end()) / 32 + 1, 0);
  for (std::uint32_t i : tokens) words[i / 32] |= 1u << (i % 32);
  return share_u32s(std::move(words));
}

}  // namespace kestrum::mask_vocab
