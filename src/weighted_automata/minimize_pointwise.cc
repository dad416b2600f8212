// Pointwise colouring: per TSID (or per run of TSIDs) profiles of token
// behaviours, grouped first fit (see minimize_coloring.h).
#include <algorithm>
#include <chrono>

#include "base/diag.h"
#include "base/env.h"
#include "base/invariant.h"
#include "weighted_automata/minimize_coloring.h"

namespace kestrum::weighted_automata {
namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kTsidLimit = uint64_t{1} << 32;
// Per-TSID profiles cost one entry per TSID: a class whose domain spans more
// TSIDs than this is left to the overlap-indexed strategy, which works on
// TSID ranges, instead of exhausting memory.
constexpr uint64_t kMaxPointwiseProfileEntries = uint64_t{1} << 22;
constexpr uint64_t kMaxPointwiseCallEntries = uint64_t{1} << 24;

struct EdgeSpec {
  int32_t label;
  uint32_t target;
  const Weight* weight;
};

// Steps shared by every profile builder: declines on full weights and on
// edges whose target has no colour; the edges otherwise.
std::optional<std::vector<EdgeSpec>> profile_edges(const Weight& domain, const ClassProfile& profile) {
  if (domain.is_full()) return std::nullopt;
  if (profile.final_weight && profile.final_weight->is_full()) return std::nullopt;
  std::vector<EdgeSpec> edges;
  edges.reserve(profile.weights.size());
  for (const auto& [label, w] : profile.weights) {
    if (w.is_full()) return std::nullopt;
    auto it = std::lower_bound(profile.targets.begin(), profile.targets.end(), label,
                               [](const auto& p, int32_t l) { return p.first < l; });
    if (it == profile.targets.end() || it->first != label) return std::nullopt;
    edges.push_back(EdgeSpec{label, it->second, &w});
  }
  return edges;
}

// The weights a profile walks: the final weight (index 0, maybe empty) and
// each edge weight, as their stored entries.
std::vector<std::span<const WeightMapEntry>> profile_weight_entries(const ClassProfile& profile,
                                                                    const std::vector<EdgeSpec>& edges) {
  std::vector<std::span<const WeightMapEntry>> lists;
  lists.reserve(edges.size() + 1);
  lists.push_back(profile.final_weight ? profile.final_weight->range_entries() : std::span<const WeightMapEntry>{});
  for (const EdgeSpec& e : edges) lists.push_back(e.weight->range_entries());
  return lists;
}

// Region of the segment starting at TSID `a`, given each weight's cursor
// already at its first entry that does not end before `a`.
PointwiseRegion segment_region(const TokenSet& domain_tokens, uint32_t a,
                               const std::vector<std::span<const WeightMapEntry>>& lists,
                               const std::vector<size_t>& pos, const std::vector<EdgeSpec>& edges,
                               std::vector<PointwiseEdgeTokens>& scratch, PointwiseBehaviorInterner& behaviors,
                               PointwiseRegionInterner& interner, PointwiseRegionBuildMemo& memo) {
  auto covering = [&](size_t k) -> const TokenSet* {
    if (pos[k] < lists[k].size() && lists[k][pos[k]].start <= a && a <= lists[k][pos[k]].end)
      return lists[k][pos[k]].value.get();
    return nullptr;
  };
  scratch.clear();
  for (size_t k = 0; k < edges.size(); ++k)
    if (const TokenSet* t = covering(k + 1)) scratch.push_back(PointwiseEdgeTokens{edges[k].label, edges[k].target, t});
  return build_token_behavior_region(domain_tokens, covering(0), scratch, behaviors, interner, memo);
}

// First entry that does not end before `tsid` (entries are ascending).
std::span<const WeightMapEntry>::iterator first_entry_reaching(std::span<const WeightMapEntry> list, uint32_t tsid) {
  return std::lower_bound(list.begin(), list.end(), tsid, [](const WeightMapEntry& x, uint32_t v) { return x.end < v; });
}

bool append_segment(PointwiseProfile& out, uint32_t a, uint32_t b, const PointwiseRegion& region) {
  if (out.size() + (uint64_t{b} - a + 1) > kMaxPointwiseProfileEntries) return false;
  for (uint64_t t = a; t <= b; ++t) out.emplace_back(uint32_t(t), region);
  return true;
}

size_t region_range_total(const PointwiseRegion& r) { return r ? r->size() : 0; }

bool reconstruct_switch_on() {
  auto v = env_normalized("KESTRUM_WEIGHTED_MINIMIZE_DIRECT_POINTWISE_RECONSTRUCT");
  if (!v) return true;
  return !(*v == "0" || *v == "false" || *v == "no" || *v == "off");
}

// First-fit target test: no label of `targets` meets another colour.
bool targets_agree(const absl::flat_hash_map<int32_t, uint32_t>& label_targets,
                   const std::vector<std::pair<int32_t, uint32_t>>& targets) {
  for (const auto& [label, cls] : targets) {
    auto it = label_targets.find(label);
    if (it != label_targets.end() && it->second != cls) return false;
  }
  return true;
}

void add_targets(absl::flat_hash_map<int32_t, uint32_t>& label_targets,
                 const std::vector<std::pair<int32_t, uint32_t>>& targets) {
  for (const auto& [label, cls] : targets) label_targets.try_emplace(label, cls);
}

// Class order: index order, or largest (profile size, targets, index) first.
std::vector<size_t> class_order(size_t m, bool sorted, const std::vector<size_t>& profile_sizes,
                                const std::vector<ClassProfile>& class_profiles) {
  std::vector<size_t> order(m);
  for (size_t i = 0; i < m; ++i) order[i] = i;
  if (sorted) {
    std::sort(order.begin(), order.end(), [&](size_t x, size_t y) {
      return std::tuple(profile_sizes[x], class_profiles[x].targets.size(), x) >
             std::tuple(profile_sizes[y], class_profiles[y].targets.size(), y);
    });
  }
  return order;
}

// The region build memo and direct overlay cache counters of one pass.
DiagLine& add_region_cache_stats(DiagLine& line, const PointwiseRegionBuildMemo& memo,
                            const PointwiseRegionInterner& interner) {
  const DirectOverlayCache* cache = interner.direct_overlay();
  return line.kv("region_build_cache_entries", memo.entries.size())
      .kv("region_build_cache_hits", memo.hits)
      .kv("region_build_cache_misses", memo.misses)
      .kv("direct_overlay_slots", cache ? cache->slots.size() : 0)
      .kv("direct_overlay_hits", cache ? cache->hits : 0)
      .kv("direct_overlay_misses", cache ? cache->misses : 0)
      .kv("direct_overlay_replacements", cache ? cache->replacements : 0);
}

std::vector<size_t> candidate_colors(const std::vector<size_t>& candidate_classes,
                                     const std::vector<size_t>& class_color) {
  std::vector<size_t> colors(candidate_classes.size());
  for (size_t i = 0; i < candidate_classes.size(); ++i) {
    if (candidate_classes[i] >= class_color.size()) fail_internal_invariant("candidate class out of range");
    colors[i] = class_color[candidate_classes[i]];
  }
  return colors;
}

}  // namespace

