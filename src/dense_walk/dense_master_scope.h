// The master scope of a dense walk: whether the walk runs as a master walk
// (over the vocabulary's dynamic-radius master trie, the proven groups of
// safe-string and whitespace tokens taken as allowed without walking them),
// and with which radius, whitespace flag and upper radius.
//
// Four steps, in this order:
//   1. the generic master proof (one clean root only: exactly one root, no
//      pending exclusions): the root's admitted terminals that can still be
//      matched from its lexer state and whose bytes cover the safe-string
//      slice are candidates; with none, or more than the limit (8 when the
//      root's exact state has prepared prover rows, else 2), no decision.
//      Otherwise the safe-string slice gives the radius (65535 when one
//      candidate contains the whole slice, else the largest proven repeat
//      radius) and the whitespace slice the whitespace flag;
//   2. the safe-envelope upper bound (one clean root with an exact state):
//      the most safe-string characters a token may hold from the root, as
//      the residual runtimes of its epsilon closure bound them; without a
//      decision it gives the decision (0, no whitespace);
//   3. the [safe_envelope_upper] line;
//   4. the profitability gate: the decision stays only when the work left in
//      the master trie is at most permille/1000 of the ordinary walk's work.
// Several roots take the master route's decision (master_route.h), which
// passed the same gate already; step 4 then only prints its line. Under a
// decision the master trie is walked by the dense kernels from the
// decision's admitted words, or handed to the generic driver (below).
//
// Switches:
//   KESTRUM_DISABLE_GENERIC_MASTER_PROOF       step 1 off (once per process)
//   KESTRUM_DISABLE_SAFE_ENVELOPE_UPPER        step 2 off (once per process)
//   KESTRUM_DISABLE_GENERIC_MASTER_FIRST_BYTES the first-bytes test of the
//                                              candidates off (every walk)
//   KESTRUM_DISABLE_VIRTUAL_RADIUS_FIRST       the residual runtimes' radius
//                                              is not tried before the slice
//                                              proof (every walk)
//   KESTRUM_DIAG_CANDIDATE_GATES               [candidate_gate] and
//                                              [candidate_gate_master] lines
//   KESTRUM_DIAG_SAFE_ENVELOPE_UPPER           [safe_envelope_upper] line
//   KESTRUM_EXPERIMENT_CONFIG_MASTER_MAX_RESIDUAL_PERMILLE  the gate's limit
//   KESTRUM_DISABLE_DENSE_MASTER_KERNELS       the generic driver walks the
//                                              master trie (once per process)
//
// Every proof is exact or declines; a declined proof only means a smaller
// radius or no decision. Verdicts of the direct search are memoised in the
// vocabulary only under flat-table states (other tables number their
// states per table). Nothing here allocates on the fill path except a
// closure that the tokenizer has not cached.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "base/env.h"
#include "base/invariant.h"
#include "constraint/commit_scan.h"
#include "constraint/constraint_state.h"
#include "dynamic_mask/dense_residual_proofs.h"
#include "dynamic_mask/engine_switches.h"
#include "dynamic_mask/master_route.h"
#include "dynamic_mask/slice_prefix_containment.h"
#include "dynamic_mask/walk_parser_cache.h"
#include "dynamic_mask/walk_roots.h"
#include "mask_vocab/dynamic_mask_vocab.h"
#include "mask_vocab/master_proof_tables.h"
#include "mask_vocab/slice_trie.h"
#include "tokenizer/tokenizer_residual.h"

