// LR construction vocabulary shared by every table builder: the LR(0) item
// `Item`, the per-state transition map, the `PendingAction` cell collector
// and the pending/goto rows that the builders fill before row emission
// (parse_table/row_emit.h) turns them into a GLRTable.
//
// A cell keeps every alternative (shift, reduces, accept) that reaches it:
// a GLR table never resolves conflicts.
//
// Plain values owned by one construction call; nothing here is shared
// between threads except read-only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "grammar/grammar_def.h"
#include "parse_table/glr_action.h"
#include "parse_table/glr_table.h"

namespace kestrum::parse_table {

// An LR(0) item. `stack_depth` is the number of parse-stack entries the
// recognised part of the rule occupies, i.e. the pop count of a reduction
// by this item: a fresh item has the right-hand side's length, and every
// replacing transition it crosses lowers it by one (never below 0).
struct Item {
  std::uint32_t rule = 0;
  std::uint32_t dot = 0;
  std::uint32_t stack_depth = 0;

  friend bool operator==(const Item&, const Item&) = default;
  friend auto operator<=>(const Item&, const Item&) = default;
  template <class H>
  friend H AbslHashValue(H h, const Item& i) {
    return H::combine(std::move(h), i.rule, i.dot, i.stack_depth);
  }
  // "Item { rule: 1, dot: 0, stack_depth: 2 }".
  std::string debug_string() const;
};
// "[Item { ... }, Item { ... }]".
std::string debug_items(const std::vector<Item>& items);

// Target of one transition of a state.
struct TransitionTarget {
  std::uint32_t target = 0;
  // The target overwrites the stack top instead of being pushed.
  bool replace = false;
  // A terminal transition that belongs in the table's `forwarded_shifts`.
  bool forwarded = false;
  friend bool operator==(const TransitionTarget&, const TransitionTarget&) = default;
};

// The transitions of one state, ascending by Symbol (terminals by id, then
// nonterminals by id), each symbol at most once. Builders append in that
// order; `find_transition` searches by bisection.
using TransitionMap = std::vector<std::pair<Symbol, TransitionTarget>>;
const TransitionTarget* find_transition(const TransitionMap& map, Symbol symbol);

// The alternatives collected for one action cell.
struct PendingAction {
  std::optional<GotoEntry> shift;
  // Insertion order; duplicates allowed until finishing.
  std::vector<Reduction> reduces;
  bool accept = false;

  friend bool operator==(const PendingAction&, const PendingAction&) = default;

  bool empty() const { return !shift && reduces.empty() && !accept; }
  // Sorts `reduces` ascending by (nonterminal, pop) and drops repeats, so
  // every alternative is listed once.
  void normalize_reduces();
  // The cell's action, or nullopt for an empty cell. Consumes the cell.
  std::optional<Action> maybe_finish() &&;
  // As maybe_finish; an empty cell is an internal invariant failure
  // ("PendingAction::finish called on an empty action").
  Action finish() &&;
};

// Pending row of one state: terminal key (kEofTerminal for end of input) ->
// cell. Iteration order carries no meaning; emission sorts by key.
using PendingRow = absl::flat_hash_map<std::uint32_t, PendingAction>;
// Goto row of one state under construction: nonterminal -> entry, kept
// ascending by nonterminal so that emitted goto rows do not depend on
// hashing (saved tables stay byte-for-byte reproducible).
using GotoMap = std::vector<std::pair<std::uint32_t, GotoEntry>>;
// Sets (or replaces) the entry of `nonterminal`, keeping the order.
void set_goto(GotoMap& map, std::uint32_t nonterminal, GotoEntry entry);
const GotoEntry* find_goto(const GotoMap& map, std::uint32_t nonterminal);

// Everything a construction hands to row emission.
struct PendingTable {
  std::vector<PendingRow> pending;  // one per state
  std::vector<GotoMap> gotos;       // one per state
  ForwardedShifts forwarded;
};

// One pending row and one goto row per transition map: a terminal entry
// gives the cell its shift (a cell keeps a shift it already has) and, when
// forwarded, records (state, terminal); a nonterminal entry sets the goto.
PendingTable initialize_pending_and_goto(const std::vector<TransitionMap>& transitions);

// The cell of `key` in `row`, created empty when missing.
inline PendingAction& pending_cell(PendingRow& row, std::uint32_t key) {
  return row[key];
}

// KESTRUM_GLR_TABLE_CONSTRUCTION, read afresh: trimmed, ASCII case ignored;
// "legacy"/"legacy-row-bisim"/"row-bisim" -> LegacyRowBisim, "lalr" -> Lalr,
// "core-lac" -> ExperimentalCoreMerged; anything else (empty included),
// unset or invalid UTF-8 -> nullopt, without a message.
std::optional<GlrTableConstruction> glr_table_construction_override();

// Lookahead position `p` of a T+1-bit set as a terminal key: p == T is end
// of input.
inline std::uint32_t lookahead_key(std::uint64_t p, std::uint32_t num_terminals) {
  return p == num_terminals ? kEofTerminal : static_cast<std::uint32_t>(p);
}

}  // namespace kestrum::parse_table
