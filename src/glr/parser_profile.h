// Advance profiling and self-checks: two supports of the parser step that
// never change what a step computes.
//
// `advance_stacks_profiled` is the step with an `AdvanceProfile` beside the
// result: counters, timings and, with KESTRUM_PROFILE_ADVANCE_TRACE on, a
// trace of the actions taken. The commit engine's per-advance profiler hands
// it on to the Python layer.
//
// The self-checks recompute a step by a slow reference and stop with a
// message naming both results when they differ: the per-stack reference
// (every stack advanced on its own; KESTRUM_ASSERT_ADVANCE_FAST_PATH_EQUIVALENCE)
// and distributivity over the stacks (the step of the whole graph equals the
// union of the steps of its stacks; KESTRUM_ASSERT_ADVANCE_DISTRIBUTIVITY).
// `advance_stacks`, `advance_stacks_owned` and the profiled step run them for
// tables without control terminals.
//
// Profiles and traces belong to the call that made them; everything here is
// per call and any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "glr/parser_union.h"
#include "parse_table/glr_table.h"

namespace kestrum::glr {

// ---- Trace records --------------------------------------------------------------

struct AdvanceTraceGoto {
  std::uint32_t source_state = 0;
  std::uint32_t target_state = 0;
  bool replace = false;
  friend bool operator==(const AdvanceTraceGoto&, const AdvanceTraceGoto&) = default;
};

struct AdvanceTraceReduce {
  std::uint32_t lhs_nt = 0;
  std::optional<std::string> lhs_name;  // display name, when the table has one
  std::uint32_t pop_len = 0;
  std::vector<std::uint32_t> goto_sources;     // ascending, no repeats
  std::vector<AdvanceTraceGoto> goto_targets;  // by (source, target, replace), no repeats
  friend bool operator==(const AdvanceTraceReduce&, const AdvanceTraceReduce&) = default;
};

struct AdvanceTraceStep {
  std::uint32_t source_state = 0;
  // "none", "shift", "stack-shifts", "guarded-stack-shifts", "reduce",
  // "split", "split-accept", "accept", "replace-shifts" or "skip".
  std::string action_kind;
  std::optional<std::uint32_t> shift_target;
  std::optional<bool> shift_replace;
  std::vector<AdvanceTraceReduce> reduces;
  friend bool operator==(const AdvanceTraceStep&, const AdvanceTraceStep&) = default;
};

struct AdvanceTraceWave {
  std::uint32_t wave_index = 0;
  std::vector<std::uint32_t> frontier_states;
  std::vector<AdvanceTraceStep> branches;
};

struct AdvanceTrace {
  std::vector<AdvanceTraceStep> det_steps;
  std::vector<AdvanceTraceWave> nondet_waves;
};

// Why the deterministic advance stopped (`det_exit_reason`).
enum class DeterministicExit : std::uint32_t {
  Advanced = 1,         // the terminal was consumed
  SplitDeclined = 2,    // a Split with accept, or one whose branches declined
  Accept = 3,           // the action is Accept
  NoAction = 4,         // no action for the top, or a reduction without goto
  EmptyPath = 5,        // the virtual stack has no top
  NoVirtualStack = 6,   // the graph is not one concrete path
  FloorNotVirtual = 7,  // a pop below the explicit path left several paths
  ReductionBound = 8,   // more reductions in one step than the stacks allow
};

// One profiled step. Times are nanoseconds of a steady clock.
struct AdvanceProfile {
  std::optional<AdvanceTrace> trace;  // present exactly when tracing is on
  std::uint64_t total_ns = 0;
  std::uint64_t clone_ns = 0;
  std::uint64_t fast_path_ns = 0;
  std::uint64_t stack_shift_apply_ns = 0;
  std::uint64_t det_ns = 0;
  std::uint64_t det_floor_cross_ns = 0;
  std::uint64_t nondet_ns = 0;
  std::uint64_t nondet_det_ns = 0;
  std::uint64_t nondet_det_floor_cross_ns = 0;
  std::uint32_t vstack_len = 0;
  std::uint32_t n_reduces_above_floor = 0;
  std::uint32_t n_floor_crossings = 0;
  std::uint32_t n_nondet_waves = 0;
  std::uint32_t n_nondet_branches = 0;
  std::uint32_t top_states = 0;
  std::uint32_t gss_depth = 0;
  std::uint32_t det_exit_reason = 0;
  std::uint32_t det_exit_state = 0;
  std::uint32_t n_det_action_lookups = 0;
  std::uint32_t n_det_goto_lookups = 0;
  std::uint32_t n_det_popn_ops = 0;
  std::uint32_t n_nondet_reduce_ops = 0;
  std::uint32_t n_nondet_merges = 0;
  std::uint32_t n_nondet_isolates = 0;
  bool pure_shift = false;
  bool deterministic_entered = false;
  bool deterministic_finished = false;
  bool nondeterministic_entered = false;
};

// KESTRUM_PROFILE_ADVANCE_TRACE (read once per process): profiles carry a
// trace.
bool advance_trace_enabled();

// ---- Profiled step --------------------------------------------------------------

// The step with its profile: control closure around the core when the table
// has control terminals (then no self-check), else the core followed by the
// self-checks the switches ask for.
std::pair<ParseGss, AdvanceProfile> advance_stacks_profiled(const parse_table::GLRTable& table, const ParseGss& g,
                                                            std::uint32_t terminal);
// The profiled core step, without closure or self-checks.
std::pair<ParseGss, AdvanceProfile> advance_stacks_profiled_core(const parse_table::GLRTable& table,
                                                                 const ParseGss& g, std::uint32_t terminal);

// Trace record of state `s` taking `action` (none: no action) on `g`.
AdvanceTraceStep trace_action_summary(const parse_table::GLRTable& table, std::uint32_t s, const ParseGss& g,
                                      const parse_table::Action* action);
// Trace record of reducing `nonterminal` with `pop` states off `g`.
AdvanceTraceReduce trace_reduce_summary(const parse_table::GLRTable& table, const ParseGss& g,
                                        std::uint32_t nonterminal, std::uint32_t pop);

// ---- Self-checks ----------------------------------------------------------------

// Compares `after` with every stack of `before` advanced on its own; a
// difference stops with the internal failure "parser fast-path advance
// mismatch for terminal T: construction=C before=[..]" and both stack lists.
void assert_advance_matches_concrete_reference(const parse_table::GLRTable& table, const ParseGss& before,
                                               std::uint32_t terminal, const ParseGss& after);
// Compares `after` with the union of the core steps of each stack of
// `before` (nothing to compare below two stacks); a difference stops with
// "parser advance is not distributive over GSS path union for terminal T:
// construction=C before=[..]" and both stack lists.
void assert_advance_distributes_over_concrete_paths(const parse_table::GLRTable& table, const ParseGss& before,
                                                    std::uint32_t terminal, const ParseGss& after);

// The checks `flags` asks for (advance_assertion_flags: 2 the per-stack
// reference, then 1 distributivity).
void run_advance_self_checks(const parse_table::GLRTable& table, const ParseGss& before, std::uint32_t terminal,
                             const ParseGss& after, std::uint8_t flags);

}  // namespace kestrum::glr
