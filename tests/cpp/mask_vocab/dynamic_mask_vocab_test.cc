// The dynamic mask vocabulary record: its default, the pending-source
// build, fresh run-time instances, the mask projection lookups, and the
// saved form (round trips and refusals of untrusted artifacts).
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "mask_vocab/dynamic_mask_vocab.h"
#include "mask_vocab/vocab_artifact.h"
#include "vocab/vocab_prefix_tree.h"

namespace kestrum::mask_vocab {
namespace {

DynamicMaskVocab pending_vocab() {
  std::vector<VocabPrefixTree::OwnedEntry> entries = {
      {0, {'a'}}, {1, {'a', 'b'}}, {2, {'b'}}, {3, {'c', 'd', 'e'}}};
  auto tree = std::make_shared<const VocabPrefixTree>(VocabPrefixTree::build_owned(std::move(entries)));
  // Prefix-tree token k spells the bytes of model ids 10 + k (and 20 for "b").
  auto aliases = std::make_shared<const std::vector<std::vector<std::uint32_t>>>(
      std::vector<std::vector<std::uint32_t>>{{10}, {11}, {12, 20}, {13}});
  DynamicMaskVocab v;
  v.pending_source = DynamicMaskVocabSource{tree, aliases};
  return v;
}

TEST(DynamicMaskVocab, DefaultIsEmptyAndMaterialisesNothing) {
  DynamicMaskVocab v;
  EXPECT_FALSE(v.initialized);
  EXPECT_EQ(v.trie->nodes.size(), 1u);
  EXPECT_EQ(*v.canonical_original_token_offsets, std::vector<std::uint32_t>{0});
  EXPECT_EQ(*v.node_token_markers, std::vector<std::uint64_t>{0});
  EXPECT_FALSE(v.materialize_pending_source());
  EXPECT_FALSE(v.initialized);
  EXPECT_EQ(v.mask_projection_state(17), 17u);
  EXPECT_EQ(v.mask_runtime_state(), 0u);
}

TEST(DynamicMaskVocab, PendingSourceBuildsTheTablesOnce) {
  DynamicMaskVocab v = pending_vocab();
  const auto aliases = v.pending_source->token_aliases;
  ASSERT_TRUE(v.materialize_pending_source());
  EXPECT_TRUE(v.initialized);
  EXPECT_FALSE(v.pending_source);
  EXPECT_EQ(std::get<OrderedAliases>(v.token_aliases.form()).tokens.get(), aliases.get());
  EXPECT_EQ(*v.all_original_token_words, (std::vector<std::uint32_t>{(1u << 10) | (1u << 11) | (1u << 12) | (1u << 13) | (1u << 20)}));
  // The aliases under the root are every original token.
  EXPECT_EQ(v.subtree_original_tokens(0).size(), 5u);
  EXPECT_FALSE(v.materialize_pending_source());
  // A fresh instance shares the tables and keeps the flags.
  v.grammar_quotiented = true;
  const DynamicMaskVocab fresh = DynamicMaskVocab::fresh_runtime_instance(v);
  EXPECT_EQ(fresh.trie.get(), v.trie.get());
  EXPECT_TRUE(fresh.initialized);
  EXPECT_TRUE(fresh.grammar_quotiented);
}

TEST(DynamicMaskVocab, ArtifactRoundTripsThroughTheRecordEncoding) {
  DynamicMaskVocab v = pending_vocab();
  v.materialize_pending_source();
  v.source_vocab_digest = std::array<std::uint8_t, 32>{1, 2, 3};
  // Not yet built: no artifact.
  EXPECT_FALSE(to_artifact_impl(pending_vocab(), true));
  auto a = to_artifact_impl(v, true);
  ASSERT_TRUE(a);
  ByteWriter w;
  ASSERT_TRUE(write_vocab_artifact(*a, w).ok());
  std::vector<std::uint8_t> bytes = w.take();
  bytes.push_back(0xAB);  // bytes after the artifact are left unread
  ByteReader r(bytes);
  auto read = read_vocab_artifact(r);
  ASSERT_TRUE(read.ok()) << read.error().display();
  EXPECT_EQ(r.remaining(), 1u);
  EXPECT_EQ(read->trie, *v.trie);
  auto rebuilt = from_artifact_impl(std::move(read).value(), nullptr);
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().display();
  EXPECT_TRUE(rebuilt->initialized);
  EXPECT_EQ(*rebuilt->all_original_token_words, *v.all_original_token_words);
  EXPECT_EQ(*rebuilt->node_token_markers, *v.node_token_markers);
  EXPECT_EQ(rebuilt->source_vocab_digest, v.source_vocab_digest);
  // A grammar-quotiented index only has template artifacts.
  EXPECT_FALSE(to_template_external_vocab_artifact(v));
}

TEST(DynamicMaskVocab, UntrustedArtifactsAreRefused) {
  DynamicMaskVocab v = pending_vocab();
  v.materialize_pending_source();
  {
    DynamicMaskVocabArtifact a = *to_artifact_impl(v, false);
    a.trie.nodes.clear();
    auto r = from_artifact_impl(std::move(a), nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), kArtifactNoTrieRoot);
  }
  {
    DynamicMaskVocabArtifact a = *to_artifact_impl(v, false);
    a.full_to_mask_state = {0};
    auto r = from_artifact_impl(std::move(a), nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), kArtifactMapWithoutTokenizer);
  }
  {
    // An edge pointing past the nodes would send a walker out of bounds.
    DynamicMaskVocabArtifact a = *to_artifact_impl(v, false);
    a.trie.edges[0].child = 1000;
    EXPECT_FALSE(from_artifact_impl(std::move(a), nullptr).ok());
  }
  {
    // Truncated bytes fail with the end-of-input error.
    ByteWriter w;
    ASSERT_TRUE(write_vocab_artifact(*to_artifact_impl(v, false), w).ok());
    std::vector<std::uint8_t> bytes = w.take();
    bytes.resize(bytes.size() / 2);
    ByteReader r(bytes);
    auto read = read_vocab_artifact(r);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().message(), "io error: unexpected end of file");
  }
}

TEST(DynamicMaskVocab, QuotientInstallerAndSourceSubsets) {
  DynamicMaskVocab v;
  tokenizer::Tokenizer tok;
  v.set_mask_tokenizer_quotient(tok, {0, 0, 0});
  EXPECT_EQ(v.mask_projection_state(2), 0u);
  EXPECT_EQ(v.mask_projection_state(9), 9u);
  // One subset per state of the mask tokenizer, or none is kept.
  v.set_mask_tokenizer_source_subsets({{1, 2}, {3}});
  EXPECT_TRUE(v.mask_state_source_subsets->empty());
  EXPECT_FALSE(v.mask_projection_state_for_projection_states(std::vector<std::uint32_t>{0}));
}

}  // namespace
}  // namespace kestrum::mask_vocab
