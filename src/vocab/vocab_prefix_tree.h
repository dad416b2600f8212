// VocabPrefixTree: path-compressed byte trie over a set of token strings.
//
// Every node stands for one byte prefix; every token string ends at its own
// node; every node knows the ids of the tokens below it (as sorted disjoint
// ranges) and the byte values on the edges below it. Built once per
// vocabulary (or sub-vocabulary, or ordered copy of one) from plain (id,
// bytes) entries, then only read, from any number of threads. The dynamic
// mask vocabulary is built from it, the possible-matches stage asks it
// `token_ids_with_proper_prefix_byte`, and the terminal-automaton builders
// walk it through the child iteration.
//
// Layout: all nodes sit in one array (node 0 is the root) with the children
// of each node in one contiguous block; node prefixes point into one copy of
// the token bytes and reachable-id ranges into one range array. A node is
// identified by its address, which is stable for the life of the tree; the
// tree is move-only (moving keeps every address) and is shared as a
// `std::shared_ptr<const VocabPrefixTree>`.
//
//   auto tree = VocabPrefixTree::build_owned({{1, bytes("ax")}, {2, bytes("axb")}});
//   for (auto [label, child] : tree.root().child_iter()) { ... }
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vocab/u8set.h"

namespace kestrum {

// Inclusive range of token ids.
struct TokenIdRange {
  std::size_t first;
  std::size_t last;
  friend bool operator==(const TokenIdRange&, const TokenIdRange&) = default;
};

// Read-only view of a node's token ids: sorted, disjoint, non-adjacent
// inclusive ranges plus the element count. Valid while the tree lives.
class TokenIdRanges {
 public:
  TokenIdRanges() = default;
  TokenIdRanges(std::span<const TokenIdRange> ranges, std::size_t count)
      : ranges_(ranges), count_(count) {}

  std::span<const TokenIdRange> ranges() const { return ranges_; }
  // Number of ids in the set.
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  bool contains(std::size_t id) const;
  // The ids in ascending order.
  std::vector<std::size_t> to_vector() const;

 private:
  std::span<const TokenIdRange> ranges_;
  std::size_t count_ = 0;
};

class VocabPrefixTreeNode;

// One child as the child iteration yields it: the edge label (the child's
// prefix after its parent's) and the child.
struct VocabPrefixTreeEdge {
  std::span<const std::uint8_t> label;
  const VocabPrefixTreeNode& child;
};

// Iterates a node's children in ascending order of their first edge byte.
// Usable with range-for or with `next()`. A child whose prefix is shorter
// than its parent's is an internal invariant failure.
class VocabPrefixTreeChildIter {
 public:
  class Iterator {
   public:
    VocabPrefixTreeEdge operator*() const;
    Iterator& operator++();
    friend bool operator==(const Iterator& a, const Iterator& b) {
      return a.child_ == b.child_;
    }

   private:
    friend class VocabPrefixTreeChildIter;
    Iterator(const VocabPrefixTreeNode* child, std::size_t parent_len)
        : child_(child), parent_len_(parent_len) {}
    const VocabPrefixTreeNode* child_;
    std::size_t parent_len_;
  };

  VocabPrefixTreeChildIter(std::span<const VocabPrefixTreeNode> children,
                           std::size_t parent_prefix_len)
      : children_(children), parent_prefix_len_(parent_prefix_len) {}

  Iterator begin() const;
  Iterator end() const;
  // The next child, or nothing after the last.
  std::optional<VocabPrefixTreeEdge> next();

 private:
  std::span<const VocabPrefixTreeNode> children_;
  std::size_t parent_prefix_len_;
  std::size_t pos_ = 0;
};

class VocabPrefixTreeNode {
 public:
  // The whole byte path from the root; empty for the root.
  std::span<const std::uint8_t> prefix() const {
    return {prefix_data_, prefix_len_};
  }
  std::size_t prefix_length() const { return prefix_len_; }
  // Children in ascending order of their first edge byte; siblings never
  // share a first edge byte.
  std::span<const VocabPrefixTreeNode> children() const {
    return {children_, child_count_};
  }
  VocabPrefixTreeChildIter child_iter() const {
    return VocabPrefixTreeChildIter(children(), prefix_len_);
  }
  // Ids of every token at or below this node, its own token included.
  TokenIdRanges reachable_token_ids() const {
    return TokenIdRanges({ranges_, range_count_}, reachable_count_);
  }
  // Every byte on some edge below this node; empty exactly for leaves.
  const U8Set& bytes_below() const { return bytes_below_; }
  // The id of the token whose string is `prefix()`; 0 when `!has_token()`.
  std::size_t token_id() const { return token_id_; }
  bool has_token() const { return has_token_; }

  // `VocabPrefixTreeNode { token_id: 1, has_token: true, prefix_length: 2,
  // prefix: "ax", reachable_token_ids: "2 items", children: ["b"] }`.
  std::string debug_string() const;

