// Choice of construction and the finishing passes of LR-family tables.
#include "table_optimize/table_policy.h"

#include <chrono>
#include <limits>
#include <vector>

#include "base/diag.h"
#include "base/env.h"
#include "base/invariant.h"
#include "parse_table/core_merged_build.h"
#include "parse_table/direct_regular_build.h"
#include "parse_table/lalr_build.h"
#include "parse_table/lr1_build.h"
#include "parse_table/lr1_items.h"
#include "parse_table/lr_pending.h"
#include "table_optimize/row_merge.h"
#include "table_optimize/same_core_merge.h"
#include "table_optimize/stack_effect.h"
#include "table_optimize/suffix_quotient.h"
#include "table_optimize/unit_inline.h"

namespace kestrum::table_optimize {

using parse_table::DirectRegularDecline;
using parse_table::GLRTable;
using parse_table::GlrTableConstruction;
using parse_table::Lr1Automaton;
using parse_table::build_experimental_core_merged_table;
using parse_table::build_lalr_table_impl;
using parse_table::build_lr1_item_sets;
using parse_table::construction_name;
using parse_table::default_action_rows_enabled;
using parse_table::glr_table_construction_override;
using parse_table::lalr_early_identity_quotient_enabled;
using parse_table::try_build_compact_direct_regular_table;
using parse_table::try_build_direct_regular_table;

using grammar_normalize::AnalyzedGrammar;
namespace {

using Clock = std::chrono::steady_clock;


double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Size limit: trimmed decimal u32, optional "+"; 0 means no limit.
// Unset gives `unset`, an unparsable value gives `invalid`.
std::optional<std::uint32_t> size_limit(const char* name, std::optional<std::uint32_t> unset,
                                        std::optional<std::uint32_t> invalid) {
  const std::optional<std::string> raw = env_raw(name);
  if (!raw) return unset;
  const std::optional<std::uint64_t> v = parse_env_u64(*raw);
  if (!v || *v > std::numeric_limits<std::uint32_t>::max()) return invalid;
  if (*v == 0) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

bool has_usable_direct_regular(const AnalyzedGrammar& g) {
  return g.direct_regular_automaton && !g.direct_regular_automaton->states.empty() &&
         !g.direct_regular_automaton->start_states.empty();
}

}  // namespace

GlrTableConstruction choose_lr_construction(const AnalyzedGrammar& g,
                                            GlrTableConstruction requested) {
  const std::size_t rules = g.rules.size();
  switch (requested) {
    case GlrTableConstruction::LegacyRowBisim:
      if (rules >= 40000 && g.num_terminals < 513) return GlrTableConstruction::Lalr;
      return GlrTableConstruction::LegacyRowBisim;
    case GlrTableConstruction::Lalr:
      return GlrTableConstruction::Lalr;
    case GlrTableConstruction::ExperimentalCoreMerged: {
      if (rules < 64) return GlrTableConstruction::ExperimentalCoreMerged;
      std::size_t leading = 0;
      for (std::size_t i = 1; i < rules; ++i) {
        const auto& rhs = g.rules[i].rhs;
        std::size_t count = 0;
        bool first_position = true;
        for (std::size_t k = 0; k < rhs.size(); ++k) {
          if (!rhs[k].is_nonterminal()) continue;
          ++count;
          if (k != 0) first_position = false;
        }
        if (count == 0) continue;
        if (count > 1 || !first_position) return GlrTableConstruction::ExperimentalCoreMerged;
        ++leading;
      }
      return leading >= 32 ? GlrTableConstruction::LegacyRowBisim
                           : GlrTableConstruction::ExperimentalCoreMerged;
    }
  }
  return requested;
}

GLRTable build_table_with_direct_regular_policy(const AnalyzedGrammar& g,
                                                GlrTableConstruction requested,
                                                bool allow_compact_direct_regular,
                                                TableBuildReport* report_out) {
  const auto start = Clock::now();
  const bool profile =
      env_present("KESTRUM_PROFILE_COMPILE") || env_present("KESTRUM_PROFILE_COMPILE_SUMMARY");
  TableBuildReport report;

  if (!glr_table_construction_override()) {
    // No finishing pass runs on either direct-regular table.
    auto direct = [&](const char* label, std::optional<GLRTable> t, const DirectRegularDecline& why)
        -> std::optional<GLRTable> {
      if (t && report_out) {
        *report_out = TableBuildReport{};
        report_out->construction_label = label;
        report_out->pre_merge_states = report_out->post_merge_states = t->num_states;
        report_out->row_bisim_quotient_skip_reason = report_out->unit_collapse_skip_reason = "construction";
      }
      if (!profile) return t;
      if (!t) {
        DiagLine(Channel::Profile, "glr_table_direct_regular_declined")
            .kv("construction", label)
            .kv("reason", why.reason)
            .emit();
        return t;
      }
      DiagLine(Channel::Profile, "glr_table")
          .kv("construction", label)
          .ms("construction_ms", ms_between(start, Clock::now()))
          .kv("pre_merge_states", t->num_states)
          .kv("post_merge_states", t->num_states)
          .kv("direct_regular", true)
          .emit();
      return t;
    };
    if (allow_compact_direct_regular &&
        !env_true_only("KESTRUM_DISABLE_STATIC_DIRECT_REGULAR_COMPACT_TABLE") &&
        has_usable_direct_regular(g)) {
      DirectRegularDecline why;
      std::optional<GLRTable> t =
          direct("DirectRegularCompact", try_build_compact_direct_regular_table(g, &why), why);
      if (t) return std::move(*t);
    }
    DirectRegularDecline why;
    // A grammar without an automaton declines at once, without a line.
    if (has_usable_direct_regular(g)) {
      std::optional<GLRTable> t = direct("DirectRegular", try_build_direct_regular_table(g, &why), why);
      if (t) return std::move(*t);
    }
  }
  // Not a broken invariant: a caller can hand over such a grammar, so it is
  // refused as a compilation error.
  if (g.rules.empty())
    fail_compilation(
        "KESTRUM_GLR_TABLE_CONSTRUCTION requested an LR table builder, but this grammar has "
        "only a direct-regular representation and no CFG rules");

  const std::optional<GlrTableConstruction> override = glr_table_construction_override();
  GlrTableConstruction method = override ? *override : choose_lr_construction(g, requested);
  double lr1_item_sets_ms = 0;
  GLRTable table;
  if (method == GlrTableConstruction::Lalr) {
    table = build_lalr_table_impl(g, lalr_early_identity_quotient_enabled());
  } else {
    const auto t0 = Clock::now();
    Lr1Automaton lr1 = build_lr1_item_sets(g);
    lr1_item_sets_ms = ms_between(t0, Clock::now());
    std::optional<GLRTable> merged;
    if (method == GlrTableConstruction::ExperimentalCoreMerged)
      merged = build_experimental_core_merged_table(g, lr1.item_sets, lr1.transitions);
    // A declined core-merged build falls back to row bisimulation on the
    // same item sets.
    table = merged ? std::move(*merged) : build_legacy_row_bisim_table(g, lr1.item_sets, lr1.transitions);
  }
  const double construction_ms = ms_between(start, Clock::now());
  report.construction_label = std::string(construction_name(table.construction));
  report.pre_merge_states = table.num_states;
  const std::uint32_t pre = table.num_states;

  // 1. First row merge.
  const auto m0 = Clock::now();
  double merge_identical1_ms = 0;
  if (table.construction == GlrTableConstruction::ExperimentalCoreMerged) {
    report.row_bisim_quotient_skip_reason = "construction";
  } else if (auto lim = size_limit("KESTRUM_ROW_BISIM_MAX_PRE_MERGE_STATES", std::nullopt,
                                   std::nullopt);
             lim && pre > *lim) {
    report.row_bisim_quotient_skip_reason = "pre_merge_states";
  } else {
    const auto a = Clock::now();
    merge_identical_rows(table);
    report.row_bisim_quotient = true;
    merge_identical1_ms = ms_between(a, Clock::now());
  }

  // 2. Advance rows.
  table.rebuild_advance_rows_from_actions();

  // 3. Unit-reduction inlining.
  const auto u0 = Clock::now();
  std::vector<std::uint32_t> changed_states;
  std::uint64_t synthetic_states = 0;
  if (table.construction == GlrTableConstruction::Lalr) {
    report.unit_collapse_skip_reason = "construction";
  } else if (table.construction == GlrTableConstruction::LegacyRowBisim &&
             !env_true_only("KESTRUM_ROW_BISIM_UNIT_REDUCTION_INLINING")) {
    // On row-bisimulation tables inlining multiplies states and guarded
    // stack effects (a generated 300-rule grammar grows from 0.4 MB to 8 MB)
    // and can spend seconds before its stack budget aborts it: opt-in there.
    report.unit_collapse_skip_reason = "construction";
  } else if (env_true_only("KESTRUM_DISABLE_UNIT_REDUCTION_INLINING")) {
    report.unit_collapse_skip_reason = "disabled";
  } else if (auto lim = size_limit("KESTRUM_UNIT_REDUCTION_INLINE_MAX_PRE_MERGE_STATES", 8192u,
                                   8192u);
             lim && pre > *lim) {
    report.unit_collapse_skip_reason = "pre_merge_states";
  } else {
    const UnitInlineReport u = collapse_sr_unit_reductions_with_compatible_gotos_except(table, g.special_token_terminals);
    table.extend_advance_rows_from_actions();
    report.unit_collapse = true;
    report.unit_collapse_aborted = u.aborted;
    report.unit_collapse_reason = u.reason.value_or("none");
    changed_states = u.changed_original_states;
    synthetic_states = u.synthetic_states;
  }
  const double unit_collapse_ms = ms_between(u0, Clock::now());

  // 4. Unreachable-state pruning.
  const auto p0 = Clock::now();
  const bool pruned = prune_unreachable_states(table);
  const double prune_ms = ms_between(p0, Clock::now());

  // 5. Second row merge.
  report.merge_identical2_needed = report.row_bisim_quotient && (report.unit_collapse || pruned);
  double merge_identical2_ms = 0;
  if (report.merge_identical2_needed) {
    const auto a = Clock::now();
    const bool incremental = env_on_unless_false("KESTRUM_INCREMENTAL_ROW_MERGE") &&
                             report.unit_collapse && synthetic_states == 0 &&
                             !report.unit_collapse_aborted && !pruned && !changed_states.empty();
    if (incremental)
      merge_identical_rows_from_dirty(table, changed_states);
    else
      merge_identical_rows(table);
    merge_identical2_ms = ms_between(a, Clock::now());
  }
  const double merge_ms = ms_between(m0, Clock::now());

  // 6. Row-bisimulation tables only.
  const auto c0 = Clock::now();
  if (table.construction == GlrTableConstruction::LegacyRowBisim)
    canonicalize_stack_shift_predecessors_except(table, g.special_token_terminals);
  const double stack_shift_canon_ms = ms_between(c0, Clock::now());
  const auto q0 = Clock::now();
  if (table.construction == GlrTableConstruction::LegacyRowBisim)
    quotient_recognizer_stack_suffixes_except(table, g.special_token_terminals);
  const double suffix_quotient_ms = ms_between(q0, Clock::now());
  {
    if (table.construction == GlrTableConstruction::LegacyRowBisim && default_action_rows_enabled())
      table.compress_default_action_rows();
  }

  // 7. Derived index.
  table.rebuild_guarded_shift_index();
  report.post_merge_states = table.num_states;

  if (profile) {
    DiagLine(Channel::Profile, "glr_table")
        .kv("construction", report.construction_label)
        .ms("lr1_item_sets_ms", lr1_item_sets_ms)
        .ms("construction_ms", construction_ms)
        .kv("pre_merge_states", report.pre_merge_states)
        .kv("post_merge_states", report.post_merge_states)
        .kv("row_bisim_quotient", report.row_bisim_quotient)
        .kv("row_bisim_quotient_skip_reason", report.row_bisim_quotient_skip_reason)
        .kv("unit_collapse", report.unit_collapse)
        .kv("unit_collapse_aborted", report.unit_collapse_aborted)
        .kv("unit_collapse_reason", report.unit_collapse_reason)
        .kv("unit_collapse_skip_reason", report.unit_collapse_skip_reason)
        .ms("merge_ms", merge_ms)
        .ms("merge_identical1_ms", merge_identical1_ms)
        .ms("unit_collapse_ms", unit_collapse_ms)
        .ms("prune_ms", prune_ms)
        .kv("merge_identical2_needed", report.merge_identical2_needed)
        .ms("merge_identical2_ms", merge_identical2_ms)
        .ms("stack_shift_canon_ms", stack_shift_canon_ms)
        .ms("suffix_quotient_ms", suffix_quotient_ms)
        .emit();
  }
  if (report_out) *report_out = std::move(report);
  return table;
}

GLRTable build_with_default_construction(const AnalyzedGrammar& g,
                                         GlrTableConstruction requested) {
  return build_table_with_direct_regular_policy(g, requested, true);
}

GLRTable build_executable_with_default_construction(const AnalyzedGrammar& g,
                                                    GlrTableConstruction requested) {
  return build_table_with_direct_regular_policy(g, requested, false);
}

}  // namespace kestrum::table_optimize