std::optional<PointwiseProfile> build_pointwise_profile(const Weight& domain, const ClassProfile& profile,
                                                        PointwiseBehaviorInterner& behaviors,
                                                        PointwiseRegionInterner& interner,
                                                        PointwiseRegionBuildMemo& memo) {
  auto edges = profile_edges(domain, profile);
  if (!edges) return std::nullopt;
  const auto lists = profile_weight_entries(profile, *edges);
  std::vector<size_t> pos(lists.size(), 0);
  std::vector<PointwiseEdgeTokens> scratch;
  absl::InlinedVector<uint64_t, 32> cuts;
  PointwiseProfile out;
  for (const WeightMapEntry& d : domain.range_entries()) {
    const uint32_t s = d.start, e = d.end;
    cuts.clear();
    cuts.push_back(s);
    cuts.push_back(uint64_t{e} + 1);
    for (const auto& list : lists)
      for (auto x = first_entry_reaching(list, s); x != list.end() && x->start <= e; ++x) {
        cuts.push_back(std::max(x->start, s));
        cuts.push_back(uint64_t{std::min(x->end, e)} + 1);
      }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    for (size_t i = 0; i + 1 < cuts.size(); ++i) {
      const uint64_t a = cuts[i], b = cuts[i + 1];
      if (a >= kTsidLimit || a < s || a > e) continue;
      for (size_t k = 0; k < lists.size(); ++k)
        while (pos[k] < lists[k].size() && lists[k][pos[k]].end < a) ++pos[k];
      PointwiseRegion r =
          segment_region(*d.value, uint32_t(a), lists, pos, *edges, scratch, behaviors, interner, memo);
      if (!r) return std::nullopt;
      if (!append_segment(out, uint32_t(a), uint32_t(b - 1), r)) return std::nullopt;
    }
  }
  return out;
}