namespace kestrum::dynamic_mask::full_walk_dense {

using MasterCandidates = absl::InlinedVector<std::uint32_t, 4>;
using WhitespaceCandidates = absl::InlinedVector<std::uint32_t, 8>;

// A master decision with its optional upper radius.
struct DenseMasterScope {
  std::optional<MasterProof> decision;
  std::optional<std::uint16_t> upper;
};

// KESTRUM_DISABLE_SAFE_ENVELOPE_UPPER absent (once per process).
bool safe_envelope_upper_enabled();

// The candidate limit: 8 when `source` has prepared prover rows, else 2.
std::size_t master_candidate_limit(const mask_vocab::DynamicMaskVocab& v, std::optional<std::uint32_t> source);

// The master trie's residual work of a decision (r, w) with upper radius u:
// T[idx(r)], or T[idx(r)] - T[idx(u)] + T[idx(M)] with one; none when an
// index lies outside T or T[idx(u)] > T[idx(r)].
std::optional<std::uint64_t> master_envelope_work(const mask_vocab::DynamicMaskVocab& v, MasterProof decision,
                                                  std::optional<std::uint16_t> upper);

// Step 2 for the root's exact state: the upper radius, none when it is
// not found or does not apply to `decision`.
std::optional<std::uint16_t> safe_envelope_upper(const tokenizer::Tokenizer& tok,
                                                 const mask_vocab::DynamicMaskVocab& v,
                                                 const mask_vocab::DynamicMaskSliceTrie& safe, std::uint32_t source,
                                                 std::optional<MasterProof> decision);

// Steps 3 and 4: prints the lines asked for (the gate's only with
// `gate_line`) and drops an unprofitable decision with its upper radius.
// `ordinary` is the walk trie's ops; `v` (the master route's vocabulary)
// may be null only without a decision.
void settle_master_gate(const mask_vocab::DynamicMaskVocab* v, std::uint64_t generation, std::uint64_t ordinary,
                        DenseMasterScope& scope, bool gate_line);

// Whether some member of the epsilon closure of `source` belongs to a
// residual runtime of one of the candidates.
bool candidates_own_virtual_member(const tokenizer::Tokenizer& tok, std::uint32_t source,
                                   std::span<const std::uint32_t> candidates);

// Who walks the master trie of a dense walk: the dense kernels (from the
// decision's admitted words, positive; about three times faster inside
// long strings) or the generic driver (negative, handed the walk).
// KESTRUM_DISABLE_DENSE_MASTER_KERNELS (presence, once per process) picks
// the generic driver; a per-thread choice (tests, benchmarks) overrides
// it. The kernels need the decision's admitted words; without them the
// generic driver walks.
enum class DenseMasterWalk : std::uint8_t { Selected, Kernels, Handoff };
inline DenseMasterWalk dense_master_walk_choice() { return ScopedThreadChoice<DenseMasterWalk>::current(); }
using ScopedDenseMasterWalk = ScopedThreadChoice<DenseMasterWalk>;
bool dense_master_in_kernels(const MasterTrieWalk& m);

// The root layout gate of a master walk in the dense kernels: called at
// the first op of each root edge of the master trie, in order; true when
// the edge's group is passed over: covered by the decision (its tokens
// start allowed) or, with an upper radius, of more safe-string characters
// (its tokens stay rejected).
class MasterLayoutGate {
 public:
  explicit MasterLayoutGate(const MasterTrieWalk& m) : m_(m), classes_(m.trie->root_layout_classes) {}
  bool skips() {
    const std::size_t h = next_++;
    if (h >= classes_.size()) return false;
    const std::uint16_t c = classes_[h];
    return mask_vocab::master_covers_layout_class(c, m_.proof.safe_radius, m_.proof.whitespace) ||
           (m_.upper_radius && (c & 0x7FFF) > *m_.upper_radius);
  }

