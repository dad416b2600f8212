#include "vocab/vocab_prefix_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/invariant.h"

namespace kestrum {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes b(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Byte order for the reference maps (memcmp based, same order as the tree).
struct BytesLess {
  bool operator()(const Bytes& x, const Bytes& y) const {
    std::size_t n = std::min(x.size(), y.size());
    int c = n == 0 ? 0 : std::memcmp(x.data(), y.data(), n);
    return c < 0 || (c == 0 && x.size() < y.size());
  }
};
using TokenMap = std::map<Bytes, std::size_t, BytesLess>;
Bytes to_bytes(std::span<const std::uint8_t> s) { return Bytes(s.begin(), s.end()); }

U8Set set_of(const std::string& s) { return U8Set::from_bytes(std::string_view(s)); }

// Brute-force answer: tokens with a byte of `set` before their last byte.
std::vector<std::size_t> proper_prefix_reference(const TokenMap& tokens,
                                                 const U8Set& set) {
  std::vector<std::size_t> out;
  for (const auto& [s, id] : tokens) {
    for (std::size_t i = 0; i + 1 < s.size(); ++i) {
      if (set.contains(s[i])) {
        out.push_back(id);
        break;
      }
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool starts_with(const Bytes& s, std::span<const std::uint8_t> p) {
  return s.size() >= p.size() && std::equal(p.begin(), p.end(), s.begin());
}

// Checks every node against a scan of all tokens, and the shape invariants.
void check_tree_against_tokens(const VocabPrefixTree& tree,
                               const TokenMap& tokens) {
  std::size_t token_nodes = 0;
  std::vector<const VocabPrefixTreeNode*> stack{&tree.root()};
  while (!stack.empty()) {
    const VocabPrefixTreeNode* n = stack.back();
    stack.pop_back();
    Bytes prefix = to_bytes(n->prefix());
    ASSERT_EQ(n->prefix_length(), prefix.size());
    // Reachable ids and bytes below, by scanning every token.
    std::set<std::size_t> ids;
    U8Set below;
    bool own = false;
    for (const auto& [s, id] : tokens) {
      if (!starts_with(s, n->prefix())) continue;
      ids.insert(id);
      for (std::size_t i = prefix.size(); i < s.size(); ++i) below.insert(s[i]);
      if (s.size() == prefix.size()) {
        own = true;
        EXPECT_EQ(n->token_id(), id);
      }
    }
    EXPECT_EQ(n->has_token(), own);
    if (!own) {
      EXPECT_EQ(n->token_id(), 0u);
    }
    token_nodes += own;
    EXPECT_EQ(n->reachable_token_ids().to_vector(), std::vector<std::size_t>(ids.begin(), ids.end()));
    EXPECT_EQ(n->reachable_token_ids().size(), ids.size());
    for (std::size_t id : ids) EXPECT_TRUE(n->reachable_token_ids().contains(id));
    EXPECT_TRUE(n->bytes_below() == below);
    // Ranges are sorted, disjoint and not adjacent.
    auto ranges = n->reachable_token_ids().ranges();
    for (std::size_t i = 1; i < ranges.size(); ++i) {
      EXPECT_GT(ranges[i].first, ranges[i - 1].last + 1);
    }
    if (n != &tree.root()) {
      EXPECT_TRUE(n->has_token() || n->children().size() >= 2) << format_bytes(prefix);
    }
    if (n->children().empty()) {
      EXPECT_TRUE(n->bytes_below().is_empty());
    }
    int last_first = -1;
    for (VocabPrefixTreeEdge e : n->child_iter()) {
      ASSERT_FALSE(e.label.empty());
      EXPECT_GT(static_cast<int>(e.label[0]), last_first);
      last_first = e.label[0];
      EXPECT_TRUE(starts_with(to_bytes(e.child.prefix()), n->prefix()));
      EXPECT_EQ(e.child.prefix_length(), n->prefix_length() + e.label.size());
      stack.push_back(&e.child);
    }
  }
  EXPECT_EQ(token_nodes, tokens.size());
  std::size_t max_id = 0;
  for (const auto& [s, id] : tokens) max_id = std::max(max_id, id);
  EXPECT_EQ(tree.max_token_id(), max_id);
  EXPECT_EQ(tree.has_empty_string_token(), tokens.count(Bytes{}) == 1);
  EXPECT_EQ(tree.stats().token_node_count, tokens.size());
}

TEST(VocabPrefixTreeTest, NoEntries) {
  for (const VocabPrefixTree& tree :
       {VocabPrefixTree(), VocabPrefixTree::build_owned({}),
        VocabPrefixTree::build_presorted({})}) {
    EXPECT_FALSE(tree.root().has_token());
    EXPECT_TRUE(tree.root().children().empty());
    EXPECT_TRUE(tree.root().reachable_token_ids().empty());
    EXPECT_TRUE(tree.root().bytes_below().is_empty());
    EXPECT_EQ(tree.max_token_id(), 0u);
    EXPECT_FALSE(tree.has_empty_string_token());
    auto r = tree.token_ids_with_proper_prefix_byte(set_of("a"), 1);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->empty());
  }
}

TEST(VocabPrefixTreeTest, WorkedExample) {
  // x is the only set byte: 1 = ax, 2 = axb, 3 = bxc, 4 = c.
  VocabPrefixTree tree = VocabPrefixTree::build_owned(
      {{3, b("bxc")}, {1, b("ax")}, {4, b("c")}, {2, b("axb")}});
  std::vector<Bytes> labels;
  for (VocabPrefixTreeEdge e : tree.root().child_iter()) labels.push_back(to_bytes(e.label));
  EXPECT_EQ(labels, (std::vector<Bytes>{b("ax"), b("bxc"), b("c")}));
  const VocabPrefixTreeNode& ax = tree.root().children()[0];
  EXPECT_TRUE(ax.has_token());
  EXPECT_EQ(ax.token_id(), 1u);
  ASSERT_EQ(ax.children().size(), 1u);
  EXPECT_EQ(to_bytes(ax.child_iter().next()->label), b("b"));

  for (std::size_t budget : {6u, 7u, 100u}) {
    auto r = tree.token_ids_with_proper_prefix_byte(set_of("x"), budget);
    ASSERT_TRUE(r.has_value()) << budget;
    EXPECT_EQ(*r, (std::vector<std::size_t>{2, 3}));
  }
  // The child c is still examined after the last collection.
  EXPECT_FALSE(tree.token_ids_with_proper_prefix_byte(set_of("x"), 5).has_value());
  EXPECT_FALSE(tree.token_ids_with_proper_prefix_byte(set_of("x"), 0).has_value());
  auto none = tree.token_ids_with_proper_prefix_byte(U8Set(), 0);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(VocabPrefixTreeTest, ResultIsGroupedBySettledSubtree) {
  // Ids against byte order: the subtree "ax.." is settled first and listed
  // ascending within itself, then "bx..".
  VocabPrefixTree tree = VocabPrefixTree::build_owned(
      {{9, b("axa")}, {2, b("axb")}, {5, b("bxa")}, {1, b("bxb")}, {7, b("c")}});
  auto r = tree.token_ids_with_proper_prefix_byte(set_of("x"), 1000);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (std::vector<std::size_t>{2, 9, 1, 5}));
}

TEST(VocabPrefixTreeTest, RepeatedStringsMergeAndEmptyStringIsRootToken) {
  VocabPrefixTree tree = VocabPrefixTree::build_owned(
      {{8, b("ab")}, {0, b("")}, {3, b("ab")}, {4, b("a")}});
  EXPECT_TRUE(tree.has_empty_string_token());
  EXPECT_TRUE(tree.root().has_token());
  EXPECT_EQ(tree.root().token_id(), 0u);
  ASSERT_EQ(tree.root().children().size(), 1u);
  const VocabPrefixTreeNode& a = tree.root().children()[0];
  ASSERT_EQ(a.children().size(), 1u);
  const VocabPrefixTreeNode& ab = a.children()[0];
  EXPECT_TRUE(ab.has_token());
  EXPECT_EQ(ab.token_id(), 8u);  // the largest id of the repeated string
  EXPECT_EQ(tree.root().reachable_token_ids().size(), 3u);
  // The empty token has no byte before its end: never returned.
  auto r = tree.token_ids_with_proper_prefix_byte(U8Set::full(), 100);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, std::vector<std::size_t>{ab.token_id()});
}

TEST(VocabPrefixTreeTest, PresortedInputMustBeSortedAndDistinct) {
  Bytes x = b("b"), y = b("a"), z = b("b");
  std::vector<VocabPrefixTreeEntry> unsorted{{0, x}, {1, y}};
  std::vector<VocabPrefixTreeEntry> repeated{{0, x}, {1, z}};
  EXPECT_THROW(VocabPrefixTree::build_presorted(unsorted), InternalInvariantViolation);
  EXPECT_THROW(VocabPrefixTree::build_presorted(repeated), InternalInvariantViolation);
}

// Random vocabularies over a small alphabet so that prefixes are shared;
// every node and every query is checked against a scan of all tokens.
TEST(VocabPrefixTreeTest, RandomVocabulariesMatchBruteForce) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 300; ++round) {
    int alphabet = 2 + static_cast<int>(rng() % 4);
    std::size_t n = rng() % 60;
    std::vector<VocabPrefixTree::OwnedEntry> entries;
    std::map<Bytes, std::vector<std::size_t>, BytesLess> ids_of;
    std::vector<std::size_t> ids(n);
    for (std::size_t i = 0; i < n; ++i) ids[i] = i * 3 + (round % 3);
    std::shuffle(ids.begin(), ids.end(), rng);
    for (std::size_t i = 0; i < n; ++i) {
      Bytes s(rng() % 7);
      for (auto& c : s) c = static_cast<std::uint8_t>('a' + rng() % static_cast<unsigned>(alphabet));
      if (rng() % 10 == 0 && !s.empty()) s.back() = 0xF0;  // a high byte
      entries.push_back({ids[i], s});
      ids_of[s].push_back(ids[i]);
    }
    VocabPrefixTree tree = VocabPrefixTree::build_owned(entries);

    // The merged id of each string is one of its ids; read it off the tree.
    TokenMap tokens;
    for (const auto& [s, list] : ids_of) {
      const VocabPrefixTreeNode* node = &tree.root();
      while (node->prefix_length() < s.size()) {
        const VocabPrefixTreeNode* next = nullptr;
        for (VocabPrefixTreeEdge e : node->child_iter()) {
          if (starts_with(s, e.child.prefix())) next = &e.child;
        }
        ASSERT_NE(next, nullptr);
        node = next;
      }
      ASSERT_EQ(to_bytes(node->prefix()), s);
      ASSERT_TRUE(node->has_token());
      EXPECT_EQ(node->token_id(), *std::max_element(list.begin(), list.end()));
      tokens[s] = node->token_id();
    }
    check_tree_against_tokens(tree, tokens);

    // The presorted builder over the merged entries gives the same answers.
    std::vector<VocabPrefixTreeEntry> sorted;
    for (const auto& [s, id] : tokens) sorted.push_back({id, s});
    VocabPrefixTree again = VocabPrefixTree::build_presorted(sorted);
    check_tree_against_tokens(again, tokens);
    EXPECT_EQ(again.debug_string(), tree.debug_string());

    for (int q = 0; q < 6; ++q) {
      U8Set set;
      for (int c = 0; c < alphabet; ++c) {
        if (rng() % 3 == 0) set.insert(static_cast<std::uint8_t>('a' + c));
      }
      if (q == 5) set.insert(0xF0);
      std::vector<std::size_t> expected = proper_prefix_reference(tokens, set);
      auto full = tree.token_ids_with_proper_prefix_byte(set, SIZE_MAX);
      ASSERT_TRUE(full.has_value());
      std::vector<std::size_t> got = *full;
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, expected);

      // The smallest budget that succeeds gives the same list; one less
      // fails, and so does every smaller one.
      std::size_t lo = 0, hi = 4 * tokens.size() + 4;
      ASSERT_TRUE(tree.token_ids_with_proper_prefix_byte(set, hi).has_value());
      while (lo < hi) {
        std::size_t mid = lo + (hi - lo) / 2;
        if (tree.token_ids_with_proper_prefix_byte(set, mid).has_value()) {
          hi = mid;
        } else {
          lo = mid + 1;
        }
      }
      if (!set.is_empty()) {
        EXPECT_GE(lo, expected.size() + 1);
        if (lo > 0) {
          EXPECT_FALSE(tree.token_ids_with_proper_prefix_byte(set, lo - 1).has_value());
        }
        if (lo > 1) {
          EXPECT_FALSE(tree.token_ids_with_proper_prefix_byte(set, lo / 2).has_value());
        }
      }
      EXPECT_EQ(*tree.token_ids_with_proper_prefix_byte(set, lo), *full);
    }
  }
}