std::optional<PointwiseProfile> build_pointwise_profile_monotone(const Weight& domain, const ClassProfile& profile,
                                                                 PointwiseBehaviorInterner& behaviors,
                                                                 PointwiseRegionInterner& interner,
                                                                 PointwiseRegionBuildMemo& memo) {
  auto edges = profile_edges(domain, profile);
  if (!edges) return std::nullopt;
  const auto lists = profile_weight_entries(profile, *edges);
  std::vector<size_t> pos(lists.size(), 0);
  std::vector<PointwiseEdgeTokens> scratch;
  PointwiseProfile out;
  for (const WeightMapEntry& d : domain.range_entries()) {
    uint64_t p = d.start;
    const uint64_t stop = uint64_t{d.end} + 1;
    while (p < stop) {
      uint64_t next = stop;
      for (size_t k = 0; k < lists.size(); ++k) {
        while (pos[k] < lists[k].size() && lists[k][pos[k]].end < p) ++pos[k];
        if (pos[k] >= lists[k].size()) continue;
        const WeightMapEntry& x = lists[k][pos[k]];
        next = std::min(next, x.start <= p ? uint64_t{x.end} + 1 : uint64_t{x.start});
      }
      PointwiseRegion r =
          segment_region(*d.value, uint32_t(p), lists, pos, *edges, scratch, behaviors, interner, memo);
      if (!r) return std::nullopt;
      if (!append_segment(out, uint32_t(p), uint32_t(next - 1), r)) return std::nullopt;
      p = next;
    }
  }
  return out;
}

