// Partitioned token tries. Entry: partitioned_trie.h.
#include "mask_vocab/partitioned_trie.h"

#include <cstdlib>
#include <limits>
#include <string_view>
#include <vector>

#include "base/invariant.h"
#include "base/utf8.h"
#include "vocab/vocab_prefix_tree.h"

namespace kestrum::mask_vocab {

std::optional<std::size_t> utf8_scalar_count(std::span<const std::uint8_t> bytes) {
  const std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::size_t at = 0;
  std::size_t count = 0;
  while (at < s.size()) {
    const Utf8Probe p = probe_utf8(s, at);
    if (p.expected == 0 || p.valid != p.expected) return std::nullopt;
    at += p.expected;
    ++count;
  }
  return count;
}

namespace partitioned_trie_internal {
bool direct_rule(const char* raw) {
  if (raw == nullptr) return true;
  const std::string_view v(raw);
  if (!utf8_scalar_count(std::span(reinterpret_cast<const std::uint8_t*>(v.data()), v.size()))) return true;
  return v == "1" || v == "true";
}
}  // namespace partitioned_trie_internal

namespace {

std::uint32_t u32_len(std::size_t n) {
  if (n > std::numeric_limits<std::uint32_t>::max()) fail_internal_invariant("dynamic mask trie exceeds u32 indexes");
  return static_cast<std::uint32_t>(n);
}

struct Layout {
  std::size_t start = 0;  // first reference after the root token
  std::vector<std::pair<std::size_t, std::size_t>> runs;
};

// Root token, runs of equal class and the two root layout arrays.
Layout lay_out_root(std::span<const PartitionedTokenRef> refs, DynamicMaskTrie& t) {
  Layout l;
  t.nodes.push_back(DynamicMaskTrieNode{});
  if (!refs.empty() && refs[0].bytes.empty()) {
    t.nodes[0].token_id = refs[0].token_id;
    l.start = 1;
  }
  for (std::size_t i = l.start; i < refs.size();) {
    std::size_t j = i;
    bool utf8 = true;
    while (j < refs.size() && refs[j].klass == refs[i].klass) {
      utf8 = utf8 && utf8_scalar_count(refs[j].bytes).has_value();
      ++j;
    }
    l.runs.emplace_back(i, j);
    t.root_layout_classes.push_back(refs[i].klass);
    t.root_layout_all_valid_utf8.push_back(utf8 ? 1 : 0);
    i = j;
  }
  if (!l.runs.empty()) {
    t.nodes[0].first_child = 0;
    t.nodes[0].child_len = u32_len(l.runs.size());
    t.edges.resize(l.runs.size());
  }
  return l;
}

}  // namespace

DynamicMaskTrie from_partitioned_token_refs_direct(std::span<const PartitionedTokenRef> refs) {
  DynamicMaskTrie t;
  if (refs.empty()) {
    t.nodes.push_back(DynamicMaskTrieNode{});
    return t;
  }
  const Layout l = lay_out_root(refs, t);
  std::size_t total_bytes = 0;
  for (const PartitionedTokenRef& r : refs) total_bytes += r.bytes.size();
  t.nodes.reserve(2 * refs.size() + 1);
  t.edges.reserve(2 * refs.size());
  t.edge_bytes.reserve(total_bytes);

  struct Frame {
    bool attach;
    std::size_t s, e;    // build: the range; attach: s is the reference
    std::size_t depth;   // build: bytes already consumed
    std::size_t label;   // label start in the reference's bytes
    std::uint32_t node;  // attach: the node
    std::uint32_t edge;  // the edge to fill
  };
  std::vector<Frame> stack;
  stack.reserve(64);
  for (std::size_t r = l.runs.size(); r-- > 0;)
    stack.push_back(Frame{false, l.runs[r].first, l.runs[r].second, 0, 0, 0, static_cast<std::uint32_t>(r)});
  while (!stack.empty()) {
    const Frame f = stack.back();
    stack.pop_back();
    if (f.attach) {
      const auto bytes = refs[f.s].bytes;
      const std::uint32_t start = u32_len(t.edge_bytes.size());
      t.edge_bytes.insert(t.edge_bytes.end(), bytes.begin() + static_cast<std::ptrdiff_t>(f.label),
                          bytes.begin() + static_cast<std::ptrdiff_t>(f.depth));
      t.edges[f.edge] = DynamicMaskTrieEdge{start, u32_len(f.depth - f.label), f.node};
      continue;
    }
    std::size_t s = f.s;
    std::size_t e = f.e;
    const std::size_t d = f.depth;
    const std::uint32_t node = u32_len(t.nodes.size());
    t.nodes.push_back(DynamicMaskTrieNode{});
    stack.push_back(Frame{true, s, 0, d, f.label, node, f.edge});
    if (refs[s].bytes.size() == d) {
      t.nodes[node].token_id = refs[s].token_id;
      ++s;
    }
    if (s >= e) continue;
    std::size_t k = 1;
    for (std::size_t i = s; i + 1 < e; ++i)
      if (refs[i].bytes[d] != refs[i + 1].bytes[d]) ++k;
    const std::uint32_t first = u32_len(t.edges.size());
    t.edges.resize(t.edges.size() + k);
    t.nodes[node].first_child = first;
    t.nodes[node].child_len = u32_len(k);
    std::size_t group = k;
    while (s < e) {
      const std::uint8_t b = refs[e - 1].bytes[d];
      std::size_t g = e - 1;
      while (g > s && refs[g - 1].bytes[d] == b) --g;
      const auto a = refs[g].bytes;
      const auto z = refs[e - 1].bytes;
      std::size_t p = d + 1;
      const std::size_t shorter = std::min(a.size(), z.size());
      while (p < shorter && a[p] == z[p]) ++p;
      --group;
      stack.push_back(Frame{false, g, e, p, d, 0, first + static_cast<std::uint32_t>(group)});
      e = g;
    }
  }
  t.cut_long_labels();
  t.finalize_subtree_metadata();
  return t;
}

DynamicMaskTrie from_partitioned_token_refs_via_prefix_trees(std::span<const PartitionedTokenRef> refs) {
  DynamicMaskTrie t;
  if (refs.empty()) {
    t.nodes.push_back(DynamicMaskTrieNode{});
    return t;
  }
  const Layout l = lay_out_root(refs, t);
  for (std::size_t r = 0; r < l.runs.size(); ++r) {
    std::vector<VocabPrefixTreeEntry> entries;
    for (std::size_t i = l.runs[r].first; i < l.runs[r].second; ++i)
      entries.push_back(VocabPrefixTreeEntry{refs[i].token_id, refs[i].bytes});
    const VocabPrefixTree tree = VocabPrefixTree::build_presorted(entries);
    DynamicMaskTrie sub;
    sub.flatten_vocab_node(tree.root());
    const std::uint32_t node_base = u32_len(t.nodes.size());
    const std::uint32_t edge_base = u32_len(t.edges.size());
    const std::uint32_t byte_base = u32_len(t.edge_bytes.size());
    for (DynamicMaskTrieNode n : sub.nodes) {
      if (n.child_len > 0) n.first_child += edge_base;
      t.nodes.push_back(n);
    }
    for (DynamicMaskTrieEdge e : sub.edges) {
      e.byte_start += byte_base;
      e.child += node_base;
      t.edges.push_back(e);
    }
    t.edge_bytes.insert(t.edge_bytes.end(), sub.edge_bytes.begin(), sub.edge_bytes.end());
    t.edges[r] = DynamicMaskTrieEdge{u32_len(t.edge_bytes.size()), 0, node_base};
  }
  t.cut_long_labels();
  t.finalize_subtree_metadata();
  return t;
}

DynamicMaskTrie from_partitioned_token_refs(std::span<const PartitionedTokenRef> refs) {
  static const bool direct = partitioned_trie_internal::direct_rule(std::getenv("KESTRUM_DIRECT_FLAT_MASK_TRIE"));
  return direct ? from_partitioned_token_refs_direct(refs) : from_partitioned_token_refs_via_prefix_trees(refs);
}

}  // namespace kestrum::mask_vocab
