// FullWalkParserCache: the parser side of one vocabulary walk.
//
// Every parse-stack set the walk meets becomes an entry (a u32 id): the
// roots' stacks first, then every set reached by shifting a completed
// terminal. Per entry the cache memoises its children by terminal (a
// one-pair memo in front of the child list), the exact set of terminals
// its stacks admit, and per lexer coordinate whether a token may end there
// (the boundary rule). Entries are only appended; an id stays valid for
// the walk, and so do all memos, because an entry's stacks and the walk
// table's answers are fixed for the walk.
//
// The stacks are advanced exactly as the commit engine advances them, so
// the walk accepts what a commit accepts. Single-threaded: one walk, one
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/inlined_vector.h"
#include "constraint/constraint.h"
#include "glr/parser_union.h"
#include "vocab/bitset.h"

namespace kestrum::dynamic_mask {

inline constexpr std::uint32_t kNoParserEntry = 0xFFFFFFFFu;

class FullWalkParserCache {
 public:
  explicit FullWalkParserCache(const constraint::Constraint& c);

  // A new entry for `stacks` (never merged with an existing one).
  std::uint32_t push_stacks(glr::ParseGss stacks);
  const glr::ParseGss& stacks(std::uint32_t entry) const { return entries_[entry].stacks; }
  std::size_t size() const { return entries_.size(); }

  // The entry after shifting `terminal`, or kNoParserEntry when the stacks
  // reject it. The ignore terminal never moves the parser.
  std::uint32_t advance(std::uint32_t entry, std::uint32_t terminal);

  // The entry holding the union of two entries' stacks (memoised per
  // pair; an entry with itself is itself). Branches that reach one lexer
  // position with equal guards over different stacks travel as one
  // branch on the union, as the commit engine merges the stacks of one
  // lexer state at one position: otherwise splits such as "-" "-" versus
  // "--" inside a run of dashes would multiply the branches without bound.
  std::uint32_t merge(std::uint32_t a, std::uint32_t b);

  // Whether a token may end with the lexer at a coordinate whose possible
  // future terminals are `futures`: the ignore terminal can still follow,
  // or the stacks can shift one of the futures. Memoised per (entry, key).
  bool boundary_allowed(std::uint32_t entry, std::uint32_t coordinate_key, const BitSet& futures);

  const constraint::Constraint& constraint() const { return *c_; }

 private:
  struct Entry {
    glr::ParseGss stacks;
    std::uint32_t last_terminal = 0xFFFFFFFFu;
    std::uint32_t last_child = kNoParserEntry;
    absl::InlinedVector<std::pair<std::uint32_t, std::uint32_t>, 4> children;
  };
  const constraint::Constraint* c_;
  std::optional<std::uint32_t> ignore_;
  std::vector<Entry> entries_;
  absl::flat_hash_map<std::uint64_t, bool> boundary_;
  absl::flat_hash_map<std::uint64_t, std::uint32_t> merged_;
};

}  // namespace kestrum::dynamic_mask
