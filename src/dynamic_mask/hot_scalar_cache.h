// The hot-scalar cache: lexer positions interned as one-byte codes, each
// with a 256-code row of successors, so that a walk stepping one plain
// position reads one byte per step.
//
// A row cell is the successor's code (0-252), kHotEscape (the successor
// ends a terminal, found no code or may not be held: step it through the
// table), kHotDead, or kHotUnknown (not read yet). A code once written
// changes only from kHotUnknown to its final value.
//
// Users: the configuration table (walk_tables.h) holds plain lexer states
// under hot-slot coordinates, and the generic walk's hot-scalar lane
// (hot_scalar_edges.h) reads the table's rows; the dense walk's hot lane
// (hot_lane.h) holds coordinates of its own table for one walk. Codes name
// positions of one lexer (or one table), so a cache answers only for the
// walk (or, persisted, the lexer) it was filled for: every user clears it
// or keys it soundly.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "dynamic_mask/thread_scratch.h"
#include "tokenizer/tokenizer.h"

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

// The hot-scalar cache of one configuration table.
//
// Without persistence (the default) it is this thread's cache storage,
// cleared. With KESTRUM_EXPERIMENT_HOT_SCALAR_PERSIST it is taken out of
// a per-thread store keyed by the lexer and the state's commit generation
// (empty when the store holds no entry for the key), and `hand_back`
// returns it there after a walk that finished; a handle dropped without
// it releases the cache. The lexer is identified by its shared ownership
// record, held weakly by the store: a record cannot be reused while the
// store refers to it, and an entry whose lexer was freed never matches,
// so a lexer built later at a freed lexer's address always misses. The
// store holds at most kHotScalarPersistEntries caches per thread (each at
// most 253 rows of 256 bytes, about 64 KiB), dropping the least recently
// used. Rows depend on nothing but the lexer's transitions and matched
// terminals, so a cache kept for a lexer answers for every constraint and
// vocabulary walked over that lexer.
inline constexpr std::size_t kHotScalarPersistEntries = 8;

class HotScalarCacheHandle {
 public:
  // `persist` is honoured only with a lexer.
  HotScalarCacheHandle(const std::shared_ptr<const tokenizer::Tokenizer>& lexer, std::uint64_t generation,
                       bool persist);
  HotScalarCacheHandle(const HotScalarCacheHandle&) = delete;
  HotScalarCacheHandle& operator=(const HotScalarCacheHandle&) = delete;

  FullWalkHotScalarCache& get() { return persist_ ? *owned_ : lease_->get(); }
  // Whether the cache came from (and goes back to) the thread's store.
  bool persistent() const { return persist_; }
  // Returns a persistent cache to the thread's store under its key,
  // replacing an entry stored there meanwhile; the handle is left with an
  // empty cache. Nothing for a cache that is not persistent.
  void hand_back();

 private:
  bool persist_;
  std::weak_ptr<const tokenizer::Tokenizer> lexer_;
  std::uint64_t generation_ = 0;
  std::optional<FullWalkHotScalarCache> owned_;  // persistent only (a fresh cache reserves its rows)
  std::optional<HotScalarCacheLease> lease_;
};

// Caches taken warm out of the thread stores of this process.
std::uint64_t hot_scalar_persist_hits();

// Fills cell (slot, byte) of a cache holding coordinates of `table` (the
// dense walk's hot lane) and returns it: kHotDead for a dead cell,
// kHotEscape for a target ending a terminal or one that found no code,
// else the target's code. A slot not held gives kHotEscape and changes
// nothing.
template <class Table>
[[gnu::noinline]] std::uint8_t hot_scalar_transition_miss(FullWalkHotScalarCache& hot, Table& table,
                                                          std::uint8_t slot, std::uint8_t byte) {
  if (slot >= hot.size()) return kHotEscape;
  const auto c = table.cell(hot.state(slot), byte);
  std::uint8_t code;
  if (c.dead()) {
    code = kHotDead;
  } else if (c.finalizer) {
    code = kHotEscape;
    ++hot.slow;
  } else if (const std::optional<std::uint8_t> t = hot.intern(c.target)) {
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
