// Subset tables: a small deterministic automaton over sets of lexer states,
// built from a lexer's flat 16-bit byte table. Entry: build_subset_table().
//
// A vocabulary walk that starts from several lexer states at once (the
// roots a lexer's start state dispatches to by epsilon moves) would step
// every root per byte. A subset table turns every set of lexer states that
// can be active together after the same bytes into one table state with
// its own 256-cell row and terminal metadata, so that the walk steps one
// table state per byte.
//
// State ids: an id below `base_state_count` (the tokenizer's state count)
// is a physical lexer state and keeps its own id; subset state i has id
// base_state_count + i and stands for a sorted list of two or more
// physical states (`subsets[i]`). A set of one state is that state.
//
// Cells: 0xFFFFFFFF is dead; otherwise bits 0 to 30 hold the target and
// bit 31 is set when the target matches at least one terminal (taken from
// the tokenizer, not from the flat table's own flag bit).
//
// Built once per root list by the dynamic mask engine, then immutable and
// shared by reference count through the vocabulary's subset cache
// (mask_vocab); any number of threads read it. The construction is pure:
// it reads the tokenizer and the flat table, shares nothing, takes no lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "tokenizer/tokenizer.h"
#include "vocab/bitset.h"

namespace kestrum::subset_table {

inline constexpr std::uint32_t kDeadCell = 0xFFFFFFFFu;
inline constexpr std::uint32_t kAcceptingBit = 0x80000000u;
inline constexpr std::uint32_t kNoFinalizer = 0xFFFFFFFFu;
inline constexpr std::uint32_t kManyFinalizers = 0xFFFFFFFEu;
// Subset states one table may hold: 4096 rows of 1 KiB bound a table to
// about 4 MiB of rows (plus two bit sets and a member list per state).
inline constexpr std::size_t kMaxSubsetStates = 4096;

using MemberList = absl::InlinedVector<std::uint32_t, 8>;
using SubsetRow = std::array<std::uint32_t, 256>;

// The code a walk reads at the end of a token: the one terminal a state
// (or set of states) matches, kManyFinalizers for several, kNoFinalizer
// for none; `continues` when the state can still grow into that one
// terminal.
struct FinalizerCode {
  std::uint32_t code = kNoFinalizer;
  bool continues = false;
};
FinalizerCode state_finalizer(const tokenizer::Tokenizer& tok, std::uint32_t state);

// What a set of physical lexer states matches and can still reach: the
// unions of its members' matched and future terminals, and its finalizer
// code. Shared by the subset table and the lazy union table.
struct StateSetMetadata {
  BitSet matched;
  BitSet futures;
  FinalizerCode finalizer;
};
StateSetMetadata state_set_metadata(const tokenizer::Tokenizer& tok, std::span<const std::uint32_t> members);

// The terminals table state `s` matches, ascending: a physical state's
// (`s` below `base`) from the tokenizer, a set state's from its members'
// union `set_matched` (none: no terminal).
inline absl::InlinedVector<std::uint32_t, 4> matched_terminal_list(const tokenizer::Tokenizer& tok, std::uint32_t s,
                                                                   std::uint32_t base, const BitSet* set_matched) {
  absl::InlinedVector<std::uint32_t, 4> out;
  if (s < base) {
    const std::span<const std::uint32_t> m = tok.matched_terminals_slice(s);
    out.assign(m.begin(), m.end());
  } else if (set_matched) {
    for (std::uint64_t t : set_matched->iter_ones()) out.push_back(static_cast<std::uint32_t>(t));
  }
  return out;
}

// A built table. Every per-subset list has one entry per subset state, in
// creation order (breadth first from the roots, bytes ascending).
struct DynamicDenseSubset16 {
  std::uint32_t root_state = 0;        // table state of the whole root list
  std::uint32_t base_state_count = 0;  // physical states; first subset id
  std::vector<SubsetRow> rows;
  std::vector<std::uint32_t> finalizer_code;
  std::vector<std::uint8_t> single_finalizer_continues;
  std::vector<BitSet> matched;
  std::vector<BitSet> futures;
  std::vector<MemberList> subsets;
  // Bytes after which each subset state was first reached from the roots.
  // A state first reached at the depth limit or deeper has a dead row: a
  // walk may start only from states whose rows cover the remaining depth
  // (the root state, depth 0, always does).
  std::vector<std::uint32_t> depth;
  std::size_t depth_limit = 0;

  std::uint32_t state_count() const { return base_state_count + static_cast<std::uint32_t>(rows.size()); }
  bool is_subset(std::uint32_t s) const { return s >= base_state_count; }
  // The id of the subset state whose member list equals `members` (sorted,
  // distinct, two or more), first in creation order; none when absent.
  std::optional<std::uint32_t> find_subset(std::span<const std::uint32_t> members) const;
  // Approximate heap bytes (rows, bit sets, member lists).
  std::size_t memory_bytes() const;
};

// Builds the table of `roots` (any order, duplicates allowed) over
// `flat16` (256 u16 entries per state of `tok`: 0xFFFF none, else the
// target in the low 15 bits). Rows are filled only for subset states first
// reached after fewer than `depth_limit` bytes. None for an empty root
// list, a member at or beyond the tokenizer's state count in a list of two
// or more, or when more than kMaxSubsetStates subset states would be
// needed.
//
// The root list's own subset state is never shared with a byte successor
// that has the same members: a walk treats the root state as "the lexer
// stands at a token start", which the same states reached inside a lexeme
// are not.
std::optional<DynamicDenseSubset16> build_subset_table(const tokenizer::Tokenizer& tok,
                                                       std::span<const std::uint16_t> flat16,
                                                       std::span<const std::uint32_t> roots,
                                                       std::size_t depth_limit);

// The flat 16-bit table of a lexer whose start state is a pure epsilon
// dispatch (tokenizer_dispatch.h): the byte rows of every state (the start
// state's row is dead), with the per-state finalizer codes and
// continuation flags. None for other lexers, lexers with virtual runtimes
// and lexers of more than 32,767 states.
struct DispatchFlat16 {
  std::vector<std::uint16_t> transitions;
  std::vector<std::uint32_t> finalizer_code;
  std::vector<std::uint8_t> single_finalizer_continues;
};
std::optional<DispatchFlat16> build_dispatch_flat16(const tokenizer::Tokenizer& tok);

}  // namespace kestrum::subset_table
