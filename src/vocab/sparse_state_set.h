// SparseStateSet: a dense array of u64 words over a fixed state domain that
// remembers which words it touched, so that a mostly empty set over many
// states can be read and cleared in time proportional to what was set.
//
// State s is bit s % 64 of word s / 64. Each word that turns non-zero is
// appended to `touched()` once, in the order in which that happened;
// `clear()` zeroes only those words. Determinization keeps one per byte
// class as its per-step accumulator and turns it into a CompressedStateSet
// (compressed_state_set.h).
//
// A plain value without internal synchronisation; one owner at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kestrum {

class SparseStateSet {
 public:
  SparseStateSet() = default;
  // The empty set over states 0 .. state_count - 1: ceil(state_count / 64)
  // zero words.
  explicit SparseStateSet(std::size_t state_count);

  std::size_t word_count() const { return words_.size(); }

  // word[w] |= bits, recording w when it turns non-zero. A word index past
  // the domain is an internal invariant failure.
  void or_word(std::uint32_t w, std::uint64_t bits) {
    if (w >= words_.size()) fail_word_index(w);
    std::uint64_t& word = words_[w];
    if (word == 0 && bits != 0) touched_.push_back(w);
    word |= bits;
  }
  // Adds state s (an index past the domain is an internal invariant failure).
  void insert(std::uint32_t s) { or_word(s / 64, std::uint64_t{1} << (s % 64)); }
  // False for states past the domain.
  bool contains(std::uint32_t s) const {
    const std::size_t w = s / 64;
    return w < words_.size() && ((words_[w] >> (s % 64)) & 1) != 0;
  }
  // Word w, 0 past the domain.
  std::uint64_t word(std::uint32_t w) const { return w < words_.size() ? words_[w] : 0; }

  // Indices of the non-zero words, in the order they became non-zero.
  std::span<const std::uint32_t> touched() const { return touched_; }
  std::span<const std::uint64_t> words() const { return words_; }

  bool is_empty() const { return touched_.empty(); }
  // Number of member states.
  std::uint64_t count_ones() const;

  // Zeroes the touched words and empties the list; the domain stays.
  void clear() {
    for (std::uint32_t w : touched_) words_[w] = 0;
    touched_.clear();
  }

 private:
  [[noreturn]] void fail_word_index(std::uint32_t w) const;

  std::vector<std::uint64_t> words_;
  std::vector<std::uint32_t> touched_;
};

}  // namespace kestrum
