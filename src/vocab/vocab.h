// Vocab: the model's token vocabulary as the library sees it.
//
// Every token id (u32) that stands for text maps to the exact bytes of that
// text (`entries`, ascending by id; a byte string may be empty). A second,
// disjoint set holds exact-only ids: valid model tokens without any bytes,
// which can be named by id but never matched by text.
//
// Built by the Python layer, the artifact loaders and the compile stages that
// cut sub-vocabularies; read by every compile stage. A `Vocab` is immutable
// and cheap to copy: copies share the entry table, the exact-only set and the
// derived-data cache (`VocabCompilerCache`) on which compile stages hang what
// they derive from the vocabulary. Two vocabularies built separately from the
// same input share nothing (but compare equal under `same_model_vocab`).
//
// Construction checks nothing: ids may take any u32 value and byte strings
// may be empty; callers that want stricter rules apply them first.
//
// Threads: any number of threads may read and copy a `Vocab` at once; the
// reference counts are atomic and the cache has its own lock.
//
//   Vocab v = Vocab::create({{5, {'a'}}, {2, {'b', 'c'}}});
//   v.get(2)               // -> bytes "bc"
//   v.max_token_id()       // == 5
//   v.token(7).ok()        // == false: "token ID 7 is not present in this vocabulary"
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vocab/vocab_compiler_cache.h"

namespace kestrum {

class ExactToken;
class ExactTokens;
template <class T>
class ExactTokenResult;

// One (id, bytes) pair of a vocabulary's entry table.
struct VocabEntry {
  std::uint32_t id;
  std::span<const std::uint8_t> bytes;
};

// The id-to-bytes table of a vocabulary: ids strictly ascending, all byte
// strings concatenated in one buffer. Immutable once built; shared between
// the copies of a `Vocab`.
class VocabEntries {
 public:
  class Iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = VocabEntry;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = VocabEntry;

    Iterator() = default;
    VocabEntry operator*() const { return table_->at(index_); }
    VocabEntry operator[](difference_type n) const {
      return table_->at(index_ + static_cast<std::size_t>(n));
    }
    Iterator& operator++() {
      ++index_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++index_;
      return old;
    }
    Iterator& operator--() {
      --index_;
      return *this;
    }
    Iterator operator--(int) {
      Iterator old = *this;
      --index_;
      return old;
    }
    Iterator& operator+=(difference_type n) {
      index_ += static_cast<std::size_t>(n);
      return *this;
    }
    Iterator& operator-=(difference_type n) {
      index_ -= static_cast<std::size_t>(n);
      return *this;
    }
    friend Iterator operator+(Iterator it, difference_type n) { return it += n; }
    friend Iterator operator+(difference_type n, Iterator it) { return it += n; }
    friend Iterator operator-(Iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const Iterator& a, const Iterator& b) {
      return static_cast<difference_type>(a.index_) -
             static_cast<difference_type>(b.index_);
    }
    friend bool operator==(const Iterator& a, const Iterator& b) {
      return a.index_ == b.index_;
    }
    friend auto operator<=>(const Iterator& a, const Iterator& b) {
      return a.index_ <=> b.index_;
    }

   private:
    friend class VocabEntries;
    Iterator(const VocabEntries* table, std::size_t index)
        : table_(table), index_(index) {}
    const VocabEntries* table_ = nullptr;
    std::size_t index_ = 0;
  };

  VocabEntries() : offsets_{0} {}

  std::size_t size() const { return ids_.size(); }
  bool empty() const { return ids_.empty(); }
  // The i-th entry in ascending id order; `i` must be below size().
  VocabEntry at(std::size_t i) const {
    return {ids_[i], std::span<const std::uint8_t>(bytes_.data() + offsets_[i],
                                                   offsets_[i + 1] - offsets_[i])};
  }
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, ids_.size()); }
  // The ids, strictly ascending.
  std::span<const std::uint32_t> ids() const { return ids_; }
  // Bytes of `id`, or nothing when the table has no such id. Logarithmic.
  std::optional<std::span<const std::uint8_t>> find(std::uint32_t id) const;
  // Sum of the byte-string lengths.
  std::size_t total_bytes() const { return bytes_.size(); }

  friend bool operator==(const VocabEntries& a, const VocabEntries& b) {
    return a.ids_ == b.ids_ && a.offsets_ == b.offsets_ && a.bytes_ == b.bytes_;
  }

 private:
  friend class Vocab;
  std::vector<std::uint32_t> ids_;
  // offsets_[i]..offsets_[i + 1] is the byte range of entry i in bytes_.
  std::vector<std::size_t> offsets_;
  std::vector<std::uint8_t> bytes_;
};

class Vocab {
 public:
  using Pair = std::pair<std::uint32_t, std::vector<std::uint8_t>>;

