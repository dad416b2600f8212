// What a transactional table pass needs to stay bounded and undoable: the
// resource budget (limits from the environment, shared atomic counters,
// the first limit hit kept as the abort reason), the undo log of changed
// cells and advance rows, and the index of which cells read which (so a
// later round re-examines only the readers of changed cells). Also the
// number rule of the passes' size switches and a goto-row containment
// test.
//
// The budget is shared by parallel tasks (atomic counters, reason set once
// by compare-and-set); the undo log and the dependency index belong to the
// thread running the pass.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "parse_table/glr_table.h"

namespace kestrum::table_optimize {

using parse_table::Action;
using parse_table::GLRTable;
using parse_table::GotoRow;

// The variable as a decimal number: the whole text (not trimmed) is an
// optional "+" and one or more ASCII digits fitting 64 bits; unset,
// anything else, or 0 gives `fallback`.
std::size_t env_usize(const char* name, std::size_t fallback);

enum class UnitInlineAbort : std::uint8_t {
  None = 0,
  ElapsedMs = 1,
  Iterations = 2,
  Cells = 3,
  SyntheticStates = 4,
  StackEffectVisits = 5,
};
// "none", "elapsed_ms", "iterations", "cells", "synthetic_states",
// "stack_effect_visits".
std::string_view unit_inline_abort_name(UnitInlineAbort reason);

class UnitInlineBudget {
 public:
  using Clock = std::chrono::steady_clock;

  // Limits from KESTRUM_UNIT_REDUCTION_INLINE_MAX_{MS,ITERATIONS,CELLS,
  // SYNTHETIC_STATES,STACK_VISITS} (defaults 5000, 64, 2000000, 4096,
  // 100000), read afresh; the clock starts now.
  static UnitInlineBudget from_env();
  // A task's own budget: same start and limits but `max_stack_effect_visits`,
  // counters at 0, no reason.
  UnitInlineBudget worker_copy(std::size_t max_stack_effect_visits) const;

  UnitInlineBudget(const UnitInlineBudget& other);
  UnitInlineBudget& operator=(const UnitInlineBudget&) = delete;

  // Adds one and records the counter's reason when the new value exceeds
  // its limit; false when that happened (the caller stops).
  bool charge_iteration() { return charge(iterations_, max_iterations, UnitInlineAbort::Iterations); }
  bool charge_cell() { return charge(cells_, max_cells, UnitInlineAbort::Cells); }
  bool charge_synthetic_state() {
    return charge(synthetic_states_, max_synthetic_states, UnitInlineAbort::SyntheticStates);
  }
  // Also tests the clock on every 1024th visit.
  bool charge_stack_effect_visit();
  // Records ElapsedMs when more than max_ms have passed; false then.
  bool check_time();
  // Adds `n` to a counter without a limit test (merging a worker's count).
  void add_synthetic_states(std::size_t n) { synthetic_states_.fetch_add(n); }
  // Adds a worker's visits; records the reason when the total exceeds the limit.
  void add_stack_effect_visits(std::size_t n);

  // The first reason recorded wins.
  void record(UnitInlineAbort reason);
  bool aborted() const { return reason() != UnitInlineAbort::None; }
  UnitInlineAbort reason() const { return static_cast<UnitInlineAbort>(reason_.load()); }

  std::size_t iterations() const { return iterations_.load(); }
  std::size_t cells() const { return cells_.load(); }
  std::size_t synthetic_states() const { return synthetic_states_.load(); }
  std::size_t stack_effect_visits() const { return stack_effect_visits_.load(); }
  double elapsed_ms() const;

  Clock::time_point start;
  unsigned __int128 max_ms = 5000;
  std::size_t max_iterations = 64;
  std::size_t max_cells = 2000000;
  std::size_t max_synthetic_states = 4096;
  std::size_t max_stack_effect_visits = 100000;

 private:
  UnitInlineBudget() = default;
  bool charge(std::atomic<std::size_t>& counter, std::size_t limit, UnitInlineAbort reason);

  std::atomic<std::size_t> iterations_{0}, cells_{0}, synthetic_states_{0}, stack_effect_visits_{0};
  std::atomic<std::uint8_t> reason_{0};
};

// Remembers what each changed cell (and its state's advance row) held
// before the first change, and puts the table back on rollback.
class UnitInlineUndo {
 public:
  explicit UnitInlineUndo(const GLRTable& table);

  // Call before changing cell (state, terminal). States created during the
  // pass are not recorded (rollback drops them). The first recording wins.
  void record_cell(const GLRTable& table, std::size_t state, std::uint32_t terminal);
  // Truncates rows to their counts at creation, restores num_states, every
  // saved cell and every saved advance row.
  void rollback(GLRTable& table) &&;
  // States of all recorded cells, ascending.
  std::vector<std::uint32_t> changed_original_states() const;

 private:
  absl::flat_hash_map<std::pair<std::size_t, std::uint32_t>, std::optional<Action>> cells_;
  absl::flat_hash_map<std::size_t, BitSet> advance_;
  std::size_t action_rows_, goto_rows_, advance_rows_;
  std::uint32_t states_;
};

// Which cells read which: a change to a cell sends its readers back to
// the worklist.
class UnitInlineDependencies {
 public:
  using Cell = std::pair<std::uint32_t, std::uint32_t>;  // (state, terminal)
  // Each (reader, read) pair with reader != read, in order.
  void record_reads(std::vector<std::pair<Cell, Cell>> reads);
  void record_read(Cell reader, Cell read);
  // The changed cells and their readers, sorted without repeats; with no
  // recorded reads, just the changed cells.
  std::vector<Cell> worklist_for_changes(std::span<const Cell> changed) const;

 private:
  absl::flat_hash_map<Cell, std::vector<Cell>> readers_;
};

// True when the goto row of `a` is non-empty and the goto row of `b` has
// each of its entries (same nonterminal, target and replace flag).
bool goto_row_is_target_compatible_subset(const std::vector<GotoRow>& gotos, std::uint32_t a, std::uint32_t b);

}  // namespace kestrum::table_optimize
