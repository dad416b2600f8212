// The branch-set transition cache. Entry: walk_transition_cache.h.
#include "dynamic_mask/walk_transition_cache.h"

#include <algorithm>
#include <bit>

#include "absl/hash/hash.h"
#include "base/diag.h"
#include "base/env.h"

namespace kestrum::dynamic_mask {

FullWalkManyTransitionCache::FullWalkManyTransitionCache(std::uint32_t max_states, bool mark_two_branch_sets,
                                                         bool mark_one_branch_sets) {
  reset(max_states, mark_two_branch_sets, mark_one_branch_sets);
}

void FullWalkManyTransitionCache::reset(std::uint32_t max_states, bool mark_two_branch_sets,
                                        bool mark_one_branch_sets) {
  reset(max_states, mark_two_branch_sets, mark_one_branch_sets,
        env_present("KESTRUM_PROFILE_DYNAMIC_CONFIG_TRANSITIONS"));
}

void FullWalkManyTransitionCache::reset(std::uint32_t max_states, bool mark_two_branch_sets,
                                        bool mark_one_branch_sets, bool profile) {
  max_states_ = std::min(max_states, kMaxStatesLimit);
  mark_two_ = mark_two_branch_sets;
  mark_one_ = mark_one_branch_sets;
  profile_ = profile;
  counters_ = Counters{};
  // Empties the index: at its old size slot by slot (a walk holds few
  // sets beside the slots of a large bound), else anew.
  const std::size_t slots = max_states_ == 0 ? 0 : std::bit_ceil(std::size_t{2} * max_states_);
  if (slots_.size() == slots) {
    const std::size_t mask = slots - 1;
    for (std::uint32_t h = 0; h < states_.size(); ++h) {
      std::size_t i = hashes_[h] & mask;
      while (slots_[i] != h) i = (i + 1) & mask;
      slots_[i] = kEmptySlot;
    }
  } else {
    slots_.assign(slots, kEmptySlot);
  }
  held_units_ = 0;
  states_.clear();
  if (states_.capacity() < max_states_) states_.reserve(max_states_);
  hashes_.clear();
  rows_.clear();
  loop_bytes_.clear();
  exit_bytes_.clear();
  self_loop_.clear();
  irregular_.clear();
  boundary_.clear();
}

void FullWalkManyTransitionCache::report() const {
  if (!profile_ || max_states_ == 0) return;
  DiagLine(Channel::Profile, "many_product_cache")
      .kv("states", states_.size())
      .kv("calls", counters_.calls)
      .kv("hits", counters_.hits)
      .kv("misses", counters_.misses)
      .kv("exhausted", counters_.exhausted)
      .kv("max_branches", counters_.max_branches)
      .emit();
}

bool FullWalkManyTransitionCache::is_irregular(const BranchList& set) const {
  const std::size_t n = set.size();
  if ((mark_one_ && n == 1) || (mark_two_ && n == 2)) return true;
  for (const FullWalkBranch& b : set)
    if (!b.guard.empty() || (n >= 3 && b.parser != set[0].parser)) return true;
  return false;
}

std::optional<std::uint32_t> FullWalkManyTransitionCache::intern(const BranchList& set) {
  if (slots_.empty()) return std::nullopt;
  const std::size_t hash = absl::HashOf(set);
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = hash & mask;
  for (; slots_[i] != kEmptySlot; i = (i + 1) & mask) {
    const std::uint32_t h = slots_[i];
    if (hashes_[h] == hash && states_[h] == set) return h;
  }
  std::size_t units = set.size();
  for (const FullWalkBranch& b : set) units += b.guard.size();
  if (states_.size() >= max_states_ || held_units_ + units > kMaxHeldUnits) return std::nullopt;
  held_units_ += units;
  const auto h = static_cast<std::uint32_t>(states_.size());
  slots_[i] = h;
  states_.push_back(set);
  hashes_.push_back(hash);
  std::array<std::uint16_t, 256>& row = rows_.emplace_back();
  row.fill(kUnknownCell);
  loop_bytes_.push_back({});
  exit_bytes_.push_back({});
  self_loop_.push_back(0);
  irregular_.push_back(is_irregular(set) ? 1 : 0);
  boundary_.push_back(kBoundaryUnknown);
  return h;
}

void FullWalkManyTransitionCache::record(std::uint32_t h, std::uint8_t byte, std::uint16_t to) {
  rows_.at(h)[byte] = to;
  if (to == h) {
    self_loop_[h] = 1;
    add_byte(loop_bytes_[h], byte);
  } else {
    add_byte(exit_bytes_[h], byte);
  }
}

}  // namespace kestrum::dynamic_mask
