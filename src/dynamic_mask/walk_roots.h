// Walk roots and special-token bits: what passes between the dynamic fill
// driver (root seeding) and every vocabulary walker.
//
// A root is one lexer start with the parse stacks behind it: where in the
// scan lexer the walk starts, the stacks (without lookahead accumulators:
// those become the root's pending exclusions), and the exclusions
// themselves, triples (mask state, source state, terminal): a lexeme
// starting at the source state must not complete the terminal. Every
// walker ORs the special-token bits into its output after the walk.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "constraint/constraint_state.h"
#include "dynamic_mask/parser_admission.h"
#include "glr/parser_union.h"

namespace kestrum::dynamic_mask {

using ExclusionTriple = std::array<std::uint32_t, 3>;  // mask state, source state, terminal
// Sorted ascending, no duplicates, never empty when present.
using InitialPruneGuard = std::shared_ptr<const std::vector<ExclusionTriple>>;

struct DynamicBranch {
  std::optional<std::uint32_t> origin_state;
  std::optional<std::uint32_t> direct_residual_terminal;
  glr::ParseGss stacks;
  // Shared by the branches of one stack object (none when the root
  // admission memo is switched off).
  SharedRootAdmissionMemo memo;
  InitialPruneGuard exclusions;
  std::uint32_t lexer_root = 0;  // configuration id of the scan cache
  bool parser_narrowed = false;
  bool parser_transparent = false;
};
using DynamicBranches = absl::InlinedVector<DynamicBranch, 4>;

// ORs the bit of every special token (not bound to a late-grammar
// placeholder) whose terminals the state's stacks can take; adjacent
// bindings of one token are tried once; ids beyond the words are ignored.
void update_special_token_mask(const constraint::ConstraintState& state, std::span<std::uint32_t> mask);

// The post-steps every walker applies to its own output: the special
// tokens the stacks can take, and no late-grammar placeholder.
void finish_walk_output(const constraint::ConstraintState& state, std::span<std::uint32_t> out);

}  // namespace kestrum::dynamic_mask
