#include "dynamic_mask/vocab_instances.h"

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "dynamic_mask/runtime_prepare.h"
#include "mask_vocab/ordered_vocab.h"

namespace kestrum::dynamic_mask {

constraint::DynamicMaskVocab runtime_dynamic_vocab_for_vocab(const Vocab& vocab) {
  const mask_vocab::OrderedVocabTrieArtifacts artifacts = mask_vocab::get_ordered_vocab_trie_artifacts_for_vocab(vocab).first;
  const std::shared_ptr<const constraint::DynamicMaskVocab>& prepared =
      artifacts.prepared_dynamic_vocab->get_or_init([&] {
        std::vector<std::pair<std::uint32_t, std::span<const std::uint8_t>>> tokens;
        tokens.reserve(vocab.size());
        for (const VocabEntry e : vocab.entries()) tokens.emplace_back(e.id, e.bytes);
        return std::make_shared<const constraint::DynamicMaskVocab>(build_dynamic_mask_vocab_for_tokens(std::move(tokens)));
      });
  return constraint::DynamicMaskVocab::fresh_runtime_instance(*prepared);
}

}  // namespace kestrum::dynamic_mask
