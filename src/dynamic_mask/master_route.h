// The master route of the generic walk: before walking, prove that whole
// groups of the vocabulary are allowed, then walk the master trie (every
// token with bytes, grouped at its root by layout class: character count of
// a safe-string token in bits 0-14, bit 15 for a whitespace token) and pass
// over the groups the proof covers. Their tokens keep the allowed bit of the
// full-vocabulary start; the walk clears the rejected tokens of the rest.
//
// Two provers, at most one master per walk:
//   config master            exactly one root without pending exclusions:
//                            the terminals its parser entry admits whose
//                            bytes cover a slice's bytes are candidates; a
//                            candidate that contains the whole safe-string
//                            slice gives radius 65535, else the largest
//                            proven repeat radius; the whitespace slice
//                            likewise gives the whitespace flag.
//   finite exclusion master  two or more roots on one parser entry: a
//                            terminal "A minus B" continuing from a root
//                            whose left side stays live over every
//                            safe-string prefix gives the full radius.
// A master is used only when the work left in the master trie is at most
// KESTRUM_EXPERIMENT_CONFIG_MASTER_MAX_RESIDUAL_PERMILLE (default 1000)
// thousandths of the ordinary walk's work.
//
// Slice proofs, cheapest first: the prepared master proofs, a relevance
// test, the proof over a projected quotient, the shared memo, then a fresh
// symbolic proof through virtual residual states and a direct proof over
// the walk table. Fresh answers are stored in the vocabulary's memo under
// (terminal, coordinate, slice id | 0x10000), but only for coordinates that
// name the same lexer position in every walk: flat-table states and the
// configuration table's raw-state coordinates. Interned configurations and
// hot-scalar slots are numbered per fill and are never memoised. The memo
// holds at most one entry per (terminal, lexer state, slice): it is bounded
// by the constraint's lexer, and starts empty for every prepared constraint.
//
// Switches, read at each use unless noted (set means on):
//   KESTRUM_DISABLE_CONFIG_MASTER, KESTRUM_DISABLE_FINITE_EXCLUSION_MASTER
//   KESTRUM_EXPERIMENT_CONFIG_MASTER_MAX_RESIDUAL_PERMILLE  (decimal, '+' ok)
//   KESTRUM_DISABLE_DEMAND_TERMINAL_PROOF, KESTRUM_DIAG_DEMAND_TERMINAL_PROOF
//   KESTRUM_DISABLE_RAW_TERMINAL_RADIUS  (once per process)
//   KESTRUM_PROFILE_DYNAMIC_PROOF_PHASES, KESTRUM_PROFILE_MASTER_PROFITABILITY
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>

#include "absl/container/inlined_vector.h"
#include "base/diag.h"
#include "base/env.h"
#include "constraint/constraint_state.h"
#include "dynamic_mask/dense_residual_proofs.h"
#include "dynamic_mask/engine_switches.h"
#include "dynamic_mask/master_route_walk.h"
#include "dynamic_mask/parser_admission.h"
#include "dynamic_mask/slice_prefix_containment.h"
#include "dynamic_mask/walk_kernels.h"
#include "dynamic_mask/walk_roots.h"
#include "dynamic_mask/walk_tables.h"
#include "mask_vocab/dynamic_mask_vocab.h"
#include "mask_vocab/master_proof_tables.h"
#include "mask_vocab/slice_containment.h"
#include "mask_vocab/slice_trie.h"
#include "tokenizer/tokenizer_residual.h"

