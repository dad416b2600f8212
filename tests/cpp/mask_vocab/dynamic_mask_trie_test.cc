// DynamicMaskTrie: construction from a prefix tree, the derived walk tables
// (checked against an independent replay of the full-walk operations that
// rebuilds every token string), the limits, and the saved form.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/invariant.h"
#include "base/record.h"
#include "mask_vocab/dynamic_mask_trie.h"
#include "vocab/vocab_prefix_tree.h"

namespace kestrum::mask_vocab {
namespace {

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

DynamicMaskTrie trie_of(const std::vector<std::string>& tokens) {
  std::vector<VocabPrefixTree::OwnedEntry> entries;
  for (std::size_t i = 0; i < tokens.size(); ++i) entries.emplace_back(i, bytes(tokens[i]));
  const VocabPrefixTree tree = VocabPrefixTree::build_owned(std::move(entries));
  return DynamicMaskTrie::from_vocab_prefix_tree(tree.root());
}

// Replays the full-walk operations with one prefix per depth, as a walker
// does, and returns token id -> bytes for every token reached (the root's
// own token is not an operation).
std::map<std::uint32_t, std::string> replay(const DynamicMaskTrie& t) {
  std::map<std::uint32_t, std::string> out;
  std::vector<std::string> at_depth(std::size_t{t.full_walk_max_parent_depth} + 2);
  std::string cur;
  std::size_t token_ops = 0;
  for (std::size_t i = 0; i < t.full_walk_ops.size(); ++i) {
    const std::uint32_t m = t.full_walk_ops[i].meta;
    const std::uint32_t d = op_parent_depth(m);
    if (m & kOpFirstOfEdge) cur = at_depth[d];
    if (m & kOpFeedsByte) cur.push_back(static_cast<char>(op_byte(m)));
    if (m & kOpLastOfEdge) {
      at_depth[d + 1] = cur;
      if (m & kOpToTokenNode) {
        const std::uint32_t node = t.full_walk_token_nodes[token_ops++];
        EXPECT_EQ(node, t.walk_edges[t.full_walk_op_edges[i]].child);
        out[*t.nodes[node].token_id] = cur;
      }
    }
  }
  EXPECT_EQ(token_ops, t.full_walk_token_nodes.size());
  return out;
}

TEST(DynamicMaskTrie, WalkOperationsSpellEveryTokenAndSubtreeRunsNest) {
  const std::vector<std::string> tokens = {"a", "ab", "abc", "abd", "b", "ba", "xyz", "xyw", "q", ""};
  const DynamicMaskTrie t = trie_of(tokens);
  const auto spelled = replay(t);
  for (std::uint32_t i = 0; i + 1 < tokens.size(); ++i) EXPECT_EQ(spelled.at(i), tokens[i]) << i;
  EXPECT_EQ(t.nodes[0].token_id, std::optional<std::uint32_t>(9));  // the empty string
  EXPECT_EQ(spelled.count(9), 0u);
  // Every node's run holds its own token and its children's runs.
  for (std::uint32_t n = 0; n < t.nodes.size(); ++n)
    for (const DynamicMaskTrieEdge& e : t.children(n)) {
      EXPECT_LE(t.nodes[n].subtree_token_start, t.nodes[e.child].subtree_token_start);
      EXPECT_GE(t.nodes[n].subtree_token_end, t.nodes[e.child].subtree_token_end);
      EXPECT_EQ(t.nodes[e.child].prefix_byte_len, t.nodes[n].prefix_byte_len + e.byte_len);
    }
  EXPECT_EQ(t.nodes[0].subtree_token_end - t.nodes[0].subtree_token_start, tokens.size());
  EXPECT_EQ(t.nodes[0].subtree_max_byte_len, 3u);
  EXPECT_TRUE(byte_words_contains(t.nodes[0].subtree_first_bytes, 'x'));
  EXPECT_FALSE(byte_words_contains(t.nodes[0].subtree_first_bytes, 'y'));
  EXPECT_TRUE(byte_words_contains(t.nodes[0].subtree_bytes, 'w'));
  // Root edges begin with distinct bytes: the root byte table finds them.
  ASSERT_TRUE(t.full_walk_root_byte_op_starts);
  EXPECT_EQ(op_byte(t.full_walk_ops[t.full_walk_root_byte_op_starts->entries['x']].meta), 'x');
  EXPECT_EQ(t.full_walk_root_byte_op_starts->entries['z'], kNoRootByteOp);
}

TEST(DynamicMaskTrie, OperationFlagsFollowEdgeLengthsAndTokens) {
  // "abc" alone: one three-byte edge to a token node.
  const DynamicMaskTrie one = trie_of({"abc"});
  ASSERT_EQ(one.full_walk_ops.size(), 3u);
  EXPECT_EQ(one.full_walk_ops[0].meta >> 24, 0x3u);
  EXPECT_EQ(one.full_walk_ops[1].meta >> 24, 0x1u);
  EXPECT_EQ(one.full_walk_ops[2].meta >> 24, 0xDu);
  // "xyz" and "xyw": a two-byte edge to a branch node, then one-byte edges.
  const DynamicMaskTrie two = trie_of({"xyz", "xyw"});
  ASSERT_EQ(two.full_walk_ops.size(), 4u);
  EXPECT_EQ(two.full_walk_ops[1].meta >> 24, 0x5u);
  EXPECT_EQ(two.full_walk_ops[2].meta >> 24, 0xFu);
  EXPECT_EQ(op_parent_depth(two.full_walk_ops[2].meta), 1u);
  EXPECT_EQ(two.full_walk_max_parent_depth, 1);
}

TEST(DynamicMaskTrie, EmptyAndRootOnlyTries) {
  for (const std::vector<std::string>& tokens : {std::vector<std::string>{}, std::vector<std::string>{""}}) {
    const DynamicMaskTrie t = trie_of(tokens);
    EXPECT_EQ(t.nodes.size(), 1u);
    EXPECT_TRUE(t.edges.empty());
    EXPECT_EQ(t.full_walk_edge_op_starts, std::vector<std::uint32_t>{0});
    EXPECT_EQ(t.full_walk_max_parent_depth, 0);
    ASSERT_TRUE(t.full_walk_root_byte_op_starts);
    for (std::uint32_t e : t.full_walk_root_byte_op_starts->entries) EXPECT_EQ(e, kNoRootByteOp);
    EXPECT_EQ(t.subtree_tokens.size(), tokens.size());
    EXPECT_TRUE(t.full_walk_token_nodes.empty());
  }
}

TEST(DynamicMaskTrie, DeepTriesAndLongTokensNeedNoRecursion) {
  // 3,000 nested tokens x, xx, xxx, ... (a path of 3,000 edges) and one
  // 20,000-byte token.
  std::vector<std::string> tokens;
  for (int n = 1; n <= 3000; ++n) tokens.push_back(std::string(static_cast<std::size_t>(n), 'x'));
  tokens.push_back(std::string(20000, 'y'));
  const DynamicMaskTrie t = trie_of(tokens);
  EXPECT_EQ(t.full_walk_max_parent_depth, 2999);
  EXPECT_EQ(t.nodes[0].subtree_max_byte_len, 20000u);
  const auto spelled = replay(t);
  EXPECT_EQ(spelled.size(), tokens.size());
  EXPECT_EQ(spelled.at(3000), tokens[3000]);
}

TEST(DynamicMaskTrie, LabelAndDepthLimits) {
  // A label of 65,535 bytes is accepted, 65,536 is not.
  DynamicMaskTrie wide = DynamicMaskTrie::root_only();
  wide.nodes[0].child_len = 1;
  wide.edges.push_back(DynamicMaskTrieEdge{0, 65535, 1});
  wide.edge_bytes.assign(65536, 'a');
  wide.nodes.emplace_back().token_id = 0;
  EXPECT_NO_THROW(wide.finalize_subtree_metadata());
  wide.edges[0].byte_len = 65536;
  try {
    wide.finalize_subtree_metadata();
    ADD_FAILURE() << "a 65,536-byte label was accepted";
  } catch (const InternalInvariantViolation& v) {
    EXPECT_EQ(v.message, "dynamic mask trie radix edge exceeds u16 length");
  }
  // The builder cuts longer tokens into chains of labels that fit: a token
  // of 65,536 bytes, one of three labels, and two sharing 70,000 bytes.
  const std::vector<std::string> tokens = {std::string(65536, 'a'), std::string(140000, 'b'),
                                           std::string(70000, 'c') + "x", std::string(70000, 'c') + "y",
                                           std::string(65535, 'd')};
  const DynamicMaskTrie cut = trie_of(tokens);
  const auto spelled = replay(cut);
  for (std::uint32_t i = 0; i < tokens.size(); ++i) EXPECT_EQ(spelled.at(i), tokens[i]) << i;
  for (const DynamicMaskTrieEdge& e : cut.edges) EXPECT_LE(e.byte_len, DynamicMaskTrie::kMaxWalkLabel);
  EXPECT_EQ(cut.nodes[0].subtree_max_byte_len, 140000u);
  // A node more than 65,535 edges deep.
  DynamicMaskTrie deep = DynamicMaskTrie::root_only();
  for (std::uint32_t i = 0; i < 65537; ++i) {
    deep.nodes.back().first_child = static_cast<std::uint32_t>(deep.edges.size());
    deep.nodes.back().child_len = 1;
    deep.edges.push_back(DynamicMaskTrieEdge{static_cast<std::uint32_t>(deep.edge_bytes.size()), 1,
                                             static_cast<std::uint32_t>(deep.nodes.size())});
    deep.edge_bytes.push_back('d');
    deep.nodes.emplace_back();
  }
  deep.nodes.back().token_id = 0;
  try {
    deep.finalize_subtree_metadata();
    ADD_FAILURE() << "a 65,537-edge path was accepted";
  } catch (const InternalInvariantViolation& v) {
    EXPECT_EQ(v.message, "dynamic mask trie depth exceeds u16");
  }
}

TEST(DynamicMaskTrie, SavedFormRoundTripsAndChecksTheRootTable) {
  const DynamicMaskTrie t = trie_of({"a", "ab", "b", "cde"});
  const std::vector<std::uint8_t> enc = encode_record(t);
  auto back = decode_record<DynamicMaskTrie>(enc);
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(back->value, t);
  EXPECT_EQ(back->end, enc.size());
  // A node is 89 bytes, 93 with a token.
  DynamicMaskTrieNode plain, with_token;
  with_token.token_id = 3;
  EXPECT_EQ(encoded_size(plain), 89u);
  EXPECT_EQ(encoded_size(with_token), 93u);
  // A root table count other than 256 is refused with its message.
  RootByteOpStarts table;
  std::vector<std::uint8_t> wrong = encode_record(table);
  wrong[0] = 255;
  wrong[1] = 0;
  auto bad = decode_record<RootByteOpStarts>(wrong);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "expected 256 root-byte entries, got 255");
}

}  // namespace
}  // namespace kestrum::mask_vocab
