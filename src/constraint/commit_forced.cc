// Forced tokens of a state over the commit engine: `forced_tokens`
// (forced_tokens.h) drives copies of the state through the hooks below.
// Entry point: `ConstraintState::forced` (constraint_state.h).
#include <algorithm>
#include <vector>

#include "constraint/commit_entry.h"
#include "constraint/constraint_state.h"
#include "constraint/forced_tokens.h"

namespace kestrum::constraint {

namespace {

void set_bit(std::vector<std::uint32_t>& words, std::uint32_t id) {
  const std::size_t w = id / 32;
  if (w >= words.size()) words.resize(w + 1, 0);
  words[w] |= 1u << (id % 32);
}

}  // namespace

std::vector<std::uint32_t> ConstraintState::forced() const {
  return forced_tokens(*this, constraint(),
                       constraint().runtime_backend == ConstraintRuntimeBackend::Dynamic);
}

// The allowed-token mask: the mask engine's answer, whose cost follows the
// allowed tokens rather than the vocabulary. Where the engine cannot answer
// (an internal failure, or a dynamic constraint whose engine is not linked
// in), the answer by trial commits below, which it must equal.
std::vector<std::uint32_t> ConstraintState::mask_for_forced(bool dynamic) const {
  (void)dynamic;
  if (Result<std::vector<std::uint32_t>> m = mask(); m.ok()) return std::move(m).value();
  return mask_for_forced_by_commits();
}

// A token is allowed when its commit succeeds on a copy of the map, an end
// token exactly when the state accepts. Exact for the commit engine, but
// one commit per token of the vocabulary.
std::vector<std::uint32_t> ConstraintState::mask_for_forced_by_commits() const {
  const Constraint& c = constraint();
  std::vector<std::uint32_t> words(c.mask_len(), 0);
  if (terminated || is_rejected()) return words;
  CommitBuffers buffers = CommitBuffers::with_flat_frontier_preallocation(0);
  std::vector<std::uint32_t> ids;
  c.for_each_token_bytes([&](std::uint32_t id, TokenBytesView) { ids.push_back(id); });
  for (const SpecialTokenTerminal& st : c.special_token_terminals) ids.push_back(st.token_id);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  const auto& ends = *c.end_tokens;
  for (std::uint32_t id : ids) {
    if (std::binary_search(ends.begin(), ends.end(), id)) continue;
    ParserStateMap copy = parser_states;
    if (commit_token_impl(c, copy, buffers, id).ok()) set_bit(words, id);
  }
  if (!ends.empty() && is_accepting())
    for (std::uint32_t id : ends) set_bit(words, id);
  return words;
}

bool ConstraintState::commit_forced_byte(std::uint8_t byte) {
  return commit_bytes(std::span<const std::uint8_t>(&byte, 1)).ok();
}

bool ConstraintState::commit_forced_token(std::uint32_t token_id) {
  // End tokens go through the end-token step inside the commit.
  return commit_token(token_id).ok();
}

}  // namespace kestrum::constraint
