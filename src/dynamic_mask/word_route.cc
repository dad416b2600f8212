// The word route. Entry: word_route.h.
#include "dynamic_mask/word_route.h"

#include <string>
#include <utility>

#include "base/diag.h"
#include "base/saturating.h"
#include "dynamic_mask/dense_residual_proofs.h"
#include "dynamic_mask/engine_switches.h"
#include "dynamic_mask/master_route.h"
#include "mask_vocab/slice_trie.h"

namespace kestrum::dynamic_mask {

bool word_route_attempt(std::uint64_t word_ops, std::uint64_t existing_ops, std::uint64_t permille) {
  return saturating_mul(word_ops, 1000) < saturating_mul(existing_ops, permille);
}

std::uint64_t word_route_existing_ops(const mask_vocab::DynamicMaskVocab& slices, std::optional<MasterProof> master,
                                      std::uint64_t ordinary_ops) {
  if (!master) return ordinary_ops;
  return master_residual_ops(slices, master->safe_radius, master->whitespace).value_or(ordinary_ops);
}

std::string word_route_master_text(std::optional<MasterProof> master) {
  if (!master) return "None";
  return "Some((" + std::to_string(master->safe_radius) + ", " + (master->whitespace ? "true" : "false") + "))";
}

std::optional<MasterTrieWalk> slice_trie_walk(const mask_vocab::DynamicMaskVocab& slices,
                                              const mask_vocab::DynamicMaskSliceTrie& slice, MasterProof master) {
  if (!slice.trie) return std::nullopt;
  const std::span<const std::uint64_t> markers =
      slice.node_token_markers(*slices.canonical_original_token_offsets, *slices.canonical_original_tokens);
  return MasterTrieWalk{slice.trie.get(), markers, &slice, master};
}

namespace {

// The record holding the slices and its word slice, or none.
std::optional<std::pair<const mask_vocab::DynamicMaskVocab*, const mask_vocab::DynamicMaskSliceTrie*>> word_slice_of(
    const constraint::ConstraintState& state, const mask_vocab::DynamicMaskVocab& vocab) {
  const mask_vocab::DynamicMaskVocab* slices = master_route_vocab(state.constraint(), vocab);
  if (slices == nullptr) return std::nullopt;
  const mask_vocab::DynamicMaskSliceTrie* word = find_slice(*slices, mask_vocab::kBoundedWordSliceId);
  if (word == nullptr || !word->trie || !word->dfa) return std::nullopt;
  return std::pair(slices, word);
}

}  // namespace

std::optional<MasterTrieWalk> forced_word_route_walk(const constraint::ConstraintState& state,
                                                     const mask_vocab::DynamicMaskVocab& vocab,
                                                     std::optional<MasterProof> master) {
  const auto found = word_slice_of(state, vocab);
  if (!found) return std::nullopt;
  return slice_trie_walk(*found->first, *found->second, master.value_or(MasterProof{}));
}

std::optional<MasterTrieWalk> word_route_for_walk(const constraint::ConstraintState& state,
                                                  const mask_vocab::DynamicMaskVocab& vocab,
                                                  const VirtualDirectRoot& root, std::optional<MasterProof> master) {
  if (!direct_residual_word_slice_enabled()) return std::nullopt;
  const auto found = word_slice_of(state, vocab);
  if (!found) return std::nullopt;
  const auto [slices, word] = *found;
  const std::uint64_t word_ops = word->trie->full_walk_ops.size();
  const std::uint64_t existing_ops = word_route_existing_ops(*slices, master, vocab.trie->full_walk_ops.size());
  const std::uint64_t permille = direct_residual_word_route_permille();
  const bool attempt = word_route_attempt(word_ops, existing_ops, permille);
  if (dynamic_mask_profile_enabled(state.generation) && word_route_profile_enabled())
    DiagLine(Channel::Profile, "word_route")
        .kv("generation", state.generation)
        .kv("master", word_route_master_text(master))
        .kv("word_ops", word_ops)
        .kv("existing_ops", existing_ops)
        .kv("max_permille", permille)
        .kv("attempt", attempt)
        .emit();
  if (!attempt) return std::nullopt;
  const std::uint64_t limit = direct_residual_word_slice_work_limit();
  const std::optional<bool> transparent =
      state.constraint().tokenizer->virtual_residual_direct_coordinate_parser_transparent_byte_dfa(
          root.coordinate, full_walk_dense::slice_dfa_view(*word->dfa), word->dfa->has_finite_language(), limit);
  if (transparent != true) return std::nullopt;
  return slice_trie_walk(*slices, *word, master.value_or(MasterProof{}));
}

}  // namespace kestrum::dynamic_mask