std::optional<HybridColoring> try_build_and_color_pointwise(size_t candidate_count,
                                                            const std::vector<size_t>& candidate_classes,
                                                            const std::vector<Weight>& class_domains,
                                                            const std::vector<ClassProfile>& class_profiles,
                                                            bool pointwise_class_order, bool profiling,
                                                            bool monotone_pointwise, size_t direct_overlay_slots) {
  const Clock::time_point start = Clock::now();
  PointwiseRegionInterner interner = PointwiseRegionInterner::with_direct_overlay_slots(direct_overlay_slots);
  PointwiseBehaviorInterner behaviors;
  PointwiseRegionBuildMemo memo;
  const size_t m = std::min(class_domains.size(), class_profiles.size());
  std::vector<PointwiseProfile> profiles;
  profiles.reserve(m);
  uint64_t total = 0;
  uint32_t max_tsid = 0;
  for (size_t c = 0; c < m; ++c) {
    auto p = monotone_pointwise
                 ? build_pointwise_profile_monotone(class_domains[c], class_profiles[c], behaviors, interner, memo)
                 : build_pointwise_profile(class_domains[c], class_profiles[c], behaviors, interner, memo);
    if (!p) return std::nullopt;
    total += p->size();
    if (total > kMaxPointwiseCallEntries) return std::nullopt;
    if (!p->empty()) max_tsid = std::max(max_tsid, p->back().first);
    profiles.push_back(std::move(*p));
  }
  const double profile_build_ms = ms_since(start);
  const bool dense = total > 0 && uint64_t{max_tsid} + 1 <= 65536 && uint64_t{max_tsid} + 1 <= total;
  const Clock::time_point merge_start = Clock::now();
  std::vector<size_t> sizes(m);
  for (size_t c = 0; c < m; ++c) sizes[c] = profiles[c].size();
  const std::vector<size_t> order = class_order(m, pointwise_class_order, sizes, class_profiles);
  std::vector<PointwiseMergeGroup> groups;
  std::vector<size_t> class_color(m, 0);
  size_t attempts = 0, target_rejects = 0, behavior_rejects = 0;
  for (size_t c : order) {
    const ClassProfile& cp = class_profiles[c];
    size_t chosen = groups.size();
    for (size_t g = 0; g < groups.size(); ++g) {
      ++attempts;
      PointwiseMergeGroup& group = groups[g];
      if (!targets_agree(group.label_targets, cp.targets)) {
        ++target_rejects;
        continue;
      }
      bool ok = true;
      for (const auto& [t, r] : profiles[c]) {
        PointwiseRegion q;
        if (auto* d = std::get_if<std::vector<PointwiseRegion>>(&group.behaviors)) {
          if (t < d->size()) q = (*d)[t];
        } else {
          auto& sp = std::get<absl::flat_hash_map<uint32_t, PointwiseRegion>>(group.behaviors);
          if (auto it = sp.find(t); it != sp.end()) q = it->second;
        }
        if (!pointwise_regions_compatible(q, r)) {
          ok = false;
          break;
        }
      }
      if (!ok) {
        ++behavior_rejects;
        continue;
      }
      chosen = g;
      break;
    }
    if (chosen == groups.size()) {
      PointwiseMergeGroup g;
      if (dense) {
        g.behaviors = std::vector<PointwiseRegion>(size_t(max_tsid) + 1);
      } else {
        g.behaviors = absl::flat_hash_map<uint32_t, PointwiseRegion>{};
      }
      groups.push_back(std::move(g));
    }
    PointwiseMergeGroup& group = groups[chosen];
    add_targets(group.label_targets, cp.targets);
    merge_pointwise_profile_into_group(group, profiles[c], interner);
    group.members.push_back(c);
    class_color[c] = chosen;
  }
  const double merge_ms = ms_since(merge_start);
  HybridColoring out;
  out.colors = candidate_colors(candidate_classes, class_color);
  (void)candidate_count;
  if (profiling) {
    size_t regions = 0;
    for (const PointwiseMergeGroup& g : groups) {
      if (const auto* d = std::get_if<std::vector<PointwiseRegion>>(&g.behaviors)) {
        for (const PointwiseRegion& r : *d) regions += region_range_total(r);
      } else {
        for (const auto& [t, r] : std::get<absl::flat_hash_map<uint32_t, PointwiseRegion>>(g.behaviors))
          regions += region_range_total(r);
      }
    }
    DiagLine line(Channel::Profile, "weighted_dwa_minimize_pointwise");
    line.kv("candidates", candidate_classes.size())
        .kv("classes", class_profiles.size())
        .kv("groups", groups.size())
        .kv("behaviors", behaviors.size())
        .kv("interned_regions", interner.size())
        .kv("regions", regions);
    add_region_cache_stats(line, memo, interner)
        .ms("profile_build_ms", profile_build_ms)
        .ms("merge_ms", merge_ms)
        .ms("total_ms", ms_since(start))
        .kv("group_attempts", attempts)
        .kv("target_rejects", target_rejects)
        .kv("behavior_rejects", behavior_rejects)
        .emit();
  }
  if (reconstruct_switch_on()) out.builders = pointwise_groups_to_builders_cached(groups, behaviors.behaviors());
  return out;
}

