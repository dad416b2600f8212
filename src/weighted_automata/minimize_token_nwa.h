// NWA shrinking without determinisation: epsilon elimination, minimisation
// of token-deterministic NWAs, and the quotient of NWAs assembled from
// automata over disjoint parts of the token space.
//
// All three keep the weight of every word. They run on the caller's thread
// and take their input by value where they consume it.
//
// Switches: KESTRUM_EXPERIMENTAL_ASSUME_TOKEN_NWA_TRIMMED (skip the domain
// push when the input is already trimmed; an input that is not trimmed is
// pushed anyway), KESTRUM_PROFILE_TOKEN_NWA_MINIMIZE, KESTRUM_PROFILE_COMPILE,
// KESTRUM_PROFILE_COMPILE_SUMMARY, KESTRUM_PROFILE_TOKEN_NWA_QUOTIENT_PARTS.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "weighted_automata/nwa.h"
#include "weighted_automata/wa_error.h"

namespace kestrum::weighted_automata {

// Every label list of every state holds pairwise disjoint weights, and no
// state has epsilon edges.
bool is_token_deterministic_epsilon_free(const NWA& nwa);

// Errors: "token-deterministic NWA minimization requires an acyclic
// epsilon-free automaton".
WaResult<NWA> minimize_token_deterministic_nwa_owned(NWA nwa);

// Errors: "epsilon target out of range", "transition target out of range",
// "epsilon elimination requires an acyclic NWA".
WaResult<NWA> eliminate_acyclic_epsilons(const NWA& nwa);

// `sources`: one optional source index per state; states of one height from
// different sources merge. Errors: "token-deterministic NWA source metadata
// length mismatch", "source-domain token NWA quotient requires an acyclic
// epsilon-free automaton", and "source-domain token NWA quotient requires
// disjoint source weights" when two sources share a (TSID, token) pair.
WaResult<NWA> quotient_disjoint_source_nwa_owned(NWA nwa, const std::vector<std::optional<size_t>>& sources);

// Shared helpers.
std::optional<std::vector<size_t>> topo_order(const NWA& nwa);
std::vector<bool> reachable_from_starts(const NWA& nwa);
std::vector<size_t> heights(const NWA& nwa, const std::vector<size_t>& order);

}  // namespace kestrum::weighted_automata
