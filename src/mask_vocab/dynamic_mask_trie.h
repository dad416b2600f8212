// DynamicMaskTrie: the flat, read-only radix trie of every distinct token
// byte string that the dynamic mask engine walks when it computes a mask.
//
// Each trie token is one byte string, numbered by its trie token id (the
// alias store maps it back to model token ids, token_alias_store.h). Edges
// carry byte strings, so a node exists only where a token ends or where
// continuations branch. Besides the tree (nodes, edges, labels) the trie
// carries tables derived by `finalize_subtree_metadata` that the walkers
// read directly: per-node subtree metadata, the edges in depth-first
// preorder with their subtree extents (`walk_edges`), and the full-walk
// operations, one packed word per label byte, so that a walker visits the
// whole vocabulary as one linear scan with O(1) subtree skips.
//
// Built once (vocabulary preparation, prefix-tree conversion, loading),
// then shared read-only as std::shared_ptr<const DynamicMaskTrie> by any
// number of threads. Every pass over the tree keeps its pending nodes on
// an explicit stack: a 10,000-byte token or a trie of any depth cannot
// overflow the thread stack.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/record.h"
#include "vocab/vocab_prefix_tree.h"

namespace kestrum::mask_vocab {

// 256-bit byte set: byte b is bit (b mod 64) of word (b div 64).
using ByteWords = std::array<std::uint64_t, 4>;
inline void byte_words_set(ByteWords& w, std::uint8_t b) { w[b >> 6] |= std::uint64_t{1} << (b & 63); }
inline bool byte_words_contains(const ByteWords& w, std::uint8_t b) {
  return (w[b >> 6] >> (b & 63)) & 1u;
}
inline void byte_words_union(ByteWords& into, const ByteWords& from) {
  for (int i = 0; i < 4; ++i) into[i] |= from[i];
}

struct DynamicMaskTrieNode {
  // The trie token whose byte string ends exactly here; absent at pure
  // branch nodes.
  std::optional<std::uint32_t> token_id;
  std::uint32_t first_child = 0;  // index in `edges`; 0 without children
  std::uint32_t child_len = 0;
  std::uint32_t subtree_token_start = 0;  // run in `subtree_tokens`
  std::uint32_t subtree_token_end = 0;
  ByteWords subtree_bytes{};        // bytes on labels strictly below
  ByteWords subtree_first_bytes{};  // bytes that can directly follow the prefix
  std::uint32_t prefix_byte_len = 0;
  std::uint32_t subtree_max_byte_len = 0;  // 0 for a leaf
  friend bool operator==(const DynamicMaskTrieNode&, const DynamicMaskTrieNode&) = default;
  KESTRUM_RECORD_FIELDS(token_id, first_child, child_len, subtree_token_start, subtree_token_end,
                        subtree_bytes, subtree_first_bytes, prefix_byte_len, subtree_max_byte_len)
};

struct DynamicMaskTrieEdge {
  std::uint32_t byte_start = 0;  // label offset in `edge_bytes`
  std::uint32_t byte_len = 0;
  std::uint32_t child = 0;
  friend bool operator==(const DynamicMaskTrieEdge&, const DynamicMaskTrieEdge&) = default;
  KESTRUM_RECORD_FIELDS(byte_start, byte_len, child)
};

// An edge in depth-first preorder: the walk edges below `child` are those
// from this edge's index + 1 up to `subtree_end`.
struct DynamicMaskTrieWalkEdge {
  std::uint32_t byte_start = 0;
  std::uint32_t child = 0;
  std::uint32_t subtree_end = 0;
  std::uint16_t byte_len = 0;
  std::uint16_t parent_depth = 0;  // edges between the root and the parent
  friend bool operator==(const DynamicMaskTrieWalkEdge&, const DynamicMaskTrieWalkEdge&) = default;
  KESTRUM_RECORD_FIELDS(byte_start, child, subtree_end, byte_len, parent_depth)
};

// One fed byte of the full walk, packed:
//   bits 0-7    the label byte (0 for a zero-length edge)
//   bits 8-23   parent depth of the operation's edge
//   bit 24      feeds a byte (clear only for a zero-length edge)
//   bit 25      first operation of its edge: return to the set saved at the
//               parent depth before feeding
//   bit 26      last operation of its edge: the walk is at the child node
//   bit 27      the child node carries a token (only with bit 26)
struct DynamicMaskTrieFullWalkOp {
  std::uint32_t meta = 0;
  friend bool operator==(const DynamicMaskTrieFullWalkOp&, const DynamicMaskTrieFullWalkOp&) = default;
  KESTRUM_RECORD_FIELDS(meta)
};
inline constexpr std::uint32_t kOpFeedsByte = 1u << 24;
inline constexpr std::uint32_t kOpFirstOfEdge = 1u << 25;
inline constexpr std::uint32_t kOpLastOfEdge = 1u << 26;
inline constexpr std::uint32_t kOpToTokenNode = 1u << 27;
inline std::uint8_t op_byte(std::uint32_t meta) { return static_cast<std::uint8_t>(meta & 0xFF); }
inline std::uint32_t op_parent_depth(std::uint32_t meta) { return (meta >> 8) & 0xFFFF; }

inline constexpr std::uint32_t kNoRootByteOp = 0xFFFFFFFFu;

// The 256-entry root byte table, saved with its count (always 256).
struct RootByteOpStarts {
  std::array<std::uint32_t, 256> entries{};
  friend bool operator==(const RootByteOpStarts&, const RootByteOpStarts&) = default;
};

struct DynamicMaskTrie {
  std::vector<DynamicMaskTrieNode> nodes;  // node 0 is the root
  std::vector<DynamicMaskTrieEdge> edges;  // a node's child edges are contiguous
  std::vector<std::uint8_t> edge_bytes;
  std::vector<std::uint32_t> subtree_tokens;  // trie token ids, depth-first preorder
  std::vector<DynamicMaskTrieWalkEdge> walk_edges;
  std::vector<DynamicMaskTrieFullWalkOp> full_walk_ops;
  std::vector<std::uint32_t> full_walk_op_edges;        // per op, its walk edge
  std::vector<std::uint32_t> full_walk_edge_op_starts;  // per walk edge, plus a final end
  // Per first byte, the first op of the root edge beginning with it
  // (kNoRootByteOp where none); absent when a root edge is empty or two
  // root edges share a first byte.
  std::optional<RootByteOpStarts> full_walk_root_byte_op_starts;
  std::vector<std::uint32_t> full_walk_token_nodes;  // per token-reaching op, the node
  std::uint16_t full_walk_max_parent_depth = 0;
  std::vector<std::uint16_t> root_layout_classes;      // per root edge
  std::vector<std::uint8_t> root_layout_all_valid_utf8;  // per root edge, 0 or 1

