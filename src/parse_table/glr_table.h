// GLRTable: the GLR parse table of a grammar.
//
// LR table construction builds it (glr/ builders), the table optimiser
// rewrites its rows in place, then the default-row compression pass and the
// derived-row rebuilds (glr_table_derived.cc) complete it. A finished table
// is immutable, shared by reference count inside a compiled constraint and
// read by many threads without locks; only `set_embedded_start_nullable`
// changes it afterwards (single owner). Saved in its record form (below) or
// in the compact "GTC3" form (parse_table/glr_table_compact.h).
//
// Besides action and goto rows it carries the grammar rules and nonterminal
// display names it was built from, the construction family, the admission
// policy, rows derived from the actions (`advance`, `unconditional_advance`,
// `guarded_shift_index`), three sets of special cells and terminals, and the
// wide frontiers of a direct-regular table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/record.h"
#include "grammar/grammar_def.h"
#include "parse_table/action_row.h"
#include "parse_table/glr_action.h"
#include "parse_table/sparse_row.h"
#include "vocab/bitset.h"

namespace kestrum::parse_table {

using grammar::Rule;
using grammar::Symbol;

// The LR construction family recorded for a table. Values are the record
// variant indices.
enum class GlrTableConstruction : std::uint8_t {
  LegacyRowBisim = 0,  // canonical LR(1), then a row-bisimulation merge
  Lalr = 1,            // LALR(1)
  ExperimentalCoreMerged = 2,
};
inline constexpr std::uint32_t kGlrTableConstructionCount = 3;
std::string_view construction_name(GlrTableConstruction c);

// How the parser decides which terminals a parse stack admits.
enum class AdmissionPolicy : std::uint8_t {
  RowPresenceExact = 0,  // presence in the top state's row decides exactly
  ExactSimulation = 1,   // admissibility needs a simulation of the stacks
};
inline constexpr std::uint32_t kAdmissionPolicyCount = 2;
std::string_view admission_policy_name(AdmissionPolicy p);

// A cell of a direct-regular table whose shift fans out to many states.
struct DirectRegularWideFrontierDescriptor {
  std::uint32_t source_state = 0;
  std::uint32_t terminal = 0;
  std::vector<std::uint32_t> target_states;

  friend bool operator==(const DirectRegularWideFrontierDescriptor&,
                         const DirectRegularWideFrontierDescriptor&) = default;
  std::string debug_string() const;
};

// (depth, state) key of the guard index.
using GuardKey = std::pair<std::uint32_t, std::uint32_t>;

// Index of one cell holding GuardedStackShifts g0..g(n-1). Immutable once
// built.
struct GuardedShiftCellIndex {
  // Distinct guard depths of the cell, ascending.
  std::vector<std::uint32_t> guard_pops;
  // (depth, state) -> numbers of the guarded shifts with a guard at that
  // depth listing the state, ascending, once per such guard.
  std::unordered_map<GuardKey, std::vector<std::uint32_t>, FastU32PairHash> by_guard_key;
  // Number of guards of each guarded shift (length n).
  std::vector<std::uint16_t> guard_counts;
  // Numbers of the guarded shifts without guards, ascending.
  std::vector<std::uint32_t> unguarded_indices;

  friend bool operator==(const GuardedShiftCellIndex&,
                         const GuardedShiftCellIndex&) = default;
  std::string debug_string() const;

