// Precollapse master decision. Entry: precollapse_master.h.
#include "dynamic_mask/precollapse_master.h"

#include "base/diag.h"
#include "dynamic_mask/engine_switches.h"
#include "mask_vocab/master_proof_tables.h"
#include "mask_vocab/slice_trie.h"

namespace kestrum::dynamic_mask {

namespace {

using mask_vocab::find_slice;

bool has_proof_slices(const mask_vocab::DynamicMaskVocab& vocab) {
  return !vocab.grammar_quotiented && find_slice(vocab, mask_vocab::kMasterSliceId) &&
         find_slice(vocab, mask_vocab::kSafeStringSliceId) && find_slice(vocab, mask_vocab::kWhitespaceSliceId);
}

// Whether a terminal matched at or reachable from `src` can hold every
// byte of the slice.
bool lexically_supported(const tokenizer::Tokenizer& tok, std::uint32_t src,
                         const mask_vocab::DynamicMaskSliceTrie& slice) {
  const std::vector<U8Set>& support = tok.dfa.group_id_to_u8set();
  auto holds = [&](std::uint32_t t) {
    return t < tok.num_terminals && t < support.size() && slice.slice_token_bytes.is_subset(support[t]);
  };
  for (std::uint32_t t : tok.matched_terminals_slice(src))
    if (holds(t)) return true;
  for (std::uint64_t t : tok.possible_future_terminals(src).iter_ones())
    if (holds(static_cast<std::uint32_t>(t))) return true;
  return false;
}

}  // namespace

std::variant<bool, std::string> precollapse_master_eligible(const mask_vocab::DynamicMaskVocab& vocab,
                                                           const DynamicBranches& roots, DynamicNfaScanCache& cache,
                                                           std::span<const std::uint16_t> flat16) {
  for (const DynamicBranch& r : roots)
    if (r.exclusions) return false;
  if (!has_proof_slices(vocab)) return false;
  const tokenizer::Tokenizer& tok = cache.tokenizer();
  U8Set first;
  absl::InlinedVector<std::uint32_t, 8> states;
  for (const DynamicBranch& r : roots) {
    if (r.lexer_root == kDeadConfig) continue;
    if (std::optional<std::string> err = cache.physical_states_for_config(r.lexer_root, states)) return *err;
    for (std::uint32_t s : states) {
      if (tok.state_has_epsilon_transitions(s)) continue;
      if (!flat16.empty()) {
        if ((std::size_t{s} + 1) * 256 > flat16.size()) continue;
        for (unsigned b = 0; b < 256; ++b)
          if (flat16[std::size_t{s} * 256 + b] != 0xFFFFu) first.insert(static_cast<std::uint8_t>(b));
      } else {
        first |= tok.state_first_bytes(s);
      }
    }
  }
  return find_slice(vocab, mask_vocab::kSafeStringSliceId)->first_bytes().is_subset(first) ||
         find_slice(vocab, mask_vocab::kWhitespaceSliceId)->first_bytes().is_subset(first);
}

bool precollapse_master_supported(const constraint::ConstraintState& state, const mask_vocab::DynamicMaskVocab& vocab,
                                  const DynamicBranches& roots) {
  const bool profile = dynamic_mask_profile_enabled(state.generation);
  const bool definitions = has_proof_slices(vocab);
  bool pending = false, missing_exact = false;
  for (const DynamicBranch& r : roots) {
    pending = pending || r.exclusions != nullptr;
    missing_exact = missing_exact || !r.origin_state;
  }
  if (profile)
    DiagLine(Channel::Profile, "precollapse_master_entry")
        .kv("roots", roots.size())
        .kv("pending_guard", pending)
        .kv("missing_exact", missing_exact)
        .kv("definitions", definitions)
        .emit();
  if (roots.empty() || pending || missing_exact || !definitions) return false;
  const tokenizer::Tokenizer& tok = *state.constraint().tokenizer;
  bool supported = false;
  for (std::uint32_t id : {mask_vocab::kSafeStringSliceId, mask_vocab::kWhitespaceSliceId}) {
    const mask_vocab::DynamicMaskSliceTrie& slice = *find_slice(vocab, id);
    for (const DynamicBranch& r : roots)
      if (*r.origin_state < tok.num_states() && lexically_supported(tok, *r.origin_state, slice)) {
        supported = true;
        break;
      }
    if (supported) break;
  }
  if (!supported) {
    if (profile) DiagLine(Channel::Profile, "precollapse_master").kv("declined", "lexical_support").emit();
    return false;
  }
  return true;
}

}  // namespace kestrum::dynamic_mask
