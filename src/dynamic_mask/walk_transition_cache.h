// FullWalkManyTransitionCache: the branch sets of one walk under small
// handles, with their byte transitions.
//
// A walk meets the same branch set again and again (every token that
// shares a prefix, every sibling subtree that starts in one configuration),
// and stepping a set by a byte forks, shifts and merges branches. The
// cache interns the sets it is given (handle = order of interning) and
// remembers per handle and byte the handle of the successor set, so that a
// transition already taken is one array read. Per handle it also keeps
// whether a token may end in the set, the bytes known to lead back to the
// set itself and the bytes known to lead elsewhere (the dead marker
// included), and whether some byte loops.
//
// Memory is bounded by `max_states` handles, each a 512-byte row, two
// 32-byte byte sets, a few flags and the interned list, and by
// kMaxHeldUnits branches and prune memories over all interned lists (a
// walk's sets can hold thousands of branches). A set met once the cache is
// full is stepped without memo (`step_handle` hands the result back in its
// output list instead of a handle). Every answer is one the
// walk's stepping (full_walk_step_many) gives for the same set and byte,
// which is a function of them within one walk (the parser cache memoises
// every child, merge and restart it hands out), so a cached walk writes the
// words an uncached one writes.
//
// The storage is reused from walk to walk (`reset`); nothing learned in one
// walk answers for another. One walk, one thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "dynamic_mask/walk_kernels.h"

namespace kestrum::dynamic_mask {

class FullWalkManyTransitionCache {
 public:
  // Row cells: not yet computed, or the dead marker; any other value is a
  // successor handle (so handles stay below 0xFFFE).
  static constexpr std::uint16_t kUnknownCell = 0xFFFF;
  static constexpr std::uint16_t kDeadCell = 0xFFFE;
  static constexpr std::uint32_t kMaxStatesLimit = 0xFFFE;
  // The most branches and prune memories all interned sets hold together.
  static constexpr std::size_t kMaxHeldUnits = std::size_t{1} << 16;
  // What `step_handle` answers besides a handle: the successor is dead,
  // or it found no handle and stands in the output list.
  static constexpr std::uint32_t kDeadHandle = 0xFFFFFFFEu;
  static constexpr std::uint32_t kNoHandle = 0xFFFFFFFFu;

  // An empty cache handing out at most `max_states` handles (clamped to
  // 65,534). The marks make one- and two-branch sets irregular; the one
  // mark also lets `step_handle` check a single bare successor against the
  // token boundary. Profiling (its counters and the line printed by
  // `report`) is on when KESTRUM_PROFILE_DYNAMIC_CONFIG_TRANSITIONS is set,
  // read here and at every reset.
  FullWalkManyTransitionCache(std::uint32_t max_states, bool mark_two_branch_sets, bool mark_one_branch_sets);
  // An empty cache of no handles, for reusable scratch: `reset` sizes it.
  FullWalkManyTransitionCache() = default;
  // The index hashes through the cache's own list of sets.
  FullWalkManyTransitionCache(const FullWalkManyTransitionCache&) = delete;
  FullWalkManyTransitionCache& operator=(const FullWalkManyTransitionCache&) = delete;

  // Empties the cache for a new walk with these settings, keeping storage.
  void reset(std::uint32_t max_states, bool mark_two_branch_sets, bool mark_one_branch_sets);
  // The same with profiling given by the caller (a walk passes the switch
  // it read once, so a fill reads no environment).
  void reset(std::uint32_t max_states, bool mark_two_branch_sets, bool mark_one_branch_sets, bool profile);
  // At the end of a walk: the profile line, when profiling and the cache
  // could hold a set.
  void report() const;

  // The handle of `set` (of an equal set interned earlier, or of a copy
  // interned now), or none when the set is new and the cache is full: it
  // holds `max_states` sets, or the set's branches and memories would take
  // it past kMaxHeldUnits.
  std::optional<std::uint32_t> intern(const BranchList& set);
  // Records that `byte` leads handle `h` to the dead marker.
  void store_transition(std::uint32_t h, std::uint8_t byte) { record(h, byte, kDeadCell); }

  std::size_t size() const { return states_.size(); }
  std::uint32_t max_states() const { return max_states_; }
  const BranchList& state(std::uint32_t h) const { return states_.at(h); }
  std::uint16_t cell(std::uint32_t h, std::uint8_t byte) const { return rows_.at(h)[byte]; }
  bool loop_byte(std::uint32_t h, std::uint8_t byte) const { return has_byte(loop_bytes_.at(h), byte); }
  bool exit_byte(std::uint32_t h, std::uint8_t byte) const { return has_byte(exit_bytes_.at(h), byte); }
  bool self_loop(std::uint32_t h) const { return self_loop_.at(h) != 0; }
  bool irregular(std::uint32_t h) const { return irregular_.at(h) != 0; }
  // The memo of `token_boundary_allowed`: none until computed.
  std::optional<bool> boundary(std::uint32_t h) const {
    const std::uint8_t b = boundary_.at(h);
    return b == kBoundaryUnknown ? std::nullopt : std::optional<bool>(b != 0);
  }