  // Record form (used by saved token-mask caches, not by the table record).
  template <class Sink>
  void write_record(Sink& out) const;
  static bool read_record(RecordDecoder& in, GuardedShiftCellIndex& out);
};

using GuardedShiftRowIndex =
    std::unordered_map<std::uint32_t, GuardedShiftCellIndex, FastU32Hash>;
using ForwardedShifts =
    std::unordered_set<std::pair<std::uint32_t, std::uint32_t>, FastU32PairHash>;

// Action ambiguity of one cell (derived-row queries).
struct ActionAmbiguity {
  enum class Kind : std::uint8_t { Split, StackShifts, GuardedStackShifts };
  Kind kind = Kind::Split;
  std::uint32_t count = 0;
  friend bool operator==(const ActionAmbiguity&, const ActionAmbiguity&) = default;
};

// Guard constraints of one guarded stack shift: depth -> allowed states.
using GuardConstraints = std::map<std::uint32_t, std::set<std::uint32_t>>;

struct GLRTable {
  // One row per state; terminal kEofTerminal is the end of input.
  std::vector<ActionRow> action;
  // One goto row per state (`goto` is a C++ keyword).
  std::vector<GotoRow> goto_;
  std::uint32_t num_states = 0;
  // Grammar terminals are 0..num_terminals-1; end of input is not counted.
  std::uint32_t num_terminals = 0;
  std::uint32_t num_rules = 0;
  // Rule 0 is the augmented start rule; may be empty.
  std::vector<Rule> rules;
  // Per nonterminal id; the augmented start nonterminal's name carries the
  // start-name flags.
  std::vector<std::string> nonterminal_display_names;
  GlrTableConstruction construction = GlrTableConstruction::LegacyRowBisim;
  AdmissionPolicy admission_policy = AdmissionPolicy::RowPresenceExact;
  // Presence rows (num_terminals + 1 bits, eof = bit num_terminals); empty
  // when not built.
  std::vector<BitSet> advance;
  // Derived, never saved: shift-like terminals per state (num_terminals bits).
  std::vector<BitSet> unconditional_advance;
  // Cells whose replace-flagged Shift pushes like an ordinary shift.
  ForwardedShifts forwarded_shifts;
  std::set<std::uint32_t> control_terminals;
  std::set<std::uint32_t> skip_terminals;
  // Derived, never saved: per state, terminal -> index of its guarded cell.
  std::vector<GuardedShiftRowIndex> guarded_shift_index;
  std::vector<DirectRegularWideFrontierDescriptor> direct_regular_wide_frontiers;

  friend bool operator==(const GLRTable&, const GLRTable&) = default;

  // ---- Structure check (glr_table.cc).

  // Stops with an internal invariant failure whose message begins with
  // `label` when row counts, named states or forwarded-shift states are out
  // of range.
  void validate_structure(std::string_view label) const;
  // The first violation's message, or nullopt for a well-formed table (the
  // check without the stop; loaders use it on untrusted tables).
  std::optional<std::string> structure_error(std::string_view label) const;

  // ---- Start-name flags (glr_table.cc).
  bool embedded_start_nullable() const;
  void set_embedded_start_nullable(bool flag);
  std::vector<std::uint32_t> embedded_end_token_ids() const;

  // ---- Derived rows and table-wide queries (glr_table_derived.cc).
  void rebuild_advance_rows_from_actions();
  void extend_advance_rows_from_actions();
  void rebuild_unconditional_advance_rows();
  void rebuild_guarded_shift_index();
  bool advance_row_intersects(std::uint32_t state, const BitSet& terminals) const;
  bool has_guarded_stack_shifts() const;
  bool has_ambiguity() const;
  // Runs compress_default(num_terminals) on every action row.
  void compress_default_action_rows();

  // ---- Record form (glr_table_record.cc): 14 elements, the fields less
  // `unconditional_advance` and `guarded_shift_index`.
  template <class Sink>
  void write_record(Sink& out) const;
  std::vector<std::uint8_t> to_record_bytes() const;
  std::size_t record_size() const;
  static bool read_record(RecordDecoder& in, GLRTable& out);
  // Reads one table from the front of `bytes` (trailing bytes allowed);
  // Serialization error with the record text on failure.
  static Result<GLRTable> from_record_bytes(std::span<const std::uint8_t> bytes);

  std::string debug_string() const;
};

// The first state `action` names that is >= num_states, with the structure
// check's description of where it sits ("Action::Shift",
// "Action::StackShifts[0].pushes[1]", ...).
std::optional<std::pair<std::string, std::uint32_t>> action_target_out_of_range(
    const Action& action, std::uint32_t num_states);

// ---- Free functions of the derived rows (glr_table_derived.cc).
BitSet action_presence_row(const ActionRow& row, std::uint32_t num_terminals);
std::vector<BitSet> action_presence_rows(const std::vector<ActionRow>& rows,
                                         std::uint32_t num_terminals);
BitSet action_unconditional_advance_row(const ActionRow& row,
                                        std::uint32_t num_terminals);
GuardedShiftRowIndex guarded_shift_row_index(const ActionRow& row);
GuardedShiftCellIndex guarded_shift_cell_index(
    const std::vector<GuardedStackShift>& shifts);
std::optional<ActionAmbiguity> action_ambiguity(const Action& action);
std::optional<GuardConstraints> guarded_stack_shift_constraints(
    const std::vector<StackShiftGuard>& guards);

// Start-name markers (32 bytes each, a NUL then the text).
inline constexpr std::string_view kNullableStartMarker{
    "\0kestrum:embedded-nullable-start", 32};
inline constexpr std::string_view kEndTokenIdsMarker{
    "\0kestrum:embedded-end-token-ids=", 32};

}  // namespace kestrum::parse_table