 private:
  friend class VocabPrefixTree;

  U8Set bytes_below_;
  const std::uint8_t* prefix_data_ = nullptr;
  const VocabPrefixTreeNode* children_ = nullptr;
  const TokenIdRange* ranges_ = nullptr;
  std::size_t reachable_count_ = 0;
  std::size_t token_id_ = 0;
  std::uint32_t prefix_len_ = 0;
  std::uint32_t child_count_ = 0;
  std::uint32_t range_count_ = 0;
  bool has_token_ = false;
};

// Input entry of `build_presorted`: an id and a view of its bytes.
struct VocabPrefixTreeEntry {
  std::size_t id;
  std::span<const std::uint8_t> bytes;
};

// Shape figures of a built tree.
struct VocabPrefixTreeStats {
  std::size_t node_count = 0;        // root included
  std::size_t token_node_count = 0;  // nodes where a token ends
  std::size_t leaf_count = 0;        // nodes without children (root excluded)
  std::size_t max_node_depth = 0;    // edges from the root to the deepest node
  std::size_t max_prefix_length = 0; // bytes of the longest node prefix
  std::size_t edge_bytes = 0;        // sum of edge-label lengths
  std::size_t range_count = 0;       // reachable-id ranges over all nodes
  std::size_t memory_bytes = 0;      // heap bytes held by the tree
};

class VocabPrefixTree {
 public:
  using OwnedEntry = std::pair<std::size_t, std::vector<std::uint8_t>>;

  // The tree of no entries: a childless root without a token.
  VocabPrefixTree();
  VocabPrefixTree(VocabPrefixTree&&) noexcept = default;
  VocabPrefixTree& operator=(VocabPrefixTree&&) noexcept = default;
  VocabPrefixTree(const VocabPrefixTree&) = delete;
  VocabPrefixTree& operator=(const VocabPrefixTree&) = delete;

  // Entries in any order, byte strings possibly repeated: each run of equal
  // strings becomes one token carrying the largest of the run's ids. Ids
  // must be distinct.
  static VocabPrefixTree build_owned(std::vector<OwnedEntry> entries);
  // Entries sorted by bytes (unsigned lexicographic, a prefix before its
  // extensions) with no byte string twice, ids distinct. Unsorted or repeated
  // strings are a caller bug: internal invariant failure.
  static VocabPrefixTree build_presorted(
      std::span<const VocabPrefixTreeEntry> entries);

  // Sorts views by bytes and merges each run of equal strings into its
  // first place, carrying the run's largest id: the input `build_presorted`
  // needs. (The first step of `build_owned`.)
  static void sort_and_dedup_tokens(std::vector<VocabPrefixTreeEntry>& entries);

  // Ids of the tokens in which a byte of `bytes` occurs before the last byte
  // (tokens with a proper prefix ending in such a byte). Grouped by settled
  // subtree in walk order, ascending within a group; not sorted overall.
  // Work is bounded by `budget`: one unit per node taken from the walk stack,
  // one per child examined and one per id collected. Nothing when the budget
  // runs out; an empty set gives an empty list whatever the budget.
  std::optional<std::vector<std::size_t>> token_ids_with_proper_prefix_byte(
      const U8Set& bytes, std::size_t budget) const;

  const VocabPrefixTreeNode& root() const { return nodes_.front(); }
  // Largest id of the entries built from; 0 for none.
  std::size_t max_token_id() const { return max_token_id_; }
  // Whether an entry had the empty byte string (it is the root's token).
  bool has_empty_string_token() const { return has_empty_string_token_; }
  // All nodes in creation order; node 0 is the root, parents precede their
  // children.
  std::span<const VocabPrefixTreeNode> nodes() const { return nodes_; }

  VocabPrefixTreeStats stats() const;
  std::size_t memory_bytes() const;

  // `VocabPrefixTree { root: VocabPrefixTreeNode { ... }, max_token_id: 4,
  // has_empty_string_token: false }`.
  std::string debug_string() const;

 private:
  std::vector<VocabPrefixTreeNode> nodes_;
  std::vector<std::uint8_t> bytes_;       // token strings, byte order
  std::vector<TokenIdRange> ranges_;      // every node's reachable ranges
  std::size_t max_token_id_ = 0;
  bool has_empty_string_token_ = false;
};

class Vocab;

// The tree over a vocabulary's byte tokens (exact-only ids have no bytes and
// are left out), ids as given by the vocabulary. Tokens with equal bytes
// merge as in `build_owned`.
VocabPrefixTree vocab_prefix_tree_of(const Vocab& vocab);

// Abbreviated text of bytes for debug output: the first min(len, 10) bytes
// decoded as UTF-8 (invalid sequences become U+FFFD); past 10 bytes,
// "{}...({} bytes)" with that text and the full length.
std::string format_bytes(std::span<const std::uint8_t> bytes);

}  // namespace kestrum
