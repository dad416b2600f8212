// Constructors of DynamicMaskVocab from ordered alias tables and from an
// alias store with slices. Entry: dynamic_mask_vocab.h.
#include <tbb/task_arena.h>

#include <algorithm>
#include <utility>

#include "base/fork_join.h"
#include "base/invariant.h"
#include "mask_vocab/dynamic_mask_vocab.h"
#include "mask_vocab/slice_trie.h"

namespace kestrum::mask_vocab {

namespace {

bool is_identity(const std::vector<std::uint32_t>& v) {
  for (std::size_t p = 0; p < v.size(); ++p)
    if (v[p] != p) return false;
  return true;
}

struct MasterClassification {
  SharedU32s word_offsets;
  SharedWordMasks word_masks;
  std::vector<std::vector<std::uint32_t>> admitted;
  std::uint16_t max_level = 0;
};

// Classes the trie tokens by the root edges of the master slice's trie and
// builds, in the same pass, the word tables and the per-level masks. None
// when some trie token is unclassed or classed twice differently.
std::optional<MasterClassification> classify_master_slice(const DynamicMaskTrie& s,
                                                          std::span<const std::uint32_t> offsets,
                                                          std::span<const std::uint32_t> tokens) {
  const std::size_t n = offsets.empty() ? 0 : offsets.size() - 1;
  std::vector<std::uint16_t> klass(n, 0);
  std::vector<std::uint8_t> seen(n, 0);
  if (s.nodes.empty()) fail_internal_invariant("master slice trie has no nodes");
  const DynamicMaskTrieNode& root = s.nodes[0];
  if (root.token_id) {
    if (*root.token_id >= n) return std::nullopt;
    seen[*root.token_id] = 1;
  }
  const auto kids = s.children(0);
  for (std::size_t j = 0; j < kids.size(); ++j) {
    if (kids[j].child >= s.nodes.size()) fail_internal_invariant("master slice edge child out of range");
    if (j >= s.root_layout_classes.size()) return std::nullopt;
    const std::uint16_t c = s.root_layout_classes[j];
    const DynamicMaskTrieNode& child = s.nodes[kids[j].child];
    if (child.subtree_token_end < child.subtree_token_start || child.subtree_token_end > s.subtree_tokens.size())
      return std::nullopt;
    for (std::uint32_t p = child.subtree_token_start; p < child.subtree_token_end; ++p) {
      const std::uint32_t t = s.subtree_tokens[p];
      if (t >= n) return std::nullopt;
      if (seen[t] && klass[t] != c) return std::nullopt;
      klass[t] = c;
      seen[t] = 1;
    }
  }
  if (std::find(seen.begin(), seen.end(), 0) != seen.end()) return std::nullopt;

  std::uint32_t max_id = 0;
  for (std::uint32_t o : tokens) max_id = std::max(max_id, o);
  const std::size_t words = tokens.empty() ? 0 : max_id / 32 + 1;
  std::uint16_t levels = 0;
  for (std::uint16_t c : klass) levels = std::max<std::uint16_t>(levels, c & 0x7FFF);

  std::vector<std::vector<std::uint32_t>> level_masks(std::size_t{levels} + 1, std::vector<std::uint32_t>(words, 0));
  std::vector<std::uint32_t> flag_mask(words, 0);
  std::vector<std::uint32_t> scratch(words, 0);
  std::vector<std::uint32_t> touched;
  std::vector<std::uint32_t> word_offsets{0};
  std::vector<WordMask> word_masks;
  for (std::size_t t = 0; t < n; ++t) {
    const std::uint16_t lv = klass[t] & 0x7FFF;
    const bool flagged = (klass[t] & 0x8000) != 0;
    if (offsets[t + 1] < offsets[t] || offsets[t + 1] > tokens.size())
      fail_internal_invariant("canonical original-token offsets out of order");
    for (std::uint32_t i = offsets[t]; i < offsets[t + 1]; ++i) {
      const std::uint32_t o = tokens[i];
      const std::uint32_t w = o / 32;
      const std::uint32_t b = 1u << (o % 32);
      if (scratch[w] == 0) touched.push_back(w);
      scratch[w] |= b;
      if (lv != 0) level_masks[lv][w] |= b;
      if (flagged) flag_mask[w] |= b;
    }
    for (std::uint32_t w : touched) {
      word_masks.push_back(WordMask{w, scratch[w]});
      scratch[w] = 0;
    }
    touched.clear();
    word_offsets.push_back(static_cast<std::uint32_t>(word_masks.size()));
  }
  MasterClassification out;
  std::vector<std::uint32_t> h(words, 0);
  for (std::size_t j = 0; j <= levels; ++j) {
    if (j >= 1)
      for (std::size_t w = 0; w < words; ++w) h[w] |= level_masks[j][w];
    out.admitted.push_back(h);
    std::vector<std::uint32_t> with_flag = h;
    for (std::size_t w = 0; w < words; ++w) with_flag[w] |= flag_mask[w];
    out.admitted.push_back(std::move(with_flag));
  }
  out.word_offsets = share_u32s(std::move(word_offsets));
  out.word_masks = std::make_shared<const std::vector<WordMask>>(std::move(word_masks));
  out.max_level = levels;
  return out;
}

}  // namespace

DynamicMaskVocab DynamicMaskVocab::from_alias_store_with_slices(
    Shared<DynamicMaskTrie> t, DynamicMaskAliasStore aliases,
    std::span<const std::shared_ptr<const DynamicMaskSliceTrie>> slices) {
  DynamicMaskVocab v = from_alias_store(std::move(t), std::move(aliases));
  for (const auto& s : slices) {
    if (!s || s->cache_id != kMasterSliceId) continue;
    if (auto m = classify_master_slice(*s->trie, *v.canonical_original_token_offsets, *v.canonical_original_tokens)) {
      v.canonical_original_word_offsets = std::move(m->word_offsets);
      v.canonical_original_word_masks = std::move(m->word_masks);
      v.set_llg_master_admitted_words(m->max_level, std::move(m->admitted));
    }
    break;
  }
  return v;
}

DynamicMaskVocab DynamicMaskVocab::from_ordered_alias_parts(Shared<DynamicMaskTrie> t, DynamicMaskAliasStore aliases,
                                                            SharedU32s offsets, SharedU32s tokens,
                                                            SharedU32s all_words) {
  using WordTables = std::pair<SharedU32s, SharedWordMasks>;
  using Markers = std::pair<SharedU64s, SharedU64s>;
  using Subtree = std::pair<SharedU32s, SharedU32s>;
  const DynamicMaskTrie& trie = *t;
  auto word_masks = [&]() -> WordTables { return build_canonical_original_word_masks_sorted(*offsets, *tokens); };
  auto markers = [&]() -> Markers {
    SharedU64s node = build_node_token_markers(trie.nodes, *offsets, *tokens);
    SharedU64s full = build_full_walk_token_markers(trie, *node);
    return {std::move(node), std::move(full)};
  };
  auto subtree = [&]() -> Subtree {
    if (is_identity(trie.subtree_tokens)) return {offsets, tokens};
    return flatten_subtree_original_tokens(trie, *offsets, *tokens);
  };
  auto all = [&]() -> SharedU32s { return all_words ? all_words : build_all_original_token_words(*tokens); };

  std::optional<WordTables> w;
  std::optional<Markers> m;
  std::optional<Subtree> st;
  SharedU32s a;
  if (tokens->size() >= 4096 && tbb::this_task_arena::max_concurrency() > 1) {
    auto [left, right] = fork_join([&] { return fork_join(word_masks, markers); },
                                   [&] { return fork_join(subtree, all); });
    w = std::move(left.first);
    m = std::move(left.second);
    st = std::move(right.first);
    a = std::move(right.second);
  } else {
    w = word_masks();
    m = markers();
    st = subtree();
    a = all();
  }
  DynamicMaskVocab v;
  v.trie = std::move(t);
  v.token_aliases = std::move(aliases);
  v.canonical_original_token_offsets = std::move(offsets);
  v.canonical_original_tokens = std::move(tokens);
  v.canonical_original_word_offsets = std::move(w->first);
  v.canonical_original_word_masks = std::move(w->second);
  v.node_token_markers = std::move(m->first);
  v.full_walk_token_markers = std::move(m->second);
  v.subtree_original_token_offsets = std::move(st->first);
  v.subtree_original_tokens_table = std::move(st->second);
  v.all_original_token_words = std::move(a);
  v.initialized = true;
  return v;
}

DynamicMaskVocab DynamicMaskVocab::from_materialized_flat_ordered(Shared<DynamicMaskTrie> t, SharedU32s offsets,
                                                                  SharedU32s originals) {
  if (offsets->empty() || (*offsets)[0] != 0) fail_internal_invariant("flat alias offsets must start at 0");
  if (offsets->back() != originals->size()) fail_internal_invariant("flat alias offsets must end at the originals");
  for (std::size_t i = 1; i < offsets->size(); ++i)
    if ((*offsets)[i] < (*offsets)[i - 1])
      fail_internal_invariant("assertion failed: offsets.windows(2).all(|p| p[0] <= p[1])");
  DynamicMaskAliasStore store = DynamicMaskAliasStore::flat(offsets, originals);
  return from_ordered_alias_parts(std::move(t), std::move(store), std::move(offsets), std::move(originals), nullptr);
}

DynamicMaskVocab DynamicMaskVocab::from_materialized_ordered_with_all_original_token_words(
    Shared<DynamicMaskTrie> t, Shared<std::vector<std::vector<std::uint32_t>>> aliases, SharedU32s all_words) {
  // Flattening in place would need the only handle on a mutable array; the
  // shared arrays here are const, so the ordered form is kept and
  // flattened into new canonical tables.
  DynamicMaskAliasStore store = DynamicMaskAliasStore::ordered(std::move(aliases));
  auto [offsets, tokens] = flatten_canonical_original_tokens(store);
  return from_ordered_alias_parts(std::move(t), std::move(store), std::move(offsets), std::move(tokens),
                                  std::move(all_words));
}

}  // namespace kestrum::mask_vocab
