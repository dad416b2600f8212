// The master route's non-template parts. Entry: master_route.h.
#include "dynamic_mask/master_route.h"

#include <algorithm>
#include <limits>

#include "dynamic_mask/engine_switches.h"

namespace kestrum::dynamic_mask {

namespace {

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

}  // namespace

const mask_vocab::DynamicMaskSliceTrie* find_slice(const mask_vocab::DynamicMaskVocab& v, std::uint32_t cache_id) {
  if (!v.llg_slice_leftovers) return nullptr;
  for (const auto& s : *v.llg_slice_leftovers)
    if (s && s->cache_id == cache_id) return s.get();
  return nullptr;
}

std::uint64_t master_max_residual_permille() {
  const std::optional<std::string> raw = env_raw("KESTRUM_EXPERIMENT_CONFIG_MASTER_MAX_RESIDUAL_PERMILLE");
  if (!raw) return 1000;
  return parse_unsigned_decimal(*raw).value_or(1000);
}

std::optional<std::uint32_t> master_residual_ops(const mask_vocab::DynamicMaskVocab& v, std::uint16_t radius,
                                                 bool whitespace) {
  const std::vector<std::uint32_t>& ops = *v.llg_master_residual_ops;
  if (ops.empty()) return std::nullopt;
  const std::size_t i = 2 * std::size_t{std::min(radius, v.llg_master_max_safe_chars)} + (whitespace ? 1 : 0);
  if (i >= ops.size()) return std::nullopt;
  return ops[i];
}

bool master_profitable(std::optional<std::uint32_t> residual, std::uint64_t ordinary, std::uint64_t permille) {
  return residual && sat_mul(*residual, 1000) <= sat_mul(ordinary, permille);
}

std::string optional_text(std::optional<std::uint64_t> v) {
  return v ? "Some(" + std::to_string(*v) + ")" : std::string("None");
}
std::string optional_text(std::optional<bool> v) {
  return v ? std::string(*v ? "Some(true)" : "Some(false)") : std::string("None");
}

std::optional<MasterTrieWalk> master_trie_walk(const mask_vocab::DynamicMaskVocab& vocab, MasterProof proof) {
  const mask_vocab::DynamicMaskSliceTrie* master = find_slice(vocab, mask_vocab::kMasterSliceId);
  if (!master || !master->trie || vocab.grammar_quotiented) return std::nullopt;
  const std::vector<std::uint64_t>& markers = *vocab.llg_master_node_token_markers;
  // The markers are built with the residual counts when the slices are
  // installed; a master trie without them cannot be walked.
  if (markers.size() != master->trie->nodes.size()) return std::nullopt;
  return MasterTrieWalk{master->trie.get(), markers, master, proof};
}

}  // namespace kestrum::dynamic_mask
