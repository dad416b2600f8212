// ParserStateMap: the live parse configurations of one sequence, keyed by
// tokenizer (lexer) state.
//
// Entries (lexer state, stack set) stay in ascending unsigned key order;
// the commit engine may leave equal keys side by side for a while, and
// `insert`, `merge_insert` and `normalize_duplicate_keys` collapse them
// (their stack sets merged with `merge_upper`). Up to 64 entries are held
// inline. An empty map is a rejected sequence. Stack sets are immutable
// shared graphs, so copying the map shares them. One owner at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "glr/parser_union.h"

namespace kestrum::constraint {

using glr::ParseGss;

class ParserStateMap {
 public:
  using Entry = std::pair<std::uint32_t, ParseGss>;
  using Entries = absl::InlinedVector<Entry, 64>;

  ParserStateMap() = default;

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const Entry& operator[](std::size_t i) const { return entries_[i]; }
  Entry& operator[](std::size_t i) { return entries_[i]; }
  Entries::const_iterator begin() const { return entries_.begin(); }
  Entries::const_iterator end() const { return entries_.end(); }
  const Entries& pair_refs() const { return entries_; }

  // [lo, hi): the entries whose key equals `key`.
  std::pair<std::size_t, std::size_t> equal_range(std::uint32_t key) const;
  std::vector<ParseGss> values_for_key(std::uint32_t key) const;
  std::vector<std::uint32_t> keys() const;
  std::vector<ParseGss> values() const;

  // Replaces the stack set of `key` (removing its repeats); returns the
  // previous stacks of the key merged in entry order, or none when the key
  // was absent (then the entry is inserted in order).
  std::optional<ParseGss> insert(std::uint32_t key, ParseGss stacks);
  // Merges every entry of `key` into `stacks` and leaves one entry.
  void merge_insert(std::uint32_t key, ParseGss stacks);
  // Collapses adjacent equal keys (each key then holds the merge of its
  // former entries).
  void normalize_duplicate_keys();
  // Keeps the entries for which `keep(key, stacks)` holds, in order.
  void retain(const std::function<bool(std::uint32_t, const ParseGss&)>& keep);

  // Raw access for the commit engine: appends without ordering (callers
  // restore the order, e.g. with normalize_duplicate_keys) and clears.
  void push_back(std::uint32_t key, ParseGss stacks) {
    entries_.emplace_back(key, std::move(stacks));
  }
  void clear() { entries_.clear(); }
  Entries take() {
    Entries out = std::move(entries_);
    entries_.clear();
    return out;
  }

  // "{0: LeveledGSS { .. }, 5: ..}" in entry order.
  std::string debug_string() const;

 private:
  Entries entries_;
};

// The union of two stack sets: an empty operand gives the other one.
ParseGss merge_stack_sets(const ParseGss& a, const ParseGss& b);

}  // namespace kestrum::constraint
