// Minimisation of acyclic DWAs by forward domains.
//
// The minimiser only merges states. A state's forward domain is the set of
// (TSID, token) pairs that some path from it still accepts; two states may
// merge when, on the pairs of both their domains, they accept the same
// continuations with the same weights. States are coloured height by height
// (leaves first), so the targets of a state's edges are already classes when
// it is compared; every colour becomes one state of the result, whose final
// weight and edge weights are the unions of its members'. Small automata
// are coloured pairwise; larger buckets by the hybrid strategy of
// minimize_coloring.h.
//
// Entry points (all return the input unchanged when it has a cycle or no
// state): minimize (borrowed), minimize_owned, minimize_owned_path_conditioned
// (domains from incoming edge weights), minimize_owned_with_pointwise_class_order,
// minimize_acyclic_owned (caller guarantees acyclicity). The result accepts
// exactly the weighted language of the input.
//
// Switches: KESTRUM_WEIGHTED_MINIMIZE_DISABLE_SMALL_DIRECT,
// KESTRUM_ASSERT_WEIGHTED_MINIMIZE_FORWARD_DOMAINS (path-conditioned self
// check), KESTRUM_DISABLE_MONOTONE_POINTWISE, KESTRUM_PROFILE_COMPILE /
// KESTRUM_PROFILE_COMPILE_SUMMARY (profile lines),
// KESTRUM_WEIGHT_UNION_COALESCE_TOKEN_RANGES (read once per process).
// Runs on the caller's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "weight/weight_intersection.h"
#include "weighted_automata/dwa.h"

namespace kestrum::weighted_automata {

DWA minimize(const DWA& dwa);
DWA minimize_owned(DWA dwa);
DWA minimize_owned_path_conditioned(DWA dwa);
DWA minimize_owned_with_pointwise_class_order(DWA dwa, uint8_t pointwise_class_order);
DWA minimize_acyclic_owned(DWA dwa);
DWA minimize_acyclic_owned_impl(DWA dwa, uint8_t pointwise_class_order, bool path_conditioned);

// --- shared records and routines ---

struct ProductiveTransition {
  Weight weight;
  int32_t label = 0;
  uint32_t target = 0;
};

using IntersectionMemo = absl::flat_hash_map<std::pair<uintptr_t, uintptr_t>, Weight>;

// Kahn order (each state before its targets), or none for a cycle.
std::optional<std::vector<uint32_t>> compute_topo_order(const DWA& dwa);
Weight memoized_intersection(IntersectionMemo& memo, const Weight& a, const Weight& b,
                             const WeightIntersectionIndex* index_of_b);
bool weighted_dwa_minimize_profile_enabled();

// Forward domains; rewrites every edge weight to its intersection with the
// target's domain (edges left empty are removed). None for a cycle.
struct PushedWeights {
  std::optional<std::vector<uint32_t>> order;
  std::vector<Weight> domains;
};
PushedWeights push_weights(DWA& dwa);

// Domain-restricted comparisons.
bool weights_equal_on_domain(const Weight& a, const Weight& b, const Weight& d);
bool weight_is_disjoint_from_domain_intersection(const Weight& w, const Weight& p, const Weight& q);
bool weights_equal_on_domain_intersection(const Weight& a, const Weight& b, const Weight& p, const Weight& q);

// First-fit colouring of one height bucket by pairwise compatibility.
std::vector<size_t> build_and_color_pairwise_greedy(const DWA& dwa, const std::vector<uint32_t>& candidates,
                                                    const std::vector<Weight>& domains,
                                                    const std::vector<uint32_t>& state_to_color,
                                                    const std::vector<std::vector<ProductiveTransition>>& productive);

}  // namespace kestrum::weighted_automata
