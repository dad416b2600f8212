// Commit generation finish and mask reuse: every commit that reached the
// engine raises the state's generation; the one cached mask stays valid
// for the new generation only when the commit provably left the mask
// unchanged. Entry points: `ConstraintState::snapshot_current_mask_state`
// and `ConstraintState::finish_commit_generation` (constraint_state.h).
//
// Proofs run in order of cost and only when a mask of the previous
// generation is cached; none can fail a commit (an unproven mask is simply
// recomputed by the next fill).
#include <utility>

#include "constraint/constraint_state.h"

namespace kestrum::constraint {

std::optional<ParserStateMap> ConstraintState::snapshot_current_mask_state() const {
  if (cached_mask_generation() != generation) return std::nullopt;
  return parser_states;
}

namespace {

// Same number of entries and, position by position, the same lexer state
// and a stack set that is the same object or equal in its upper levels.
bool identical_maps(const ParserStateMap& a, const ParserStateMap& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].first != b[i].first || !(a[i].second == b[i].second)) return false;
  return true;
}

}  // namespace

void ConstraintState::finish_commit_generation(std::optional<ParserStateMap> snapshot, bool success) {
  const std::uint64_t previous = generation;
  ++generation;
  if (!success || !snapshot) return;
  if (identical_maps(*snapshot, parser_states)) {
    (void)restamp_cached_mask(previous, generation);
    return;
  }
  const Constraint& c = constraint();
  if (c.runtime_backend != ConstraintRuntimeBackend::Dynamic) return;
  if (c.uses_compact_segmented_parser_runtime()) return;
  // TODO: the projection proof (lexer states of one mask class under equal
  // stacks) and the parser-relative proof (a bounded walk of the dynamic
  // mask vocabulary's trie) come with the dynamic mask vocabulary; until
  // then the mask is recomputed after any other change.
}

}  // namespace kestrum::constraint
