// DynamicMaskTrie construction and finalisation. Entry: dynamic_mask_trie.h.
#include "mask_vocab/dynamic_mask_trie.h"

#include <algorithm>
#include <limits>
#include <string>

#include "base/invariant.h"

namespace kestrum {

bool RecordCodec<mask_vocab::RootByteOpStarts>::decode(RecordDecoder& d,
                                                       mask_vocab::RootByteOpStarts& v) {
  std::uint64_t n = 0;
  if (!d.read_count(n)) return false;
  if (n != 256) return d.fail("expected 256 root-byte entries, got " + std::to_string(n));
  for (std::uint32_t& e : v.entries) {
    auto x = d.reader().read_u32();
    if (!x) return d.fail_eof();
    e = *x;
  }
  return true;
}

}  // namespace kestrum

namespace kestrum::mask_vocab {

namespace {

std::uint32_t to_u32_len(std::size_t n) {
  if (n > std::numeric_limits<std::uint32_t>::max())
    fail_internal_invariant("dynamic mask trie token byte length exceeds u32");
  return static_cast<std::uint32_t>(n);
}

}  // namespace

DynamicMaskTrie DynamicMaskTrie::root_only() {
  DynamicMaskTrie t;
  t.nodes.emplace_back();
  return t;
}

std::span<const DynamicMaskTrieEdge> DynamicMaskTrie::children(std::uint32_t node) const {
  if (node >= nodes.size()) fail_internal_invariant("dynamic mask trie node index out of range");
  const DynamicMaskTrieNode& n = nodes[node];
  if (n.child_len == 0) return {};
  if (n.first_child > edges.size() || n.child_len > edges.size() - n.first_child)
    fail_internal_invariant("dynamic mask trie child range outside the edges");
  return std::span<const DynamicMaskTrieEdge>(edges).subspan(n.first_child, n.child_len);
}

std::uint32_t DynamicMaskTrie::flatten_vocab_node(const VocabPrefixTreeNode& top) {
  // Explicit stack: a frame per prefix-tree node whose children are being
  // appended. A child's label goes to `edge_bytes` once its whole subtree is
  // done, so labels land in post-order, as the recursive form would leave
  // them.
  struct Frame {
    const VocabPrefixTreeNode* node;
    std::uint32_t first_edge;
    std::size_t next_child;
  };
  auto push_node = [&](const VocabPrefixTreeNode& p) -> std::uint32_t {
    DynamicMaskTrieNode n;
    if (p.has_token()) n.token_id = static_cast<std::uint32_t>(p.token_id());
    nodes.push_back(n);
    return to_u32_len(nodes.size() - 1);
  };
  auto open = [&](const VocabPrefixTreeNode& p, std::uint32_t index, std::vector<Frame>& stack) {
    const std::size_t k = p.children().size();
    if (k == 0) return;
    const std::uint32_t c = to_u32_len(edges.size());
    edges.resize(edges.size() + k);
    nodes[index].first_child = c;
    nodes[index].child_len = to_u32_len(k);
    stack.push_back(Frame{&p, c, 0});
  };
  const std::uint32_t root_index = push_node(top);
  std::vector<Frame> stack;
  std::vector<std::uint32_t> child_index;  // per frame, the node of the open child
  open(top, root_index, stack);
  child_index.resize(stack.size());
  while (!stack.empty()) {
    Frame& f = stack.back();
    const auto kids = f.node->children();
    if (f.next_child > 0) {
      // The child opened last is complete: store its label and edge.
      const std::size_t i = f.next_child - 1;
      const VocabPrefixTreeNode& child = kids[i];
      const auto prefix = child.prefix();
      const std::size_t parent_len = f.node->prefix_length();
      if (prefix.size() < parent_len) fail_internal_invariant("prefix-tree child shorter than its parent");
      const std::uint32_t start = to_u32_len(edge_bytes.size());
      edge_bytes.insert(edge_bytes.end(), prefix.begin() + static_cast<std::ptrdiff_t>(parent_len),
                        prefix.end());
      edges[f.first_edge + i] = DynamicMaskTrieEdge{start, to_u32_len(prefix.size() - parent_len),
                                                    child_index[stack.size() - 1]};
    }
    if (f.next_child == kids.size()) {
      stack.pop_back();
      child_index.pop_back();
      continue;
    }
    const VocabPrefixTreeNode& child = kids[f.next_child++];
    const std::uint32_t m = push_node(child);
    child_index[stack.size() - 1] = m;
    const std::size_t before = stack.size();
    open(child, m, stack);
    if (stack.size() > before) child_index.push_back(0);
  }
  return root_index;
}

DynamicMaskTrie DynamicMaskTrie::from_vocab_prefix_tree(const VocabPrefixTreeNode& root) {
  // One sequential build: the parallel per-root-child build gives the very
  // same layout, and the run-time preparation (the only caller on the hot
  // side) builds its trie from sorted entries instead.
  DynamicMaskTrie t;
  t.flatten_vocab_node(root);
  t.cut_long_labels();
  t.finalize_subtree_metadata();
  return t;
}

void DynamicMaskTrie::cut_long_labels() {
  // Edges appended here are looked at in turn. A label outside the edge
  // bytes is left for finalisation to report.
  for (std::size_t i = 0; i < edges.size(); ++i) {
    const DynamicMaskTrieEdge e = edges[i];
    if (e.byte_len <= kMaxWalkLabel || std::uint64_t{e.byte_start} + e.byte_len > edge_bytes.size()) continue;
    const std::uint32_t middle = to_u32_len(nodes.size());
    DynamicMaskTrieNode n;
    n.first_child = to_u32_len(edges.size());
    n.child_len = 1;
    nodes.push_back(n);
    edges[i] = DynamicMaskTrieEdge{e.byte_start, kMaxWalkLabel, middle};
    edges.push_back(DynamicMaskTrieEdge{e.byte_start + kMaxWalkLabel, e.byte_len - kMaxWalkLabel, e.child});
  }
}

void DynamicMaskTrie::finalize_subtree_metadata() {
  subtree_tokens.clear();
  subtree_tokens.reserve(nodes.size());
  walk_edges.clear();
  walk_edges.reserve(edges.size());
  full_walk_ops.clear();
  full_walk_op_edges.clear();
  full_walk_edge_op_starts.clear();
  full_walk_token_nodes.clear();
  full_walk_root_byte_op_starts.reset();
  full_walk_max_parent_depth = 0;
  if (nodes.empty()) return;

  // Metadata pass, depth first with an explicit stack: a frame is entered
  // (prefix length, own token), then gathers its children's results.
  struct MetaFrame {
    std::uint32_t node;
    std::uint32_t prefix;
    std::uint32_t next_child;
    std::uint32_t token_start;
    ByteWords bytes;
    ByteWords first;
    std::uint32_t max_len;
  };
  auto enter = [&](std::uint32_t n, std::uint32_t p, std::vector<MetaFrame>& st) {
    nodes[n].prefix_byte_len = p;
    const std::uint32_t s = to_u32_len(subtree_tokens.size());
    if (nodes[n].token_id) subtree_tokens.push_back(*nodes[n].token_id);
    st.push_back(MetaFrame{n, p, 0, s, ByteWords{}, ByteWords{}, 0});
  };
  std::vector<MetaFrame> meta;
  enter(0, 0, meta);
  while (!meta.empty()) {
    MetaFrame& f = meta.back();
    const auto kids = children(f.node);
    if (f.next_child < kids.size()) {
      const DynamicMaskTrieEdge& e = kids[f.next_child++];
      if (e.byte_start > edge_bytes.size() || e.byte_len > edge_bytes.size() - e.byte_start)
        fail_internal_invariant("dynamic mask trie label outside the edge bytes");
      if (e.child >= nodes.size()) fail_internal_invariant("dynamic mask trie edge child out of range");
      for (std::uint32_t i = 0; i < e.byte_len; ++i) byte_words_set(f.bytes, edge_bytes[e.byte_start + i]);
      if (std::uint64_t{f.prefix} + e.byte_len > std::numeric_limits<std::uint32_t>::max())
        fail_internal_invariant("dynamic mask trie token byte length exceeds u32");
      enter(e.child, f.prefix + e.byte_len, meta);
      continue;
    }
    DynamicMaskTrieNode& n = nodes[f.node];
    n.subtree_token_start = f.token_start;
    n.subtree_token_end = to_u32_len(subtree_tokens.size());
    n.subtree_bytes = f.bytes;
    n.subtree_first_bytes = f.first;
    n.subtree_max_byte_len = f.max_len;
    const MetaFrame done = f;
    meta.pop_back();
    if (meta.empty()) break;
    // Fold the finished child into its parent through the edge just taken.
    MetaFrame& parent = meta.back();
    const DynamicMaskTrieEdge& e = children(parent.node)[parent.next_child - 1];
    byte_words_union(parent.bytes, done.bytes);
    if (e.byte_len == 0) {
      byte_words_union(parent.first, done.first);
    } else {
      byte_words_set(parent.first, edge_bytes[e.byte_start]);
    }
    if (std::uint64_t{done.max_len} + e.byte_len > std::numeric_limits<std::uint32_t>::max())
      fail_internal_invariant("dynamic mask trie token byte length exceeds u32");
    parent.max_len = std::max(parent.max_len, done.max_len + e.byte_len);
  }

  // Walk-edge pass: edges in depth-first preorder, each closed with the
  // extent of its subtree once the subtree is done.
  struct WalkFrame {
    std::uint32_t node;
    std::uint16_t depth;
    std::uint32_t next_child;
    std::uint32_t open_edge;  // walk edge whose subtree this frame lists
  };
  std::vector<WalkFrame> walk;
  walk.push_back(WalkFrame{0, 0, 0, 0xFFFFFFFFu});
  while (!walk.empty()) {
    WalkFrame& f = walk.back();
    const auto kids = children(f.node);
    if (f.next_child < kids.size()) {
      const DynamicMaskTrieEdge& e = kids[f.next_child++];
      if (e.byte_len > kMaxWalkLabel) fail_internal_invariant("dynamic mask trie radix edge exceeds u16 length");
      walk_edges.push_back(DynamicMaskTrieWalkEdge{e.byte_start, e.child, 0,
                                                   static_cast<std::uint16_t>(e.byte_len), f.depth});
      const std::uint32_t w = to_u32_len(walk_edges.size() - 1);
      if (f.depth == 0xFFFF) fail_internal_invariant("dynamic mask trie depth exceeds u16");
      const auto d = static_cast<std::uint16_t>(f.depth + 1);
      walk.push_back(WalkFrame{e.child, d, 0, w});
      continue;
    }
    if (f.open_edge != 0xFFFFFFFFu) walk_edges[f.open_edge].subtree_end = to_u32_len(walk_edges.size());
    walk.pop_back();
  }

  for (const DynamicMaskTrieWalkEdge& w : walk_edges)
    full_walk_max_parent_depth = std::max(full_walk_max_parent_depth, w.parent_depth);
  const std::size_t ops = std::max(edge_bytes.size(), walk_edges.size());
  full_walk_ops.reserve(ops);
  full_walk_op_edges.reserve(ops);
  full_walk_edge_op_starts.reserve(walk_edges.size() + 1);
  full_walk_token_nodes.reserve(walk_edges.size());
  for (std::uint32_t e = 0; e < walk_edges.size(); ++e) {
    const DynamicMaskTrieWalkEdge& w = walk_edges[e];
    const std::uint32_t d = std::uint32_t{w.parent_depth} << 8;
    const bool token = nodes[w.child].token_id.has_value();
    full_walk_edge_op_starts.push_back(to_u32_len(full_walk_ops.size()));
    const std::uint32_t L = w.byte_len;
    auto push = [&](std::uint32_t meta) {
      full_walk_ops.push_back(DynamicMaskTrieFullWalkOp{meta});
      full_walk_op_edges.push_back(e);
    };
    if (L == 0) {
      push(d | (token ? 0x0E000000u : 0x06000000u));
    } else if (L == 1) {
      push(d | edge_bytes[w.byte_start] | (token ? 0x0F000000u : 0x07000000u));
    } else {
      push(d | edge_bytes[w.byte_start] | 0x03000000u);
      for (std::uint32_t i = 1; i + 1 < L; ++i) push(d | edge_bytes[w.byte_start + i] | 0x01000000u);
      push(d | edge_bytes[w.byte_start + L - 1] | (token ? 0x0D000000u : 0x05000000u));
    }
    if (token) full_walk_token_nodes.push_back(w.child);
  }
  full_walk_edge_op_starts.push_back(to_u32_len(full_walk_ops.size()));

  RootByteOpStarts table;
  table.entries.fill(kNoRootByteOp);
  for (std::uint32_t i = 0; i < walk_edges.size(); ++i) {
    const DynamicMaskTrieWalkEdge& w = walk_edges[i];
    if (w.parent_depth != 0) continue;
    if (w.byte_len == 0) return;
    const std::uint8_t b = edge_bytes[w.byte_start];
    if (table.entries[b] != kNoRootByteOp) return;
    table.entries[b] = full_walk_edge_op_starts[i];
  }
  full_walk_root_byte_op_starts = table;
}

}  // namespace kestrum::mask_vocab
