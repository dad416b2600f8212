// BitSet: dense set of small unsigned integers over a fixed domain.
//
// A set is made for a domain of `len()` elements, 0 to len() - 1, and keeps
// that domain for its whole life. Element i is bit (i % 64) of word i / 64.
// Sets of token ids, tokenizer states, terminals and parser states are held
// in it; the fixpoint loops of table construction use the in-place unions
// that report, in the same pass, whether anything changed
// (`union_with_changed`) or exactly what was added (`union_with_delta`).
//
// Invariants, kept by every operation:
//   - the word count is ceil(len / 64) (no word at all for len 0);
//   - no bit at or past `len` is set. Operands of another domain are read
//     over the common word prefix and their elements outside this set's
//     domain never enter it, so `contains`, `count_ones`, `is_zero` and
//     iteration always agree. Writers through `words_mut()` must keep this.
//
// With operands of equal domain (the normal case) every operation is the
// exact set operation. With an operand of another domain, words past the
// shorter word list are treated as zero on the other side: unions and
// differences keep self's further words, intersections clear them, and
// `is_subset` requires them to be empty.
//
// Up to 64 elements the one word is held inline: such sets are made, copied
// and dropped without heap allocation. A plain value with no internal
// synchronisation: concurrent reads are safe, a mutation needs exclusive
// access.
//
// Stored forms: the binary form (u64 word count, the words, u64 len; all
// little-endian) inside saved structures, and a read-only JSON form
// ({"words": [...], "len": n} or [words, len]) inside the lexer's JSON wire
// forms.
#pragma once


#include <bit>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "absl/container/inlined_vector.h"
#include "base/alloc.h"
#include "base/bytes.h"
#include "base/error.h"

namespace kestrum {

// Iterator over the set bits of one word, lowest first.
struct BitIter {
  std::uint64_t bits = 0;  // bits still to be yielded
  std::uint64_t base = 0;  // element index of bit 0 (64 x the word's index)

  bool done() const { return bits == 0; }
  // Precondition: !done().
  std::uint64_t next() {
    const std::uint64_t i = base + static_cast<std::uint64_t>(std::countr_zero(bits));
    bits &= bits - 1;
    return i;
  }
};

class BitSet {
 public:
  // Heap words (domains over 64 elements) come from the library allocator.
  using Words = absl::InlinedVector<std::uint64_t, 1, Allocator<std::uint64_t>>;

  // Ascending iterator over the members; walks the words and allocates
  // nothing. Invalidated by any change to the set's words.
  class OnesIterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::uint64_t;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::uint64_t;

    OnesIterator() = default;
    std::uint64_t operator*() const {
      return cur_.base + static_cast<std::uint64_t>(std::countr_zero(cur_.bits));
    }
    OnesIterator& operator++() {
      cur_.bits &= cur_.bits - 1;
      if (cur_.bits == 0) advance(next_word_);
      return *this;
    }
    OnesIterator operator++(int) {
      OnesIterator t = *this;
      ++*this;
      return t;
    }
    friend bool operator==(const OnesIterator& a, const OnesIterator& b) {
      return a.cur_.bits == b.cur_.bits && a.next_word_ == b.next_word_;
    }

   private:
    friend class BitSet;
    OnesIterator(const std::uint64_t* words, std::size_t n, std::size_t from)
        : words_(words), n_(n) {
      advance(from);
    }
    // Loads the first non-zero word at or after index j; the end state is
    // (bits 0, next_word_ n).
    void advance(std::size_t j) {
      while (j < n_ && words_[j] == 0) ++j;
      if (j == n_) {
        cur_ = BitIter{};
        next_word_ = n_;
        return;
      }
      cur_ = BitIter{words_[j], static_cast<std::uint64_t>(j) * 64};
      next_word_ = j + 1;
    }

    const std::uint64_t* words_ = nullptr;
    std::size_t n_ = 0;
    std::size_t next_word_ = 0;
    BitIter cur_;
  };

  struct OnesRange {
    OnesIterator b, e;
    OnesIterator begin() const { return b; }
    OnesIterator end() const { return e; }
  };

  // The empty set of domain 0.
  BitSet() = default;
  // The empty set of domain `len`: ceil(len / 64) zero words.
  explicit BitSet(std::uint64_t len);

  // Every element of the domain.
  static BitSet all(std::uint64_t len);
  // The ids below `len`; larger ids are skipped, repeats are harmless.
  static BitSet from_sparse_u32(std::uint64_t len, std::span<const std::uint32_t> ids);
  // A copy of `words`, or none when their count is not ceil(len / 64) or a
  // bit at or past `len` is set.
  static std::optional<BitSet> from_dense_words(std::uint64_t len,
                                                std::span<const std::uint64_t> words);

