// Parse tables: the compact sectioned form ("GTC3", "GTC2" or a bare
// whole-table record) and the table record. The first input byte picks the
// reader (low bit) and the terminals of the steps (the other bits). A table
// that loads must pass the structure check, round-trip through both forms,
// and take a few parser steps from state 0 with its admission queries.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "fuzz_support.h"
#include "glr/leveled_gss.h"
#include "glr/parser.h"
#include "glr/parser_admissible.h"
#include "glr/parser_union.h"
#include "parse_table/glr_table.h"
#include "parse_table/glr_table_compact.h"
#include "parse_table/glr_table_record.h"

using namespace kestrum;
using namespace kestrum::parse_table;

namespace {

constexpr int kSteps = 4;

void round_trip(const GLRTable& t, const std::optional<DeferredRuleBytes>& deferred) {
  fuzz::check(!t.structure_error("loaded table").has_value(),
              "a loaded table fails the structure check");
  std::vector<Rule> rules = t.rules;
  if (deferred) {
    Result<std::vector<Rule>> all = deferred->decode();
    if (!all.ok()) return;  // deferred rule lists are checked on first use
    rules = std::move(all).value();
  }
  const std::vector<std::uint8_t> compact = to_compact_bytes_with_rules(t, rules);
  Result<DecodedCompactTable> back = from_compact_bytes_deferred(compact);
  fuzz::check_ok(back, "compact form of a loaded table does not reload");
  fuzz::check(back->table == t, "compact round trip changed the table");

  GLRTable full = t;
  full.rules = rules;
  const std::vector<std::uint8_t> record = full.to_record_bytes();
  Result<GLRTable> again = GLRTable::from_record_bytes(record);
  fuzz::check_ok(again, "record of a loaded table does not reload");
  fuzz::check(again.value() == full, "record round trip changed the table");
}

void steps(GLRTable t, std::uint8_t seed) {
  if (t.num_states == 0) return;
  t.rebuild_unconditional_advance_rows();
  t.rebuild_guarded_shift_index();
  glr::ParseGss g = glr::from_single_stack<glr::TerminalsDisallowed>({0}, glr::TerminalsDisallowed());
  g = glr::close_control_stacks(t, g);
  const std::uint64_t choices = std::uint64_t{t.num_terminals} + 1;
  for (int i = 0; i < kSteps && !glr::is_empty(g); ++i) {
    const std::uint64_t pick = (std::uint64_t{seed} * 7 + i * 13) % choices;
    const std::uint32_t terminal = pick == t.num_terminals ? kEofTerminal
                                                           : static_cast<std::uint32_t>(pick);
    (void)glr::stacks_finished(t, g);
    const bool may = glr::stack_may_advance_on(t, g, terminal);
    if (t.num_terminals <= 4096)
      (void)glr::stack_admissible_terminals(t, g, BitSet::all(t.num_terminals));
    (void)may;
    g = glr::advance_stacks(t, g, terminal);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::Selected in = fuzz::select(data, size);
  if (in.selector & 1) {
    Result<GLRTable> t = GLRTable::from_record_bytes(in.bytes);
    if (!t.ok()) return 0;
    round_trip(t.value(), std::nullopt);
    steps(std::move(t).value(), in.selector >> 1);
  } else {
    Result<DecodedCompactTable> d = from_compact_bytes_deferred(in.bytes);
    if (!d.ok()) return 0;
    round_trip(d->table, d->deferred_rules);
    steps(std::move(d->table), in.selector >> 1);
  }
  return 0;
}
