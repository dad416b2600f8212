// Per-constraint instances of the dynamic mask vocabulary index. Entry:
// vocab_instances.h.
#include "mask_fill/vocab_instances.h"

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <algorithm>

#include "base/diag.h"
#include "base/env.h"
#include "base/invariant.h"
#include "vocab/vocab_digest.h"
#include "mask_fill/runtime_prepare.h"
#include "mask_vocab/dynamic_mask_trie.h"
#include "mask_vocab/token_alias_store.h"

namespace kestrum::dynamic_mask {

namespace {

using mask_vocab::DynamicMaskVocab;

DynamicMaskVocab from_prefix_tree(const VocabPrefixTree& tree,
                                  const std::vector<std::vector<std::uint32_t>>& ids_by_string) {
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
          mask_vocab::DynamicMaskTrie::from_vocab_prefix_tree(tree.root())),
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
    return std::make_shared<const DynamicMaskVocab>(
        legacy ? from_root_split(artifacts)
               : from_prefix_tree(*artifacts.prefix_tree, *artifacts.ordered_vocab->token_ids_by_string));
  });
}

constraint::DynamicMaskVocab runtime_dynamic_vocab_for_vocab(const Vocab& vocab) {
  const mask_vocab::OrderedVocabTrieArtifacts artifacts =
      mask_vocab::get_ordered_vocab_trie_artifacts_for_vocab(vocab).first;
  return constraint::DynamicMaskVocab::fresh_runtime_instance(*prepared_runtime_dynamic_vocab(artifacts));
}

constraint::DynamicMaskVocab runtime_dynamic_vocab_for_recursive_provider(const Vocab& vocab) {
  // No slices exist yet, so the prepared index serves both callers.
  return runtime_dynamic_vocab_for_vocab(vocab);
}

std::variant<constraint::DynamicMaskVocab, std::string> runtime_dynamic_vocab_for_partition(
    const Vocab& vocab, VocabularyPartition partition, bool materialize_runtime_indexes) {
  if (partition.classes.size() != partition.representatives.size())
    return std::string("vocabulary partition has inconsistent class metadata");
  const bool profile = env_flag_enabled("KESTRUM_PROFILE_COMPILE_SUMMARY");
  const Stopwatch total;
  Stopwatch phase;
  auto lap = [&] {
    const double ms = phase.elapsed_ms();
    phase.restart();
    return ms;
  };
  std::vector<std::vector<std::uint32_t>> classes = std::move(partition.classes);
  const std::vector<std::uint32_t> representatives = std::move(partition.representatives);
  partition = VocabularyPartition();
  const double destructure_ms = lap();

  struct Entry {
    std::uint32_t class_index;
    std::span<const std::uint8_t> bytes;
  };
  std::vector<Entry> entries;
  entries.reserve(representatives.size());
  for (std::uint32_t i = 0; i < representatives.size(); ++i) {
    const std::optional<std::span<const std::uint8_t>> bytes = vocab.get(representatives[i]);
    if (!bytes)
      return "vocabulary partition representative " + std::to_string(representatives[i]) +
             " is absent from the vocabulary";
    entries.push_back(Entry{i, *bytes});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    const auto c = std::lexicographical_compare_three_way(a.bytes.begin(), a.bytes.end(), b.bytes.begin(), b.bytes.end());
    return c != 0 ? c < 0 : a.class_index < b.class_index;
  });
  const double classes_ms = lap();

  // One string per run of equal representative bytes, standing for the
  // ids of all the run's classes.
  std::vector<std::vector<std::uint8_t>> byte_strings;
  std::vector<std::vector<std::uint32_t>> ids_by_string;
  std::vector<std::uint8_t> taken(classes.size(), 0);
  for (std::size_t i = 0; i < entries.size();) {
    std::size_t j = i;
    std::vector<std::uint32_t> ids;
    for (; j < entries.size() && std::ranges::equal(entries[j].bytes, entries[i].bytes); ++j) {
      const std::uint32_t k = entries[j].class_index;
      if (taken[k]) fail_internal_invariant("partition class consumed twice");
      taken[k] = 1;
      if (ids.empty()) {
        ids = std::move(classes[k]);
      } else {
        ids.insert(ids.end(), classes[k].begin(), classes[k].end());
      }
    }
    if (j - i > 1 || !std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
    byte_strings.emplace_back(entries[i].bytes.begin(), entries[i].bytes.end());
    ids_by_string.push_back(std::move(ids));
    i = j;
  }
  const double groups_ms = lap();
  const VocabPrefixTree tree = mask_vocab::build_ordered_vocab_prefix_tree(byte_strings);
  const double prefix_ms = lap();
  DynamicMaskVocab v = from_prefix_tree(tree, ids_by_string);
  const double trie_ms = lap();
  const std::shared_ptr<const DynamicMaskVocab> full =
      prepared_runtime_dynamic_vocab(mask_vocab::get_ordered_vocab_trie_artifacts_for_vocab(vocab).first);
  // Every original id of the vocabulary, not only the classes listed: the
  // quotient stands for the whole vocabulary.
  v.all_original_token_words = full->all_original_token_words;
  const double runtime_ms = lap();
  // TODO: inherit the full vocabulary's slice acceleration once slices exist.
  v.grammar_quotiented = true;
  v.source_vocab_digest = vocab_content_digest(vocab);
  const double inherit_ms = lap();
  if (profile)
    DiagLine(Channel::Profile, "o2_quotient_materialize")
        .kv("materialize_runtime_indexes", materialize_runtime_indexes)
        .ms("destructure_ms", destructure_ms)
        .ms("classes_ms", classes_ms)
        .ms("groups_ms", groups_ms)
        .ms("prefix_ms", prefix_ms)
        .ms("trie_ms", trie_ms)
        .ms("runtime_ms", runtime_ms)
        .ms("inherit_ms", inherit_ms)
        .ms("total_ms", total.elapsed_ms())
        .emit();
  return v;
}

}  // namespace kestrum::dynamic_mask