std::optional<std::vector<PointwiseTsidRange>> build_pointwise_range_profile(const Weight& domain,
                                                                             const ClassProfile& profile,
                                                                             PointwiseBehaviorInterner& behaviors,
                                                                             PointwiseRegionInterner& interner,
                                                                             PointwiseRegionBuildMemo& memo) {
  auto edges = profile_edges(domain, profile);
  if (!edges) return std::nullopt;
  const auto lists = profile_weight_entries(profile, *edges);
  std::vector<PointwiseEdgeTokens> scratch;
  std::vector<uint64_t> cuts;
  std::vector<PointwiseTsidRange> out;
  for (const WeightMapEntry& d : domain.range_entries()) {
    const uint32_t lo = d.start, hi = d.end;
    cuts.clear();
    cuts.push_back(lo);
    cuts.push_back(uint64_t{hi} + 1);
    for (const auto& list : lists) {
      for (auto it = first_entry_reaching(list, lo); it != list.end() && it->start <= hi; ++it) {
        cuts.push_back(std::max(lo, it->start));
        cuts.push_back(uint64_t{std::min(hi, it->end)} + 1);
      }
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    for (size_t i = 0; i + 1 < cuts.size(); ++i) {
      const uint64_t p = cuts[i], q = cuts[i + 1];
      if (p >= kTsidLimit || p >= q) continue;
      const uint32_t t = uint32_t(p);
      const TokenSet* final_tokens = profile.final_weight ? profile.final_weight->token_set_for_tsid_ref(t) : nullptr;
      scratch.clear();
      for (const EdgeSpec& e : *edges)
        if (const TokenSet* ts = e.weight->token_set_for_tsid_ref(t))
          scratch.push_back(PointwiseEdgeTokens{e.label, e.target, ts});
      PointwiseRegion r = build_token_behavior_region(*d.value, final_tokens, scratch, behaviors, interner, memo);
      if (!r) return std::nullopt;
      push_pointwise_tsid_range(out, t, uint32_t(q - 1), std::move(r));
    }
  }
  return out;
}

namespace {

// Every pair of overlapping TSID ranges of a and b whose regions differ must
// give equal behaviours on their shared tokens.
bool range_maps_compatible(const std::vector<PointwiseTsidRange>& a, const std::vector<PointwiseTsidRange>& b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i].end < b[j].start) {
      ++i;
    } else if (b[j].end < a[i].start) {
      ++j;
    } else {
      if (a[i].region != b[j].region && !pointwise_regions_compatible(a[i].region, b[j].region)) return false;
      const uint32_t ae = a[i].end, be = b[j].end;
      if (ae <= be) ++i;
      if (be <= ae) ++j;
    }
  }
  return true;
}

struct PointwiseRangeMergeGroup {
  PointwiseRangeBehaviorMap behaviors;
  std::vector<size_t> members;
  absl::flat_hash_map<int32_t, uint32_t> label_targets;
};

}  // namespace

