// Hybrid colouring of one height bucket: picks a strategy per bucket and
// prepares the exact classes and class profiles the strategies share (see
// minimize_coloring.h).
#include <algorithm>
#include <chrono>

#include "base/diag.h"
#include "base/env.h"
#include "base/invariant.h"
#include "weighted_automata/minimize_coloring.h"

namespace kestrum::weighted_automata {
namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kNoColor = UINT32_MAX;
constexpr size_t kPairwiseAlways = 16;
constexpr size_t kPairwiseMax = 64;
constexpr uint64_t kPairwiseTsidsPerCandidate = 8;
constexpr size_t kOverlapMaxClasses = 64;
constexpr uint64_t kOverlapMinWork = 8192;
constexpr size_t kDefaultOverlaySlots = 256;
constexpr size_t kOverlaySlotsMinCandidates = 96;

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

bool colored(const std::vector<uint32_t>& state_to_color, uint32_t t) {
  return t < state_to_color.size() && state_to_color[t] != kNoColor;
}

struct RowEntry {
  int32_t label;
  uint32_t target;
  Weight weight;
};

std::vector<RowEntry> row_of(const DWA& dwa, uint32_t s) {
  std::vector<RowEntry> row;
  dwa.states[s].transitions.for_each_entry(
      [&](int32_t l, uint32_t t, const Weight& w) { row.push_back(RowEntry{l, t, w}); });
  return row;
}

uint64_t signature(const DWA& dwa, uint32_t s, const std::vector<uint32_t>& state_to_color) {
  uint64_t h = 0;
  const DWAState& st = dwa.states[s];
  if (st.final_weight) h = mix_weight_hash(h, st.final_weight->structural_hash_cached());
  size_t len = 0;
  st.transitions.for_each_entry([&](int32_t l, uint32_t t, const Weight& w) {
    ++len;
    if (!colored(state_to_color, t)) return;
    h = mix_weight_hash(h, uint64_t(uint32_t(l)));
    h = mix_weight_hash(h, state_to_color[t]);
    h = mix_weight_hash(h, w.structural_hash_cached());
  });
  return mix_weight_hash(h, len);
}

bool exactly_alike(const DWA& dwa, uint32_t a, uint32_t b, const std::vector<RowEntry>& ra,
                   const std::vector<RowEntry>& rb, const std::vector<uint32_t>& state_to_color) {
  const auto& fa = dwa.states[a].final_weight;
  const auto& fb = dwa.states[b].final_weight;
  if (fa.has_value() != fb.has_value() || (fa && !(*fa == *fb))) return false;
  if (ra.size() != rb.size()) return false;
  for (size_t i = 0; i < ra.size(); ++i) {
    if (ra[i].label != rb[i].label) return false;
    const bool ca = colored(state_to_color, ra[i].target), cb = colored(state_to_color, rb[i].target);
    if (ca != cb || (ca && state_to_color[ra[i].target] != state_to_color[rb[i].target])) return false;
    if (!(ra[i].weight == rb[i].weight)) return false;
  }
  return true;
}

// Exact classes, numbered by hash bucket in order of first appearance and,
// within a bucket, by sub-group creation order: independent of hash-map
// iteration order.
std::vector<size_t> exact_classes(const DWA& dwa, const std::vector<uint32_t>& candidates,
                                  const std::vector<uint32_t>& state_to_color) {
  const size_t n = candidates.size();
  absl::flat_hash_map<uint64_t, size_t> bucket_of;
  std::vector<std::vector<size_t>> buckets;
  for (size_t i = 0; i < n; ++i) {
    auto [it, inserted] = bucket_of.try_emplace(signature(dwa, candidates[i], state_to_color), buckets.size());
    if (inserted) buckets.emplace_back();
    buckets[it->second].push_back(i);
  }
  std::vector<size_t> classes(n, 0);
  size_t next = 0;
  for (const auto& bucket : buckets) {
    if (bucket.size() == 1) {
      classes[bucket[0]] = next++;
      continue;
    }
    std::vector<std::vector<RowEntry>> rows;
    rows.reserve(bucket.size());
    for (size_t i : bucket) rows.push_back(row_of(dwa, candidates[i]));
    std::vector<size_t> firsts;  // bucket positions of each sub-group's first member
    std::vector<size_t> sub(bucket.size());
    for (size_t k = 0; k < bucket.size(); ++k) {
      size_t chosen = firsts.size();
      for (size_t g = 0; g < firsts.size(); ++g) {
        if (exactly_alike(dwa, candidates[bucket[firsts[g]]], candidates[bucket[k]], rows[firsts[g]], rows[k],
                          state_to_color)) {
          chosen = g;
          break;
        }
      }
      if (chosen == firsts.size()) firsts.push_back(k);
      sub[k] = chosen;
    }
    for (size_t k = 0; k < bucket.size(); ++k) classes[bucket[k]] = next + sub[k];
    next += firsts.size();
  }
  return classes;
}

bool force_overlap_indexed() {
  auto v = env_normalized("KESTRUM_WEIGHTED_MINIMIZE_FORCE_OVERLAP_INDEXED");
  return v && (v->empty() || *v == "1" || *v == "true");
}

bool tsid_ranges_on() {
  auto v = env_normalized("KESTRUM_POINTWISE_TSID_RANGES");
  return v && !v->empty() && *v != "0" && *v != "false";
}

size_t direct_overlay_slots(bool small_pairwise_allowed, size_t n) {
  size_t slots = (small_pairwise_allowed || n >= kOverlaySlotsMinCandidates) ? kDefaultOverlaySlots : 0;
  if (auto raw = env_raw("KESTRUM_WEIGHTED_MINIMIZE_DIRECT_OVERLAY_SLOTS"))
    if (auto v = parse_env_u64(*raw)) slots = overlay_slots_from_value(*v);
  return slots;
}

void emit_preamble(size_t n, size_t classes, const HybridTimes& times) {
  DiagLine(Channel::Profile, "weighted_dwa_minimize_pointwise_preamble")
      .kv("candidates", n)
      .kv("classes", classes)
      .ms("partition_refine_ms", times.partition_refine_ms)
      .ms("class_union_ms", times.class_union_ms)
      .ms("class_profiles_ms", times.class_profiles_ms)
      .emit();
}

}  // namespace

