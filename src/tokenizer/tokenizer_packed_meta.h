// Packed tokenizer metadata: the finalizer sets, possible-future sets and
// epsilon edges of a contiguous run of physical states, kept in read-only
// tables (states with equal sets share one row, so a state costs one small
// row id per set kind) instead of the DFA's state records. A tokenizer read
// back from its byte forms, or compacted after compilation, holds one
// tokenizer-wide table starting at state 0
// (`Tokenizer::packed_runtime_metadata`) and segment tables each covering
// one state range (`Tokenizer::packed_runtime_metadata_segments`, sorted by
// `state_offset`; local ids are global ids minus `state_offset`).
//
// Built by the byte-form readers and the compaction; queried by the
// tokenizer's metadata queries (tokenizer_meta.cc) through the lookups at
// the end of this header. Immutable and shared by reference count; any
// thread; the queries allocate nothing.
//
// The tables are written once over the row-id storage type (`RowIds`: a
// value with `get(index) -> std::optional<uint32_t>`, none when missing),
// so that the narrow and buffer-backed row-id arrays of the packed
// transition tables can be used as they are.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/invariant.h"
#include "tokenizer/tokenizer.h"
#include "tokenizer/tokenizer_packed.h"
#include "vocab/bitset.h"

namespace kestrum::tokenizer {

template <class RowIds, class Derived>
struct BasicPackedTokenizerMetadata {
  uint32_t state_count = 0;  // covered states, local ids 0..state_count-1
  RowIds finalizer_row_ids;  // finalizer row of each covered state
  // Distinct finalizer sets, each over the tokenizer's terminal count.
  SharedArray<BitSet> finalizer_rows;
  // The same rows as ascending terminal lists, position for position.
  SharedArray<std::vector<uint32_t>> finalizer_lists;
  RowIds future_row_ids;
  SharedArray<BitSet> future_rows;
  // Local ids of the states with epsilon edges, strictly ascending; the
  // targets of epsilon_states[i] are epsilon_targets[epsilon_offsets[i] ..
  // epsilon_offsets[i + 1]) (local ids).
  SharedArray<uint32_t> epsilon_states;
  SharedArray<uint32_t> epsilon_offsets;
  SharedArray<uint32_t> epsilon_targets;

  // Ascending terminal ids of the state's finalizer row; none when the row
  // id is missing or out of range.
  std::optional<std::span<const uint32_t>> finalizer_list(uint32_t state) const {
    const std::optional<uint32_t> row = finalizer_row_ids.get(state);
    const std::span<const std::vector<uint32_t>> lists = shared_span(finalizer_lists);
    if (!row || *row >= lists.size()) return std::nullopt;
    return std::span<const uint32_t>(lists[*row]);
  }
  const BitSet* finalizers(uint32_t state) const { return row_of(finalizer_row_ids, finalizer_rows, state); }
  const BitSet* futures(uint32_t state) const { return row_of(future_row_ids, future_rows, state); }

  // The state's local epsilon targets; empty when it is not listed or its
  // offsets are inconsistent. (Named apart from the `epsilon_targets` array.)
  std::span<const uint32_t> epsilon_targets_of(uint32_t state) const {
    const std::span<const uint32_t> states = shared_span(epsilon_states);
    const auto it = std::upper_bound(states.begin(), states.end(), state);
    if (it == states.begin() || *(it - 1) != state) return {};
    const size_t i = static_cast<size_t>(it - states.begin()) - 1;
    const std::span<const uint32_t> offsets = shared_span(epsilon_offsets);
    const std::span<const uint32_t> targets = shared_span(epsilon_targets);
    if (i + 1 >= offsets.size()) return {};
    const uint32_t lo = offsets[i];
    const uint32_t hi = offsets[i + 1];
    if (lo > hi || hi > targets.size()) return {};
    return targets.subspan(lo, hi - lo);
  }