 private:
  const MasterTrieWalk& m_;
  std::span<const std::uint16_t> classes_;
  std::size_t next_ = 0;
};

// The starting words of a master walk in positive output: the tokens the
// decision allows unwalked.
inline void start_master_words(const MasterTrieWalk& m, std::span<std::uint32_t> out) {
  const std::vector<std::uint32_t>& words = *m.admitted_words;
  for (std::size_t k = 0; k < out.size(); ++k) out[k] = k < words.size() ? words[k] : 0u;
}

// Whether `t` can still be matched at the table state: among its futures
// or its matched terminals.
template <class Table>
bool master_candidate_live(Table& table, std::uint32_t state, std::uint32_t t) {
  return table.future_contains(state, t) || table.matches(state, t);
}

// The candidates of the safe-string slice at the root: admitted terminals,
// ascending, live at `lexer`, below the tokenizer's terminal count, whose
// byte support covers the slice's bytes and, with `first` given and an
// exact source, through which every first byte of the slice keeps them
// alive (an undecided answer keeps them).
template <class Table>
void gather_master_candidates(const tokenizer::Tokenizer& tok, Table& table, const BitSet& admitted,
                              std::uint32_t lexer, std::optional<std::uint32_t> source,
                              const mask_vocab::DynamicMaskSliceTrie& safe, const U8Set* first,
                              MasterCandidates& out) {
  for (std::uint64_t t64 : admitted.iter_ones()) {
    if (t64 >= tok.num_terminals) break;
    const auto t = static_cast<std::uint32_t>(t64);
    if (!master_candidate_live(table, lexer, t)) continue;
    const std::optional<U8Set> support = tok.terminal_byte_support(t);
    if (!support || !safe.slice_token_bytes.is_subset(*support)) continue;
    if (first && source && tokenizer::physical_terminal_residual_covers_first_bytes(tok, *source, t, *first) == false)
      continue;
    out.push_back(t);
  }
}

// Whether one candidate is proven to stay possible over every string of
// the slice read from the root. With an exact source, the master route's
// proofs (prepared answers, projected quotients, the shared memo, the
// residual runtimes, the direct search); without one only the direct
// search over the walk table.
template <class Table>
bool master_scope_slice_contained(const MasterProofContext<Table>* cx, Table& table,
                                  const mask_vocab::DynamicMaskVocab& v, std::uint32_t lexer,
                                  const mask_vocab::DynamicMaskSliceTrie& slice,
                                  std::span<const std::uint32_t> candidates) {
  if (candidates.empty()) return false;
  if (cx) return candidate_terminals_contain_slice(*cx, slice, candidates);
  // Tables with a slice proof of their own need the exact state.
  if constexpr (requires { &Table::slice_contained; }) return false;
  for (std::uint32_t t : candidates) {
    if (!master_candidate_live(table, lexer, t)) continue;
    if constexpr (std::is_same_v<Table, FullWalkFlat16> || std::is_same_v<Table, FullWalkFlat32>) {
      if (direct_slice_prefix_contained(v, table, lexer, t, slice.cache_id, *slice.dfa)) return true;
    } else if (direct_slice_prefix_contained_config(table, lexer, t, *slice.dfa) ==
               SlicePrefixContainment::Contained) {
      return true;
    }
  }
  return false;
}

// Step 1 for one clean root: the decision, none when no candidate set
// within the limit proves anything.
template <class Table>
std::optional<MasterProof> generic_master_proof(const constraint::ConstraintState& state,
                                                const mask_vocab::DynamicMaskVocab& v, const DynamicBranch& root,
                                                const BitSet& admitted, Table& table) {
  const tokenizer::Tokenizer& tok = *state.constraint().tokenizer;
  const mask_vocab::DynamicMaskSliceTrie* safe = mask_vocab::find_slice(v, mask_vocab::kSafeStringSliceId);
  const std::optional<std::uint32_t> s = root.origin_state;
  const std::uint32_t l = root.lexer_root;
  const bool first_bytes_gate = !env_present("KESTRUM_DISABLE_GENERIC_MASTER_FIRST_BYTES");
  MasterCandidates candidates;
  gather_master_candidates(tok, table, admitted, l, s, *safe, first_bytes_gate ? &safe->first_bytes() : nullptr,
                           candidates);
  const std::size_t limit = master_candidate_limit(v, s);
  if (env_present("KESTRUM_DIAG_CANDIDATE_GATES"))
    DiagLine::raw("[candidate_gate]")
        .kv("generation", state.generation)
        .kv("lexer", l)
        .kv("exact", optional_text(s ? std::optional<std::uint64_t>(*s) : std::nullopt))
        .kv("candidates", candidates.size())
        .kv("limit", limit)
        .kv("first_bytes_gate", first_bytes_gate)
        .emit();
  if (candidates.empty() || candidates.size() > limit) return std::nullopt;
  const mask_vocab::DynamicMaskSliceTrie* ws = mask_vocab::find_slice(v, mask_vocab::kWhitespaceSliceId);
  if (!ws) fail_internal_invariant("dynamic-radius master requires whitespace proof DFA");

  WhitespaceCandidates ws_candidates;
  for (std::uint64_t t64 : admitted.iter_ones()) {
    if (t64 >= tok.num_terminals) break;
    const std::optional<U8Set> support = tok.terminal_byte_support(static_cast<std::uint32_t>(t64));
    if (support && ws->slice_token_bytes.is_subset(*support)) ws_candidates.push_back(static_cast<std::uint32_t>(t64));
  }

  std::optional<MasterProofContext<Table>> cx;
  if (s) cx.emplace(MasterProofContext<Table>{v, tok, table, *s, l, state.generation});
  const MasterProofContext<Table>* proof = cx ? &*cx : nullptr;
  // The repeat radius of the candidates: the largest proven radius below
  // 65536, 0 without one; none without an exact source.
  const auto repeat_radius = [&]() -> std::optional<std::uint16_t> {
    if (!cx) return std::nullopt;
    return max_candidate_safe_radius(*cx, *safe, candidates).value_or(0);
  };
  const bool virtual_first = !env_present("KESTRUM_DISABLE_VIRTUAL_RADIUS_FIRST") && s &&
                             candidates_own_virtual_member(tok, *s, candidates);
  std::optional<std::uint16_t> first_radius;
  if (virtual_first) first_radius = repeat_radius();
  std::uint16_t r = 0;
  if (first_radius && *first_radius > 0) {
    r = *first_radius;
  } else if (master_scope_slice_contained(proof, table, v, l, *safe, candidates)) {
    r = 0xFFFF;
  } else if (!virtual_first) {
    r = repeat_radius().value_or(0);
  }
  const bool whitespace = master_scope_slice_contained(proof, table, v, l, *ws, ws_candidates);
  if (r == 0 && !whitespace) return std::nullopt;
  return MasterProof{r, whitespace};
}

// The master scope of a dense walk from `roots` (one walk branch per root,
// in order) over `table`, and the master trie walk it asks for; none when
// the walk runs over its own trie.
template <class Table>
std::optional<MasterTrieWalk> dense_master_scope(const constraint::ConstraintState& state,
                                                 const mask_vocab::DynamicMaskVocab& vocab,
                                                 const DynamicBranches& roots, const BranchList& branches,
                                                 FullWalkParserCache& parsers, Table& table) {
  if (branches.size() != roots.size() || roots.empty()) return std::nullopt;
  const std::uint64_t ordinary = vocab.trie->full_walk_ops.size();
  DenseMasterScope scope;
  const mask_vocab::DynamicMaskVocab* mv = nullptr;
  if (roots.size() >= 2) {
    // The several-roots decision has passed the gate already.
    if (!dense_master_proof_enabled()) return std::nullopt;
    const std::optional<MasterTrieWalk> walk = master_route_for_walk(state, vocab, roots, branches, parsers, table);
    if (!walk) return std::nullopt;
    mv = master_route_vocab(state.constraint(), vocab);
    scope.decision = walk->proof;
    settle_master_gate(mv, state.generation, ordinary, scope, !std::is_same_v<Table, dynamic_mask::FullWalkFlat32>);
    if (!scope.decision) return std::nullopt;
    return walk;
  }
  const DynamicBranch& root = roots[0];
  if (!root.exclusions) mv = master_route_vocab(state.constraint(), vocab);
  const mask_vocab::DynamicMaskSliceTrie* master =
      mv && !mv->grammar_quotiented ? mask_vocab::find_slice(*mv, mask_vocab::kMasterSliceId) : nullptr;
  const mask_vocab::DynamicMaskSliceTrie* safe =
      master ? mask_vocab::find_slice(*mv, mask_vocab::kSafeStringSliceId) : nullptr;
  if (safe) {
    if (dense_master_proof_enabled())
      scope.decision = generic_master_proof(state, *mv, root, parsers.admitted(branches[0].parser), table);
    if (safe_envelope_upper_enabled() && root.origin_state) {
      scope.upper =
          safe_envelope_upper(*state.constraint().tokenizer, *mv, *safe, *root.origin_state, scope.decision);
      if (!scope.decision && scope.upper) scope.decision = MasterProof{0, false};
    }
  }
  settle_master_gate(mv, state.generation, ordinary, scope, true);
  if (!scope.decision) return std::nullopt;
  std::optional<MasterTrieWalk> walk = master_trie_walk(*mv, *scope.decision);
  if (walk) walk->upper_radius = scope.upper;
  return walk;
}

}  // namespace kestrum::dynamic_mask::full_walk_dense
