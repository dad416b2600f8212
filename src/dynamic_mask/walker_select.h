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
#include "dynamic_mask/scan_cache.h"
#include "dynamic_mask/walk_kernels.h"
#include "dynamic_mask/walk_parser_cache.h"
#include "dynamic_mask/walk_roots.h"
#include "mask_vocab/dynamic_mask_vocab.h"

namespace kestrum::dynamic_mask {

struct WalkHandled {};
struct WalkDeclined {};
using WalkOutcome = std::variant<WalkHandled, WalkDeclined, std::string>;

// `settled`: tokens whose output the caller settles itself (output-mask
// layout); a walker may leave their bits at either value. Only the walk
// over the cached subset table uses it (it skips trie subtrees inside it,
// dense_output_scope.h); the guarded path makes one for its nested walks.
WalkOutcome try_full_walk_mask_in_output_scope(const constraint::ConstraintState& state,
                                               const mask_vocab::DynamicMaskVocab& vocab,
                                               const DynamicBranches& roots, DynamicNfaScanCache& cache,
                                               std::span<std::uint32_t> out,
                                               std::optional<std::span<const std::uint32_t>> settled = std::nullopt);

// The walk branches of `roots`: one parser-cache entry per stack object,
// the root's lexer coordinate, its exclusions as prune guards (their
// states through the table's `root_state`).
template <class Table>
BranchList seed_walk_branches(const DynamicBranches& roots, FullWalkParserCache& parsers, Table& table) {
  BranchList branches;
  absl::InlinedVector<std::pair<const void*, std::uint32_t>, 4> seen;  // one entry per stack object
  for (const DynamicBranch& r : roots) {
    std::uint32_t entry = kNoParserEntry;
    const void* key = r.stacks.root.id();
    for (const auto& [k, e] : seen)
      if (k == key) entry = e;
    if (entry == kNoParserEntry) {
      entry = parsers.push_stacks(r.stacks, r.memo);
      seen.emplace_back(key, entry);
    }
    FullWalkBranch b{r.lexer_root, entry, {}};
    if (r.exclusions)
      for (const ExclusionTriple& x : *r.exclusions) b.guard.push_back(PruneMemory{table.root_state(x[0]), x[2]});
    branches.push_back(std::move(b));
  }
  return branches;
}

// The lexer a fill scans and walks with: the vocabulary's determinized
// mask lexer, else its mask lexer, else the constraint's own.
inline const std::shared_ptr<const tokenizer::Tokenizer>& fill_scan_lexer(const mask_vocab::DynamicMaskVocab& v,
                                                                         const constraint::Constraint& c) {
  return v.mask_determinized_tokenizer ? v.mask_determinized_tokenizer
         : v.mask_tokenizer            ? v.mask_tokenizer
                                       : c.tokenizer;
}

// The post-steps every walker applies to its own output: the special
// tokens the stacks can take, and no late-grammar placeholder.
void finish_walk_output(const constraint::ConstraintState& state, std::span<std::uint32_t> out);

// Roots with pending exclusions may share one walk: 2 to 8 roots, the
// accelerations on, no transparent root, no excluded root at the start
// state, every other root at the start state (or without origin).
bool joint_initial_guard_walk_enabled(const DynamicBranches& roots, std::uint32_t start_state);

}  // namespace kestrum::dynamic_mask
