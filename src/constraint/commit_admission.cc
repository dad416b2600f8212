// End-state admission and the parser queries behind it. Entry points:
// commit_admission.h.
#include "constraint/commit_admission.h"

#include "base/invariant.h"
#include "glr/parser_admissible.h"

namespace kestrum::constraint {

namespace {

[[noreturn]] void fail_template_admission() {
  // TODO: the native template parser answers admission itself once it
  // exists; no constraint carries one yet.
  fail_internal_invariant("template parser admission is not available in this build");
}

void check_not_recursive(const Constraint& c) {
  // TODO: scoped futures and leaf reset states with the recursive layout.
  if (c.uses_compact_segmented_parser_runtime())
    fail_internal_invariant("end-state admission of recursive composed constraints is not supported yet");
}

// `terminals` limited to the table's terminal ids: its bit num_terminals
// stands for end of input, which a lexer future never is.
const BitSet& table_domain(const parse_table::GLRTable& table, const BitSet& terminals, BitSet& owned) {
  if (terminals.len() <= table.num_terminals) return terminals;
  owned = terminals;
  owned.truncate(table.num_terminals);
  return owned;
}

const BitSet& futures_of(const Constraint& c, std::uint32_t e) {
  return c.tokenizer->possible_future_terminals(e);
}

}  // namespace

bool parser_may_advance_on(const Constraint& c, const glr::ParseGss& g, std::uint32_t terminal) {
  if (c.template_parser) fail_template_admission();
  // TODO: the compact segmented and direct-regular runtimes answer first
  // once they exist.
  const parse_table::GLRTable& table = c.retained_lr_table();
  return table.control_terminals.empty()
             ? glr::stack_may_advance_on(table, g, terminal)
             : glr::stack_may_advance_on_control_closed(table, g, terminal);
}

bool parser_may_advance_on_any(const Constraint& c, const glr::ParseGss& g, const BitSet& terminals) {
  if (c.template_parser) fail_template_admission();
  // TODO: the compact segmented runtime, the exact-simulation prefilter and
  // the direct-regular runtime answer first once they exist.
  const parse_table::GLRTable& table = c.retained_lr_table();
  BitSet owned;
  const BitSet& t = table_domain(table, terminals, owned);
  return table.control_terminals.empty() ? glr::stack_may_advance_on_any(table, g, t)
                                         : glr::stack_may_advance_on_any_control_closed(table, g, t);
}

BitSet exact_admitted_terminals_for_candidates(const Constraint& c, const glr::ParseGss& g,
                                               const BitSet& candidates) {
  if (c.template_parser) fail_template_admission();
  const parse_table::GLRTable& table = c.retained_lr_table();
  BitSet owned;
  BitSet admitted = glr::stack_admissible_terminals(table, g, table_domain(table, candidates, owned));
  if (admitted.len() != candidates.len()) {
    BitSet out(candidates.len());
    for (std::uint64_t t : admitted) out.set(t);
    return out;
  }
  return admitted;
}

bool runtime_future_contains_ignore(const Constraint& c, const BitSet& terminals) {
  check_not_recursive(c);
  return c.ignore_terminal && terminals.contains(*c.ignore_terminal);
}

bool is_boundary_end_state(const Constraint& c, std::uint32_t e) {
  check_not_recursive(c);
  return e == c.tokenizer_start_state();
}

bool end_state_may_advance(const Constraint& c, const glr::ParseGss& g, std::uint32_t e) {
  if (is_boundary_end_state(c, e)) return true;
  const BitSet& f = futures_of(c, e);
  return parser_may_advance_on_any(c, g, f) || runtime_future_contains_ignore(c, f);
}

namespace {

// The union of the futures of the non-boundary end states, and their count.
std::pair<BitSet, std::size_t> union_of_futures(const Constraint& c,
                                                std::span<const std::uint32_t> ends,
                                                std::uint64_t bits) {
  BitSet u(bits);
  std::size_t n = 0;
  for (std::uint32_t e : ends) {
    if (is_boundary_end_state(c, e)) continue;
    u.union_with(futures_of(c, e));
    ++n;
  }
  return {std::move(u), n};
}

std::uint64_t batch_terminal_count(const Constraint& c) {
  return c.retained_lr_table().num_terminals;
}

bool admitted_by(const Constraint& c, const BitSet& futures, const BitSet& admitted) {
  return !futures.is_disjoint(admitted) || runtime_future_contains_ignore(c, futures);
}

}  // namespace

std::optional<BitSet> batched_end_state_admitted_terminals(const Constraint& c,
                                                           const glr::ParseGss& g,
                                                           std::span<const std::uint32_t> ends) {
  if (c.template_parser) return std::nullopt;
  auto [u, n] = union_of_futures(c, ends, batch_terminal_count(c));
  if (n < 2) return std::nullopt;
  return exact_admitted_terminals_for_candidates(c, g, u);
}

bool end_state_may_advance_with_batch(const Constraint& c, const glr::ParseGss& g,
                                      std::uint32_t e, const std::optional<BitSet>& batch) {
  if (is_boundary_end_state(c, e)) return true;
  if (!batch) return end_state_may_advance(c, g, e);
  return admitted_by(c, futures_of(c, e), *batch);
}

std::size_t admission_cache_entry_index(absl::InlinedVector<ParserAdmissionCacheEntry, 8>& cache,
                                        const glr::ParseGss& g, std::uint64_t bits) {
  for (std::size_t i = 0; i < cache.size(); ++i)
    if (cache[i].stacks.root.same_node(g.root)) return i;
  if (cache.size() >= 8) cache.erase(cache.begin());
  ParserAdmissionCacheEntry entry;
  entry.admitted = BitSet(bits);
  entry.decided = BitSet(bits);
  entry.stacks = g;
  cache.push_back(std::move(entry));
  return cache.size() - 1;
}

std::pair<bool, std::size_t> cached_batched_end_state_admission(const Constraint& c,
                                                                const glr::ParseGss& g,
                                                                std::span<const std::uint32_t> ends,
                                                                CommitBuffers& buffers) {
  if (c.template_parser) return {false, 0};
  auto [u, n] = union_of_futures(c, ends, batch_terminal_count(c));
  if (n < 2) return {false, 0};
  const std::size_t i = admission_cache_entry_index(buffers.admission_cache, g, u.len());
  ParserAdmissionCacheEntry& entry = buffers.admission_cache[i];
  BitSet missing = u.difference(entry.decided);
  if (!missing.is_empty()) {
    entry.admitted.union_with(exact_admitted_terminals_for_candidates(c, g, missing));
    entry.decided.union_with(missing);
  }
  return {true, i};
}

bool end_state_may_advance_from_cache_entry(const Constraint& c, std::uint32_t e,
                                            const ParserAdmissionCacheEntry& entry) {
  if (is_boundary_end_state(c, e)) return true;
  return admitted_by(c, futures_of(c, e), entry.admitted);
}

bool cached_single_end_state_may_advance(const Constraint& c, const glr::ParseGss& g,
                                         std::uint32_t e, CommitBuffers& buffers) {
  if (is_boundary_end_state(c, e)) return true;
  const BitSet& f = futures_of(c, e);
  const std::size_t i = admission_cache_entry_index(buffers.admission_cache, g, f.len());
  ParserAdmissionCacheEntry& entry = buffers.admission_cache[i];
  if (f.is_subset(entry.decided)) return admitted_by(c, f, entry.admitted);
  for (const auto& [set, answer] : entry.memo)
    if (set.len() == f.len() && set == f) return answer;
  const bool answer = parser_may_advance_on_any(c, g, f) || runtime_future_contains_ignore(c, f);
  if (entry.memo.size() >= 8) entry.memo.erase(entry.memo.begin());
  entry.memo.emplace_back(f, answer);
  return answer;
}

}  // namespace kestrum::constraint
