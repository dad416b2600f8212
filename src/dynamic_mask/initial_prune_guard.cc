// Blocked output masks of pending exclusions. Entry: initial_prune_guard.h.
#include "dynamic_mask/initial_prune_guard.h"

#include <algorithm>
#include <utility>

#include "base/diag.h"
#include "base/env.h"
#include "dynamic_mask/runtime_prepare.h"
#include "dynamic_mask/scan_cache.h"

namespace kestrum::dynamic_mask {

namespace {

void set_bits(std::span<const std::uint32_t> ids, std::vector<std::uint32_t>& out) {
  for (std::uint32_t id : ids)
    if (id / 32 < out.size()) out[id / 32] |= 1u << (id % 32);
}

// Walks the trie from the configuration of `source` without token
// boundaries and marks every token a prefix of which completes `terminal`.
void scan_blocked(const mask_vocab::DynamicMaskVocab& v, DynamicNfaScanCache& cache, std::uint32_t source,
                  std::uint32_t terminal, std::vector<std::uint32_t>& out) {
  const mask_vocab::DynamicMaskTrie& trie = *v.trie;
  std::vector<std::uint32_t> slots(std::size_t{trie.full_walk_max_parent_depth} + 2, kDeadConfig);
  slots[0] = cache.config_for_raw_start(source);
  std::uint32_t cur = kDeadConfig;
  const std::size_t n = trie.full_walk_ops.size();
  for (std::size_t i = 0; i < n;) {
    const std::uint32_t meta = trie.full_walk_ops[i].meta;
    const std::uint32_t d = mask_vocab::op_parent_depth(meta);
    const std::uint32_t edge = trie.full_walk_op_edges[i];
    if (meta & mask_vocab::kOpFirstOfEdge) cur = slots[d];
    const bool fed = (meta & mask_vocab::kOpFeedsByte) != 0;
    if (cur != kDeadConfig && fed) cur = cache.step_config(cur, mask_vocab::op_byte(meta));
    // What the start itself accepts is no match: only a fed byte can
    // complete the terminal.
    if (cur != kDeadConfig && fed && cache.config_matched(cur).contains(terminal)) {
      set_bits(v.subtree_original_tokens(trie.walk_edges[edge].child), out);
      i = trie.subtree_ops_end(edge);
      continue;
    }
    if (cur == kDeadConfig || !cache.config_futures(cur).contains(terminal)) {
      i = trie.subtree_ops_end(edge);
      continue;
    }
    if (meta & mask_vocab::kOpLastOfEdge) slots[d + 1] = cur;
    ++i;
  }
}

}  // namespace

std::variant<std::monostate, mask_vocab::SharedU32s, std::string> blocked_output_mask(
    const InitialPruneGuard& guard, const constraint::Constraint& c, std::size_t words) {
  if (!guard) return std::monostate{};
  const mask_vocab::DynamicMaskVocab& v = dynamic_mask_vocab_for_runtime(c);
  mask_vocab::GuardKey key;
  for (const ExclusionTriple& e : *guard) key.emplace_back(e[1], e[2]);
  std::sort(key.begin(), key.end());
  key.erase(std::unique(key.begin(), key.end()), key.end());
  // The blocked tokens depend only on the pairs and the lexer: memoised in
  // the vocabulary across fills and states.
  // TODO: take the terminal-match walk over flat rows where the start
  // state allows it; the configuration scan below answers every entry
  // exactly.
  if (mask_vocab::SharedMaskWords hit = v.memos->cached_pending_guard_blocked_mask(key);
      hit && hit->size() == words)
    return hit;
  std::vector<std::uint32_t> out(words, 0u);
  DynamicNfaScanCache cache(c, *c.tokenizer, true);
  for (const auto& [s, t] : key) scan_blocked(v, cache, s, t, out);
  if (cache.error()) return *cache.error();
  if (env_present("KESTRUM_PROFILE_DYNAMIC_MASK")) {
    std::string memories = "[";
    for (std::size_t i = 0; i < key.size(); ++i)
      memories += (i ? ", (" : "(") + std::to_string(key[i].first) + ", " + std::to_string(key[i].second) + ")";
    memories += "]";
    std::uint64_t blocked = 0;
    for (std::uint32_t w : out) blocked += static_cast<std::uint64_t>(__builtin_popcount(w));
    DiagLine(Channel::Profile, "pending_guard_blocked_mask").kv("memories", memories).kv("blocked_tokens", blocked).emit();
  }
  return v.memos->cache_pending_guard_blocked_mask(key, std::move(out));
}

}  // namespace kestrum::dynamic_mask
