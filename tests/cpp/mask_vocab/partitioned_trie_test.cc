// Partitioned tries: every token reachable along its own bytes below its
// class's root edge and nowhere else (checked by spelling every node's path
// against the input), the root layout arrays, the two builds byte for byte
// over random inputs, and the small shapes callers rely on.
#include "mask_vocab/partitioned_trie.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum::mask_vocab {
namespace {

struct Token {
  std::uint16_t klass;
  std::uint32_t id;
  std::string bytes;
};

std::span<const std::uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Sorted as the builder requires: empty first, then class, bytes, id.
std::vector<PartitionedTokenRef> refs_of(std::vector<Token>& tokens) {
  std::sort(tokens.begin(), tokens.end(), [](const Token& a, const Token& b) {
    if (a.bytes.empty() != b.bytes.empty()) return a.bytes.empty();
    if (a.klass != b.klass) return a.klass < b.klass;
    if (a.bytes != b.bytes) return std::lexicographical_compare(a.bytes.begin(), a.bytes.end(), b.bytes.begin(),
                                                                b.bytes.end(), [](char x, char y) {
                                                                  return static_cast<std::uint8_t>(x) <
                                                                         static_cast<std::uint8_t>(y);
                                                                });
    return a.id < b.id;
  });
  std::vector<PartitionedTokenRef> refs;
  for (const Token& t : tokens) refs.push_back(PartitionedTokenRef{t.klass, t.id, span_of(t.bytes)});
  return refs;
}

// Every token node, found by a walk of the tree: (id, class of its root
// edge, path bytes). The root token gets class 0xFFFF.
std::map<std::uint32_t, std::pair<std::uint32_t, std::string>> spelled_tokens(const DynamicMaskTrie& t) {
  std::map<std::uint32_t, std::pair<std::uint32_t, std::string>> out;
  struct Item {
    std::uint32_t node;
    std::uint32_t klass;
    std::string path;
  };
  std::vector<Item> stack{{0, 0xFFFF, ""}};
  while (!stack.empty()) {
    Item it = stack.back();
    stack.pop_back();
    const DynamicMaskTrieNode& n = t.nodes[it.node];
    if (n.token_id) EXPECT_TRUE(out.emplace(*n.token_id, std::pair{it.klass, it.path}).second) << "token twice";
    const auto kids = t.children(it.node);
    for (std::size_t j = 0; j < kids.size(); ++j) {
      const DynamicMaskTrieEdge& e = kids[j];
      std::string label(t.edge_bytes.begin() + e.byte_start, t.edge_bytes.begin() + e.byte_start + e.byte_len);
      if (it.node != 0) EXPECT_FALSE(label.empty()) << "empty label below the root";
      const std::uint32_t k = it.node == 0 ? t.root_layout_classes.at(j) : it.klass;
      stack.push_back({e.child, k, it.path + label});
    }
  }
  return out;
}

void expect_spells(const DynamicMaskTrie& t, const std::vector<Token>& tokens) {
  const auto got = spelled_tokens(t);
  ASSERT_EQ(got.size(), tokens.size());
  for (const Token& tok : tokens) {
    const auto it = got.find(tok.id);
    ASSERT_NE(it, got.end()) << tok.id;
    EXPECT_EQ(it->second.second, tok.bytes);
    if (!tok.bytes.empty()) EXPECT_EQ(it->second.first, tok.klass);
  }
}

TEST(PartitionedTrie, RandomInputsSpellEveryTokenAndBothBuildsAgree) {
  std::mt19937 rng(23);
  for (int round = 0; round < 200; ++round) {
    std::set<std::string> seen;
    std::vector<Token> tokens;
    const int count = static_cast<int>(rng() % 40);
    if (rng() % 4 == 0) {
      tokens.push_back({static_cast<std::uint16_t>(rng() % 3), 1000, ""});
      seen.insert("");
    }
    for (int i = 0; i < count; ++i) {
      std::string s;
      const int len = 1 + static_cast<int>(rng() % 5);
      for (int j = 0; j < len; ++j) s.push_back("ab\xC3\xA9\xFF"[rng() % 5]);
      if (!seen.insert(s).second) continue;
      tokens.push_back({static_cast<std::uint16_t>(rng() % 3 == 0 ? 0x8001 : rng() % 3), static_cast<std::uint32_t>(i),
                        s});
    }
    const auto refs = refs_of(tokens);
    const DynamicMaskTrie direct = from_partitioned_token_refs_direct(refs);
    const DynamicMaskTrie via_tree = from_partitioned_token_refs_via_prefix_trees(refs);
    ASSERT_EQ(direct, via_tree) << "round " << round;
    expect_spells(direct, tokens);
    // Root layout: one entry per run of equal class, in order.
    std::vector<std::uint16_t> classes;
    std::vector<std::uint8_t> utf8;
    for (const Token& t : tokens) {
      if (t.bytes.empty()) continue;
      const bool valid = utf8_scalar_count(span_of(t.bytes)).has_value();
      if (classes.empty() || classes.back() != t.klass) {
        classes.push_back(t.klass);
        utf8.push_back(valid ? 1 : 0);
      } else if (!valid) {
        utf8.back() = 0;
      }
    }
    EXPECT_EQ(direct.root_layout_classes, classes);
    EXPECT_EQ(direct.root_layout_all_valid_utf8, utf8);
  }
}

// Tokens of 65,536 bytes and more: both builds cut their labels the same
// way, every label fits a walk edge, and every token is still spelled
// below its class.
TEST(PartitionedTrie, LongTokensGetLabelsThatFit) {
  std::vector<Token> tokens = {{0, 0, std::string(70000, 'a')},
                               {0, 1, std::string(70000, 'a') + "b"},
                               {0, 2, "a"},
                               {3, 3, std::string(140000, 'c')},
                               {3, 4, std::string(65535, 'd')},
                               {0x8000, 5, std::string(65536, ' ')}};
  const auto refs = refs_of(tokens);
  const DynamicMaskTrie direct = from_partitioned_token_refs_direct(refs);
  ASSERT_EQ(direct, from_partitioned_token_refs_via_prefix_trees(refs));
  expect_spells(direct, tokens);
  for (const DynamicMaskTrieEdge& e : direct.edges) EXPECT_LE(e.byte_len, DynamicMaskTrie::kMaxWalkLabel);
  EXPECT_EQ(direct.root_layout_classes, (std::vector<std::uint16_t>{0, 3, 0x8000}));
}

TEST(PartitionedTrie, SmallShapes) {
  {
    const DynamicMaskTrie t = from_partitioned_token_refs({});
    ASSERT_EQ(t.nodes.size(), 1u);
    EXPECT_FALSE(t.nodes[0].token_id);
    EXPECT_TRUE(t.edges.empty());
    EXPECT_TRUE(t.full_walk_edge_op_starts.empty());
    EXPECT_FALSE(t.full_walk_root_byte_op_starts);
  }
  {
    std::vector<Token> tokens{{0, 7, ""}};
    const DynamicMaskTrie t = from_partitioned_token_refs(refs_of(tokens));
    EXPECT_EQ(t.nodes[0].token_id, 7u);
    EXPECT_TRUE(t.edges.empty());
    EXPECT_EQ(t.subtree_tokens, std::vector<std::uint32_t>{7});
    EXPECT_EQ(t.full_walk_edge_op_starts, std::vector<std::uint32_t>{0});
    ASSERT_TRUE(t.full_walk_root_byte_op_starts);
    for (std::uint32_t e : t.full_walk_root_byte_op_starts->entries) EXPECT_EQ(e, kNoRootByteOp);
  }
  {
    // Three classes: three empty root edges, no root byte table.
    std::vector<Token> tokens{{5, 0, "x"}, {2, 1, "y"}, {9, 2, "z"}};
    const DynamicMaskTrie t = from_partitioned_token_refs(refs_of(tokens));
    EXPECT_EQ(t.nodes[0].child_len, 3u);
    for (const auto& e : t.children(0)) EXPECT_EQ(e.byte_len, 0u);
    EXPECT_EQ(t.root_layout_classes, (std::vector<std::uint16_t>{2, 5, 9}));
    EXPECT_FALSE(t.full_walk_root_byte_op_starts);
  }
  {
    // a, ab, ac: one edge "a" to the node of a, with edges "b" and "c".
    std::vector<Token> tokens{{1, 0, "a"}, {1, 1, "ab"}, {1, 2, "ac"}};
    const DynamicMaskTrie t = from_partitioned_token_refs(refs_of(tokens));
    const std::uint32_t class_node = t.children(0)[0].child;
    ASSERT_EQ(t.nodes[class_node].child_len, 1u);
    const DynamicMaskTrieEdge a = t.children(class_node)[0];
    EXPECT_EQ(a.byte_len, 1u);
    EXPECT_EQ(t.nodes[a.child].token_id, 0u);
    EXPECT_EQ(t.nodes[a.child].child_len, 2u);
    // A single token of a class hangs below its class node whole; an
    // invalid UTF-8 token marks its class.
    std::vector<Token> single{{1, 0, "abc"}, {2, 1, "\xFF"}};
    const DynamicMaskTrie s = from_partitioned_token_refs(refs_of(single));
    EXPECT_EQ(s.children(s.children(0)[0].child)[0].byte_len, 3u);
    EXPECT_EQ(s.root_layout_all_valid_utf8, (std::vector<std::uint8_t>{1, 0}));
  }
}

TEST(PartitionedTrie, SwitchRule) {
  using partitioned_trie_internal::direct_rule;
  EXPECT_TRUE(direct_rule(nullptr));
  EXPECT_TRUE(direct_rule("1"));
  EXPECT_TRUE(direct_rule("true"));
  EXPECT_TRUE(direct_rule("\xFF"));  // not valid text
  EXPECT_FALSE(direct_rule("TRUE"));
  EXPECT_FALSE(direct_rule(" 1"));
  EXPECT_FALSE(direct_rule("0"));
  EXPECT_FALSE(direct_rule(""));
}

}  // namespace
}  // namespace kestrum::mask_vocab
