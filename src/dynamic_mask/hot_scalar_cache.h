// The hot-scalar cache: walk-table coordinates interned as one-byte codes,
// each with a 256-code row of successors, so that a walk stepping one
// plain coordinate reads one byte per step.
//
// A row cell is the successor's code (0-252), kHotEscape (the successor
// ends a terminal, found no code or may not be held: step it through the
// table), kHotDead, or kHotUnknown (not read yet). Codes name coordinates
// of one table, so a cache answers only for the walk (or, persisted, the
// lexer) it was filled for: every user clears it or keys it soundly.
//
// Used by the dense walk's hot lane (hot_lane.h) and the generic walk's
// hot-scalar lane (hot_scalar_edges.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "dynamic_mask/thread_scratch.h"
#include "dynamic_mask/walk_tables.h"

namespace kestrum::dynamic_mask {

inline constexpr std::uint8_t kHotEscape = 253;
inline constexpr std::uint8_t kHotDead = 254;
inline constexpr std::uint8_t kHotUnknown = 255;
inline constexpr std::size_t kHotSlots = 253;

class FullWalkHotScalarCache {
 public:
  FullWalkHotScalarCache() {
    states_.reserve(kHotSlots);
    rows_.reserve(kHotSlots);
  }

  // The state's code: the one it holds, or the next free one with a fresh
  // row of kHotUnknown; none once 253 states are held.
  std::optional<std::uint8_t> intern(std::uint32_t state) {
    if (auto it = index_.find(state); it != index_.end()) return it->second;
    if (states_.size() >= kHotSlots) return std::nullopt;
    const auto slot = static_cast<std::uint8_t>(states_.size());
    states_.push_back(state);
    rows_.emplace_back().fill(kHotUnknown);
    index_.emplace(state, slot);
    return slot;
  }
  std::size_t size() const { return states_.size(); }
  std::uint32_t state(std::uint8_t slot) const { return states_[slot]; }
  std::span<const std::uint32_t> states() const { return states_; }
  std::uint8_t cell(std::uint8_t slot, std::uint8_t byte) const { return rows_[slot][byte]; }
  void set_cell(std::uint8_t slot, std::uint8_t byte, std::uint8_t code) { rows_[slot][byte] = code; }
  // Forgets every state, keeping the storage.
  void clear() {
    states_.clear();
    rows_.clear();
    index_.clear();
    misses = 0;
    slow = 0;
  }

  std::uint64_t misses = 0;  // cells filled
  std::uint64_t slow = 0;    // cells that became kHotEscape

 private:
  std::vector<std::uint32_t> states_;
  std::vector<std::array<std::uint8_t, 256>> rows_;
  absl::flat_hash_map<std::uint32_t, std::uint8_t> index_;
};

// This thread's hot-scalar cache storage, cleared, for one walk (a walk
// that starts while another holds it gets storage of its own).
class HotScalarCacheLease {
 public:
  HotScalarCacheLease() { scratch_->clear(); }
  FullWalkHotScalarCache& get() { return scratch_.get(); }

 private:
  ThreadScratch<FullWalkHotScalarCache> scratch_;
};

// Fills cell (slot, byte) from the table and returns it: kHotDead for a
// dead cell, kHotEscape for a target ending a terminal, one that found no
// code or one `holdable` refuses, else the target's code. A slot not held
// gives kHotEscape and changes nothing.
template <class Table, class Holdable = bool (*)(std::uint32_t)>
[[gnu::noinline]] std::uint8_t hot_scalar_transition_miss(
    FullWalkHotScalarCache& hot, Table& table, std::uint8_t slot, std::uint8_t byte,
    Holdable holdable = [](std::uint32_t) { return true; }) {
  if (slot >= hot.size()) return kHotEscape;
  const WalkCell c = table.cell(hot.state(slot), byte);
  std::uint8_t code;
  if (c.dead()) {
    code = kHotDead;
  } else if (c.finalizer) {
    code = kHotEscape;
    ++hot.slow;
  } else if (const std::optional<std::uint8_t> t = holdable(c.target) ? hot.intern(c.target) : std::nullopt) {
    code = *t;
  } else {
    code = kHotEscape;
    ++hot.slow;
  }
  ++hot.misses;
  hot.set_cell(slot, byte, code);
  return code;
}

}  // namespace kestrum::dynamic_mask