  friend bool operator==(const DynamicMaskTrie&, const DynamicMaskTrie&) = default;
  KESTRUM_RECORD_FIELDS(nodes, edges, edge_bytes, subtree_tokens, walk_edges, full_walk_ops,
                        full_walk_op_edges, full_walk_edge_op_starts, full_walk_root_byte_op_starts,
                        full_walk_token_nodes, full_walk_max_parent_depth, root_layout_classes,
                        root_layout_all_valid_utf8)

  // One root node (no token, no children), no edges, nothing derived.
  static DynamicMaskTrie root_only();

  // The trie of a prefix tree, finalised: same tokens (the prefix tree's
  // token ids become trie token ids), nodes in depth-first preorder, each
  // node's edge block reserved before its descendants', labels stored in
  // post-order; the chain nodes of cut labels (cut_long_labels) follow.
  static DynamicMaskTrie from_vocab_prefix_tree(const VocabPrefixTreeNode& root);
  // Appends a prefix-tree node and its whole subtree; returns its index.
  std::uint32_t flatten_vocab_node(const VocabPrefixTreeNode& node);

  // Recomputes subtree_tokens, the per-node metadata, walk_edges and the
  // full-walk tables from nodes, edges and labels; the root layout arrays
  // are kept. Label longer than kMaxWalkLabel bytes, a path of more than
  // 65,535 edges or a byte length beyond u32 is an internal invariant
  // failure.
  void finalize_subtree_metadata();
  static constexpr std::uint32_t kMaxWalkLabel = 0xFFFF;

  // Cuts every label longer than kMaxWalkLabel bytes into a chain of edges
  // through new token-less nodes of one child each (appended after the
  // existing nodes and edges; nothing else moves), so that a token of
  // 65,536 bytes or more fits the walk tables. The builders call it before
  // finalising.
  void cut_long_labels();

  // The node's child edges. Out of range: internal invariant failure.
  std::span<const DynamicMaskTrieEdge> children(std::uint32_t node) const;

  // The op range of walk edge `e` and its whole subtree.
  std::uint32_t subtree_ops_end(std::uint32_t walk_edge) const {
    return full_walk_edge_op_starts[walk_edges[walk_edge].subtree_end];
  }
};

}  // namespace kestrum::mask_vocab

namespace kestrum {

// Saved as a u64 count (256) and the entries; another count is refused.
template <>
struct RecordCodec<mask_vocab::RootByteOpStarts> {
  template <class Sink>
  static void encode(Sink& s, const mask_vocab::RootByteOpStarts& v) {
    s.write_u64(256);
    for (std::uint32_t e : v.entries) s.write_u32(e);
  }
  static bool decode(RecordDecoder& d, mask_vocab::RootByteOpStarts& v);
  static constexpr std::size_t min_size = 8;
};

}  // namespace kestrum
