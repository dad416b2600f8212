// TerminalsDisallowed: the path accumulator of parse stacks, a finite set of
// (parser state, terminal id) pairs; a pair says that, while the stack stood
// in that state, lookahead excluded that terminal. Also the `Merge` interface
// (`merge`, `subsumes`) that the graph-structured stack asks of its
// accumulator types, and `EmptyAcc`, the accumulator that carries nothing.
//
// Representation by size, always canonical: 0 pairs `Empty`, 1 pair `One`,
// 2 to 4 pairs `Few` (inline, sorted by state then terminal), 5 or more
// `Many` (a shared immutable ordered map state -> ordered terminal set). So
// the common cases allocate nothing and the large case is shared by every
// stack that carries it. Equality and hashing depend on the set of pairs
// only, never on the representation.
//
// Built and queried by the GLR parser, the commit engine and mask filling; the
// stack operations copy, compare, merge and hash values without looking
// inside. Values are immutable: every operation returns a new value. A `Many`
// map is read-only once wrapped and is shared across threads through an
// atomic reference count; no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "absl/container/btree_map.h"
#include "absl/container/btree_set.h"
#include "absl/container/inlined_vector.h"
#include "absl/hash/hash.h"

namespace kestrum::glr {

// (state, terminal).
using TerminalPair = std::pair<std::uint32_t, std::uint32_t>;
using TerminalPairs = absl::InlinedVector<TerminalPair, 4>;
using TerminalSet = absl::btree_set<std::uint32_t>;
using TerminalsDisallowedMap = absl::btree_map<std::uint32_t, TerminalSet>;

class TerminalSetRef;

// Iterator over the terminals of a `TerminalSetRef`, ascending.
class TerminalSetIter {
 public:
  using value_type = std::uint32_t;
  using reference = std::uint32_t;
  using pointer = void;
  using difference_type = std::ptrdiff_t;
  using iterator_category = std::input_iterator_tag;

  TerminalSetIter() = default;
  std::uint32_t operator*() const;
  TerminalSetIter& operator++();
  TerminalSetIter operator++(int) {
    TerminalSetIter t = *this;
    ++*this;
    return t;
  }
  friend bool operator==(const TerminalSetIter& a, const TerminalSetIter& b);

 private:
  friend class TerminalSetRef;
  enum class Kind : std::uint8_t { kSingle, kPairs, kSet };
  Kind kind_ = Kind::kSingle;
  std::uint32_t single_ = 0;
  bool single_done_ = true;
  const TerminalPair* pair_ = nullptr;
  TerminalSet::const_iterator set_it_{};
};

// A borrowed view of the terminals of one state: `Single` (the one pair of a
// `One` value), `Pairs` (a run of pairs of a `Few` value, all with that state)
// or `Set` (the set of a `Many` value). Valid while the accumulator it came
// from lives.
class TerminalSetRef {
 public:
  enum class Kind : std::uint8_t { Single, Pairs, Set };

  static TerminalSetRef single(std::uint32_t terminal);
  static TerminalSetRef pairs(std::span<const TerminalPair> run);
  static TerminalSetRef set(const TerminalSet& set);

  Kind kind() const { return kind_; }
  bool contains(std::uint32_t terminal) const;
  // Number of terminals.
  std::size_t size() const;
  TerminalSetIter begin() const;
  TerminalSetIter end() const;

 private:
  TerminalSetRef() = default;
  Kind kind_ = Kind::Single;
  std::uint32_t single_ = 0;
  std::span<const TerminalPair> pairs_;
  const TerminalSet* set_ = nullptr;
};

class TerminalsDisallowed {
 public:
  struct Empty {};
  struct One {
    std::uint32_t state;
    std::uint32_t terminal;
  };
  struct Few {
    TerminalPairs pairs;  // 2..4, sorted, distinct
  };
  struct Many {
    std::shared_ptr<const TerminalsDisallowedMap> map;  // 5 or more pairs
  };
  using Repr = std::variant<Empty, One, Few, Many>;

  // The empty accumulator.
  TerminalsDisallowed() = default;

  const Repr& repr() const { return repr_; }

  // The terminals of `state`, or none when it carries none.
  std::optional<TerminalSetRef> get(std::uint32_t state) const;
  // Number of distinct states that carry terminals (not the number of pairs).
  std::size_t len() const;
  // Total number of pairs.
  std::size_t pair_count() const;
  bool empty() const { return std::holds_alternative<Empty>(repr_); }

  // One entry per state, states ascending.
  struct Entry {
    std::uint32_t state;
    TerminalSetRef terminals;
  };
  class Iter {
   public:
    using value_type = Entry;
    using reference = Entry;
    using pointer = void;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::input_iterator_tag;

    Iter() = default;
    Entry operator*() const;
    Iter& operator++();
    Iter operator++(int) {
      Iter t = *this;
      ++*this;
      return t;
    }
    friend bool operator==(const Iter& a, const Iter& b) {
      return a.owner_ == b.owner_ && a.pos_ == b.pos_ && a.map_it_ == b.map_it_;
    }