HybridColoring build_and_color_hybrid(const DWA& dwa, const std::vector<uint32_t>& candidates,
                                      const std::vector<Weight>& domains, const std::vector<uint32_t>& state_to_color,
                                      const std::vector<std::vector<ProductiveTransition>>& productive,
                                      bool pointwise_class_order, bool monotone_pointwise) {
  const bool profiling = weighted_dwa_minimize_profile_enabled();
  const size_t n = candidates.size();
  for (uint32_t s : candidates)
    if (s >= dwa.states.size() || s >= domains.size() || s >= productive.size())
      fail_internal_invariant("hybrid colouring candidate out of range");
  const bool pairwise_disabled = env_present("KESTRUM_WEIGHTED_MINIMIZE_DISABLE_PAIRWISE_SMALL");
  if (!pairwise_disabled && n <= kPairwiseMax) {
    bool small = n <= kPairwiseAlways;
    if (!small) {
      small = true;
      uint64_t sum = 0;
      for (uint32_t s : candidates) {
        auto len = domains[s].tsid_coverage_len();
        if (!len) {
          small = false;
          break;
        }
        sum = saturating_add(sum, *len);
        if (sum > kPairwiseTsidsPerCandidate * n) {
          small = false;
          break;
        }
      }
    }
    if (small) return HybridColoring{build_and_color_pairwise_greedy(dwa, candidates, domains, state_to_color, productive), std::nullopt};
  }
  const bool small_pairwise_allowed = n <= kPairwiseMax && !pairwise_disabled;

  HybridTimes times;
  Clock::time_point t = times.start;
  const std::vector<size_t> candidate_classes = exact_classes(dwa, candidates, state_to_color);
  size_t class_count = 0;
  for (size_t c : candidate_classes) class_count = std::max(class_count, c + 1);
  times.partition_refine_ms = ms_since(t);
  if (class_count <= 1) {
    if (profiling) {
      DiagLine(Channel::Profile, "weighted_dwa_minimize_hybrid")
          .kv("candidates", n)
          .kv("classes", class_count)
          .kv("groups", class_count)
          .ms("partition_refine_ms", times.partition_refine_ms)
          .ms("class_union_ms", 0.0)
          .ms("class_profiles_ms", 0.0)
          .ms("greedy_merge_ms", 0.0)
          .ms("map_ms", 0.0)
          .ms("total_ms", ms_since(times.start))
          .emit();
    }
    return HybridColoring{candidate_classes, std::nullopt};
  }

  t = Clock::now();
  std::vector<Weight> class_domains(class_count, Weight::empty());
  std::vector<std::vector<Weight>> domain_parts(class_count);
  std::vector<uint32_t> representative(class_count, kNoColor);
  for (size_t i = 0; i < n; ++i) {
    const size_t c = candidate_classes[i];
    if (representative[c] == kNoColor) representative[c] = candidates[i];
    domain_parts[c].push_back(domains[candidates[i]]);
  }
  for (size_t c = 0; c < class_count; ++c) class_domains[c] = Weight::union_all(domain_parts[c]);
  times.class_union_ms = ms_since(t);

  t = Clock::now();
  std::vector<ClassProfile> class_profiles;
  class_profiles.reserve(class_count);
  for (size_t c = 0; c < class_count; ++c)
    class_profiles.push_back(build_class_profile(representative[c], state_to_color, productive, dwa));
  times.class_profiles_ms = ms_since(t);

  uint64_t work = 0, weight_cells = 0;
  for (const ClassProfile& p : class_profiles)
    for (const auto& [label, w] : p.weights) {
      work = saturating_add(work, w.range_entries().size());
      if (auto len = w.tsid_coverage_len()) weight_cells = saturating_add(weight_cells, *len);
    }
  if (profiling) {
    uint64_t cells = 0, max_cells = 0, over = 0;
    for (const Weight& d : class_domains) {
      auto len = d.tsid_coverage_len();
      const uint64_t c = len ? *len : UINT64_MAX;
      cells = saturating_add(cells, c);
      max_cells = std::max(max_cells, c);
      if (c > 256) ++over;
    }
    DiagLine(Channel::Profile, "weighted_dwa_minimize_hybrid_shape")
        .kv("candidates", n)
        .kv("classes", class_count)
        .kv("coverage_cells", cells)
        .kv("max_coverage_cells", max_cells)
        .kv("coverage_over_256", over)
        .kv("total_profile_weight_ranges", work)
        .kv("total_profile_weight_cells", weight_cells)
        .emit();
  }

  if (force_overlap_indexed() || (class_count <= kOverlapMaxClasses && work >= kOverlapMinWork)) {
    if (profiling) {
      DiagLine(Channel::Profile, "weighted_dwa_minimize_overlap_choice")
          .kv("candidates", n)
          .kv("classes", class_count)
          .kv("estimated_pointwise_work", work)
          .kv("strategy", "overlap_indexed")
          .emit();
    }
    return build_and_color_overlap_indexed(n, candidate_classes, class_domains, class_profiles, class_count, profiling,
                                           times);
  }
  if (tsid_ranges_on()) {
    auto ranges = try_build_and_color_pointwise_ranges(n, candidate_classes, class_domains, class_profiles,
                                                       class_count, pointwise_class_order, monotone_pointwise,
                                                       profiling);
    if (ranges) {
      if (profiling) emit_preamble(n, class_count, times);
      return std::move(*ranges);
    }
    return build_and_color_overlap_indexed(n, candidate_classes, class_domains, class_profiles, class_count, profiling,
                                           times);
  }
  auto pointwise = try_build_and_color_pointwise(n, candidate_classes, class_domains, class_profiles,
                                                 pointwise_class_order, profiling, monotone_pointwise,
                                                 direct_overlay_slots(small_pairwise_allowed, n));
  if (!pointwise)
    return build_and_color_overlap_indexed(n, candidate_classes, class_domains, class_profiles, class_count, profiling,
                                           times);
  if (profiling) emit_preamble(n, class_count, times);
  return std::move(*pointwise);
}

}  // namespace kestrum::weighted_automata
