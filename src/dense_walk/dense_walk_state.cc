// The dense walker's per-depth data. Entry: dense_walk_state.h.
#include "dense_walk/dense_walk_state.h"

#include <algorithm>
#include <utility>

#include "absl/hash/hash.h"
#include "base/invariant.h"

namespace kestrum::dynamic_mask::full_walk_dense {

namespace {

constexpr std::size_t kMaxHeldBranches = 8;
constexpr std::size_t kMaxHeldGuardPairs = 4;

bool eligible(const FullWalkManyState& s) {
  const auto* list = std::get_if<BranchList>(&s);
  if (list == nullptr) return true;
  if (list->size() > kMaxHeldBranches) return false;
  return std::all_of(list->begin(), list->end(),
                     [](const FullWalkBranch& b) { return b.guard.size() <= kMaxHeldGuardPairs; });
}

// The state as a sequence of 64-bit words: Compact as 1, the three lexers
// and the parser entry; Listed as the branch count, then per branch its
// lexer, parser entry, whether it has a guard, and the guard's pairs.
std::uint64_t state_hash(const FullWalkManyState& s) {
  absl::InlinedVector<std::uint64_t, 32> words;
  if (const auto* c = std::get_if<CompactBranches>(&s)) {
    words.assign({1, c->lexers[0], c->lexers[1], c->lexers[2], c->parser});
  } else {
    const BranchList& list = std::get<BranchList>(s);
    words.push_back(list.size());
    for (const FullWalkBranch& b : list) {
      words.push_back(b.lexer);
      words.push_back(b.parser);
      words.push_back(b.guard.empty() ? 0 : 1);
      if (b.guard.empty()) continue;
      words.push_back(b.guard.size());
      for (const PruneMemory& p : b.guard) {
        words.push_back(p.coordinate);
        words.push_back(p.terminal);
      }
    }
  }
  return absl::HashOf(absl::MakeConstSpan(words));
}

FullWalkManyCursor as_cursor(FullWalkManyState s) {
  if (auto* c = std::get_if<CompactBranches>(&s)) return *c;
  return std::move(std::get<BranchList>(s));
}

}  // namespace

FullWalkManyState full_walk_many_state_from_branches(BranchList list) {
  if (list.size() == 3 && list[0].parser == list[1].parser && list[1].parser == list[2].parser &&
      std::all_of(list.begin(), list.end(), [](const FullWalkBranch& b) { return b.guard.empty(); }))
    return CompactBranches{{list[0].lexer, list[1].lexer, list[2].lexer}, list[0].parser};
  return list;
}

FullWalkManyCursor FullWalkManyTransitionMemo::hold(FullWalkManyState state) {
  if (limit_ == 0 || !eligible(state)) return as_cursor(std::move(state));
  const std::uint64_t h = state_hash(state);
  auto it = index_.find(h);
  if (it != index_.end())
    for (HeldId id : it->second) {
      if (id >= states_.size()) fail_internal_invariant("dense walk transition memo names an id it does not hold");
      if (states_[id] == state) return id;
    }
  if (states_.size() >= limit_) return as_cursor(std::move(state));
  const auto id = static_cast<HeldId>(states_.size());
  states_.push_back(std::move(state));
  std::array<HeldId, 256> row;
  row.fill(kNoTransition);
  rows_.push_back(row);
  self_loop_bytes_.push_back({});
  index_[h].push_back(id);
  return id;
}

void FullWalkManyTransitionMemo::record_transition(HeldId from, std::uint8_t byte, HeldId to) {
  rows_.at(from)[byte] = to;
}

bool FullWalkManyTransitionMemo::is_self_loop(HeldId id, std::uint8_t byte) const {
  return (self_loop_bytes_.at(id)[byte / 64] >> (byte % 64)) & 1u;
}

void FullWalkManyTransitionMemo::record_self_loop(HeldId id, std::uint8_t byte) {
  self_loop_bytes_.at(id)[byte / 64] |= std::uint64_t{1} << (byte % 64);
}

void clone_from(FullWalkManyCursor& dst, const FullWalkManyCursor& src) {
  if (const auto* s = std::get_if<HeldId>(&src))
    if (auto* d = std::get_if<HeldId>(&dst)) {
      *d = *s;
      return;
    }
  dst = src;
}

void FullWalkManyStack::save(std::size_t depth, const FullWalkManyCursor& cursor) {
  if (slots_.size() <= depth) slots_.resize(depth + 1);
  if (slots_[depth]) {
    clone_from(*slots_[depth], cursor);
  } else {
    slots_[depth] = cursor;
  }
}

const FullWalkManyCursor& FullWalkManyStack::at(std::size_t depth) const {
  if (!has(depth)) fail_internal_invariant("a Many lexer-stack entry must have a saved correlated frontier");
  return *slots_[depth];
}

void full_walk_commit_deferred_positive(std::span<const std::uint32_t> word_offsets,
                                        std::span<const mask_vocab::WordMask> word_masks, DeferredOutput& d,
                                        std::span<std::uint32_t> out) {
  for (std::uint64_t m : d.allowed_markers) mask_vocab::or_token_marker(m, out, word_offsets, word_masks);
  d.allowed_markers.clear();
  d.rejected_markers.clear();
  d.dead_subtrees.clear();
  d.deferring = false;
  d.direct = true;
}

}  // namespace kestrum::dynamic_mask::full_walk_dense
