// Vocabulary questions asked of a constraint on nearly every path: the
// largest body token id, the longest token, token byte iteration and
// lookup, comparison with a vocabulary, special-token membership, and the
// output mask length. They read the record only. Entry points:
// constraint.h ("Token queries").
#include <algorithm>
#include <cstring>

#include "constraint/constraint.h"

namespace kestrum::constraint {

namespace {

bool is_late_slot_terminal(const Constraint& c, std::uint32_t terminal) {
  for (const LateGrammarSlot& s : c.late_grammar_slots)
    if (s.terminal_id == terminal) return true;
  return false;
}

bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace

std::optional<std::uint32_t> Constraint::body_max_original_token_id() const {
  std::optional<std::uint32_t> candidate;
  if (token_bytes && !token_bytes->empty()) {
    candidate = token_bytes->ids().back();
  } else if (packed_token_bytes && packed_token_bytes->count() > 0) {
    candidate = packed_token_bytes->token_id_at(packed_token_bytes->count() - 1);
  }
  for (const SpecialTokenTerminal& st : special_token_terminals) {
    if (is_late_slot_terminal(*this, st.terminal_id)) continue;
    candidate = std::max(candidate.value_or(0), st.token_id);
  }
  return candidate;
}

std::size_t Constraint::max_token_byte_len() const {
  std::size_t longest = 0;
  if (packed_token_bytes) {
    if (packed_token_bytes->count() == 0) return 0;
    if (!packed_token_bytes->token_id_at(0))
      fail_internal_invariant("validated packed token index should have an id");
    if (!packed_token_bytes->bytes_at_index(0))
      fail_internal_invariant("validated packed token index should have bytes");
    packed_token_bytes->for_each(
        [&](std::uint32_t, TokenBytesView b) { longest = std::max(longest, b.size()); });
    return longest;
  }
  if (token_bytes)
    for (const VocabEntry e : *token_bytes) longest = std::max(longest, e.bytes.size());
  return longest;
}

void Constraint::for_each_token_bytes(
    absl::FunctionRef<void(std::uint32_t, TokenBytesView)> f) const {
  if (packed_token_bytes) {
    packed_token_bytes->for_each([&](std::uint32_t id, TokenBytesView b) { f(id, b); });
    return;
  }
  if (token_bytes)
    for (const VocabEntry e : *token_bytes) f(e.id, e.bytes);
}

std::vector<std::pair<std::uint32_t, TokenBytesView>> Constraint::token_bytes_iter() const {
  std::vector<std::pair<std::uint32_t, TokenBytesView>> out;
  for_each_token_bytes([&](std::uint32_t id, TokenBytesView b) { out.emplace_back(id, b); });
  return out;
}

std::optional<TokenBytesView> Constraint::token_bytes_for(std::uint32_t id) const {
  if (packed_token_bytes)
    if (auto b = packed_token_bytes->get(id)) return b;
  if (token_bytes)
    if (auto b = token_bytes->find(id)) return *b;
  return std::nullopt;
}

bool Constraint::token_bytes_match_vocab(const Vocab& vocab) const {
  const TokenBytesMap& theirs = vocab.shared_entries();
  if (token_bytes == theirs) return true;
  if (!packed_token_bytes) return token_bytes && *token_bytes == *theirs;
  if (auto cached = vocab.vocab_derived_cache_get_internal<VocabPackedTokenBytes>()) {
    if (same_bytes(cached->table.run(), packed_token_bytes->run())) return true;
  }
  if (packed_token_bytes->count() != theirs->size()) return false;
  std::size_t i = 0;
  bool equal = true;
  packed_token_bytes->for_each([&](std::uint32_t id, TokenBytesView b) {
    if (!equal) return;
    if (i >= theirs->size()) {
      equal = false;
      return;
    }
    const VocabEntry e = theirs->at(i++);
    if (e.id != id || !same_bytes(e.bytes, b)) equal = false;
  });
  return equal && i == theirs->size();
}

bool Constraint::has_special_token_id(std::uint32_t id) const {
  for (const SpecialTokenTerminal& st : special_token_terminals)
    if (st.token_id == id && !is_late_slot_terminal(*this, st.terminal_id)) return true;
  return false;
}

std::uint32_t Constraint::mask_len() const {
  std::optional<std::uint32_t> m = body_max_original_token_id();
  if (end_tokens && !end_tokens->empty()) m = std::max(m.value_or(0), end_tokens->back());
  return m ? *m / 32 + 1 : 0;
}

}  // namespace kestrum::constraint
