// The generic walk's hot-scalar lane: check settings. Entry:
// hot_scalar_edges.h.
#include "dynamic_mask/hot_scalar_edges.h"

#include <atomic>

#include "dynamic_mask/engine_switches.h"

namespace kestrum::dynamic_mask {

namespace {
std::atomic<std::uint64_t> g_completed{0}, g_declined{0};
}  // namespace

HotScalarLaneCounts hot_scalar_lane_counts() {
  return {g_completed.load(std::memory_order_relaxed), g_declined.load(std::memory_order_relaxed)};
}

void note_hot_scalar_lane(bool completed) {
  (completed ? g_completed : g_declined).fetch_add(1, std::memory_order_relaxed);
}

HotScalarChecks hot_scalar_checks_for(std::uint64_t generation) {
  HotScalarChecks c;
  c.budget = config_scalar_conditioned_budget();
  const bool dead_skip = config_scalar_conditioned_dead_skip() || c.budget.has_value();
  const bool conditioning = config_scalar_conditioned() || dead_skip;
  c.checking = conditioning && (!config_scalar_conditioned_initial_only() || generation == 0) && !skip_prefix_probes();
  return c;
}

}  // namespace kestrum::dynamic_mask
