// Single-use nonterminal inlining: two transform stages that write the
// right-hand side of a nonterminal into the places that use it, removing
// the nonterminal and its rule. Fewer nonterminals mean fewer reductions at
// run time and smaller parse tables.
//
//  - `inline_single_use_nonterminals` (before the reduction-length bound):
//    sweep after sweep, every nonterminal with exactly one rule and either
//    one use or a one-symbol body is replaced by its fully expanded body.
//    Candidates that would substitute into each other in a cycle stay.
//  - `inline_post_bound_single_use_nonterminals` (after the bound): one
//    single-use nonterminal at a time, only when the merged body is not
//    longer than the reduction-length bound the previous stage used.
//
// Neither pass touches `start`, a nonterminal whose body is empty or
// mentions itself, or (when KESTRUM_INLINE_PROTECTED_NONTERMINALS reads
// off) a protected nonterminal; neither makes a nonterminal the left corner
// of itself (A -> B ... where B -> A ...).
//
// Pure apart from reading the environment (at every call); single-threaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "grammar/grammar_def.h"

namespace kestrum::compiler {

// Per-nonterminal facts of a rule list, indexed by id 0 .. n-1 with n = 1 +
// the largest id used as an lhs or in an rhs (1 for no rules).
struct SingleUseInlineIndexes {
  // Index of the last rule with this lhs; none without a rule.
  std::vector<std::optional<uint32_t>> rule_of_lhs;
  std::vector<bool> has_multiple_rules;
  // Occurrences over all right-hand sides (each occurrence counts).
  std::vector<uint32_t> use_count;
  // The rule holding the only occurrence; none for zero or several.
  std::vector<std::optional<uint32_t>> single_user_rule;
  // (B, lhs) for every rule whose rhs begins with nonterminal B.
  absl::flat_hash_set<std::pair<uint32_t, uint32_t>> left_corner_pairs;

  size_t size() const { return rule_of_lhs.size(); }

  // A sparse id space that its rules cannot back stops the compile with a
  // resource-limit failure instead of allocating for it.
  static SingleUseInlineIndexes build(std::span<const grammar::Rule> rules);
};

// Candidate id -> (index of its only rule, its right-hand side), ascending.
using InlineCandidates = std::map<uint32_t, std::pair<uint32_t, std::vector<grammar::Symbol>>>;

// Pre-bound pass; rewrites `grammar.rules`.
void inline_single_use_nonterminals(grammar::GrammarDef& grammar,
                                    const std::set<uint32_t>& protected_nonterminals,
                                    uint32_t start);

// Post-bound pass; true when at least one nonterminal was inlined.
bool inline_post_bound_single_use_nonterminals(grammar::GrammarDef& grammar,
                                               const std::set<uint32_t>& protected_nonterminals,
                                               size_t max_reduction_len, uint32_t start);

// Removes every candidate lying on a cycle of the candidate graph (edge X -> Y
// when candidate Y occurs in X's body). The default method is a
// strongly-connected-component pass; this is the per-candidate reachability
// walk that KESTRUM_DISABLE_INLINE_CANDIDATE_SCC selects and
// KESTRUM_VALIDATE_INLINE_CANDIDATE_SCC compares against.
void remove_cyclic_inline_candidates_by_reachability(InlineCandidates& candidates);
// The strongly-connected-component method.
void remove_cyclic_inline_candidates_by_scc(InlineCandidates& candidates);

// Fallback expansion: one level of substitution per sweep until nothing
// changes. Ends only on an acyclic candidate map.
void expand_inline_candidates_iteratively(InlineCandidates& candidates);

// KESTRUM_INLINE_PROTECTED_NONTERMINALS: on unless set to an empty value,
// 0, no, off or false (trimmed, any case).
bool env_var_enabled();

}  // namespace kestrum::compiler