  // An empty vocabulary with its own empty cache.
  Vocab();

  // Builds `entries` from `pairs`; of several pairs with one id the last one
  // given wins. The exact-only set is empty. (The plain constructor of the
  // vocabulary; `new` itself is not available as a name in C++.)
  static Vocab create(std::vector<Pair> pairs);
  // As `create`, plus the exact-only ids (any order, repeats allowed); an id
  // that also has bytes is dropped from the exact-only set.
  static Vocab new_with_exact_token_ids(
      std::vector<Pair> pairs, std::span<const std::uint32_t> exact_only_ids);
  static Vocab new_with_exact_token_ids(
      std::vector<Pair> pairs, const std::vector<std::uint32_t>& exact_only_ids) {
    return new_with_exact_token_ids(
        std::move(pairs), std::span<const std::uint32_t>(exact_only_ids));
  }

  // Bytes of `id`; nothing for exact-only and absent ids. An empty token
  // gives an empty span, not nothing. The span lives as long as any copy of
  // this vocabulary.
  std::optional<std::span<const std::uint8_t>> get(std::uint32_t id) const {
    return entries_->find(id);
  }
  // True when `id` has bytes or is exact-only.
  bool contains_exact_token_id(std::uint32_t id) const;
  // Largest id with bytes; 0 when there is none (exact-only ids not counted).
  std::uint32_t max_token_id() const {
    return entries_->empty() ? 0 : entries_->ids().back();
  }
  // Length of the longest byte string, computed once at construction.
  std::size_t max_token_byte_len() const { return cached_max_token_byte_len_; }

  // The (id, bytes) pairs in ascending id order; exact-only ids not included.
  const VocabEntries& entries() const { return *entries_; }
  const VocabEntries& iter() const { return *entries_; }
  // Number of ids with bytes.
  std::size_t size() const { return entries_->size(); }
  // The exact-only ids, strictly ascending.
  std::span<const std::uint32_t> exact_only_token_ids() const {
    return *exact_only_token_ids_;
  }
  // The shared entry table itself: structures that keep the vocabulary's
  // byte inventory (a compiled constraint) hold this handle, and compare
  // handles to learn whether they hold the very same table.
  const std::shared_ptr<const VocabEntries>& shared_entries() const {
    return entries_;
  }
  // A standalone entry table built from `pairs` as `create` builds one (of
  // several pairs with one id the last wins); no vocabulary around it.
  static std::shared_ptr<const VocabEntries> build_entries_table(
      std::vector<Pair> pairs);

  // Binds one id of this vocabulary; "token ID {} is not present in this
  // vocabulary" otherwise.
  ExactTokenResult<ExactToken> token(std::uint32_t id) const;
  // Binds a non-empty set of distinct ids of this vocabulary, any order.
  // Errors, checked in this order over the sorted ids: an empty list, the
  // smallest repeated id, the smallest absent id.
  ExactTokenResult<ExactTokens> tokens(std::vector<std::uint32_t> ids) const;

  // Whether both hold the same entries and exact-only ids. Shared tables
  // compare equal without being read; the caches play no part.
  bool same_model_vocab(const Vocab& other) const;

  // Derived-data cache. `get` gives the value stored for type T, or nothing;
  // `set` stores `value` unless a T is already stored (the first store wins).
  // Neither ever runs a derivation under the cache lock.
  template <class T>
  std::shared_ptr<const T> vocab_derived_cache_get_internal() const {
    return compiler_cache_->get<T>();
  }
  template <class T>
  void vocab_derived_cache_set_internal(std::shared_ptr<const T> value) const {
    compiler_cache_->set<T>(std::move(value));
  }
  // Number of filled cache slots (0 when the cache is broken).
  std::size_t compiler_cache_entry_count() const {
    return compiler_cache_->entry_count();
  }
  // Every distinct byte value occurring in some byte string, ascending.
  // Cached under `VocabRelevantBytes`.
  std::shared_ptr<const std::vector<std::uint8_t>> relevant_bytes() const;
  // The cache itself (shared by every copy of this vocabulary).
  const VocabCompilerCache& compiler_cache() const { return *compiler_cache_; }

  // `Vocab { entries: {0: [97], 5: []}, exact_only_token_ids: {7} }`.
  std::string debug_string() const;

 private:
  Vocab(std::shared_ptr<const VocabEntries> entries,
        std::shared_ptr<const std::vector<std::uint32_t>> exact_only);

  std::shared_ptr<const VocabEntries> entries_;
  std::shared_ptr<const std::vector<std::uint32_t>> exact_only_token_ids_;
  std::shared_ptr<VocabCompilerCache> compiler_cache_;
  std::size_t cached_max_token_byte_len_ = 0;
};

}  // namespace kestrum