TEST(VocabPrefixTreeTest, OrderedIdsGiveOneRangePerNode) {
  std::vector<Bytes> strings{b("a"), b("ab"), b("abc"), b("abd"), b("b"), b("ba"), b("c")};
  std::vector<VocabPrefixTreeEntry> entries;
  for (std::size_t i = 0; i < strings.size(); ++i) entries.push_back({i, strings[i]});
  VocabPrefixTree tree = VocabPrefixTree::build_presorted(entries);
  for (const VocabPrefixTreeNode& n : tree.nodes()) {
    EXPECT_EQ(n.reachable_token_ids().ranges().size(), 1u);
  }
  EXPECT_EQ(tree.stats().range_count, tree.stats().node_count);
}

TEST(VocabPrefixTreeTest, DeepChainsBuildAndQueryWithoutRecursion) {
  // Tokens a, aa, aaa, ... : one node per token in a single chain.
  constexpr std::size_t kDepth = 10000;
  std::vector<VocabPrefixTree::OwnedEntry> entries;
  for (std::size_t i = 1; i <= kDepth; ++i) entries.push_back({i, Bytes(i, 'a')});
  entries.push_back({0, Bytes(kDepth, 'a')});  // merges with the longest
  VocabPrefixTree tree = VocabPrefixTree::build_owned(std::move(entries));
  VocabPrefixTreeStats s = tree.stats();
  EXPECT_EQ(s.node_count, kDepth + 1);
  EXPECT_EQ(s.max_node_depth, kDepth);
  EXPECT_EQ(s.max_prefix_length, kDepth);
  auto r = tree.token_ids_with_proper_prefix_byte(set_of("a"), SIZE_MAX);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->size(), kDepth - 1);  // all but "a"
}