std::optional<HybridColoring> try_build_and_color_pointwise_ranges(
    size_t candidate_count, const std::vector<size_t>& candidate_classes, const std::vector<Weight>& class_domains,
    const std::vector<ClassProfile>& class_profiles, size_t class_count, bool pointwise_class_order,
    bool monotone_pointwise, bool profiling) {
  const Clock::time_point start = Clock::now();
  PointwiseBehaviorInterner behaviors;
  PointwiseRegionInterner interner = PointwiseRegionInterner::from_env();
  PointwiseRegionBuildMemo memo;
  const size_t m = std::min({class_count, class_domains.size(), class_profiles.size()});
  std::vector<std::vector<PointwiseTsidRange>> profiles;
  profiles.reserve(m);
  uint64_t profile_ranges = 0, profile_cells = 0;
  for (size_t c = 0; c < m; ++c) {
    auto p = build_pointwise_range_profile(class_domains[c], class_profiles[c], behaviors, interner, memo);
    if (!p) return std::nullopt;
    profile_ranges += p->size();
    for (const PointwiseTsidRange& r : *p) profile_cells += uint64_t{r.end} - r.start + 1;
    profiles.push_back(std::move(*p));
  }
  const double profile_build_ms = ms_since(start);
  auto mode = env_normalized("KESTRUM_POINTWISE_TSID_RANGES");
  const uint64_t four_ranges = profile_ranges > UINT64_MAX / 4 ? UINT64_MAX : profile_ranges * 4;
  if (mode && *mode == "auto" && profile_cells < four_ranges) {
    if (profiling) {
      DiagLine(Channel::Profile, "weighted_dwa_minimize_pointwise_ranges_fallback")
          .kv("candidates", candidate_count)
          .kv("classes", m)
          .kv("profile_ranges", profile_ranges)
          .kv("profile_tsid_cells", profile_cells)
          .ms("profile_build_ms", profile_build_ms)
          .emit();
    }
    auto plain = try_build_and_color_pointwise(candidate_count, candidate_classes, class_domains, class_profiles,
                                               pointwise_class_order, profiling, monotone_pointwise, 0);
    if (!plain) return std::nullopt;
    plain->builders.reset();
    return plain;
  }
  const Clock::time_point merge_start = Clock::now();
  std::vector<size_t> sizes(m);
  for (size_t c = 0; c < m; ++c) sizes[c] = profiles[c].size();
  const std::vector<size_t> order = class_order(m, pointwise_class_order, sizes, class_profiles);
  std::vector<PointwiseRangeMergeGroup> groups;
  std::vector<size_t> class_color(m, 0);
  size_t attempts = 0, target_rejects = 0, behavior_rejects = 0;
  for (size_t c : order) {
    const ClassProfile& cp = class_profiles[c];
    size_t chosen = groups.size();
    for (size_t g = 0; g < groups.size(); ++g) {
      ++attempts;
      if (!targets_agree(groups[g].label_targets, cp.targets)) {
        ++target_rejects;
        continue;
      }
      if (!range_maps_compatible(groups[g].behaviors.ranges, profiles[c])) {
        ++behavior_rejects;
        continue;
      }
      chosen = g;
      break;
    }
    if (chosen == groups.size()) groups.emplace_back();
    PointwiseRangeMergeGroup& group = groups[chosen];
    add_targets(group.label_targets, cp.targets);
    group.behaviors.merge_profile(profiles[c], interner);
    group.members.push_back(c);
    class_color[c] = chosen;
  }
  const double merge_ms = ms_since(merge_start);
  HybridColoring out;
  out.colors = candidate_colors(candidate_classes, class_color);
  if (profiling) {
    size_t group_ranges = 0, regions = 0;
    for (const PointwiseRangeMergeGroup& g : groups) {
      group_ranges += g.behaviors.ranges.size();
      for (const PointwiseTsidRange& r : g.behaviors.ranges) regions += region_range_total(r.region);
    }
    DiagLine line(Channel::Profile, "weighted_dwa_minimize_pointwise_ranges");
    line.kv("candidates", candidate_count)
        .kv("classes", m)
        .kv("groups", groups.size())
        .kv("behaviors", behaviors.size())
        .kv("interned_regions", interner.size())
        .kv("profile_ranges", profile_ranges)
        .kv("profile_tsid_cells", profile_cells)
        .kv("group_tsid_ranges", group_ranges)
        .kv("regions", regions);
    add_region_cache_stats(line, memo, interner)
        .ms("profile_build_ms", profile_build_ms)
        .ms("merge_ms", merge_ms)
        .ms("total_ms", ms_since(start))
        .kv("group_attempts", attempts)
        .kv("target_rejects", target_rejects)
        .kv("behavior_rejects", behavior_rejects)
        .emit();
  }
  return out;
}

}  // namespace kestrum::weighted_automata
