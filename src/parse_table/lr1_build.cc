// Canonical LR(1) table.
#include "parse_table/lr1_build.h"

#include <chrono>
#include <limits>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "base/diag.h"
#include "base/env.h"
#include "base/invariant.h"
#include "parse_table/row_emit.h"

namespace kestrum::parse_table {

using grammar_normalize::AnalyzedGrammar;
namespace {

using Clock = std::chrono::steady_clock;

bool profile_compile() {
  return env_present("KESTRUM_PROFILE_COMPILE") || env_present("KESTRUM_PROFILE_COMPILE_SUMMARY");
}

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

void add_lr1_reductions(const AnalyzedGrammar& g, const LR1ItemMap& items, PendingRow& row) {
  const std::uint32_t t_count = g.num_terminals;
  for (const auto& [c, la] : items) {
    if (c.transferred) continue;
    const Rule& r = checked_at(g.rules, c.rule, "LR(1) table: rule list");
    if (c.dot != r.rhs.size()) continue;
    for (std::uint64_t p : la.iter_ones()) {
      if (p > t_count) break;
      PendingAction& cell = pending_cell(row, lookahead_key(p, t_count));
      if (c.rule == 0)
        cell.accept = true;
      else
        cell.reduces.push_back(Reduction{r.lhs, c.stack_depth});
    }
  }
}

}  // namespace

GLRTable build_lr1_table(const AnalyzedGrammar& g, const std::vector<LR1ItemMap>& item_sets,
                         const std::vector<TransitionMap>& transitions) {
  const bool profile = profile_compile();
  auto now = [&]() { return profile ? Clock::now() : Clock::time_point{}; };
  const auto t0 = now();
  PendingTable rows = initialize_pending_and_goto(transitions);
  const auto t1 = now();
  const std::size_t n = std::min(rows.pending.size(), item_sets.size());
  // Each task writes only its own state's pending row.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n),
                    [&](const tbb::blocked_range<std::size_t>& range) {
                      for (std::size_t s = range.begin(); s != range.end(); ++s)
                        add_lr1_reductions(g, item_sets[s], rows.pending[s]);
                    });
  const auto t2 = now();
  GLRTable table = finish_table(g, std::move(rows), GlrTableConstruction::LegacyRowBisim,
                                AdmissionPolicy::RowPresenceExact);
  const auto t3 = now();
  if (profile) {
    DiagLine(Channel::Profile, "lr1_table")
        .ms("init_ms", ms_between(t0, t1))
        .ms("reductions_ms", ms_between(t1, t2))
        .ms("finish_ms", ms_between(t2, t3))
        .kv("states", table.num_states)
        .emit();
  }
  return table;
}

}  // namespace kestrum::parse_table
