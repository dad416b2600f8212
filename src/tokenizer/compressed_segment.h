// CompressedTransitionSegment: the byte transitions of a contiguous range of
// tokenizer states stored by byte classes. The 256 byte values are split
// into classes once for the whole range; each state keeps one short row of
// (class, local target) entries, strictly ascending by class. Targets are
// local (global id minus `state_offset`) and always inside the range.
//
// Built by the lexer compiler's dense products (`compress_dfa_range`), by
// the record readers (`read_compressed_segment`) and by unfolding a packed
// compressed segment; held by a `Tokenizer` in a shared list sorted by
// `state_offset`, where it shadows the DFA rows of the states it covers.
//
// Ownership and threading: every array is shared by reference count, so a
// copy is cheap and shares them; a segment is never modified after it is
// built and any number of threads may query it. The queries trust the
// invariants below (a broken one is an internal invariant failure); input
// from saved bytes is checked with `validate` before it is used.
//
// Invariants:
//   - `byte_to_class` has 256 entries, each below the class count;
//     `class_members` is its inverse (the classes partition 0..255);
//   - `row_offsets` has `state_count` + 1 entries, starts at 0, never
//     decreases and ends at the entry count;
//   - `entries.classes` and `entries.targets` have equal length; within a
//     row the classes strictly ascend; every target is below `state_count`;
//   - `expanded_transition_count` is the sum of the member counts of the
//     classes of all entries.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/invariant.h"
#include "lexer/lexer_dfa.h"
#include "tokenizer/tokenizer.h"

namespace kestrum::tokenizer {

// The entries of all rows of a segment, row after row, as two parallel
// shared arrays.
struct CompressedTransitionEntries {
  SharedArray<uint8_t> classes;   // byte class of each entry
  SharedArray<uint32_t> targets;  // local target of each entry

  // Freezes the two lists; lists of different lengths are an internal
  // invariant failure.
  static CompressedTransitionEntries from_parts(std::vector<uint8_t> classes,
                                                std::vector<uint32_t> targets);

  size_t size() const { return shared_span(classes).size(); }
};

struct CompressedTransitionSegment {
  uint32_t state_offset = 0;
  uint32_t state_count = 0;
  SharedArray<uint8_t> byte_to_class;               // 256 entries
  SharedArray<std::vector<uint8_t>> class_members;  // bytes of each class
  SharedArray<uint32_t> row_offsets;                // state_count + 1 entries
  CompressedTransitionEntries entries;
  size_t expanded_transition_count = 0;

  size_t class_count() const { return shared_span(class_members).size(); }
  // True when the global state lies in [state_offset, state_offset + count).
  bool contains(uint32_t state) const {
    return state >= state_offset && state - state_offset < state_count;
  }

  // Entry range [first, second) of local state `local`. An index outside
  // `row_offsets` or a range beyond the entries is an internal invariant
  // failure.
  std::pair<uint32_t, uint32_t> local_row(uint32_t local) const;

  // Hot path: the local target of local state `local` on `byte`, or none.
  // One class read and a binary search over the row; allocates nothing.
  std::optional<uint32_t> local_transition(uint32_t local, uint8_t byte) const;

  // Every transition of the global state, one per byte, ascending by byte,
  // with global targets.
  std::vector<TransitionPair> expanded_entries(uint32_t state) const;
  // Number of bytes with a transition from the global state.
  size_t transition_count(uint32_t state) const;
  // True when `pred(byte, global_target)` holds for every transition of
  // the global state (true for an empty row). Rows are walked entry by
  // entry, bytes of a class in `class_members` order; stops at the first
  // false.
  template <class Pred>
  bool transitions_satisfy(uint32_t state, Pred&& pred) const;

  // Calls f(class, global target) for each entry of the global state's row.
  template <class F>
  void for_each_class_entry(uint32_t state, F&& f) const;

  // Writes all 256 entries of the global state's row: the global target or
  // kDeadState. Whole classes at a time; allocates nothing.
  void fill_row(uint32_t state, std::span<uint32_t, 256> row) const;

  // Writes the transitions of every covered state into `dfa` (states the
  // DFA does not have are dropped by it).
  void materialize_into_dfa(lexer::DFA& dfa) const;

  // Checks the invariants above on a segment read from untrusted bytes.
  // Returns the first fault as an error text, none when the segment is
  // sound. Linear in the segment size; allocates one 256-entry table.
  std::optional<std::string> validate() const;

  // Same arrays and fields (a deep comparison of the contents).
  friend bool operator==(const CompressedTransitionSegment& a,
                         const CompressedTransitionSegment& b);
};

// Builds the segment of the DFA states [begin, begin + count): the coarsest
// byte classes that every covered row treats alike, then one row per state.
// None when a covered state has a transition leaving the range, when the
// range is past the DFA, or when more than 256 classes would be needed
// (impossible: at most 256 byte values). Epsilon edges and metadata stay in
// the DFA.
std::optional<CompressedTransitionSegment> compress_dfa_range(const lexer::DFA& dfa, uint32_t begin,
                                                              uint32_t count);

// The segment of the given per-state rows (local targets, ascending bytes)
// over the given class table; rows must be constant on every class. None
// when a row splits a class or names a target outside the range.
std::optional<CompressedTransitionSegment> compressed_segment_from_rows(
    uint32_t state_offset, const std::array<uint8_t, 256>& byte_to_class,
    std::span<const std::vector<TransitionPair>> local_rows);

// Record form: the seven fields in declaration order; `entries` as one list
// of (class u8, local target u32) pairs.
void write_compressed_segment(const CompressedTransitionSegment& seg, ByteWriter& out);
// Reads one record. Truncated input gives the record end-of-input error;
// counts are checked against the remaining bytes before anything is
// reserved. The content is not validated here (see `validate`).
Result<CompressedTransitionSegment> read_compressed_segment(ByteReader& in);
// A u64 count then each record; every segment is validated, and the list
// must be sorted by `state_offset` with disjoint ranges.
void write_compressed_segments(std::span<const CompressedTransitionSegment> segs,
                               ByteWriter& out);
Result<std::vector<CompressedTransitionSegment>> read_compressed_segments(ByteReader& in);

// ---- Template definitions.

template <class F>
void CompressedTransitionSegment::for_each_class_entry(uint32_t state, F&& f) const {
  const auto [lo, hi] = local_row(state - state_offset);
  const std::span<const uint8_t> classes = shared_span(entries.classes);
  const std::span<const uint32_t> targets = shared_span(entries.targets);
  for (uint32_t e = lo; e < hi; ++e) f(classes[e], state_offset + targets[e]);
}

template <class Pred>
bool CompressedTransitionSegment::transitions_satisfy(uint32_t state, Pred&& pred) const {
  const std::span<const std::vector<uint8_t>> members = shared_span(class_members);
  const auto [lo, hi] = local_row(state - state_offset);
  const std::span<const uint8_t> classes = shared_span(entries.classes);
  const std::span<const uint32_t> targets = shared_span(entries.targets);
  for (uint32_t e = lo; e < hi; ++e) {
    if (classes[e] >= members.size())
      fail_internal_invariant("compressed segment class lies outside its class list");
    const uint32_t target = state_offset + targets[e];
    for (uint8_t b : members[classes[e]]) {
      if (!pred(b, target)) return false;
    }
  }
  return true;
}

}  // namespace kestrum::tokenizer
