// The configuration walk table's work report. Entry: walk_tables.h.
#include "dynamic_mask/walk_tables.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "base/diag.h"

namespace kestrum::dynamic_mask {

namespace {

double ms_of(std::uint64_t ns) { return static_cast<double>(ns) / 1000000.0; }

std::uint64_t floor_diff(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

template <class Tuple>
std::string tuple_text(const Tuple& t) {
  std::string out = "(";
  std::apply(
      [&](const auto&... v) {
        bool first = true;
        ((out += (first ? "" : ", ") + std::to_string(v), first = false), ...);
      },
      t);
  return out + ")";
}

template <class Tuple>
std::string list_text(const std::vector<Tuple>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + tuple_text(items[i]);
  return out + "]";
}

}  // namespace

std::vector<std::string> FullWalkConfigTransitions::work_report_lines() const {
  std::vector<std::string> lines;
  if (hot_enabled_ && hot_scalar_cache_profile_enabled())
    lines.push_back(DiagLine(Channel::Profile, "hot_scalar_cache")
                        .kv("states", hot_->size())
                        .kv("bytes", hot_->size() * 256)
                        .kv("misses", hot_->misses)
                        .kv("slow", hot_->slow)
                        .str());
  if (!profile_) return lines;
  const DynamicNfaScanCache::Counters& sc = cache_->counters();
  const Counters& k = counters_;
  lines.push_back(DiagLine(Channel::Profile, "config_transition_work")
                      .kv("cell_calls", k.cell_calls)
                      .kv("raw_cell_hits", k.raw_cell_hits)
                      .kv("raw_cell_misses", k.raw_cell_misses)
                      .kv("config_cell_calls", k.config_cell_calls)
                      .kv("step_calls", floor_diff(sc.step_calls, scan_at_start_.step_calls))
                      .kv("step_cache_hits", floor_diff(sc.step_cache_hits, scan_at_start_.step_cache_hits))
                      .kv("step_cache_misses", floor_diff(sc.step_cache_misses, scan_at_start_.step_cache_misses))
                      .kv("physical_states_scanned",
                          floor_diff(sc.physical_states_scanned, scan_at_start_.physical_states_scanned))
                      .kv("intern_calls", floor_diff(sc.intern_calls, scan_at_start_.intern_calls))
                      .kv("intern_hits", floor_diff(sc.intern_hits, scan_at_start_.intern_hits))
                      .kv("intern_new", floor_diff(sc.intern_new, scan_at_start_.intern_new))
                      .kv("configs_total", cache_->interned_count())
                      .str());
  std::uint64_t rows_len = 0, rows_materialized = 0;
  const std::vector<std::uint64_t>& dense = rows_->dense;
  if (!dense.empty()) {
    rows_len = dense.size() / 256;
    for (std::size_t r = 0; r < rows_len; ++r)
      if (std::any_of(dense.begin() + static_cast<std::ptrdiff_t>(r * 256),
                      dense.begin() + static_cast<std::ptrdiff_t>(r * 256 + 256),
                      [](std::uint64_t v) { return v != kUnfilled; }))
        ++rows_materialized;
  }
  rows_len += rows_->sparse_index.size();
  rows_materialized += rows_->sparse_index.size();
  lines.push_back(DiagLine(Channel::Profile, "config_raw_work")
                      .kv("physical_raw_misses", k.physical_raw_misses)
                      .kv("virtual_raw_misses", k.virtual_raw_misses)
                      .kv("physical_transition_ms", ms_of(k.physical_transition_ns))
                      .kv("virtual_transition_ms", ms_of(k.virtual_transition_ns))
                      .kv("config_for_start_ms", ms_of(k.config_for_start_ns))
                      .kv("has_finalizer_ms", ms_of(k.has_finalizer_ns))
                      .kv("max_raw_state", k.max_raw_state)
                      .kv("raw_rows_len", rows_len)
                      .kv("raw_rows_materialized", rows_materialized)
                      .str());
  lines.push_back(DiagLine(Channel::Profile, "config_member_transition_work")
                      .kv("physical_calls", sc.physical_member_calls)
                      .kv("physical_ms", ms_of(sc.physical_member_ns))
                      .kv("virtual_residual_calls", sc.virtual_residual_member_calls)
                      .kv("virtual_residual_ms", ms_of(sc.virtual_residual_member_ns))
                      .str());
  if (!cache_->virtual_transitions_by_terminal().empty()) {
    std::vector<std::tuple<std::uint32_t, std::uint64_t, std::uint64_t>> v;
    for (const auto& [t, cn] : cache_->virtual_transitions_by_terminal()) v.emplace_back(t, cn.first, cn.second);
    std::sort(v.begin(), v.end());
    lines.push_back(
        DiagLine(Channel::Profile, "config_virtual_transition_by_terminal").append(" " + list_text(v)).str());
  }
  lines.push_back(DiagLine(Channel::Profile, "config_query_work")
                      .kv("future_contains_calls", k.future_contains_calls)
                      .kv("future_contains_ms", ms_of(k.future_contains_ns))
                      .kv("future_intersects_calls", k.future_intersects_calls)
                      .kv("future_intersects_ms", ms_of(k.future_intersects_ns))
                      .kv("single_finalizer_continues_calls", k.single_finalizer_continues_calls)
                      .kv("single_finalizer_continues_ms", ms_of(k.single_finalizer_continues_ns))
                      .str());
  if (!future_contains_by_terminal_.empty()) {
    std::vector<std::tuple<std::uint32_t, std::uint64_t>> v(future_contains_by_terminal_.begin(),
                                                             future_contains_by_terminal_.end());
    std::sort(v.begin(), v.end());
    lines.push_back(DiagLine(Channel::Profile, "future_contains_by_terminal").append(" " + list_text(v)).str());
  }
  if (!future_contains_by_state_.empty()) {
    std::vector<std::tuple<std::uint64_t, std::uint32_t, std::uint32_t>> v;
    for (const auto& [key, n] : future_contains_by_state_) v.emplace_back(n, key.first, key.second);
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a > b; });
    if (v.size() > 12) v.resize(12);
    lines.push_back(DiagLine(Channel::Profile, "future_contains_states")
                        .kv("distinct", future_contains_by_state_.size())
                        .append(" top=" + list_text(v))
                        .str());
  }
  // TODO: virtual residual projections come with the virtual-runtime mask
  // lexers; until then no source or pair is ever projected.
  lines.push_back(DiagLine(Channel::Profile, "config_virtual_projection_work")
                      .kv("exact_sources", 0)
                      .kv("dense_sources", 0)
                      .kv("exact_pairs", 0)
                      .kv("dense_pairs", 0)
                      .str());
  return lines;
}

std::optional<std::string> FullWalkConfigTransitions::finish() && {
  for (const std::string& line : work_report_lines()) DiagLine::raw(line).emit();
  hot_handle_.hand_back();  // a persisted cache goes back to the thread's store
  rows_->clear();  // the table is spent: its rows answer nothing more
  if (error_.empty()) return cache_->error();  // a growth limit the scan cache met
  return std::exchange(error_, std::string());
}

}  // namespace kestrum::dynamic_mask
