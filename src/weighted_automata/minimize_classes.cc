// Class profiles, group summaries and the builders of pointwise groups
// (see minimize_coloring.h).
#include <algorithm>
#include <chrono>

#include "absl/container/flat_hash_map.h"
#include "base/diag.h"
#include "base/invariant.h"
#include "weighted_automata/minimize_coloring.h"

namespace kestrum::weighted_automata {

ClassProfile build_class_profile(uint32_t representative, const std::vector<uint32_t>& state_to_color,
                                 const std::vector<std::vector<ProductiveTransition>>& productive, const DWA& dwa) {
  if (representative >= productive.size() || representative >= dwa.states.size())
    fail_internal_invariant("class representative out of range");
  ClassProfile out;
  const auto& list = productive[representative];
  out.targets.reserve(list.size());
  out.weights.reserve(list.size());
  for (const ProductiveTransition& p : list) {
    if (p.target < state_to_color.size() && state_to_color[p.target] != UINT32_MAX)
      out.targets.emplace_back(p.label, state_to_color[p.target]);
    out.weights.emplace_back(p.label, p.weight);
  }
  auto by_label = [](const auto& a, const auto& b) { return a.first < b.first; };
  std::sort(out.targets.begin(), out.targets.end(), by_label);
  std::sort(out.weights.begin(), out.weights.end(), by_label);
  out.final_weight = dwa.states[representative].final_weight;
  return out;
}

ExactGroupSummary build_exact_group_summary(const std::vector<size_t>& members, const std::vector<Weight>& class_domains,
                                            const std::vector<ClassProfile>& class_profiles) {
  std::vector<Weight> domains, finals;
  std::map<int32_t, std::vector<Weight>> by_label;
  for (size_t m : members) {
    if (m >= class_domains.size() || m >= class_profiles.size())
      fail_internal_invariant("group member class out of range");
    const Weight& d = class_domains[m];
    domains.push_back(d);
    const ClassProfile& p = class_profiles[m];
    if (p.final_weight) finals.push_back(p.final_weight->intersection(d));
    for (const auto& [label, w] : p.weights) by_label[label].push_back(w.intersection(d));
  }
  ExactGroupSummary out;
  out.domain = Weight::union_all(domains);
  if (!finals.empty()) out.final_weight = Weight::union_all(finals);
  for (auto& [label, ws] : by_label) out.label_weights.emplace_back(label, Weight::union_all(ws));
  return out;
}

bool sorted_weights_compatible_on_domain_intersection(const std::vector<std::pair<int32_t, Weight>>& a,
                                                      const std::vector<std::pair<int32_t, Weight>>& b,
                                                      const Weight& p, const Weight& q) {
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    if (j >= b.size() || (i < a.size() && a[i].first < b[j].first)) {
      if (!weight_is_disjoint_from_domain_intersection(a[i].second, p, q)) return false;
      ++i;
    } else if (i >= a.size() || b[j].first < a[i].first) {
      if (!weight_is_disjoint_from_domain_intersection(b[j].second, p, q)) return false;
      ++j;
    } else {
      const Weight& wa = a[i].second;
      const Weight& wb = b[j].second;
      if (!(wa == wb)) {
        const bool ea = weight_is_disjoint_from_domain_intersection(wa, p, q);
        const bool eb = weight_is_disjoint_from_domain_intersection(wb, p, q);
        if (ea != eb) return false;
        if (!ea && !weights_equal_on_domain_intersection(wa, wb, p, q)) return false;
      }
      ++i;
      ++j;
    }
  }
  return true;
}

std::vector<MergedStateBuilder> pointwise_groups_to_builders_cached(const std::vector<PointwiseMergeGroup>& groups,
                                                                    const std::vector<PointwiseBehavior>& behaviors) {
  const auto t0 = std::chrono::steady_clock::now();
  absl::flat_hash_map<uintptr_t, DecodedPointwiseRegion> cache;
  std::vector<MergedStateBuilder> out;
  out.reserve(groups.size());
  size_t occurrences = 0, final_weights = 0, transition_weights = 0;
  for (const PointwiseMergeGroup& g : groups) {
    PointwiseProfile profile;
    if (const auto* dense = std::get_if<std::vector<PointwiseRegion>>(&g.behaviors)) {
      for (size_t t = 0; t < dense->size(); ++t)
        if ((*dense)[t]) profile.emplace_back(uint32_t(t), (*dense)[t]);
    } else {
      for (const auto& [t, r] : std::get<absl::flat_hash_map<uint32_t, PointwiseRegion>>(g.behaviors))
        profile.emplace_back(t, r);
      std::sort(profile.begin(), profile.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    occurrences += profile.size();
    std::vector<TsidSharedTokens> final_pieces;
    std::map<int32_t, std::vector<TsidSharedTokens>> edge_pieces;
    for (const auto& [t, r] : profile) {
      auto it = cache.find(reinterpret_cast<uintptr_t>(r.get()));
      if (it == cache.end())
        it = cache.emplace(reinterpret_cast<uintptr_t>(r.get()), decode_pointwise_region(*r, behaviors)).first;
      const DecodedPointwiseRegion& d = it->second;
      if (d.final_tokens) final_pieces.push_back(TsidSharedTokens{t, *d.final_tokens});
      for (const auto& [label, target, tokens] : d.edges) edge_pieces[label].push_back(TsidSharedTokens{t, tokens});
    }
    MergedStateBuilder b;
    Weight f = Weight::from_per_tsid_shared(final_pieces);
    if (!f.is_empty()) b.final_weights.push_back(std::move(f));
    for (auto& [label, pieces] : edge_pieces) {
      Weight w = Weight::from_per_tsid_shared(pieces);
      if (w.is_empty()) continue;
      auto target = g.label_targets.find(label);
      if (target == g.label_targets.end()) fail_internal_invariant("pointwise behavior label must have a merged target");
      b.add_transition(label, target->second, std::move(w));
    }
    final_weights += b.final_weights.size();
    transition_weights += b.transitions.size();
    out.push_back(std::move(b));
  }
  if (weighted_dwa_minimize_profile_enabled()) {
    DiagLine(Channel::Profile, "weighted_dwa_minimize_pointwise_materialize")
        .kv("groups", groups.size())
        .kv("region_occurrences", occurrences)
        .kv("unique_decodes", cache.size())
        .kv("output_final_weights", final_weights)
        .kv("output_transition_weights", transition_weights)
        .ms("materialize_ms", std::chrono::steady_clock::now() - t0)
        .emit();
  }
  return out;
}

}  // namespace kestrum::weighted_automata
