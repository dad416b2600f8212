// Direct slice prefix containment: whether, from one walk-table coordinate,
// a terminal stays possible (among the coordinate's possible futures or
// matched terminals) after every prefix of every token of a slice. When it
// does, a prover may accept the slice for that terminal without walking
// its tokens.
//
// A breadth-first search over (slice state, coordinate) pairs; a slice edge
// is a byte whose slice target can still reach acceptance (so the edges
// spell exactly the prefixes of the slice's tokens). A dead cell or a
// successor where the terminal is no longer possible answers "not
// contained"; the start coordinate itself is not tested and a cell's
// finaliser mark is ignored (a token may finish the terminal mid-way as
// long as it stays possible). At most 32,768 edges are examined; past that
// the answer is "undecided", which callers treat as not proven.
//
// The memoised form keys answers by (terminal, lexer state, slice cache
// id) in the vocabulary's memos, so it accepts only the flat tables, whose
// coordinates are lexer states of the constraint's own tokenizer; the
// configuration table numbers its coordinates per walk and must not share
// answers between walks.
#pragma once

#include <cstdint>
#include <deque>
#include <type_traits>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "base/invariant.h"
#include "dynamic_mask/walk_tables.h"
#include "mask_vocab/dynamic_mask_vocab.h"
#include "mask_vocab/vocab_partition.h"

namespace kestrum::dynamic_mask {

enum class SlicePrefixContainment : std::uint8_t { NotContained = 0, Contained = 1, Undecided = 2 };

inline constexpr std::uint32_t kSlicePrefixContainmentBudget = 0x8000;

template <class Table>
SlicePrefixContainment direct_slice_prefix_contained_config(Table& table, std::uint32_t start,
                                                            std::uint32_t terminal,
                                                            const mask_vocab::VocabPartitionDfa& slice) {
  const std::size_t states = slice.accepting.size();
  std::deque<std::pair<std::uint32_t, std::uint32_t>> queue{{0, start}};
  absl::flat_hash_set<std::pair<std::uint32_t, std::uint32_t>> seen;
  std::uint32_t work = 0;
  while (!queue.empty()) {
    const auto [d, s] = queue.front();
    queue.pop_front();
    if (!seen.insert({d, s}).second) continue;
    for (unsigned b = 0; b < 256; ++b) {
      const std::uint64_t at = std::uint64_t{d} * slice.class_count + slice.byte_to_class[b];
      if (at >= slice.transitions.size()) fail_internal_invariant("slice automaton transition outside its table");
      const std::uint32_t d2 = slice.transitions[at];
      if (d2 >= states || d2 >= slice.can_reach_accepting.size() || !slice.can_reach_accepting[d2]) continue;
      if (++work > kSlicePrefixContainmentBudget) return SlicePrefixContainment::Undecided;
      const WalkCell c = table.cell(s, static_cast<std::uint8_t>(b));
      if (c.dead()) return SlicePrefixContainment::NotContained;
      if (!table.future_contains(c.target, terminal) && !table.matches(c.target, terminal))
        return SlicePrefixContainment::NotContained;
      if (!seen.contains({d2, c.target})) queue.emplace_back(d2, c.target);
    }
  }
  return SlicePrefixContainment::Contained;
}

// Memoised over the flat tables: true only for a proven containment.
template <class Table>
bool direct_slice_prefix_contained(const mask_vocab::DynamicMaskVocab& vocab, const Table& table,
                                   std::uint32_t state, std::uint32_t terminal, std::uint32_t slice_id,
                                   const mask_vocab::VocabPartitionDfa& slice) {
  static_assert(std::is_same_v<Table, FullWalkFlat16> || std::is_same_v<Table, FullWalkFlat32>,
                "answers are memoised by lexer state: flat tables only");
  if (auto hit = vocab.memos->cached_direct_slice_contained(terminal, state, slice_id)) return *hit;
  const SlicePrefixContainment r = direct_slice_prefix_contained_config(table, state, terminal, slice);
  const bool contained = r == SlicePrefixContainment::Contained;
  // An undecided search is stored as not proven: asking again would spend
  // the same budget for the same answer.
  vocab.memos->cache_direct_slice_contained(terminal, state, slice_id, contained);
  return contained;
}

}  // namespace kestrum::dynamic_mask
