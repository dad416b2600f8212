// Per-constraint instances of the dynamic mask vocabulary index. Entry:
// vocab_instances.h.
#include "dynamic_mask/vocab_instances.h"

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/env.h"
#include "dynamic_mask/runtime_prepare.h"
#include "mask_vocab/dynamic_mask_trie.h"
#include "mask_vocab/token_alias_store.h"

namespace kestrum::dynamic_mask {

namespace {

using mask_vocab::DynamicMaskVocab;

DynamicMaskVocab from_prefix_tree(const mask_vocab::OrderedVocabTrieArtifacts& a) {
  const auto& ids_by_string = *a.ordered_vocab->token_ids_by_string;
  std::vector<std::optional<mask_vocab::PackedDynamicMaskTokenAliases>> aliases;
  aliases.reserve(ids_by_string.size());
  for (const std::vector<std::uint32_t>& ids : ids_by_string) {
    if (ids.size() == 1) {
      aliases.emplace_back(mask_vocab::PackedAliasSingle{ids[0]});
    } else if (ids.empty()) {
      aliases.emplace_back(std::nullopt);
    } else {
      aliases.emplace_back(mask_vocab::PackedAliasMany{ids});
    }
  }
  return DynamicMaskVocab::from_alias_store(
      std::make_shared<const mask_vocab::DynamicMaskTrie>(
          mask_vocab::DynamicMaskTrie::from_vocab_prefix_tree(a.prefix_tree->root())),
      mask_vocab::DynamicMaskAliasStore::packed(
          std::make_shared<const std::vector<std::optional<mask_vocab::PackedDynamicMaskTokenAliases>>>(
              std::move(aliases))));
}

DynamicMaskVocab from_root_split(const mask_vocab::OrderedVocabTrieArtifacts& a) {
  const mask_vocab::OrderedVocab& ov = *a.ordered_vocab;
  std::vector<std::pair<std::uint32_t, std::span<const std::uint8_t>>> tokens;
  for (std::size_t p = 0; p < ov.byte_strings.size(); ++p)
    for (std::uint32_t id : (*ov.token_ids_by_string)[p]) tokens.emplace_back(id, ov.byte_strings[p]);
  return build_dynamic_mask_vocab_for_tokens(std::move(tokens));
}

}  // namespace

std::shared_ptr<const constraint::DynamicMaskVocab> prepared_runtime_dynamic_vocab(
    const mask_vocab::OrderedVocabTrieArtifacts& artifacts) {
  return artifacts.prepared_dynamic_vocab->get_or_init([&] {
    const bool legacy = env_present("KESTRUM_LEGACY_PARTITIONED_DYNAMIC_MASK_TRIE");
    return std::make_shared<const DynamicMaskVocab>(legacy ? from_root_split(artifacts)
                                                           : from_prefix_tree(artifacts));
  });
}

constraint::DynamicMaskVocab runtime_dynamic_vocab_for_vocab(const Vocab& vocab) {
  const mask_vocab::OrderedVocabTrieArtifacts artifacts =
      mask_vocab::get_ordered_vocab_trie_artifacts_for_vocab(vocab).first;
  return constraint::DynamicMaskVocab::fresh_runtime_instance(*prepared_runtime_dynamic_vocab(artifacts));
}

}  // namespace kestrum::dynamic_mask
