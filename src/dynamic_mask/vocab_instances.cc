#include "dynamic_mask/vocab_instances.h"

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "dynamic_mask/runtime_prepare.h"

namespace kestrum::dynamic_mask {

namespace {

// The derived-data cache slot of the prepared index.
struct PreparedDynamicMaskVocab {
  constraint::DynamicMaskVocab vocab;
};

}  // namespace

constraint::DynamicMaskVocab runtime_dynamic_vocab_for_vocab(const Vocab& vocab) {
  std::shared_ptr<const PreparedDynamicMaskVocab> prepared =
      vocab.vocab_derived_cache_get_internal<PreparedDynamicMaskVocab>();
  if (!prepared) {
    std::vector<std::pair<std::uint32_t, std::span<const std::uint8_t>>> tokens;
    tokens.reserve(vocab.size());
    for (const VocabEntry e : vocab.entries()) tokens.emplace_back(e.id, e.bytes);
    prepared = std::make_shared<const PreparedDynamicMaskVocab>(
        PreparedDynamicMaskVocab{build_dynamic_mask_vocab_for_tokens(std::move(tokens))});
    vocab.vocab_derived_cache_set_internal<PreparedDynamicMaskVocab>(prepared);
  }
  return constraint::DynamicMaskVocab::fresh_runtime_instance(prepared->vocab);
}

}  // namespace kestrum::dynamic_mask