   private:
    friend class TerminalsDisallowed;
    const TerminalsDisallowed* owner_ = nullptr;
    std::size_t pos_ = 0;  // One: 0/1; Few: index of the run's first pair
    TerminalsDisallowedMap::const_iterator map_it_{};
  };
  // Range over the entries: `for (auto [state, terms] : acc.iter())`.
  struct Range {
    Iter b, e;
    Iter begin() const { return b; }
    Iter end() const { return e; }
  };
  Range iter() const;

  // A new accumulator with (state, terminal) added.
  TerminalsDisallowed with_insert(std::uint32_t state, std::uint32_t terminal) const;
  // The same, when the result stays inline (at most 4 pairs, not `Many`).
  std::optional<TerminalsDisallowed> try_with_insert_inline(std::uint32_t state,
                                                            std::uint32_t terminal) const;
  // The union, when both operands and the result are inline.
  std::optional<TerminalsDisallowed> try_merge_inline(const TerminalsDisallowed& other) const;
  // The terminals recorded at `from`, moved to every state of `to` (pairs of
  // other states are dropped); none when that does not fit inline or this
  // value is `Many`. Empty `to` or no terminals at `from` give the empty value.
  std::optional<TerminalsDisallowed> try_remap_single_state_inline(
      std::uint32_t from, std::span<const std::uint32_t> to) const;

  // Canonical value from pairs in any order, duplicates allowed; at most 4
  // distinct pairs.
  static TerminalsDisallowed from_inline_pairs(TerminalPairs pairs);
  // Canonical value from a map (taken over). Sets must be non-empty.
  static TerminalsDisallowed from_map(TerminalsDisallowedMap map);
  // A new, independent map holding the pairs.
  TerminalsDisallowedMap to_map() const;

  bool is_subset_of(const TerminalsDisallowed& other) const;

  // True when both are `Many` values sharing one map (cheap identity test).
  bool shares_map_with(const TerminalsDisallowed& other) const;

  friend bool operator==(const TerminalsDisallowed& a, const TerminalsDisallowed& b);

  // Entry by entry in ascending state order: the state, its terminals
  // ascending, the number of terminals (u64); then `len` (u64).
  template <class H>
  friend H AbslHashValue(H h, const TerminalsDisallowed& a) {
    for (const Entry& e : a.iter()) {
      h = H::combine(std::move(h), e.state);
      for (std::uint32_t t : e.terminals) h = H::combine(std::move(h), t);
      h = H::combine(std::move(h), static_cast<std::uint64_t>(e.terminals.size()));
    }
    return H::combine(std::move(h), static_cast<std::uint64_t>(a.len()));
  }
  std::size_t hash() const { return absl::Hash<TerminalsDisallowed>{}(*this); }

  // An equal value (for `Many`, sharing the map).
  TerminalsDisallowed clone() const { return *this; }

  // "TerminalsDisallowed(Empty)", "TerminalsDisallowed(One { state: 3,
  // terminal: 1 })", "TerminalsDisallowed(Few([(3, 1), (3, 2)]))",
  // "TerminalsDisallowed(Many({3: {1, 2}, 7: {1}}))".
  std::string debug_string() const;
  friend std::ostream& operator<<(std::ostream& os, const TerminalsDisallowed& a);

 private:
  explicit TerminalsDisallowed(Repr r) : repr_(std::move(r)) {}
  // The pairs of an inline value (empty for `Many`).
  TerminalPairs inline_pairs() const;

  Repr repr_;
};

// The `Merge` interface of accumulators. `merge(a, b)`: the accumulator of a
// path set holding both, commutative, associative and idempotent in content.
// `subsumes(a, b)`: true only when merging b into a gives a value equal to a
// (the stack operations then keep a's node); must be cheap.
TerminalsDisallowed merge(const TerminalsDisallowed& a, const TerminalsDisallowed& b);
// Exact: b `is_subset_of` a.
bool subsumes(const TerminalsDisallowed& a, const TerminalsDisallowed& b);

// The default of the interface for accumulator types that define no
// `subsumes` of their own: never subsumes (the stack operations then always
// build the merged node).
template <class A>
bool subsumes(const A&, const A&) {
  return false;
}

// The accumulator that carries nothing, for stacks whose paths need no
// annotation. All values are equal; merging is trivial.
struct EmptyAcc {
  friend bool operator==(EmptyAcc, EmptyAcc) { return true; }
  template <class H>
  friend H AbslHashValue(H h, EmptyAcc) {
    return h;
  }
  friend std::ostream& operator<<(std::ostream& os, EmptyAcc);
};
inline EmptyAcc merge(const EmptyAcc&, const EmptyAcc&) { return {}; }
inline bool subsumes(const EmptyAcc&, const EmptyAcc&) { return true; }

}  // namespace kestrum::glr

template <>
struct std::hash<kestrum::glr::TerminalsDisallowed> {
  std::size_t operator()(const kestrum::glr::TerminalsDisallowed& a) const { return a.hash(); }
};
template <>
struct std::hash<kestrum::glr::EmptyAcc> {
  std::size_t operator()(kestrum::glr::EmptyAcc) const { return 0; }
};
