// Walker selection: the one place that decides which vocabulary walker
// computes the allowed-token words for the seeded roots of a fill, by the
// lexer's shape (epsilon moves or not; a start state that dispatches by
// epsilon moves to fixed roots walks over a cached subset table,
// subset_walk.h), the flat table layout the vocabulary carries and the
// trie's depth bound; roots with pending exclusions that cannot be walked jointly run one by one on the guarded
// path (each root without its exclusions, its blocked tokens cleared
// afterwards). Every outcome's words already hold the special-token bits
// and the placeholder and empty-byte rules.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "constraint/constraint_state.h"
#include "dynamic_mask/runtime_vocab.h"
#include "dynamic_mask/scan_cache.h"
#include "dynamic_mask/walk_driver.h"
#include "dynamic_mask/walk_kernels.h"
#include "dynamic_mask/walk_parser_cache.h"
#include "dynamic_mask/walk_roots.h"
#include "mask_vocab/dynamic_mask_vocab.h"

namespace kestrum::dynamic_mask {

// `settled`: tokens whose output the caller settles itself (output-mask
// layout); a walker may leave their bits at either value. Only the walk
// over the cached subset table uses it (it skips trie subtrees inside it,
// dense_output_scope.h); the guarded path makes one for its nested walks.
WalkOutcome try_full_walk_mask_in_output_scope(const constraint::ConstraintState& state,
                                               const mask_vocab::DynamicMaskVocab& vocab,
                                               const DynamicBranches& roots, DynamicNfaScanCache& cache,
                                               std::span<std::uint32_t> out,
                                               std::optional<std::span<const std::uint32_t>> settled = std::nullopt);

// What the generic walk's modes did in this process (tests): walks by
// root ranges, subtrees cut by a prefix probe, edges a probe left dead,
// bytes stepped from a set of the transition cache.
struct GenericWalkModeCounts {
  std::uint64_t range_walks = 0;
  std::uint64_t probe_skips = 0;
  std::uint64_t probe_dead_edges = 0;
  std::uint64_t held_steps = 0;
};
GenericWalkModeCounts generic_walk_mode_counts();

// Roots with pending exclusions may share one walk: 2 to 8 roots, the
// accelerations on, no transparent root, no excluded root at the start
// state, every other root at the start state (or without origin).
bool joint_initial_guard_walk_enabled(const DynamicBranches& roots, std::uint32_t start_state);

}  // namespace kestrum::dynamic_mask
