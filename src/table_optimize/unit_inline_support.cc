// Budget, undo log, dependency index and the passes' number rule.
#include "table_optimize/unit_inline_support.h"

#include <algorithm>
#include <limits>
#include <set>
#include <string>

#include "base/env.h"
#include "base/invariant.h"

namespace kestrum::table_optimize {

using parse_table::Action;
using parse_table::ActionRow;
using parse_table::GLRTable;
using parse_table::GotoEntry;
using parse_table::GotoRow;
namespace {

// An optional "+" and one or more digits, the whole text, fitting `max`.
template <class U>
std::optional<U> parse_plain_decimal(const std::string& text, U max) {
  std::size_t i = text.size() > 0 && text[0] == '+' ? 1 : 0;
  if (i == text.size()) return std::nullopt;
  U value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    const U digit = static_cast<U>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

template <class U>
U env_number(const char* name, U fallback) {
  const std::optional<std::string> raw = env_raw(name);
  if (!raw) return fallback;
  const std::optional<U> v = parse_plain_decimal<U>(*raw, std::numeric_limits<U>::max());
  return v && *v != 0 ? *v : fallback;
}

}  // namespace

std::size_t env_usize(const char* name, std::size_t fallback) {
  return static_cast<std::size_t>(env_number<std::uint64_t>(name, fallback));
}

std::string_view unit_inline_abort_name(UnitInlineAbort reason) {
  switch (reason) {
    case UnitInlineAbort::None: return "none";
    case UnitInlineAbort::ElapsedMs: return "elapsed_ms";
    case UnitInlineAbort::Iterations: return "iterations";
    case UnitInlineAbort::Cells: return "cells";
    case UnitInlineAbort::SyntheticStates: return "synthetic_states";
    case UnitInlineAbort::StackEffectVisits: return "stack_effect_visits";
  }
  return "none";
}

UnitInlineBudget UnitInlineBudget::from_env() {
  UnitInlineBudget b;
  b.start = Clock::now();
  b.max_ms = env_number<unsigned __int128>("KESTRUM_UNIT_REDUCTION_INLINE_MAX_MS", 5000);
  b.max_iterations = env_usize("KESTRUM_UNIT_REDUCTION_INLINE_MAX_ITERATIONS", 64);
  b.max_cells = env_usize("KESTRUM_UNIT_REDUCTION_INLINE_MAX_CELLS", 2000000);
  b.max_synthetic_states = env_usize("KESTRUM_UNIT_REDUCTION_INLINE_MAX_SYNTHETIC_STATES", 4096);
  b.max_stack_effect_visits = env_usize("KESTRUM_UNIT_REDUCTION_INLINE_MAX_STACK_VISITS", 100000);
  return b;
}

UnitInlineBudget::UnitInlineBudget(const UnitInlineBudget& o)
    : start(o.start),
      max_ms(o.max_ms),
      max_iterations(o.max_iterations),
      max_cells(o.max_cells),
      max_synthetic_states(o.max_synthetic_states),
      max_stack_effect_visits(o.max_stack_effect_visits),
      iterations_(o.iterations_.load()),
      cells_(o.cells_.load()),
      synthetic_states_(o.synthetic_states_.load()),
      stack_effect_visits_(o.stack_effect_visits_.load()),
      reason_(o.reason_.load()) {}

UnitInlineBudget UnitInlineBudget::worker_copy(std::size_t max_visits) const {
  UnitInlineBudget w;
  w.start = start;
  w.max_ms = max_ms;
  w.max_iterations = max_iterations;
  w.max_cells = max_cells;
  w.max_synthetic_states = max_synthetic_states;
  w.max_stack_effect_visits = max_visits;
  return w;
}

void UnitInlineBudget::record(UnitInlineAbort reason) {
  std::uint8_t none = 0;
  reason_.compare_exchange_strong(none, static_cast<std::uint8_t>(reason));
}

bool UnitInlineBudget::charge(std::atomic<std::size_t>& counter, std::size_t limit, UnitInlineAbort reason) {
  if (counter.fetch_add(1) + 1 > limit) {
    record(reason);
    return false;
  }
  return true;
}

bool UnitInlineBudget::charge_stack_effect_visit() {
  const std::size_t now = stack_effect_visits_.fetch_add(1) + 1;
  if (now > max_stack_effect_visits) {
    record(UnitInlineAbort::StackEffectVisits);
    return false;
  }
  if (now % 1024 == 0) return check_time();
  return true;
}

void UnitInlineBudget::add_stack_effect_visits(std::size_t n) {
  if (stack_effect_visits_.fetch_add(n) + n > max_stack_effect_visits) record(UnitInlineAbort::StackEffectVisits);
}

bool UnitInlineBudget::check_time() {
  const auto d = Clock::now() - start;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  const unsigned __int128 ms =
      static_cast<unsigned __int128>(secs.count()) * 1000 + static_cast<unsigned __int128>(nanos.count() / 1000000);
  if (ms > max_ms) {
    record(UnitInlineAbort::ElapsedMs);
    return false;
  }
  return true;
}

double UnitInlineBudget::elapsed_ms() const {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// ---- Undo log ------------------------------------------------------------------

UnitInlineUndo::UnitInlineUndo(const GLRTable& t)
    : action_rows_(t.action.size()), goto_rows_(t.goto_.size()), advance_rows_(t.advance.size()), states_(t.num_states) {}

void UnitInlineUndo::record_cell(const GLRTable& t, std::size_t state, std::uint32_t terminal) {
  if (state >= states_) return;
  const auto key = std::pair(state, terminal);
  if (!cells_.contains(key)) {
    const Action* a = checked_at(t.action, state, "undo log: action rows").get(terminal);
    cells_.emplace(key, a ? std::optional<Action>(*a) : std::nullopt);
  }
  if (advance_rows_ == action_rows_ && !advance_.contains(state))
    advance_.emplace(state, checked_at(t.advance, state, "undo log: advance rows"));
}

void UnitInlineUndo::rollback(GLRTable& t) && {
  if (t.action.size() > action_rows_) t.action.resize(action_rows_);
  if (t.goto_.size() > goto_rows_) t.goto_.resize(goto_rows_);
  if (t.advance.size() > advance_rows_) t.advance.resize(advance_rows_);
  t.num_states = states_;
  for (auto& [cell, saved] : cells_) {
    ActionRow& row = checked_at(t.action, cell.first, "undo log: action rows");
    if (saved)
      row.insert(cell.second, std::move(*saved));
    else
      row.remove(cell.second);
  }
  for (auto& [state, row] : advance_) checked_at(t.advance, state, "undo log: advance rows") = std::move(row);
  cells_.clear();
  advance_.clear();
}

std::vector<std::uint32_t> UnitInlineUndo::changed_original_states() const {
  std::vector<std::uint32_t> out;
  for (const auto& [cell, saved] : cells_) out.push_back(static_cast<std::uint32_t>(cell.first));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// ---- Dependencies ----------------------------------------------------------------

void UnitInlineDependencies::record_read(Cell reader, Cell read) {
  if (reader != read) readers_[read].push_back(reader);
}

void UnitInlineDependencies::record_reads(std::vector<std::pair<Cell, Cell>> reads) {
  for (const auto& [reader, read] : reads) record_read(reader, read);
}

std::vector<UnitInlineDependencies::Cell> UnitInlineDependencies::worklist_for_changes(
    std::span<const Cell> changed) const {
  std::set<Cell> out(changed.begin(), changed.end());
  if (!readers_.empty()) {
    for (const Cell& c : changed)
      if (auto it = readers_.find(c); it != readers_.end()) out.insert(it->second.begin(), it->second.end());
  }
  return {out.begin(), out.end()};
}

bool goto_row_is_target_compatible_subset(const std::vector<GotoRow>& gotos, std::uint32_t a, std::uint32_t b) {
  const GotoRow& ra = checked_at(gotos, a, "goto rows");
  const GotoRow& rb = checked_at(gotos, b, "goto rows");
  if (ra.size() == 0) return false;
  bool all = true;
  ra.for_each([&](std::uint32_t nt, const GotoEntry& e) {
    const GotoEntry* other = rb.get(nt);
    all = all && other != nullptr && *other == e;
  });
  return all;
}

}  // namespace kestrum::table_optimize
