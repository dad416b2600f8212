// Row emission, table assembly and the early identity quotient.
#include "parse_table/row_emit.h"

#include <algorithm>
#include <string>
#include <utility>

#include <absl/container/flat_hash_map.h>

#include "base/invariant.h"

namespace kestrum::parse_table {

using grammar_normalize::AnalyzedGrammar;
namespace {

// Order-independent fingerprint of one state's rows: per entry a hash of
// key and value, combined by addition, plus the entry counts. Only selects
// candidates; equality is always confirmed on the full rows.
std::uint64_t state_fingerprint(const PendingRow& row, const GotoMap& gotos) {
  std::uint64_t acc = 0;
  for (const auto& [key, cell] : row) {
    FastHasher h;
    h.write_word(key);
    h.write_word(cell.shift ? 1 : 0);
    if (cell.shift) {
      h.write_word(cell.shift->target);
      h.write_word(cell.shift->replace ? 1 : 0);
    }
    h.write_word(cell.reduces.size());
    for (const Reduction& r : cell.reduces) {
      h.write_word(r.nonterminal);
      h.write_word(r.pop);
    }
    h.write_word(cell.accept ? 1 : 0);
    acc += h.finish();
  }
  FastHasher g;
  g.write_word(acc);
  g.write_word(row.size());
  g.write_word(gotos.size());
  // The goto map is kept sorted, so hashing it in order is order-independent.
  for (const auto& [nt, e] : gotos) {
    g.write_word(nt);
    g.write_word(e.target);
    g.write_word(e.replace ? 1 : 0);
  }
  return g.finish();
}

bool pending_rows_equal(const PendingRow& a, const PendingRow& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [key, cell] : a) {
    auto it = b.find(key);
    if (it == b.end() || !(it->second == cell)) return false;
  }
  return true;
}

std::uint32_t map_state(const std::vector<std::uint32_t>& new_id, std::uint32_t s) {
  if (s >= new_id.size())
    fail_internal_invariant("early identity quotient: target state " + std::to_string(s) +
                            " out of range (" + std::to_string(new_id.size()) + " states)");
  return new_id[s];
}

}  // namespace

ActionRow emit_action_row(PendingRow row) {
  std::vector<std::pair<std::uint32_t, PendingAction>> cells;
  cells.reserve(row.size());
  for (auto& [key, cell] : row) cells.emplace_back(key, std::move(cell));
  std::sort(cells.begin(), cells.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  ActionSparseRow::SortedEntries entries;
  entries.reserve(cells.size());
  for (auto& [key, cell] : cells) entries.emplace_back(key, std::move(cell).finish());
  if (entries.size() > kSparseRowInlineCap)
    return ActionRow(ActionSparseRow::from_sorted(std::move(entries)));
  return ActionRow(ActionSparseRow::from_pairs(std::move(entries)));
}

GotoRow emit_goto_row(GotoMap map) {
  if (map.size() > kSparseRowInlineCap) {
    GotoRow row = GotoRow::with_capacity_large(map.size());
    for (const auto& [nt, e] : map) row.insert(nt, e);
    return row;
  }
  return GotoRow::from_pairs(std::move(map));
}

GLRTable finish_table(const AnalyzedGrammar& grammar, PendingTable rows,
                      GlrTableConstruction construction, AdmissionPolicy policy) {
  GLRTable t;
  const std::size_t n = rows.pending.size();
  if (rows.gotos.size() != n)
    fail_internal_invariant("finish_table: " + std::to_string(rows.gotos.size()) +
                            " goto rows for " + std::to_string(n) + " pending rows");
  t.action.reserve(n);
  t.goto_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    t.action.push_back(emit_action_row(std::move(rows.pending[i])));
    t.goto_.push_back(emit_goto_row(std::move(rows.gotos[i])));
  }
  t.num_states = static_cast<std::uint32_t>(n);
  t.num_terminals = grammar.num_terminals;
  t.num_rules = static_cast<std::uint32_t>(grammar.rules.size());
  t.rules = grammar.rules;
  t.nonterminal_display_names = grammar.nonterminal_display_names;
  t.construction = construction;
  t.admission_policy = policy;
  t.forwarded_shifts = std::move(rows.forwarded);
  return t;
}

GLRTable finish_table_with_early_identity_quotient(const AnalyzedGrammar& grammar,
                                                   PendingTable rows) {
  const std::size_t n = rows.pending.size();
  if (rows.gotos.size() != n)
    fail_internal_invariant("finish_table: goto and pending row counts differ");
  for (PendingRow& row : rows.pending)
    for (auto& [key, cell] : row) cell.normalize_reduces();

  std::vector<std::uint32_t> rep(n);
  absl::flat_hash_map<std::uint64_t, std::vector<std::uint32_t>> buckets;
  bool merged = false;
  for (std::uint32_t i = 0; i < n; ++i) {
    auto& list = buckets[state_fingerprint(rows.pending[i], rows.gotos[i])];
    rep[i] = i;
    for (std::uint32_t j : list) {
      if (rows.gotos[j] == rows.gotos[i] && pending_rows_equal(rows.pending[j], rows.pending[i])) {
        rep[i] = j;
        merged = true;
        break;
      }
    }
    if (rep[i] == i) list.push_back(i);
  }
  if (!merged)
    return finish_table(grammar, std::move(rows), GlrTableConstruction::Lalr,
                        AdmissionPolicy::ExactSimulation);

  // Representatives keep their relative order; state 0 is always one.
  std::vector<std::uint32_t> new_id(n);
  std::uint32_t next = 0;
  for (std::uint32_t i = 0; i < n; ++i)
    new_id[i] = rep[i] == i ? next++ : new_id[rep[i]];

  PendingTable out;
  out.pending.reserve(next);
  out.gotos.reserve(next);
  for (std::uint32_t i = 0; i < n; ++i) {
    if (rep[i] != i) continue;
    PendingRow row = std::move(rows.pending[i]);
    for (auto& [key, cell] : row)
      if (cell.shift) cell.shift->target = map_state(new_id, cell.shift->target);
    GotoMap gotos = std::move(rows.gotos[i]);
    for (auto& [nt, e] : gotos) e.target = map_state(new_id, e.target);
    out.pending.push_back(std::move(row));
    out.gotos.push_back(std::move(gotos));
  }
  for (const auto& [state, terminal] : rows.forwarded)
    out.forwarded.insert({map_state(new_id, state), terminal});
  return finish_table(grammar, std::move(out), GlrTableConstruction::Lalr,
                      AdmissionPolicy::ExactSimulation);
}

}  // namespace kestrum::parse_table