namespace kestrum::dynamic_mask {

inline constexpr std::uint32_t kSymbolicContainmentBudget = 1536;
inline constexpr std::uint64_t kProjectedRadiusBudget = 16384;
inline constexpr std::uint64_t kRawRadiusBudget = 65536;
inline constexpr std::uint32_t kRawRadiusCap = 16;

using mask_vocab::find_slice;
// The permille switch's value (1000 when unset or unparsable).
std::uint64_t master_max_residual_permille();
// The residual work of a master, none without a table entry.
std::optional<std::uint32_t> master_residual_ops(const mask_vocab::DynamicMaskVocab& v, std::uint16_t radius,
                                                 bool whitespace);
// residual × 1000 <= ordinary × permille, both saturating.
bool master_profitable(std::optional<std::uint32_t> residual, std::uint64_t ordinary, std::uint64_t permille);
std::string optional_text(std::optional<std::uint64_t> v);
std::string optional_text(std::optional<bool> v);

// The coordinate under which a proof answer may be memoised, none when the
// coordinate is numbered per fill.
template <class Table>
std::optional<std::uint32_t> stable_proof_coordinate(std::uint32_t config) {
  if constexpr (std::is_same_v<Table, FullWalkFlat16> || std::is_same_v<Table, FullWalkFlat32>) {
    return config;
  } else {
    if (config >= 0x80000000u && config < 0xFFFFFFFEu) return config;  // a raw lexer state
    return std::nullopt;
  }
}

// Whether the coordinate stands for the raw lexer state `source`.
template <class Table>
bool coordinate_is_raw_state(std::uint32_t config, std::uint32_t source) {
  if constexpr (std::is_same_v<Table, FullWalkFlat16> || std::is_same_v<Table, FullWalkFlat32>) {
    return config == source;
  } else {
    // Proofs run on walk roots, and a root is never a hot slot (the table
    // hands out hot slots only as cell successors).
    return source < 0x80000000u && config == (source | 0x80000000u);
  }
}

// The proof context of one walk.
template <class Table>
struct MasterProofContext {
  const mask_vocab::DynamicMaskVocab& vocab;
  const tokenizer::Tokenizer& tok;
  Table& table;
  std::uint32_t source;
  std::uint32_t config;
  std::uint64_t generation;
};

template <class Table>
bool candidate_terminal_contains_slice(const MasterProofContext<Table>& cx,
                                       const mask_vocab::DynamicMaskSliceTrie& slice, std::uint32_t t) {
  const std::uint32_t id = slice.cache_id;
  const std::optional<std::uint32_t> prepared_index =
      id == mask_vocab::kSafeStringSliceId ? std::optional<std::uint32_t>(0)
      : id == mask_vocab::kWhitespaceSliceId ? std::optional<std::uint32_t>(1)
                                             : std::nullopt;
  if (prepared_index)
    if (auto p = mask_vocab::prepared_master_proof_result(cx.vocab, cx.source, *prepared_index, t)) return *p;
  if (!cx.table.future_contains(cx.config, t) && !cx.table.matches(cx.config, t)) return false;
  if (!env_present("KESTRUM_DISABLE_DEMAND_TERMINAL_PROOF") && !cx.vocab.grammar_quotiented) {
    // The terminal's quotient is built on the first question that misses
    // the stored answers (bounded, an over-cap build remembered as none).
    if (auto c = mask_vocab::projected_terminal_slice_contained(cx.vocab, t, cx.source, id, *slice.dfa, &cx.tok)) {
      if (env_present("KESTRUM_DIAG_DEMAND_TERMINAL_PROOF"))
        DiagLine::raw("[demand_terminal_proof]")
            .kv("generation", cx.generation)
            .kv("source", cx.source)
            .kv("terminal", t)
            .kv("slice", id)
            .kv("contained", *c)
            .emit();
      return *c;
    }
  }
  const std::optional<std::uint32_t> key = stable_proof_coordinate<Table>(cx.config);
  if (key)
    if (auto m = cx.vocab.memos->cached_direct_slice_contained(t, *key, id | 0x10000u)) return *m;
  const std::optional<bool> symbolic =
      full_walk_dense::virtual_residual_slice_prefix_contained(cx.tok, cx.source, t, *slice.dfa,
                                                               kSymbolicContainmentBudget);
  const bool residual_only = cx.tok.virtual_residual_terminal_for_state(cx.source) == t &&
                             !cx.tok.state_has_epsilon_transitions(cx.source);
  std::optional<bool> direct;
  bool result;
  if (symbolic && (*symbolic || residual_only)) {
    result = *symbolic;
  } else {
    direct = direct_slice_prefix_contained_config(cx.table, cx.config, t, *slice.dfa) ==
             SlicePrefixContainment::Contained;
    result = *direct;
  }
  if (env_present("KESTRUM_PROFILE_DYNAMIC_PROOF_PHASES"))
    DiagLine(Channel::Profile, "config_master_proof")
        .kv("source", cx.source)
        .kv("config", cx.config)
        .kv("terminal", t)
        .kv("slice", id)
        .kv("symbolic", optional_text(symbolic))
        .kv("direct", optional_text(direct))
        .kv("result", result)
        .emit();
  if (key) cx.vocab.memos->cache_direct_slice_contained(t, *key, id | 0x10000u, result);
  return result;
}

template <class Table>
bool candidate_terminals_contain_slice(const MasterProofContext<Table>& cx,
                                       const mask_vocab::DynamicMaskSliceTrie& slice,
                                       std::span<const std::uint32_t> candidates) {
  // A table with a slice proof of its own (the lazy union table, whose
  // union ids are no lexer states) answers with it.
  if constexpr (requires {
                  cx.table.slice_contained(cx.vocab, candidates, cx.config, *slice.dfa, slice.cache_id, cx.tok,
                                           cx.source);
                })
    return cx.table.slice_contained(cx.vocab, candidates, cx.config, *slice.dfa, slice.cache_id, cx.tok, cx.source);
  for (std::uint32_t t : candidates)
    if (candidate_terminal_contains_slice(cx, slice, t)) return true;
  return false;
}

template <class Table>
std::optional<std::uint32_t> candidate_terminal_safe_radius(const MasterProofContext<Table>& cx,
                                                            const mask_vocab::DynamicMaskSliceTrie& safe,
                                                            std::uint32_t t) {
  const std::uint32_t cap = cx.vocab.llg_master_max_safe_chars;
  std::optional<std::uint32_t> projected;
  if (auto r = mask_vocab::prepared_safe_radius(cx.vocab.prepared_master, cx.source, t)) {
    projected = *r;
  } else if (mask_vocab::prepared_master_proof_result(cx.vocab, cx.source, 0, t)) {
    projected = 0;
  } else {
    projected = mask_vocab::projected_terminal_slice_repeat_radius(cx.vocab, t, cx.source, safe.cache_id, *safe.dfa,
                                                                   cap, kProjectedRadiusBudget);
  }
  const bool profile = env_present("KESTRUM_PROFILE_DYNAMIC_PROOF_PHASES");
  const auto t0 = std::chrono::steady_clock::now();
  const std::optional<std::uint32_t> symbolic =
      full_walk_dense::virtual_residual_safe_repeat_radius(cx.tok, cx.source, t, *safe.dfa, cap);
  const auto t1 = std::chrono::steady_clock::now();
  if (profile)
    DiagLine(Channel::Profile, "config_master_radius")
        .kv("source", cx.source)
        .kv("config", cx.config)
        .kv("terminal", t)
        .kv("projected", optional_text(projected))
        .kv("symbolic", optional_text(symbolic))
        .kv("max", cap)
        .ms("symbolic_ms", t1 - t0)
        .emit();
  if (projected && symbolic) return std::max(*projected, *symbolic);
  if (projected) return projected;
  if (symbolic) return symbolic;
  if (raw_terminal_radius_enabled() && !cx.vocab.mask_tokenizer && !cx.vocab.mask_determinized_tokenizer &&
      coordinate_is_raw_state<Table>(cx.config, cx.source))
    return mask_vocab::raw_terminal_slice_repeat_radius(cx.vocab, cx.tok, t, cx.source, safe.cache_id, *safe.dfa,
                                                        std::min(cap, kRawRadiusCap), kRawRadiusBudget);
  return std::nullopt;
}

template <class Table>
std::optional<std::uint16_t> max_candidate_safe_radius(const MasterProofContext<Table>& cx,
                                                       const mask_vocab::DynamicMaskSliceTrie& safe,
                                                       std::span<const std::uint32_t> candidates) {
  std::optional<std::uint16_t> best;
  for (std::uint32_t t : candidates)
    if (auto r = candidate_terminal_safe_radius(cx, safe, t); r && *r < 65536)
      best = std::max<std::uint16_t>(best.value_or(0), static_cast<std::uint16_t>(*r));
  return best;
}

// The config master's candidates of one root: the admitted terminals whose
// byte support holds the safe-string (whitespace) slice's bytes.
inline void config_master_candidates(const tokenizer::Tokenizer& tok, const BitSet& admitted,
                                     const mask_vocab::DynamicMaskSliceTrie& safe,
                                     const mask_vocab::DynamicMaskSliceTrie& ws, std::uint32_t source,
                                     std::uint32_t config, bool proof_phases,
                                     absl::InlinedVector<std::uint32_t, 4>& safe_list,
                                     absl::InlinedVector<std::uint32_t, 4>& ws_list) {
  for (std::uint64_t t64 : admitted.iter_ones()) {
    if (t64 > 0xFFFFFFFFu) break;
    const auto t = static_cast<std::uint32_t>(t64);
    const std::optional<U8Set> support = tok.terminal_byte_support(t);
    if (!support) {
      if (proof_phases)
        DiagLine(Channel::Profile, "config_master_candidate")
            .kv("source", source)
            .kv("config", config)
            .kv("terminal", t)
            .kv("support", "none")
            .emit();
      continue;
    }
    const bool safe_support = safe.slice_token_bytes.is_subset(*support);
    const bool ws_support = ws.slice_token_bytes.is_subset(*support);
    if (proof_phases)
      DiagLine(Channel::Profile, "config_master_candidate")
          .kv("source", source)
          .kv("config", config)
          .kv("terminal", t)
          .kv("support_count", support->count())
          .kv("safe_support", safe_support)
          .kv("whitespace_support", ws_support)
          .emit();
    if (safe_support) safe_list.push_back(t);
    if (ws_support) ws_list.push_back(t);
  }
}

// The master of one walk: `roots` with their parser entries (one per root,
// in order), the trie the walk was given.
template <class Table>
std::optional<MasterProof> master_proof_before_walk(const constraint::ConstraintState& state,
                                                    const mask_vocab::DynamicMaskVocab& vocab,
                                                    const mask_vocab::DynamicMaskTrie& walk_trie,
                                                    const DynamicBranches& roots,
                                                    std::span<const std::uint32_t> entries,
                                                    FullWalkParserCache& parsers, Table& table) {
  const constraint::Constraint& c = state.constraint();
  const tokenizer::Tokenizer& tok = *c.tokenizer;
  const std::uint64_t ordinary = walk_trie.full_walk_ops.size();
  const mask_vocab::DynamicMaskSliceTrie* master = find_slice(vocab, mask_vocab::kMasterSliceId);
  const mask_vocab::DynamicMaskSliceTrie* safe = find_slice(vocab, mask_vocab::kSafeStringSliceId);
  const bool proof_phases = env_present("KESTRUM_PROFILE_DYNAMIC_PROOF_PHASES");

  // Config master: one root, or every root of several (each with its exact
  // state and no pending exclusions) proving for itself; a token the proof
  // of one root allows is allowed for the walk.
  const bool several = roots.size() >= 2 && !precollapse_master_disabled();
  if (!env_present("KESTRUM_DISABLE_CONFIG_MASTER") && (roots.size() == 1 || several) &&
      entries.size() == roots.size() && !vocab.grammar_quotiented && master &&
      std::none_of(roots.begin(), roots.end(), [](const DynamicBranch& r) { return r.exclusions || !r.origin_state; })) {
    const mask_vocab::DynamicMaskSliceTrie* ws = find_slice(vocab, mask_vocab::kWhitespaceSliceId);
    if (safe && ws) {
      bool safe_whole = false, whitespace = false;
      std::optional<std::uint16_t> best;
      std::uint32_t source = 0, config = 0;
      for (std::size_t j = 0; j < roots.size(); ++j) {
        source = *roots[j].origin_state;
        config = roots[j].lexer_root;
        absl::InlinedVector<std::uint32_t, 4> safe_list, ws_list;
        config_master_candidates(tok, parsers.admitted(entries[j]), *safe, *ws, source, config, proof_phases, safe_list,
                                 ws_list);
        const MasterProofContext<Table> cx{vocab, tok, table, source, config, state.generation};
        if (!safe_whole && !safe_list.empty()) safe_whole = candidate_terminals_contain_slice(cx, *safe, safe_list);
        if (!whitespace && !ws_list.empty() && !safe_list.empty())
          whitespace = candidate_terminals_contain_slice(cx, *ws, ws_list);
        if (!safe_whole && !safe_list.empty())
          if (const std::optional<std::uint16_t> r = max_candidate_safe_radius(cx, *safe, safe_list))
            best = std::max(best.value_or(0), *r);
      }
      const std::uint16_t radius = safe_whole ? 0xFFFF : best.value_or(0);
      if (radius != 0 || whitespace) {
        const std::optional<std::uint32_t> residual = master_residual_ops(vocab, radius, whitespace);
        const std::uint64_t permille = master_max_residual_permille();
        const bool profitable = master_profitable(residual, ordinary, permille);
        if (env_present("KESTRUM_PROFILE_MASTER_PROFITABILITY"))
          DiagLine(Channel::Profile, "config_master_profitability")
              .kv("generation", state.generation)
              .kv("roots", roots.size())
              .kv("source", source)
              .kv("config", config)
              .kv("safe_radius", radius)
              .kv("whitespace", whitespace)
              .kv("ordinary_ops", ordinary)
              .kv("master_ops", master->trie->full_walk_ops.size())
              .kv("residual_ops", optional_text(residual ? std::optional<std::uint64_t>(*residual) : std::nullopt))
              .kv("max_permille", permille)
              .kv("profitable", profitable)
              .emit();
        if (profitable) return MasterProof{radius, whitespace};
      }
    }
  }

  // Finite exclusion master.
  if (env_present("KESTRUM_DISABLE_FINITE_EXCLUSION_MASTER") || roots.size() < 2 || entries.empty() || !safe ||
      vocab.grammar_quotiented || !master)
    return std::nullopt;
  for (const DynamicBranch& r : roots)
    if (r.exclusions) return std::nullopt;
  for (std::uint32_t e : entries)
    if (e != entries[0]) return std::nullopt;
  const BitSet& admitted = parsers.admitted(entries[0]);
  for (const DynamicBranch& r : roots) {
    if (!r.origin_state) continue;
    const std::uint32_t source = *r.origin_state;
    for (std::uint64_t t64 : admitted.iter_ones()) {
      if (t64 > 0xFFFFFFFFu) break;
      const auto t = static_cast<std::uint32_t>(t64);
      if (c.ignore_terminal && *c.ignore_terminal == t) continue;
      if (!tokenizer::terminal_exclusion_continuation(tok, source, t)) continue;
      if (exclusion_left_slice_prefix_live(tok, source, t, *safe->dfa) != SliceLiveness::Yes) continue;
      const std::uint16_t radius = vocab.llg_master_max_safe_chars;
      const std::optional<std::uint32_t> residual = master_residual_ops(vocab, radius, false);
      const std::uint64_t permille = master_max_residual_permille();
      const bool profitable = master_profitable(residual, ordinary, permille);
      if (proof_phases)
        DiagLine(Channel::Profile, "finite_exclusion_master")
            .kv("generation", state.generation)
            .kv("source", source)
            .kv("terminal", t)
            .kv("safe_radius", radius)
            .kv("ordinary_ops", ordinary)
            .kv("residual_ops", optional_text(residual ? std::optional<std::uint64_t>(*residual) : std::nullopt))
            .kv("max_permille", permille)
            .kv("profitable", profitable)
            .emit();
      if (profitable) return MasterProof{radius, false};
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// The master trie walk for a master, none when the vocabulary has no usable
// master trie (then the ordinary walk runs).
std::optional<MasterTrieWalk> master_trie_walk(const mask_vocab::DynamicMaskVocab& vocab, MasterProof proof);

// After the slices are installed: the containment quotients of the
// terminals that can hold safe-string bytes (dynamic constraints, at most
// KESTRUM_EAGER_CONTAINMENT_MAX_STATES states each, default 3000;
// KESTRUM_DISABLE_EAGER_CONTAINMENT_QUOTIENTS: none;
// KESTRUM_EXPERIMENT_EAGER_CONTAINMENT_QUOTIENTS: also for static ones,
// unbounded; KESTRUM_EXPERIMENT_PREPARED_PARTITION_PROVERS: every terminal,
// installed as the record's own list), then the prepared master proofs,
// from the tokenizer's residual coordinates when it has them (unless
// KESTRUM_DISABLE_DIRECT_RESIDUAL_MASTER_PROVERS is set), else over all
// sources when KESTRUM_EXPERIMENT_PREPARED_MASTER_PROVERS is set.
void prepare_master_proofs_after_slices(const constraint::Constraint& c, mask_vocab::DynamicMaskVocab& v);

// The record the master route reads: `v` itself when it holds slices, else
// its lazily built copy with slices (built here on first use), else null.
const mask_vocab::DynamicMaskVocab* master_route_vocab(const constraint::Constraint& c,
                                                       const mask_vocab::DynamicMaskVocab& v);

// The master route of one generic walk: the master trie walk when a master
// is proven and pays, else none. `branches` are the walk branches made from
// `roots`, one per root, in order.
template <class Table>
std::optional<MasterTrieWalk> master_route_for_walk(const constraint::ConstraintState& state,
                                                    const mask_vocab::DynamicMaskVocab& vocab,
                                                    const DynamicBranches& roots, const BranchList& branches,
                                                    FullWalkParserCache& parsers, Table& table) {
  if (branches.size() != roots.size()) return std::nullopt;
  const mask_vocab::DynamicMaskVocab* mv = master_route_vocab(state.constraint(), vocab);
  if (mv == nullptr) return std::nullopt;
  absl::InlinedVector<std::uint32_t, 4> entries;
  for (const FullWalkBranch& b : branches) entries.push_back(b.parser);
  const std::optional<MasterProof> proof =
      master_proof_before_walk(state, *mv, *vocab.trie, roots, entries, parsers, table);
  if (!proof) return std::nullopt;
  return master_trie_walk(*mv, *proof);
}

}  // namespace kestrum::dynamic_mask
