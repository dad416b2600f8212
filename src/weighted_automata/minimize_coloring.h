// Colouring of one height bucket of the forward-domain minimiser.
//
// `build_and_color_hybrid` gives every candidate (state of one height) a
// local colour; candidates of one colour become one state of the result.
// Small buckets are coloured pairwise; larger ones are first split into exact
// classes (candidates equal as they stand), each described once by a
// ClassProfile, and the classes are coloured by one of three strategies:
//   - pointwise: per TSID of the class domain, a region of token behaviours;
//     classes share a colour when their regions agree wherever both are
//     defined (may decline; also builds the merged states directly);
//   - TSID-range pointwise: the same with one region per run of TSIDs over
//     which no weight changes (switched on by KESTRUM_POINTWISE_TSID_RANGES);
//   - overlap-indexed greedy: weights compared on domain intersections,
//     member by member through a TSID index, or against a summary of a large
//     group; never declines.
// Every strategy only joins a class to a group whose target colours agree
// label by label, so the merged state is deterministic.
//
// Switches (read at every call): KESTRUM_PROFILE_COMPILE(_SUMMARY),
// KESTRUM_WEIGHTED_MINIMIZE_DISABLE_PAIRWISE_SMALL,
// KESTRUM_WEIGHTED_MINIMIZE_FORCE_OVERLAP_INDEXED,
// KESTRUM_POINTWISE_TSID_RANGES (on / "auto"),
// KESTRUM_WEIGHTED_MINIMIZE_DIRECT_OVERLAY_SLOTS,
// KESTRUM_WEIGHTED_MINIMIZE_DIRECT_POINTWISE_RECONSTRUCT.
// Everything runs on the caller's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "weighted_automata/minimize.h"
#include "weighted_automata/pointwise_region.h"

namespace kestrum::weighted_automata {

// Collects what the members of one colour contribute; united in one batch
// per final weight and per label by reconstruct_dwa.
struct MergedStateBuilder {
  std::vector<Weight> final_weights;
  std::map<int32_t, std::pair<uint32_t, std::vector<Weight>>> transitions;

  // The first target class seen for a label stays.
  void add_transition(int32_t label, uint32_t target, Weight w) {
    auto [it, inserted] = transitions.try_emplace(label, target, std::vector<Weight>{});
    it->second.second.push_back(std::move(w));
  }
};

struct HybridColoring {
  std::vector<size_t> colors;  // one per candidate, dense from 0
  std::optional<std::vector<MergedStateBuilder>> builders;  // one per colour
};

struct ClassProfile {
  std::vector<std::pair<int32_t, uint32_t>> targets;  // coloured targets, by label
  std::vector<std::pair<int32_t, Weight>> weights;    // every productive edge, by label
  std::optional<Weight> final_weight;
};

struct ExactGroupSummary {
  std::vector<std::pair<int32_t, Weight>> label_weights;
  Weight domain;
  std::optional<Weight> final_weight;
};

ClassProfile build_class_profile(uint32_t representative, const std::vector<uint32_t>& state_to_color,
                                 const std::vector<std::vector<ProductiveTransition>>& productive, const DWA& dwa);

// Every member's weights are cut to its class domain before they are united:
// a member's weights outside its own domain are never used by the merged
// state, so they must not speak for the group.
ExactGroupSummary build_exact_group_summary(const std::vector<size_t>& members, const std::vector<Weight>& class_domains,
                                            const std::vector<ClassProfile>& class_profiles);

// Do two label-sorted weight lists agree, label by label, on P ∩ Q (a
// missing label is the empty weight)?
bool sorted_weights_compatible_on_domain_intersection(const std::vector<std::pair<int32_t, Weight>>& a,
                                                      const std::vector<std::pair<int32_t, Weight>>& b,
                                                      const Weight& p, const Weight& q);

// Builders made straight from the groups of the pointwise strategy.
std::vector<MergedStateBuilder> pointwise_groups_to_builders_cached(const std::vector<PointwiseMergeGroup>& groups,
                                                                    const std::vector<PointwiseBehavior>& behaviors);

// Profiles of one class; none makes the pointwise strategy decline.
std::optional<PointwiseProfile> build_pointwise_profile(const Weight& domain, const ClassProfile& profile,
                                                        PointwiseBehaviorInterner& behaviors,
                                                        PointwiseRegionInterner& interner,
                                                        PointwiseRegionBuildMemo& memo);
std::optional<PointwiseProfile> build_pointwise_profile_monotone(const Weight& domain, const ClassProfile& profile,
                                                                 PointwiseBehaviorInterner& behaviors,
                                                                 PointwiseRegionInterner& interner,
                                                                 PointwiseRegionBuildMemo& memo);
std::optional<std::vector<PointwiseTsidRange>> build_pointwise_range_profile(const Weight& domain,
                                                                             const ClassProfile& profile,
                                                                             PointwiseBehaviorInterner& behaviors,
                                                                             PointwiseRegionInterner& interner,
                                                                             PointwiseRegionBuildMemo& memo);

// Times measured by the hybrid strategy before it hands a bucket on.
struct HybridTimes {
  double partition_refine_ms = 0;
  double class_union_ms = 0;
  double class_profiles_ms = 0;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

std::optional<HybridColoring> try_build_and_color_pointwise(size_t candidate_count,
                                                            const std::vector<size_t>& candidate_classes,
                                                            const std::vector<Weight>& class_domains,
                                                            const std::vector<ClassProfile>& class_profiles,
                                                            bool pointwise_class_order, bool profiling,
                                                            bool monotone_pointwise, size_t direct_overlay_slots);

std::optional<HybridColoring> try_build_and_color_pointwise_ranges(
    size_t candidate_count, const std::vector<size_t>& candidate_classes, const std::vector<Weight>& class_domains,
    const std::vector<ClassProfile>& class_profiles, size_t class_count, bool pointwise_class_order,
    bool monotone_pointwise, bool profiling);

HybridColoring build_and_color_overlap_indexed(size_t candidate_count, const std::vector<size_t>& candidate_classes,
                                               const std::vector<Weight>& class_domains,
                                               const std::vector<ClassProfile>& class_profiles, size_t class_count,
                                               bool profiling, const HybridTimes& times);

HybridColoring build_and_color_hybrid(const DWA& dwa, const std::vector<uint32_t>& candidates,
                                      const std::vector<Weight>& domains, const std::vector<uint32_t>& state_to_color,
                                      const std::vector<std::vector<ProductiveTransition>>& productive,
                                      bool pointwise_class_order, bool monotone_pointwise);

}  // namespace kestrum::weighted_automata
