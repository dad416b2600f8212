// Record-form helpers of a saved parse table: the rule list still in its
// encoded form (`DeferredRuleBytes`), the record helpers shared by the table
// record and the compact "GTC3" sections, and the load-time safety check of
// tables read from untrusted bytes.
//
// `DeferredRuleBytes` is an immutable view of the rule-list record of a
// loaded table: `Owned` (its own shared copy) or `Backed` (a range of the
// loaded artifact buffer, which it keeps alive). Any thread may read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/record.h"
#include "base/shared_bytes.h"
#include "parse_table/glr_table.h"

namespace kestrum::parse_table {

class DeferredRuleBytes {
 public:
  // A shared copy of `bytes`.
  static DeferredRuleBytes owned(std::span<const std::uint8_t> bytes);
  // The range [start, start + len) of `backing`; a range outside the buffer
  // is an internal invariant failure (readers verify ranges first).
  static DeferredRuleBytes backed(SharedBytes backing, std::size_t start, std::size_t len);

  bool is_backed() const { return backed_; }
  std::size_t start() const { return start_; }
  std::size_t len() const { return bytes_.size(); }
  // The rule-list record (u64 count, then the rules).
  std::span<const std::uint8_t> as_slice() const { return bytes_.span(); }
  // The shared storage the slice lives in.
  const SharedBytes& storage() const { return bytes_; }
  // Decodes the rule list (trailing bytes are ignored).
  Result<std::vector<Rule>> decode() const;

  // "Owned([..])" or "Backed { backing: <n bytes>, start: s, len: l }".
  std::string debug_string() const;

 private:
  SharedBytes bytes_;
  std::size_t start_ = 0;
  bool backed_ = false;
};

// ---- Record helpers (the layouts are fixed by the saved forms).

template <class Sink>
void write_rule_record(Sink& out, const Rule& rule) {
  out.write_u32(rule.lhs);
  out.write_u64(rule.rhs.size());
  for (const auto& s : rule.rhs) {
    out.write_u32(static_cast<std::uint32_t>(s.kind));
    out.write_u32(s.id);
  }
}
template <class Sink>
void write_rules_record(Sink& out, std::span<const Rule> rules) {
  out.write_u64(rules.size());
  for (const auto& r : rules) write_rule_record(out, r);
}
template <class Sink>
void write_string_record(Sink& out, std::string_view s) {
  out.write_u64(s.size());
  out.write_chars(s);
}
template <class Sink>
void write_wide_frontier_record(Sink& out, const DirectRegularWideFrontierDescriptor& d) {
  out.write_u32(d.source_state);
  out.write_u32(d.terminal);
  write_u32_list(out, d.target_states);
}
template <class Sink>
void write_goto_rows_record(Sink& out, const std::vector<GotoRow>& rows) {
  out.write_u64(rows.size());
  for (const auto& r : rows) r.write_record(out);
}

bool read_rule_record(RecordDecoder& in, Rule& out);
bool read_rules_record(RecordDecoder& in, std::vector<Rule>& out);
// Fails with "string is not valid utf8: ..." on invalid UTF-8.
bool read_string_record(RecordDecoder& in, std::string& out);
bool read_string_list_record(RecordDecoder& in, std::vector<std::string>& out);
bool read_wide_frontier_record(RecordDecoder& in, DirectRegularWideFrontierDescriptor& out);
bool read_wide_frontiers_record(RecordDecoder& in,
                                std::vector<DirectRegularWideFrontierDescriptor>& out);
bool read_goto_rows_record(RecordDecoder& in, std::vector<GotoRow>& out);
bool read_action_rows_record(RecordDecoder& in, std::vector<ActionRow>& out);
bool read_forwarded_shifts_record(RecordDecoder& in, ForwardedShifts& out);
bool read_u32_set_record(RecordDecoder& in, std::set<std::uint32_t>& out);
bool read_construction_record(RecordDecoder& in, GlrTableConstruction& out);
bool read_admission_policy_record(RecordDecoder& in, AdmissionPolicy& out);

// The first UTF-8 error of `text` in the form "invalid utf-8 sequence of 1
// bytes from index 3" / "incomplete utf-8 byte sequence from index 3", or
// nullopt for valid text.
std::optional<std::string> utf8_error(std::string_view text);

// ---- Safety of tables read from untrusted bytes.

// Bound on num_action_rows x (num_terminals + 1): the bits of the presence
// rows the loader and the run-time rebuilds derive from a loaded table, and
// the steps of walking its default rows. Real tables stay far below it
// (100k states x 20k terminals is under half of it); a damaged count cannot
// make a load allocate or loop beyond it.
inline constexpr std::uint64_t kMaxLoadedTableCells = std::uint64_t{1} << 32;

// Checks what later readers of a loaded table index by without further
// checks: every state an action, guard or goto names is below num_states,
// forwarded-shift and wide-frontier states likewise, default rows cover no
// more terminals than the table, no guarded shift has more than 65535
// guards, and the size bound above. Every state has an action and a goto
// row; presence rows, when present, are num_terminals + 1 bits wide. No
// terminal has empty reductions that cycle while pushing (a parser step on
// it would never end). A table that passes also passes
// `GLRTable::structure_error` and round-trips through every saved form.
// Returns the first problem.
//
// With `RowlessStates::Allow`, a table with neither rows nor rules may
// count states all the same: the stand-in table of a constraint that runs
// directly on its automaton (one state more than the automaton). Its state
// count is then backed by nothing in the table, and the caller checks it
// against the automaton before anything is sized by it.
enum class RowlessStates : std::uint8_t { Refuse, Allow };
std::optional<std::string> loaded_table_error(const GLRTable& table,
                                              RowlessStates rowless = RowlessStates::Refuse);
// The size bound alone, for a table about to be expanded.
std::optional<std::string> loaded_table_size_error(std::uint64_t action_rows,
                                                   std::uint32_t num_terminals);

}  // namespace kestrum::parse_table
