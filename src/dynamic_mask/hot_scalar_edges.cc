// The generic walk's hot-scalar lane: its check settings and counters.
// Entry: hot_scalar_edges.h.
#include "dynamic_mask/hot_scalar_edges.h"

#include <atomic>

#include "dynamic_mask/engine_switches.h"

namespace kestrum::dynamic_mask {

namespace {
std::atomic<std::uint64_t> g_walks{0}, g_list_steps{0};
}  // namespace

HotScalarLaneCounts hot_scalar_lane_counts() {
  return {g_walks.load(std::memory_order_relaxed), g_list_steps.load(std::memory_order_relaxed)};
}

void note_hot_scalar_lane(std::uint64_t list_steps) {
  g_walks.fetch_add(1, std::memory_order_relaxed);
  if (list_steps != 0) g_list_steps.fetch_add(list_steps, std::memory_order_relaxed);
}

HotScalarChecks hot_scalar_checks_for(std::uint64_t generation) {
  const PrefixProbeSettings s = prefix_probe_settings_for(generation);
  return HotScalarChecks{s.enabled, s.budget};
}

}  // namespace kestrum::dynamic_mask
