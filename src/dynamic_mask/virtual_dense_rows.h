// Virtual dense rows: cells shared by virtual lexer states of one walk.
//
// Virtual lexer states (states of the lexer's virtual runtimes, numbered
// from `Tokenizer::num_states` up) are created on demand, and many of them
// stand for the same residual language. Two virtual states whose direct
// coordinates have the same finite-mask dense key (under the walk's
// horizon, the longest token's byte length) step alike on every byte the
// walk can still feed, so the configuration table lets them share one row
// of cells: a cell computed for one answers for all of them
// (KESTRUM_EXPERIMENT_DYNAMIC_VIRTUAL_DENSE_CELL_CACHE).
//
// `virtual_dense_row_index` remembers per state its row (or that it has
// none), so the lexer is asked for a state's key once per walk;
// `virtual_dense_row_by_key` gives a key its row. Rows hold cells in the
// configuration table's encoding (walk_tables.h), all unfilled when made.
// Everything lives and dies with one table; single-threaded.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "tokenizer/tokenizer.h"

namespace kestrum::dynamic_mask {

// The dense key of a virtual state's direct coordinate.
using VirtualDenseKey = std::pair<std::uint32_t, std::uint32_t>;

// The dense key of virtual lexer state `state` under horizon `horizon`
// (bytes): none without a horizon, without a direct coordinate or without
// a key for it.
std::optional<VirtualDenseKey> virtual_dense_key(const tokenizer::Tokenizer& tok, std::uint32_t state,
                                                 std::uint64_t horizon);

class VirtualDenseRows {
 public:
  static constexpr std::uint32_t kNotLookedUp = 0xFFFFFFFFu;
  static constexpr std::uint32_t kNoRow = 0xFFFFFFFEu;
  // Row indices stay below the two markers.
  static constexpr std::uint64_t kMaxRows = kNoRow;
  static constexpr std::uint64_t kUnfilledCell = ~std::uint64_t{0};
  using Row = std::array<std::uint64_t, 256>;

  // The row of virtual state `state`, or none. `key_of(state)` gives the
  // state's dense key (or none) and is asked at most once per state while
  // rows can still be made.
  template <class KeyOf>
  std::optional<std::uint32_t> row_for_raw_state(std::uint32_t state, KeyOf&& key_of) {
    auto [slot, fresh] = virtual_dense_row_index.try_emplace(state, kNotLookedUp);
    if (slot->second == kNoRow) return std::nullopt;
    if (slot->second != kNotLookedUp) return slot->second;
    const std::optional<VirtualDenseKey> key = key_of(state);
    if (!key) {
      slot->second = kNoRow;
      return std::nullopt;
    }
    if (auto it = virtual_dense_row_by_key.find(*key); it != virtual_dense_row_by_key.end()) {
      slot->second = it->second;
      return it->second;
    }
    if (virtual_dense_rows.size() >= kMaxRows) return std::nullopt;  // the entry stays not looked up
    const auto i = static_cast<std::uint32_t>(virtual_dense_rows.size());
    virtual_dense_row_by_key.emplace(*key, i);
    virtual_dense_rows.emplace_back().fill(kUnfilledCell);
    slot->second = i;
    return i;
  }

  std::uint64_t cell(std::uint32_t row, std::uint8_t byte) const { return virtual_dense_rows[row][byte]; }
  // Writes `value` into an unfilled cell; a filled cell keeps its value.
  void fill_cell(std::uint32_t row, std::uint8_t byte, std::uint64_t value) {
    std::uint64_t& c = virtual_dense_rows[row][byte];
    if (c == kUnfilledCell) c = value;
  }
  std::size_t row_count() const { return virtual_dense_rows.size(); }

  // State -> row index, kNoRow, or kNotLookedUp. A hash map rather than a
  // vector indexed by state: virtual state numbers are sparse and may lie
  // far above the physical states.
  absl::flat_hash_map<std::uint32_t, std::uint32_t> virtual_dense_row_index;
  std::vector<Row> virtual_dense_rows;
  absl::flat_hash_map<VirtualDenseKey, std::uint32_t> virtual_dense_row_by_key;
};

}  // namespace kestrum::dynamic_mask
