// CompressedStateSet: the sparse key form of a set of automaton states, used
// as the key of the determinization's state table.
//
// Holds the non-zero 64-bit words of a dense state set as (word index, word)
// pairs, strictly ascending by word index (state s is bit s % 64 of the word
// with index s / 64), plus an order-independent 64-bit content hash: the XOR
// over all pairs of pair_hash(index, word). Because the pairs are sorted and
// zero words are left out, equal state sets give identical pair lists, and
// equality compares the hash, the pair count and the pairs.
//
// Built from a SparseStateSet accumulator (optionally masked by a dense word
// array, e.g. the states worth keeping) or from loose pairs. The hash is
// accumulated while the pairs are gathered, before they are sorted.
// Immutable once built except through the `reuse_*` refills, which keep the
// pair buffer. A plain value without internal synchronisation.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vocab/sparse_state_set.h"

namespace kestrum {

class CompressedStateSet {
 public:
  struct Pair {
    std::uint32_t index;  // word index
    std::uint64_t bits;   // the word; never 0 inside a set
    friend bool operator==(const Pair&, const Pair&) = default;
  };

  // The hash contribution of one pair: (index * 0x517cc1b727220a95) XOR
  // (bits * 0x9e3779b97f4a7c15), products modulo 2^64.
  static constexpr std::uint64_t pair_hash(std::uint32_t index, std::uint64_t bits) {
    return (std::uint64_t{index} * 0x517cc1b727220a95ULL) ^ (bits * 0x9e3779b97f4a7c15ULL);
  }

  // The empty set (no pairs, hash 0).
  CompressedStateSet() = default;

  // The touched words of `s`, zero words left out.
  static CompressedStateSet from_sparse(const SparseStateSet& s);
  // The touched words of `s` ANDed with mask[index] (a missing mask word
  // counts as 0), zero results left out.
  static CompressedStateSet from_sparse_masked(const SparseStateSet& s,
                                               std::span<const std::uint64_t> mask);
  // Refills this set from `s` (masked or not), keeping the pair buffer.
  void reuse_from_sparse(const SparseStateSet& s);
  void reuse_from_sparse_masked(const SparseStateSet& s, std::span<const std::uint64_t> mask);
  // From pairs in any order: words of a repeated index are ORed together and
  // zero words are dropped.
  static CompressedStateSet from_pairs(std::span<const Pair> pairs);
  // From state ids in any order, repeats harmless.
  static CompressedStateSet from_states(std::span<const std::uint32_t> states);

  std::uint64_t hash() const { return hash_; }
  std::span<const Pair> pairs() const { return pairs_; }
  std::size_t pair_count() const { return pairs_.size(); }
  bool is_empty() const { return pairs_.empty(); }
  // Number of member states.
  std::uint64_t count_ones() const;
  bool contains(std::uint32_t state) const;

  // Calls f(state) for every member, ascending.
  template <class F>
  void for_each_state(F&& f) const {
    for (const Pair& p : pairs_) {
      std::uint64_t bits = p.bits;
      while (bits != 0) {
        f(static_cast<std::uint32_t>(std::uint64_t{p.index} * 64 +
                                     static_cast<std::uint64_t>(std::countr_zero(bits))));
        bits &= bits - 1;
      }
    }
  }
  // ORs every pair into `acc` (its domain must cover the word indices).
  void or_into(SparseStateSet& acc) const {
    for (const Pair& p : pairs_) acc.or_word(p.index, p.bits);
  }

  friend bool operator==(const CompressedStateSet& a, const CompressedStateSet& b) {
    return a.hash_ == b.hash_ && a.pairs_ == b.pairs_;
  }

  template <class H>
  friend H AbslHashValue(H h, const CompressedStateSet& s) {
    return H::combine(std::move(h), s.hash_, s.pairs_.size());
  }

 private:
  // Gathers the touched words of `s` through `mask_word`, then sorts.
  template <class MaskWord>
  void fill(const SparseStateSet& s, MaskWord&& mask_word);
  void sort_if_needed();

  std::vector<Pair> pairs_;
  std::uint64_t hash_ = 0;
};

}  // namespace kestrum
