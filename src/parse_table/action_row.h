// ActionRow: the parse actions of one parser state, keyed by terminal id.
//
// Three forms answer `get` and iteration alike:
//   Sparse   a SparseRow terminal -> Action; construction builds it and every
//            editing operation works on it;
//   Default  one action for every terminal below `num_terminals` plus a
//            sparse row of exceptions (an absent value: no action); made by
//            the default-row compression pass; never answers end of input;
//   Indexed  one byte per terminal pointing into `entries` (255 = none),
//            `eof_slot` for end of input; made by the compact table decoder.
// Editing an Indexed row turns it into Sparse first; a Default row stays
// Default under edits below its terminal count.
//
// Owned by GLRTable (one per state). Plain values without locks; a finished
// table's rows are read by many threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "parse_table/glr_action.h"
#include "parse_table/sparse_row.h"

namespace kestrum::parse_table {

// Limits of the Indexed form: an index must fit a byte beside 255, and the
// slot array covers terminals 0..16383 at most.
inline constexpr std::size_t kIndexedMinEntries = 9;
inline constexpr std::size_t kIndexedMaxEntries = 254;
inline constexpr std::uint32_t kIndexedMaxTerminal = 16383;
inline constexpr std::uint8_t kNoSlot = 255;

struct DefaultActionRow {
  Action default_action;
  ExceptionRow exceptions;
  std::uint32_t num_terminals = 0;
  friend bool operator==(const DefaultActionRow&, const DefaultActionRow&) = default;
};

struct IndexedActionRow {
  // Fixed length, allocated once.
  std::vector<std::uint8_t> slots;
  std::uint8_t eof_slot = kNoSlot;
  std::vector<std::pair<std::uint32_t, Action>> entries;
  friend bool operator==(const IndexedActionRow&, const IndexedActionRow&) = default;
};

class ActionRow;

// Cursor over one row: (terminal, action) pairs in the row's order (Sparse:
// storage order; Default: ascending terminals below its count; Indexed:
// `entries` order). The row must outlive the cursor and stay unchanged.
class ActionRowIter {
 public:
  explicit ActionRowIter(const ActionRow& row);
  // The next pair, or nullopt at the end.
  std::optional<std::pair<std::uint32_t, const Action*>> next();

 private:
  const ActionRow* row_;
  std::size_t pos_ = 0;                      // Indexed / Default position
  ActionSparseRow::const_iterator sit_, send_;  // Sparse
};

class ActionRow {
 public:
  enum class Form : std::uint8_t { Sparse = 0, Default = 1, Indexed = 2 };

  ActionRow() = default;
  explicit ActionRow(ActionSparseRow row) : v_(std::move(row)) {}
  explicit ActionRow(DefaultActionRow row) : v_(std::move(row)) {}
  explicit ActionRow(IndexedActionRow row) : v_(std::move(row)) {}

  // Sparse row from pairs, later pairs for a terminal replacing earlier ones.
  static ActionRow from_pairs(std::vector<std::pair<std::uint32_t, Action>> pairs);
  // A Sparse row from pairs ascending by terminal (checked): Inline up to 8
  // entries, Sorted above.
  static ActionRow from_sorted_entries(std::vector<std::pair<std::uint32_t, Action>> pairs) {
    return ActionRow(ActionSparseRow::from_sorted_entries(std::move(pairs)));
  }
  // Indexed when the list has 9..254 pairs, a largest non-eof terminal of at
  // most 16383, and no terminal (eof included) twice; Sparse otherwise.
  static ActionRow from_indexed_entries(
      std::vector<std::pair<std::uint32_t, Action>> pairs);

  Form form() const { return static_cast<Form>(v_.index()); }
  const ActionSparseRow* as_sparse() const { return std::get_if<0>(&v_); }
  const DefaultActionRow* as_default() const { return std::get_if<1>(&v_); }
  const IndexedActionRow* as_indexed() const { return std::get_if<2>(&v_); }

  // The terminal's action, or null.
  const Action* get(std::uint32_t terminal) const;

  ActionRowIter iter() const { return ActionRowIter(*this); }
  // Calls f(terminal, const Action&) in iteration order.
  template <class F>
  void for_each(F&& f) const {
    ActionRowIter it(*this);
    while (auto p = it.next()) f(p->first, *p->second);
  }
  // Calls f(terminal) in iteration order.
  template <class F>
  void for_each_key(F&& f) const {
    ActionRowIter it(*this);
    while (auto p = it.next()) f(p->first);
  }
  // Number of pairs iteration yields.
  std::size_t len() const;

  std::optional<Action> insert(std::uint32_t terminal, Action action);
  std::optional<Action> remove(std::uint32_t terminal);

  // May turn the row into Default (an Indexed row becomes Sparse first,
  // compressed or not).
  void compress_default(std::uint32_t num_terminals);
  void expand_default_to_sparse();
  void expand_runtime_rows_to_sparse();
  // Makes the row Sparse, then calls f(Action&) for every entry.
  template <class F>
  void for_each_value_mut(F&& f) {
    expand_runtime_rows_to_sparse();
    std::get<0>(v_).for_each_mut([&](std::uint32_t, Action& a) { f(a); });
  }

  // Deep structural equality of the stored form (not cell equality).
  friend bool operator==(const ActionRow&, const ActionRow&) = default;
  // True when both rows give the same action for every terminal.
  bool same_cells(const ActionRow& other) const;

  template <class Sink>
  void write_record(Sink& out) const;
  std::size_t record_size() const;
  static bool read_record(RecordDecoder& in, ActionRow& out);

  std::string debug_string() const;

 private:
  friend class ActionRowIter;
  std::variant<ActionSparseRow, DefaultActionRow, IndexedActionRow> v_;
};

// Reads KESTRUM_DISABLE_DEFAULT_ACTION_ROWS afresh: false when it is
// 1/on/yes/true (trimmed, case-insensitive), true otherwise.
bool default_action_rows_enabled();

// "[row, row]".
std::string debug_action_rows(const std::vector<ActionRow>& rows);

}  // namespace kestrum::parse_table
