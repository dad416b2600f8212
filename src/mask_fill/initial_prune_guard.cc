// Blocked output masks of pending exclusions. Entry: initial_prune_guard.h.
#include "mask_fill/initial_prune_guard.h"

#include <algorithm>
#include <utility>

#include "base/diag.h"
#include "base/env.h"
#include "mask_fill/runtime_prepare.h"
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

bool flat_row_blocked_tokens(const mask_vocab::DynamicMaskVocab& v, const tokenizer::Tokenizer& walk_lexer,
                             const std::vector<std::uint16_t>* flat_rows, std::uint32_t m, std::uint32_t terminal,
                             std::vector<std::uint32_t>& out) {
  const std::uint32_t n = walk_lexer.num_states();
  // Plain: no epsilon moves, not a state of a virtual runtime.
  auto plain = [&](std::uint32_t q) {
    return !walk_lexer.state_has_epsilon_transitions(q) && !walk_lexer.state_is_virtual_runtime(q);
  };
  if (m >= n || !plain(m)) return false;
  if (!walk_lexer.possible_future_terminals(m).contains(terminal)) return true;
  if (flat_rows && flat_rows->size() < std::size_t{n} * 256) flat_rows = nullptr;
  auto step = [&](std::uint32_t q, std::uint8_t b) -> std::uint32_t {
    if (flat_rows) {
      const std::uint16_t cell = (*flat_rows)[std::size_t{q} * 256 + b];
      return cell == 0xFFFF ? lexer::kDeadState : cell & 0x7FFFu;
    }
    return walk_lexer.get_transition(q, b);
  };
  const mask_vocab::DynamicMaskTrie& trie = *v.trie;
  std::vector<std::uint32_t> slots(std::size_t{trie.full_walk_max_parent_depth} + 2, lexer::kDeadState);
  slots[0] = m;
  std::uint32_t cur = m;
  const std::size_t ops = trie.full_walk_ops.size();
  for (std::size_t i = 0; i < ops;) {
    const std::uint32_t meta = trie.full_walk_ops[i].meta;
    const std::uint32_t d = mask_vocab::op_parent_depth(meta);
    const std::uint32_t edge = trie.full_walk_op_edges[i];
    if (std::size_t{d} + 1 >= slots.size()) return false;
    if (meta & mask_vocab::kOpFirstOfEdge) cur = slots[d];
    if (meta & mask_vocab::kOpFeedsByte) {
      const std::uint32_t q = step(cur, mask_vocab::op_byte(meta));
      if (q == lexer::kDeadState) {
        i = trie.subtree_ops_end(edge);
        continue;
      }
      if (q >= n) return false;
      if (walk_lexer.matched_terminal_bitset(q).contains(terminal)) {
        set_bits(v.subtree_original_tokens(trie.walk_edges[edge].child), out);
        i = trie.subtree_ops_end(edge);
        continue;
      }
      if (!walk_lexer.possible_future_terminals(q).contains(terminal)) {
        i = trie.subtree_ops_end(edge);
        continue;
      }
      if (!plain(q)) return false;
      cur = q;
    }
    if (meta & mask_vocab::kOpLastOfEdge) slots[d + 1] = cur;
    ++i;
  }
  return true;
}

std::optional<std::string> scanned_blocked_tokens(const constraint::Constraint& c, std::uint32_t source,
                                                  std::uint32_t terminal, std::vector<std::uint32_t>& out) {
  DynamicNfaScanCache cache(c, *c.tokenizer, true);
  scan_blocked(dynamic_mask_vocab_for_runtime(c), cache, source, terminal, out);
  return cache.error();
}

std::variant<std::monostate, mask_vocab::SharedU32s, std::string> blocked_output_mask(
    const InitialPruneGuard& guard, const constraint::Constraint& c, std::size_t words) {
  if (!guard) return std::monostate{};
  const mask_vocab::DynamicMaskVocab& v = dynamic_mask_vocab_for_runtime(c);
  const bool profile = KESTRUM_ENV_ONCE(env_present("KESTRUM_PROFILE_DYNAMIC_MASK"));
  if (profile)
    for (const ExclusionTriple& e : *guard)
      // No self-loop projections are prepared here, so every entry has none.
      DiagLine(Channel::Profile, "pending_guard_self_loop")
          .kv("mask_state", e[0])
          .kv("source_state", e[1])
          .kv("terminal", e[2])
          .kv("projection", "none")
          .emit();
  mask_vocab::GuardKey key;
  for (const ExclusionTriple& e : *guard) key.emplace_back(e[1], e[2]);
  std::sort(key.begin(), key.end());
  key.erase(std::unique(key.begin(), key.end()), key.end());
  // The blocked tokens depend only on the pairs and the lexer: memoised in
  // the vocabulary across fills and states.
  if (mask_vocab::SharedMaskWords hit = v.memos->cached_pending_guard_blocked_mask(key);
      hit && hit->size() == words)
    return hit;
  std::vector<std::uint32_t> out(words, 0u);
  const tokenizer::Tokenizer& walk_lexer = *fill_scan_lexer(v, c);
  const std::vector<std::uint16_t>* flat_rows = nullptr;
  if (v.mask_tokenizer_fast_transitions)
    if (const auto* t16 = std::get_if<mask_vocab::FullWalkFlat16Tables>(&*v.mask_tokenizer_fast_transitions))
      flat_rows = t16->transitions.get();
  std::vector<std::pair<std::uint32_t, std::uint32_t>> fallback;  // (source state, terminal), first seen first
  for (const ExclusionTriple& e : *guard)
    if (!flat_row_blocked_tokens(v, walk_lexer, flat_rows, e[0], e[2], out) &&
        std::find(fallback.begin(), fallback.end(), std::pair(e[1], e[2])) == fallback.end())
      fallback.emplace_back(e[1], e[2]);
  for (const auto& [s, t] : fallback) {
    if (c.possible_match_original_tokens_definitely_empty(s, t) == constraint::PossibleMatchEmptiness::DefinitelyEmpty)
      continue;
    if (c.visit_possible_match_original_tokens(s, t, [&](std::uint32_t o) {
          if (o / 32 < out.size()) out[o / 32] |= 1u << (o % 32);
        }))
      continue;
    if (std::optional<std::string> err = scanned_blocked_tokens(c, s, t, out)) return *err;
  }
  if (profile) {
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