  // Terminal t becomes t + offset in a merged domain of `merged_count`
  // terminals. Row ids, epsilon tables and the state count are shared.
  std::shared_ptr<const Derived> rebased_terminals(uint32_t offset, uint32_t merged_count) const {
    auto out = std::make_shared<Derived>(static_cast<const Derived&>(*this));
    out->finalizer_rows = rebase_rows(finalizer_rows, offset, merged_count);
    out->future_rows = rebase_rows(future_rows, offset, merged_count);
    auto lists = std::make_shared<std::vector<std::vector<uint32_t>>>();
    for (const std::vector<uint32_t>& list : shared_span(finalizer_lists)) {
      std::vector<uint32_t>& moved = lists->emplace_back();
      moved.reserve(list.size());
      for (uint32_t t : list) moved.push_back(shifted(t, offset));
    }
    out->finalizer_lists = std::move(lists);
    return out;
  }

 private:
  static const BitSet* row_of(const RowIds& ids, const SharedArray<BitSet>& rows, uint32_t state) {
    const std::optional<uint32_t> row = ids.get(state);
    const std::span<const BitSet> all = shared_span(rows);
    if (!row || *row >= all.size()) return nullptr;
    return &all[*row];
  }
  static uint32_t shifted(uint32_t t, uint32_t offset) {
    const uint64_t sum = uint64_t{t} + offset;
    if (sum > UINT32_MAX) fail_internal_invariant("packed tokenizer terminal offset overflow");
    return static_cast<uint32_t>(sum);
  }
  static SharedArray<BitSet> rebase_rows(const SharedArray<BitSet>& rows, uint32_t offset,
                                         uint32_t merged_count) {
    auto out = std::make_shared<std::vector<BitSet>>();
    for (const BitSet& row : shared_span(rows)) {
      BitSet& moved = out->emplace_back(merged_count);
      for (uint64_t t : row.iter_ones()) {
        const uint32_t to = shifted(static_cast<uint32_t>(t), offset);
        if (to >= merged_count)
          fail_internal_invariant("rebased packed tokenizer terminal exceeds merged domain");
        moved.set(to);
      }
    }
    return out;
  }
};

// The tokenizer's tables: row ids in the narrow, possibly buffer-backed
// arrays of the packed transition tables.
struct PackedTokenizerMetadata : BasicPackedTokenizerMetadata<PackedRowIds, PackedTokenizerMetadata> {};

struct PackedTokenizerMetadataSegment {
  uint32_t state_offset = 0;  // global id of local state 0
  std::shared_ptr<const PackedTokenizerMetadata> metadata;
};

// Where a state's packed metadata lives: the tokenizer-wide table or a
// segment, and the state's local id in it.
struct PackedMetaLocation {
  const PackedTokenizerMetadata* metadata = nullptr;
  uint32_t state_offset = 0;
  uint32_t local = 0;
  bool in_segment = false;
};

// One past the last state covered by any packed metadata table (the
// tokenizer-wide count or a segment end, saturating at 0xFFFFFFFF); 0
// without packed metadata.
uint32_t packed_metadata_state_end(const Tokenizer& tok);
// The table covering `state`, tokenizer-wide table first; none when no
// table covers it.
std::optional<PackedMetaLocation> packed_metadata_location(const Tokenizer& tok, uint32_t state);
// Some table lists a state with epsilon edges.
bool packed_metadata_has_epsilon_states(const Tokenizer& tok);

// Row lookups at a location; none when the row id is missing or out of
// range.
const BitSet* packed_finalizers(const PackedMetaLocation& loc);
const BitSet* packed_futures(const PackedMetaLocation& loc);
std::optional<std::span<const uint32_t>> packed_finalizer_list(const PackedMetaLocation& loc);
// Local epsilon targets (add `state_offset` for global ids); empty when the
// state has none or its offsets are inconsistent.
std::span<const uint32_t> packed_epsilon_targets(const PackedMetaLocation& loc);

}  // namespace kestrum::tokenizer
