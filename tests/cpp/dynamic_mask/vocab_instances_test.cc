// The prepared dynamic index of a vocabulary: built from the ordered
// vocabulary's prefix tree it indexes exactly the tokens the root-split
// builder (the legacy layout) indexes, every byte string with all the ids
// that spell it; runtime instances share the prepared tables, never the
// caches.
#include "mask_fill/vocab_instances.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "vocab/vocab_digest.h"

namespace kestrum::dynamic_mask {
namespace {

using Index = std::map<std::string, std::vector<std::uint32_t>>;

// Every trie token: its byte string and its original ids (sorted), by an
// explicit-stack walk of the trie.
Index tokens_of(const constraint::DynamicMaskVocab& v) {
  const mask_vocab::DynamicMaskTrie& trie = *v.trie;
  const auto& offsets = *v.canonical_original_token_offsets;
  const auto& originals = *v.canonical_original_tokens;
  Index out;
  std::vector<std::pair<std::uint32_t, std::string>> stack{{0u, std::string()}};
  while (!stack.empty()) {
    auto [node, prefix] = std::move(stack.back());
    stack.pop_back();
    if (const std::optional<std::uint32_t> t = trie.nodes[node].token_id) {
      std::vector<std::uint32_t> ids(originals.begin() + offsets[*t], originals.begin() + offsets[*t + 1]);
      std::sort(ids.begin(), ids.end());
      EXPECT_TRUE(out.emplace(prefix, ids).second) << "string indexed twice";
    }
    for (const mask_vocab::DynamicMaskTrieEdge& e : trie.children(node))
      stack.emplace_back(e.child, prefix + std::string(trie.edge_bytes.begin() + e.byte_start,
                                                       trie.edge_bytes.begin() + e.byte_start + e.byte_len));
  }
  return out;
}

Vocab vocab_of(const std::vector<std::pair<std::uint32_t, std::string>>& tokens) {
  std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> pairs;
  for (const auto& [id, s] : tokens) pairs.emplace_back(id, std::vector<std::uint8_t>(s.begin(), s.end()));
  return Vocab::create(pairs);
}

TEST(PreparedVocabularyIndex, PrefixTreeIndexesTheSameTokensAsTheRootSplit) {
  const std::vector<std::vector<std::pair<std::uint32_t, std::string>>> vocabularies = {
      {{0, "a"}, {1, "b"}, {2, "ab"}, {3, "abc"}, {4, "b"}, {5, ""}, {6, "\xFF\x80"}, {7, " x"}, {8, "1"}},
      {{3, "x"}, {9, "x"}, {1, "xy"}, {0, "y"}, {4, std::string(300, 'z')}, {5, std::string(299, 'z')}},
      {{0, "only"}},
  };
  for (const auto& tokens : vocabularies) {
    const Vocab vocab = vocab_of(tokens);
    Index want;
    for (const auto& [id, s] : tokens) want[s].push_back(id);
    for (auto& [s, ids] : want) std::sort(ids.begin(), ids.end());
    const mask_vocab::OrderedVocabTrieArtifacts cached =
        mask_vocab::get_ordered_vocab_trie_artifacts_for_vocab(vocab).first;
    // Fresh records, so that each build below runs.
    const auto tree_record = mask_vocab::OrderedVocabTrieArtifacts::create(cached.ordered_vocab, cached.prefix_tree);
    const auto split_record = mask_vocab::OrderedVocabTrieArtifacts::create(cached.ordered_vocab, cached.prefix_tree);
    const auto from_tree = prepared_runtime_dynamic_vocab(tree_record);
    std::shared_ptr<const constraint::DynamicMaskVocab> from_split;
    {
      test_support::ScopedEnv legacy("KESTRUM_LEGACY_PARTITIONED_DYNAMIC_MASK_TRIE", "0");  // any value
      from_split = prepared_runtime_dynamic_vocab(split_record);
    }
    EXPECT_EQ(tokens_of(*from_tree), want);
    EXPECT_EQ(tokens_of(*from_split), want);
    EXPECT_EQ(*from_tree->all_original_token_words, *from_split->all_original_token_words);
    // The root-split layout groups the root's children by character type;
    // the prefix tree has one root edge per distinct first byte.
    std::vector<std::uint8_t> first_bytes;
    for (const mask_vocab::DynamicMaskTrieEdge& e : from_tree->trie->children(0))
      first_bytes.push_back(from_tree->trie->edge_bytes[e.byte_start]);
    EXPECT_TRUE(std::is_sorted(first_bytes.begin(), first_bytes.end()));
    EXPECT_EQ(std::adjacent_find(first_bytes.begin(), first_bytes.end()), first_bytes.end());
    EXPECT_EQ(prepared_runtime_dynamic_vocab(tree_record), from_tree) << "built once per record";
  }
}

TEST(PreparedVocabularyIndex, InstancesShareTablesNotCaches) {
  const Vocab vocab = vocab_of({{0, "a"}, {1, "ab"}, {2, "b"}});
  const constraint::DynamicMaskVocab one = runtime_dynamic_vocab_for_vocab(vocab);
  const constraint::DynamicMaskVocab two = runtime_dynamic_vocab_for_vocab(vocab);
  EXPECT_EQ(one.trie, two.trie);
  EXPECT_NE(one.mask_cache, two.mask_cache);
  EXPECT_NE(one.memos, two.memos);
}

// An index over a partition's representatives: classes whose
// representatives spell the same bytes become one token standing for all
// their ids (ascending); the index is a quotient of the full vocabulary.
TEST(PreparedVocabularyIndex, PartitionIndexOverRepresentatives) {
  const Vocab vocab = vocab_of({{0, "a"}, {1, "b"}, {2, "a"}, {3, "c"}, {4, "cc"}, {5, "d"}});
  VocabularyPartition p;
  p.classes = {{3, 1}, {2}, {0, 5}, {4}};
  p.representatives = {1, 2, 0, 4};  // "b", "a", "a", "cc"
  auto built = runtime_dynamic_vocab_for_partition(vocab, p, true);
  ASSERT_TRUE(std::holds_alternative<constraint::DynamicMaskVocab>(built)) << std::get<std::string>(built);
  const constraint::DynamicMaskVocab& v = std::get<constraint::DynamicMaskVocab>(built);
  EXPECT_EQ(tokens_of(v), (Index{{"a", {0, 2, 5}}, {"b", {1, 3}}, {"cc", {4}}}));
  EXPECT_TRUE(v.grammar_quotiented);
  EXPECT_EQ(v.source_vocab_digest, vocab_content_digest(vocab));
  EXPECT_EQ(*v.all_original_token_words, *runtime_dynamic_vocab_for_vocab(vocab).all_original_token_words);

  VocabularyPartition short_of_one = p;
  short_of_one.representatives.pop_back();
  EXPECT_EQ(std::get<std::string>(runtime_dynamic_vocab_for_partition(vocab, short_of_one, false)),
            "vocabulary partition has inconsistent class metadata");
  VocabularyPartition absent = p;
  absent.representatives[1] = 77;
  EXPECT_EQ(std::get<std::string>(runtime_dynamic_vocab_for_partition(vocab, absent, false)),
            "vocabulary partition representative 77 is absent from the vocabulary");
}

}  // namespace
}  // namespace kestrum::dynamic_mask
