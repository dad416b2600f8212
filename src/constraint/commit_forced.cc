// Forced tokens of a state: the token ids every continuation must start
// with. Entry point: `ConstraintState::forced` (constraint_state.h).
//
// Works on private copies; the state is never changed. The allowed-token
// mask it reads is, for now, computed by trial commits of every token on a
// copy of the parser-state map (exact for the commit engine, but one
// commit per vocabulary token).
#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include "base/invariant.h"
#include "constraint/commit_entry.h"
#include "constraint/constraint_state.h"

namespace kestrum::constraint {

namespace {

// The single-token phase collects at most this many tokens: a grammar that
// admits exactly one token at every step and never accepts would otherwise
// never end it. The tokens collected up to the bound are returned.
constexpr std::size_t kForcedTokenBound = 10000;
constexpr std::size_t kForcedByteBound = 10000;

void set_bit(std::vector<std::uint32_t>& words, std::uint32_t id) {
  const std::size_t w = id / 32;
  if (w >= words.size()) words.resize(w + 1, 0);
  words[w] |= 1u << (id % 32);
}

// The allowed-token mask of `s`: a token is allowed when committing it
// succeeds; end tokens exactly when the state accepts.
// TODO: read the mask from mask filling once it exists (the dynamic fill
// for a dynamic constraint without end tokens); this twin then stays as
// the reference it is checked against.
std::vector<std::uint32_t> reference_mask_words(const ConstraintState& s) {
  const Constraint& c = s.constraint();
  std::vector<std::uint32_t> words(c.mask_len(), 0);
  if (s.terminated || s.is_rejected()) return words;
  CommitBuffers buffers = CommitBuffers::with_flat_frontier_preallocation(0);
  auto try_token = [&](std::uint32_t id) {
    ParserStateMap copy = s.parser_states;
    if (commit_token_impl(c, copy, buffers, id).ok()) set_bit(words, id);
  };
  std::vector<std::uint32_t> ids;
  c.for_each_token_bytes([&](std::uint32_t id, TokenBytesView) { ids.push_back(id); });
  for (const SpecialTokenTerminal& st : c.special_token_terminals) ids.push_back(st.token_id);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  const auto& ends = *c.end_tokens;
  for (std::uint32_t id : ids)
    if (!std::binary_search(ends.begin(), ends.end(), id)) try_token(id);
  if (!ends.empty() && s.is_accepting())
    for (std::uint32_t id : ends) set_bit(words, id);
  return words;
}

std::optional<TokenBytesView> forced_token_bytes(const Constraint& c, std::uint32_t id) {
  if (c.packed_token_bytes)
    if (auto b = c.packed_token_bytes->get(id)) return b;
  if (c.token_bytes)
    if (auto b = c.token_bytes->find(id)) return *b;
  return std::nullopt;
}

template <class F>
void for_each_set_bit(const std::vector<std::uint32_t>& words, F&& f) {
  for (std::size_t w = 0; w < words.size(); ++w)
    for (std::uint32_t bits = words[w]; bits != 0; bits &= bits - 1)
      f(static_cast<std::uint32_t>(w * 32 + static_cast<unsigned>(__builtin_ctz(bits))));
}

}  // namespace

std::vector<std::uint32_t> ConstraintState::forced() const {
  if (is_accepting()) return {};
  const Constraint& c = constraint();

  // Forced bytes: while every allowed token starts with one byte.
  std::vector<std::uint8_t> forced_bytes;
  {
    ConstraintState t = clone();
    while (forced_bytes.size() < kForcedByteBound) {
      const std::vector<std::uint32_t> words = reference_mask_words(t);
      if (words.empty()) break;
      std::optional<std::uint8_t> first;
      bool differ = false;
      for_each_set_bit(words, [&](std::uint32_t id) {
        std::optional<TokenBytesView> b = forced_token_bytes(c, id);
        if (!b || b->empty()) return;
        if (!first) first = (*b)[0];
        else if (*first != (*b)[0]) differ = true;
      });
      if (!first || differ) break;
      forced_bytes.push_back(*first);
      (void)t.commit_bytes(std::span<const std::uint8_t>(&*first, 1));
      if (t.is_rejected()) {
        forced_bytes.pop_back();
        break;
      }
    }
  }

  // Tokens spelling out the forced bytes, longest first.
  if (!forced_bytes.empty()) {
    std::vector<std::uint32_t> out;
    const auto tokens = c.token_bytes_iter();
    std::size_t p = 0;
    while (p < forced_bytes.size()) {
      const std::span<const std::uint8_t> rest(forced_bytes.data() + p, forced_bytes.size() - p);
      std::optional<std::pair<std::uint32_t, std::size_t>> best;
      bool extends = false;
      for (const auto& [id, b] : tokens) {
        if (b.empty()) continue;
        if (b.size() <= rest.size()) {
          if (std::equal(b.begin(), b.end(), rest.begin()) && (!best || b.size() > best->second))
            best = std::pair(id, b.size());
        } else if (std::equal(rest.begin(), rest.end(), b.begin())) {
          extends = true;
        }
      }
      if (extends || !best) break;
      out.push_back(best->first);
      p += best->second;
    }
    if (!out.empty()) return out;
  }

  // Forced single tokens: while the mask allows exactly one.
  std::vector<std::uint32_t> out;
  ConstraintState t = clone();
  while (out.size() < kForcedTokenBound) {
    const std::vector<std::uint32_t> words = reference_mask_words(t);
    std::size_t count = 0;
    std::uint32_t only = 0;
    for_each_set_bit(words, [&](std::uint32_t id) {
      ++count;
      only = id;
    });
    if (count != 1) break;
    out.push_back(only);
    // End tokens go through the end-token step inside the commit.
    const bool ok = t.commit_token_raw_inner(only).ok();
    if (!ok) fail_internal_invariant("forced token should be in vocabulary");
    if (t.is_rejected() || t.is_accepting()) break;
  }
  return out;
}

}  // namespace kestrum::constraint