TEST(VocabPrefixTreeTest, DebugText) {
  struct Case {
    Bytes bytes;
    std::string text;
  };
  const Case cases[] = {
      {b("abcdefghij"), "abcdefghij"},
      {b("abcdefghijkl"), "abcdefghij...(12 bytes)"},
      {Bytes{'a', 0xFF, 'b'}, "a\xEF\xBF\xBD" "b"},
      // A truncated sequence is one replacement character.
      {Bytes{0xE2, 0x82, 'A'}, "\xEF\xBF\xBD" "A"},
      {Bytes{0xC3, 0xA9}, "\xC3\xA9"},
      // Cut inside a character at the 10-byte limit.
      {Bytes{'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 0xC3, 0xA9},
       "aaaaaaaaa\xEF\xBF\xBD...(11 bytes)"},
      {Bytes{0xED, 0xA0, 0x80}, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
  };
  for (const Case& c : cases) EXPECT_EQ(format_bytes(c.bytes), c.text);

  VocabPrefixTree tree = VocabPrefixTree::build_owned(
      {{1, b("ax")}, {2, b("axb")}, {3, b("bxc")}, {4, b("c")}});
  EXPECT_EQ(tree.root().children()[0].debug_string(),
            "VocabPrefixTreeNode { token_id: 1, has_token: true, prefix_length: 2, "
            "prefix: \"ax\", reachable_token_ids: \"2 items\", children: [\"b\"] }");
  EXPECT_EQ(tree.debug_string(),
            "VocabPrefixTree { root: VocabPrefixTreeNode { token_id: 0, has_token: false, "
            "prefix_length: 0, prefix: \"\", reachable_token_ids: \"4 items\", "
            "children: [\"ax\", \"bxc\", \"c\"] }, max_token_id: 4, "
            "has_empty_string_token: false }");
}

TEST(VocabPrefixTreeTest, MovedTreeKeepsNodeAddresses) {
  VocabPrefixTree tree = VocabPrefixTree::build_owned({{1, b("ab")}, {2, b("ac")}});
  const VocabPrefixTreeNode* child = &tree.root().children()[0];
  VocabPrefixTree moved = std::move(tree);
  EXPECT_EQ(&moved.root().children()[0], child);
  EXPECT_EQ(to_bytes(child->prefix()), b("a"));
}

}  // namespace
}  // namespace kestrum