  std::uint64_t len() const { return len_; }

  // Membership; false for i >= len().
  bool get(std::uint64_t i) const {
    return i < len_ && ((words_[i >> 6] >> (i & 63)) & 1) != 0;
  }
  bool contains(std::uint64_t i) const { return get(i); }

  bool is_zero() const;
  bool is_empty() const { return is_zero(); }
  std::uint64_t count_ones() const;

  std::span<const std::uint64_t> words() const { return {words_.data(), words_.size()}; }
  // Writable words. The caller must leave bits at or past len() clear.
  std::span<std::uint64_t> words_mut() { return {words_.data(), words_.size()}; }

  OnesRange iter_ones() const {
    return {OnesIterator(words_.data(), words_.size(), 0),
            OnesIterator(words_.data(), words_.size(), words_.size())};
  }
  OnesRange iter() const { return iter_ones(); }
  OnesIterator begin() const { return iter_ones().b; }
  OnesIterator end() const { return iter_ones().e; }

  // Every element of self is in other (self's words past other's count
  // must be zero).
  bool is_subset(const BitSet& other) const;
  // No element in common.
  bool is_disjoint(const BitSet& other) const;

  // Set or clear bit i; ignored for i >= len().
  void set(std::uint64_t i) {
    if (i < len_) words_[i >> 6] |= std::uint64_t{1} << (i & 63);
  }
  void clear(std::uint64_t i) {
    if (i < len_) words_[i >> 6] &= ~(std::uint64_t{1} << (i & 63));
  }
  // Every word becomes 0; the domain stays.
  void clear_all();

  // self |= other.
  void union_with(const BitSet& other);
  // self &= other.
  void intersect_with(const BitSet& other);
  // self |= other; true when some element was added.
  bool union_with_changed(const BitSet& other);
  // self |= other; returns the elements that were added, as a set of self's
  // domain. Allocates the result when len() > 64.
  BitSet union_with_delta(const BitSet& other);
  // self |= (a & b); true when a and b have an element in common within the
  // common word prefix, whether or not self changed.
  bool union_intersection_with(const BitSet& a, const BitSet& b);

  // Shrinks the domain to n (n <= len()): keeps ceil(n / 64) words and clears
  // the bits at and past n. Growing is an internal invariant failure.
  void truncate(std::uint64_t n);

  // Copying operations; the result has self's domain. `union_` carries a
  // trailing underscore because `union` is a keyword.
  BitSet union_(const BitSet& other) const;
  BitSet intersection(const BitSet& other) const;
  // self without other.
  BitSet difference(const BitSet& other) const;
  BitSet complement() const;

  // Equal words and equal len: two empty sets of different domains differ.
  friend bool operator==(const BitSet& a, const BitSet& b) {
    return a.len_ == b.len_ && a.words_ == b.words_;
  }

  template <class H>
  friend H AbslHashValue(H h, const BitSet& s) {
    return H::combine(H::combine_contiguous(std::move(h), s.words_.data(), s.words_.size()),
                      s.words_.size(), s.len_);
  }

  // "BitSet { words: [1, 2], len: 130 }".
  std::string debug_string() const;

  // Binary form: u64 word count, the words, u64 len.
  void write_binary(ByteWriter& out) const;
  // Reads the binary form. Refuses a word count the remaining input cannot
  // back (before reserving), a word count other than ceil(len / 64), and
  // bits set at or past len.
  static Result<BitSet> read_binary(ByteReader& in);

  // Reads the JSON form from an on-demand value (object or [words, len]).
  // The domain invariants are checked as in read_binary.
  // `JsonValue` is simdjson::ondemand::value, the one instantiation (in
  // bitset.cc); a template so that this header, which nearly every file
  // includes, does without simdjson and its seconds of compile time.
  template <class JsonValue>
  static Result<BitSet> from_json(JsonValue value);
  // Parses a whole JSON document holding one set.
  static Result<BitSet> from_json_text(std::string_view text);

 private:
  // Mask of the valid bits of the last word (all ones when len % 64 == 0).
  std::uint64_t last_mask() const {
    const unsigned r = static_cast<unsigned>(len_ & 63);
    return r == 0 ? ~std::uint64_t{0} : (std::uint64_t{1} << r) - 1;
  }
  // Clears the bits past the domain in the last word.
  void mask_tail() {
    if (!words_.empty()) words_.back() &= last_mask();
  }

  Words words_;
  std::uint64_t len_ = 0;
};

std::ostream& operator<<(std::ostream& os, const BitSet& s);


}  // namespace kestrum