  // The successor of a set on `byte`: of handle `h`, or, with `h` equal to
  // kNoHandle, of `*set` (interned first). A known cell answers; otherwise
  // the set is stepped (full_walk_step_many) and the result interned.
  // Returns the successor's handle, kDeadHandle when no branch survives
  // (or, with `boundary_check` on a cache with the one-branch mark, when
  // the one bare branch left can no longer end a token), or kNoHandle when
  // the source or the successor found no handle: the successor then
  // stands in `out` (empty when dead). `out` is scratch otherwise.
  template <class Table>
  std::uint32_t step_handle(std::uint32_t h, const BranchList* set, std::uint8_t byte, std::uint32_t restart,
                            Table& table, FullWalkParserCache& parsers, BranchList& out, bool boundary_check);

  // Whether a token may end with the walk in handle `h`'s set (some
  // branch's lexer may end a token under its stacks; an empty set never),
  // memoised per handle.
  template <class Table>
  bool token_boundary_allowed(std::uint32_t h, Table& table, FullWalkParserCache& parsers);

  // Profile counters (counted only when profiling): step calls, known and
  // unknown cells, steps whose source set found no handle, and the largest
  // source set seen.
  struct Counters {
    std::uint64_t calls = 0;
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
    std::uint64_t exhausted = 0;
    std::uint64_t max_branches = 0;
  };
  const Counters& counters() const { return counters_; }
  bool profiling() const { return profile_; }

 private:
  using ByteSet = std::array<std::uint64_t, 4>;
  static constexpr std::uint8_t kBoundaryUnknown = 2;
  static constexpr std::uint32_t kEmptySlot = 0xFFFFFFFFu;
  static bool has_byte(const ByteSet& s, std::uint8_t b) { return (s[b / 64] >> (b % 64)) & 1u; }
  static void add_byte(ByteSet& s, std::uint8_t b) { s[b / 64] |= std::uint64_t{1} << (b % 64); }
  // rows[h][byte] = to, with the byte sets and the self-loop flag.
  void record(std::uint32_t h, std::uint8_t byte, std::uint16_t to);
  bool is_irregular(const BranchList& set) const;

  std::uint32_t max_states_ = 0;
  bool mark_two_ = false;
  bool mark_one_ = false;
  bool profile_ = false;
  Counters counters_;
  std::size_t held_units_ = 0;
  std::vector<BranchList> states_;  // reserved to max_states_: references stay valid
  std::vector<std::size_t> hashes_;
  std::vector<std::array<std::uint16_t, 256>> rows_;
  std::vector<ByteSet> loop_bytes_, exit_bytes_;
  std::vector<std::uint8_t> self_loop_, irregular_, boundary_;
  // Open addressing over handles, at most half full: a power of two of at
  // least twice max_states_ slots, kEmptySlot where none.
  std::vector<std::uint32_t> slots_;
};

template <class Table>
std::uint32_t FullWalkManyTransitionCache::step_handle(std::uint32_t h, const BranchList* set, std::uint8_t byte,
                                                       std::uint32_t restart, Table& table,
                                                       FullWalkParserCache& parsers, BranchList& out,
                                                       bool boundary_check) {
  if (profile_) {
    ++counters_.calls;
    const std::size_t n = h == kNoHandle ? set->size() : states_.at(h).size();
    if (n > counters_.max_branches) counters_.max_branches = n;
  }
  if (h == kNoHandle) {
    const std::optional<std::uint32_t> held = intern(*set);
    if (!held) {
      if (profile_) ++counters_.exhausted;
      full_walk_step_many(*set, byte, restart, table, parsers, out);
      return kNoHandle;
    }
    h = *held;
  }
  const std::uint16_t known = rows_.at(h)[byte];
  if (known != kUnknownCell) {
    if (profile_) ++counters_.hits;
    return known == kDeadCell ? kDeadHandle : known;
  }
  if (profile_) ++counters_.misses;
  full_walk_step_many(states_[h], byte, restart, table, parsers, out);
  if (out.empty()) {
    store_transition(h, byte);
    return kDeadHandle;
  }
  // One bare branch whose lexer can no longer end a token under its
  // stacks leads nowhere: nothing below it may end a token either.
  bool boundary_known = false;
  if (boundary_check && mark_one_ && out.size() == 1 && out[0].guard.empty()) {
    if (!branch_boundary_allowed(table, parsers, out[0].lexer, out[0].parser)) {
      store_transition(h, byte);
      out.clear();
      return kDeadHandle;
    }
    boundary_known = true;
  }
  const std::optional<std::uint32_t> to = intern(out);
  if (!to) return kNoHandle;
  record(h, byte, static_cast<std::uint16_t>(*to));
  if (boundary_known) boundary_[*to] = 1;
  return *to;
}

template <class Table>
bool FullWalkManyTransitionCache::token_boundary_allowed(std::uint32_t h, Table& table,
                                                         FullWalkParserCache& parsers) {
  std::uint8_t& memo = boundary_.at(h);
  if (memo != kBoundaryUnknown) return memo != 0;
  const bool allowed = token_end_allowed(states_[h], table, parsers);
  memo = allowed ? 1 : 0;
  return allowed;
}

}  // namespace kestrum::dynamic_mask
