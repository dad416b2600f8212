// The master scope of a dense walk. Entry: dense_master_scope.h.
#include "dense_walk/dense_master_scope.h"

#include <vector>

#include "base/diag.h"
#include "base/saturating.h"

namespace kestrum::dynamic_mask::full_walk_dense {

namespace {

std::optional<std::uint64_t> widen(std::optional<std::uint32_t> v) {
  return v ? std::optional<std::uint64_t>(*v) : std::nullopt;
}

}  // namespace

bool safe_envelope_upper_enabled() { return KESTRUM_ENV_ONCE(!env_present("KESTRUM_DISABLE_SAFE_ENVELOPE_UPPER")); }

bool dense_master_in_kernels(const MasterTrieWalk& m) {
  const DenseMasterWalk choice = dense_master_walk_choice();
  const bool kernels =
      choice == DenseMasterWalk::Kernels ||
      (choice == DenseMasterWalk::Selected && KESTRUM_ENV_ONCE(!env_present("KESTRUM_DISABLE_DENSE_MASTER_KERNELS")));
  return kernels && m.admitted_words != nullptr;
}

std::size_t master_candidate_limit(const mask_vocab::DynamicMaskVocab& v, std::optional<std::uint32_t> source) {
  const bool rows = source && 2 * std::uint64_t{*source} + 1 < v.prepared_master.prover_row_ids->size();
  return rows ? 8 : 2;
}

std::optional<std::uint64_t> master_envelope_work(const mask_vocab::DynamicMaskVocab& v, MasterProof decision,
                                                  std::optional<std::uint16_t> upper) {
  const std::optional<std::uint32_t> at_r = master_residual_ops(v, decision.safe_radius, decision.whitespace);
  if (!upper || !at_r) return widen(at_r);
  const std::optional<std::uint32_t> at_u = master_residual_ops(v, *upper, decision.whitespace);
  const std::optional<std::uint32_t> at_m =
      master_residual_ops(v, v.llg_master_max_safe_chars, decision.whitespace);
  if (!at_u || !at_m || *at_u > *at_r) return std::nullopt;
  return std::uint64_t{*at_r} - *at_u + *at_m;
}

std::optional<std::uint16_t> safe_envelope_upper(const tokenizer::Tokenizer& tok,
                                                 const mask_vocab::DynamicMaskVocab& v,
                                                 const mask_vocab::DynamicMaskSliceTrie& safe, std::uint32_t source,
                                                 std::optional<MasterProof> decision) {
  if (source >= tok.num_states()) return std::nullopt;
  std::vector<std::uint32_t> owned;
  std::uint32_t single = 0;
  std::optional<std::uint32_t> bound;
  const tokenizer::ByteClassDfaView slice = slice_dfa_view(*safe.dfa);
  for (std::uint32_t m : constraint::closure_of(tok, source, owned, single)) {
    // A pure epsilon state reads nothing and ends nothing: it bounds nothing.
    if (tok.state_has_epsilon_transitions(m) && !tok.transitions_from(m).next() &&
        tok.matched_terminals_slice(m).empty())
      continue;
    const std::optional<std::uint32_t> b = tok.virtual_residual_safe_atom_length_upper_bound(m, slice);
    if (!b) return std::nullopt;
    bound = std::max(bound.value_or(0), *b);
  }
  if (!bound || *bound >= 65536 || *bound >= v.llg_master_max_safe_chars) return std::nullopt;
  if (decision && (decision->whitespace || decision->safe_radius > *bound)) return std::nullopt;
  return static_cast<std::uint16_t>(*bound);
}

void settle_master_gate(const mask_vocab::DynamicMaskVocab* v, std::uint64_t generation, std::uint64_t ordinary,
                        DenseMasterScope& scope, bool gate_line) {
  if (scope.decision && v == nullptr) fail_internal_invariant("master decision without a master vocabulary");
  if (env_present("KESTRUM_DIAG_SAFE_ENVELOPE_UPPER"))
    DiagLine::raw("[safe_envelope_upper]")
        .kv("generation", generation)
        .kv("lower", optional_text(scope.decision ? std::optional<std::uint64_t>(scope.decision->safe_radius)
                                                  : std::nullopt))
        .kv("upper", optional_text(scope.upper ? std::optional<std::uint64_t>(*scope.upper) : std::nullopt))
        .kv("work", optional_text(scope.decision ? master_envelope_work(*v, *scope.decision, scope.upper)
                                                 : std::nullopt))
        .emit();
  if (!scope.decision) return;
  const std::uint64_t permille = master_max_residual_permille();
  const std::optional<std::uint64_t> residual = master_envelope_work(*v, *scope.decision, scope.upper);
  const bool profitable = residual && saturating_mul(*residual, 1000) <= saturating_mul(ordinary, permille);
  if (gate_line && env_present("KESTRUM_DIAG_CANDIDATE_GATES"))
    DiagLine::raw("[candidate_gate_master]")
        .kv("generation", generation)
        .kv("radius", scope.decision->safe_radius)
        .kv("whitespace", scope.decision->whitespace)
        .kv("ordinary", ordinary)
        .kv("residual",
            optional_text(widen(master_residual_ops(*v, scope.decision->safe_radius, scope.decision->whitespace))))
        .kv("profitable", profitable)
        .emit();
  if (!profitable) {
    scope.decision.reset();
    scope.upper.reset();
  }
}

bool candidates_own_virtual_member(const tokenizer::Tokenizer& tok, std::uint32_t source,
                                   std::span<const std::uint32_t> candidates) {
  if (source >= tok.num_states()) return false;
  std::vector<std::uint32_t> owned;
  std::uint32_t single = 0;
  for (std::uint32_t m : constraint::closure_of(tok, source, owned, single))
    if (const std::optional<std::uint32_t> t = tok.virtual_residual_terminal_for_state(m))
      if (std::find(candidates.begin(), candidates.end(), *t) != candidates.end()) return true;
  return false;
}

}  // namespace kestrum::dynamic_mask::full_walk_dense
