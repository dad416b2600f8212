#include "dynamic_mask/vocab_instances.h"

#include <algorithm>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "vocab/vocab_prefix_tree.h"

namespace kestrum::dynamic_mask {

namespace {

// The derived-data cache slot of the prepared index.
struct PreparedDynamicMaskVocab {
  constraint::DynamicMaskVocab vocab;
};

constraint::DynamicMaskVocab build_prepared(const Vocab& vocab) {
  std::vector<std::pair<std::span<const std::uint8_t>, std::uint32_t>> order;
  order.reserve(vocab.size());
  for (const VocabEntry e : vocab.entries()) order.emplace_back(e.bytes, e.id);
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return std::lexicographical_compare(a.first.begin(), a.first.end(), b.first.begin(), b.first.end());
  });
  std::vector<VocabPrefixTree::OwnedEntry> entries;
  auto aliases = std::make_shared<std::vector<std::vector<std::uint32_t>>>();
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i > 0 && std::ranges::equal(order[i].first, order[i - 1].first)) {
      aliases->back().push_back(order[i].second);
      continue;
    }
    entries.emplace_back(aliases->size(), std::vector<std::uint8_t>(order[i].first.begin(), order[i].first.end()));
    aliases->push_back({order[i].second});
  }
  for (auto& ids : *aliases) std::sort(ids.begin(), ids.end());
  constraint::DynamicMaskVocab v;
  v.pending_source = mask_vocab::DynamicMaskVocabSource{
      std::make_shared<const VocabPrefixTree>(VocabPrefixTree::build_owned(std::move(entries))),
      std::move(aliases)};
  v.materialize_pending_source();
  return v;
}

}  // namespace

constraint::DynamicMaskVocab runtime_dynamic_vocab_for_vocab(const Vocab& vocab) {
  std::shared_ptr<const PreparedDynamicMaskVocab> prepared =
      vocab.vocab_derived_cache_get_internal<PreparedDynamicMaskVocab>();
  if (!prepared) {
    prepared = std::make_shared<const PreparedDynamicMaskVocab>(PreparedDynamicMaskVocab{build_prepared(vocab)});
    vocab.vocab_derived_cache_set_internal<PreparedDynamicMaskVocab>(prepared);
  }
  return constraint::DynamicMaskVocab::fresh_runtime_instance(prepared->vocab);
}

}  // namespace kestrum::dynamic_mask
