// The compact sectioned byte form "GTC3" of a GLRTable, in which saved
// constraints and dynamic-constraint files carry their parse table.
//
// Layout: "GTC3", four u64 section lengths (action, goto, advance,
// metadata), then the four sections back to back; the body ends exactly
// after the metadata section.
//   action    "GSA1" (simple actions, own layout, chunked), "GTA1" (chunks of
//             row records) or the plain record of the row list;
//   goto      the record of the goto row list;
//   advance   `CompactAdvance`: each distinct presence row stored once;
//   metadata  the full `CompactTableMeta` record, or for 1024 rules and more
//             the "GTM2" form whose rule list stays encoded on load
//             (`DeferredRuleBytes`, even inside the artifact buffer).
// The reader also accepts the older magic "GTC2" and a body without magic
// (one whole-table record).
//
// Readers take untrusted bytes: every length, count, offset and state id is
// checked before use, a damaged body gives an error (Serialization kind, the
// message being the reader's text) and nothing partial, and a loaded table
// passes `loaded_table_error` (parse_table/glr_table_record.h). Writers do not fail;
// their broken preconditions are internal invariant failures.
//
// Large tables are encoded and decoded in parallel on the caller's task pool
// (sections, and chunks of the action section); the bytes and the result do
// not depend on scheduling, only on the pool's thread count where a form
// choice says so. Stateless apart from the per-thread external-table switch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/shared_bytes.h"
#include "parse_table/glr_table.h"
#include "parse_table/glr_table_record.h"

namespace kestrum::parse_table {

inline constexpr std::size_t kCompactHeaderBytes = 36;
inline constexpr std::size_t kMetaDeferredHeaderBytes = 24;
// From this many rules the metadata section defers its rule list.
inline constexpr std::size_t kDeferredRulesThreshold = 1024;

// The advance section: every distinct presence row once.
struct CompactAdvance {
  std::uint32_t bit_len = 0;
  // Per state, the index of its row in `unique_rows`.
  std::vector<std::uint32_t> row_ids;
  // Per distinct row, its set bits ascending; numbered by first occurrence.
  std::vector<std::vector<std::uint32_t>> unique_rows;

  friend bool operator==(const CompactAdvance&, const CompactAdvance&) = default;

  static CompactAdvance from_rows(const std::vector<BitSet>& rows);
  // One bit set per row id, checked against the table's terminal count.
  Result<std::vector<BitSet>> into_rows(std::uint32_t num_terminals) const;

  template <class Sink>
  void write_record(Sink& out) const;
  static bool read_record(RecordDecoder& in, CompactAdvance& out);
};

// The metadata section's content: the table fields that are not rows.
struct CompactTableMeta {
  std::uint32_t num_states = 0;
  std::uint32_t num_terminals = 0;
  std::uint32_t num_rules = 0;
  std::vector<Rule> rules;
  std::vector<std::string> nonterminal_display_names;
  GlrTableConstruction construction = GlrTableConstruction::LegacyRowBisim;
  AdmissionPolicy admission_policy = AdmissionPolicy::RowPresenceExact;
  ForwardedShifts forwarded_shifts;
  std::set<std::uint32_t> control_terminals;
  std::set<std::uint32_t> skip_terminals;
  std::vector<DirectRegularWideFrontierDescriptor> direct_regular_wide_frontiers;
};

struct DecodedCompactTable {
  GLRTable table;
  // Present when the metadata deferred the rule list; `table.rules` then
  // holds only the first rule (none when num_rules is 0).
  std::optional<DeferredRuleBytes> deferred_rules;
};

// ---- Container.

// The "GTC3" body of a table whose `rules` hold the complete rule list.
std::vector<std::uint8_t> to_compact_bytes(const GLRTable& table);
// The body of a table whose complete rule list is `rules` (kept outside the
// table). `rules` must have num_rules entries and start with the table's
// first rule (internal invariants "retained GLR rule count" and "retained
// augmented GLR rule").
std::vector<std::uint8_t> to_compact_bytes_with_rules(const GLRTable& table,
                                                      std::span<const Rule> rules);
std::vector<std::uint8_t> to_compact_bytes_impl(const GLRTable& table,
                                                std::span<const Rule> rules);

// Reads a body held in memory of its own; deferred rules come out Owned.
Result<DecodedCompactTable> from_compact_bytes_deferred(std::span<const std::uint8_t> bytes);
// Reads a body that is exactly backing[offset, offset + bytes.size()) (the
// same memory); deferred rules come out Backed, sharing `backing`.
// `rowless` as for `loaded_table_error`.
Result<DecodedCompactTable> from_compact_bytes_deferred_backed(
    std::span<const std::uint8_t> bytes, SharedBytes backing, std::size_t offset,
    RowlessStates rowless = RowlessStates::Refuse);
Result<DecodedCompactTable> from_compact_bytes_deferred_impl(
    std::span<const std::uint8_t> bytes, const SharedBytes* backing, std::size_t offset,
    RowlessStates rowless = RowlessStates::Refuse);

// Checks the decoded parts against each other and builds the table (derived
// index fields empty).
Result<GLRTable> assemble_table(std::vector<ActionRow> action, std::vector<GotoRow> goto_rows,
                                const CompactAdvance& advance, CompactTableMeta meta,
                                bool deferred, RowlessStates rowless = RowlessStates::Refuse);

// ---- Sections.

std::vector<std::uint8_t> encode_action_rows(const std::vector<ActionRow>& rows);
// The "GSA1" form, or nullopt when a row is Default or an action is not of
// a simple kind (Shift, Reduce, Split, Accept, Skip).
std::optional<std::vector<std::uint8_t>> encode_simple_action_rows(
    const std::vector<ActionRow>& rows);
Result<std::vector<ActionRow>> decode_action_rows(std::span<const std::uint8_t> bytes);

std::vector<std::uint8_t> encode_meta(const GLRTable& table, std::span<const Rule> rules);
// `backing`, when given, is the artifact buffer holding `bytes` at `offset`.
Result<std::pair<CompactTableMeta, std::optional<DeferredRuleBytes>>> decode_meta_deferred(
    std::span<const std::uint8_t> bytes, const SharedBytes* backing, std::size_t offset);

// ---- Per-thread switch: the parser backend's record writes and expects a
// one-byte placeholder instead of an embedded table while it is on. Starts
// false on every thread.
bool set_external_serde(bool enabled);  // returns the previous value
bool external_serde_enabled();

}  // namespace kestrum::parse_table
