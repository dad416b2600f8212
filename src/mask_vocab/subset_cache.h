// DenseSubsetCache: the subset tables (subset_table.h) a vocabulary index
// has built, by root list, and the flat 16-bit table of its dispatching
// lexer they are built from.
//
// Held by the vocabulary's walk memos (vocab_memos.h) and so shared by
// every copy of the record, every constraint state and every thread that
// walks with it. A table is immutable once stored and shared by reference
// count: a walk keeps its own reference, so emptying the cache never
// disturbs a running walk.
//
// Bounds: at most kMaxTables tables and kMaxTableBytes bytes of tables;
// storing a table past either bound empties the cache first (the next
// walks rebuild what they need). KESTRUM_DISABLE_SCALAR_DISPATCH_FULL_WALK
// keeps the walks that build tables from running, so nothing is stored.
//
// One mutex guards the map, held only for one lookup or one insertion; the
// flat table is built once under its own once-flag.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "subset_table/subset_table.h"
#include "tokenizer/tokenizer.h"

namespace kestrum::mask_vocab {

using SharedSubsetTable = std::shared_ptr<const subset_table::DynamicDenseSubset16>;
using SharedDispatchFlat16 = std::shared_ptr<const subset_table::DispatchFlat16>;

class DenseSubsetCache {
 public:
  static constexpr std::size_t kMaxTables = 256;
  static constexpr std::size_t kMaxTableBytes = std::size_t{64} << 20;

  // What is stored under exactly `roots`: none when nothing is, a null
  // table when the list is known to have no table (its build failed).
  std::optional<SharedSubsetTable> cached_dense_subset16(std::span<const std::uint32_t> roots) const;
  // Stores `table` (none: no table can be built) under `roots` and returns
  // the stored one: an entry already stored under the list stays (another
  // walk built it meanwhile) and the new one is dropped.
  SharedSubsetTable cache_dense_subset16(std::span<const std::uint32_t> roots,
                                         std::optional<subset_table::DynamicDenseSubset16> table);
  std::size_t size() const;
  std::size_t bytes() const;

  // The flat 16-bit table of `tok` (subset_table::build_dispatch_flat16),
  // built on first use; null when the lexer has none. The cache belongs to
  // one vocabulary and so to one walk lexer: the first lexer asked is the
  // one served (a lexer of another state count gets null).
  SharedDispatchFlat16 dispatch_flat16(const tokenizer::Tokenizer& tok) const;

 private:
  struct ListHash {
    using is_transparent = void;
    std::size_t operator()(std::span<const std::uint32_t> s) const;
    std::size_t operator()(const std::vector<std::uint32_t>& s) const { return (*this)(std::span(s)); }
  };
  struct ListEq {
    using is_transparent = void;
    bool operator()(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b) const {
      return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }
  };
  mutable std::mutex mu_;
  absl::flat_hash_map<std::vector<std::uint32_t>, SharedSubsetTable, ListHash, ListEq> tables_;
  std::size_t bytes_ = 0;
  mutable std::once_flag flat_once_;
  mutable SharedDispatchFlat16 flat_;
  mutable std::uint32_t flat_states_ = 0;
};

}  // namespace kestrum::mask_vocab
