#include "artifact/vocab_index_check.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "absl/container/flat_hash_set.h"

namespace kestrum::artifact {

using mask_vocab::DynamicMaskTrie;
using mask_vocab::DynamicMaskTrieEdge;

namespace {

Error broken(const std::string& what) { return Error::serialization("saved dynamic mask vocabulary " + what); }

// Deepest node the derived-table rebuild accepts below the root.
constexpr std::size_t kMaxDepth = 0xFFFE;
constexpr std::uint32_t kMaxLabel = 0xFFFF;

}  // namespace

Result<void> check_saved_dynamic_vocab(const constraint::Constraint& c, const constraint::DynamicMaskVocab& v) {
  if (!v.trie || v.trie->nodes.empty()) return broken("has no trie root");
  const DynamicMaskTrie& trie = *v.trie;
  const std::span<const std::uint32_t> offsets(*v.canonical_original_token_offsets);
  const std::span<const std::uint32_t> ids(*v.canonical_original_tokens);
  const std::size_t trie_tokens = offsets.empty() ? 0 : offsets.size() - 1;

  // Depth-first from the root with an explicit stack, carrying the bytes of
  // the path; each node must be entered once.
  struct Frame {
    std::uint32_t node;
    std::uint32_t next_child;
    std::size_t path_len;  // bytes of `path` up to this node
    std::size_t depth;
  };
  std::vector<std::uint8_t> visited(trie.nodes.size(), 0);
  std::vector<std::uint8_t> token_named(trie_tokens, 0);
  absl::flat_hash_set<std::uint32_t> seen_ids;
  std::vector<std::uint8_t> path;
  std::vector<Frame> stack;
  auto enter = [&](std::uint32_t node, std::size_t path_len, std::size_t depth) -> Result<void> {
    if (visited[node]) return broken("trie is not a tree");
    visited[node] = 1;
    if (path_len > UINT32_MAX) return broken("trie path exceeds 4294967295 bytes");
    if (depth > kMaxDepth) return broken("trie is deeper than 65534 edges");
    const std::optional<std::uint32_t> token = trie.nodes[node].token_id;
    if (token) {
      if (*token >= trie_tokens || token_named[*token]) return broken("trie names a token twice");
      token_named[*token] = 1;
      if (offsets[*token] >= offsets[*token + 1]) return broken("trie token has no token ids");
      for (std::uint32_t i = offsets[*token]; i < offsets[*token + 1]; ++i) {
        const std::uint32_t id = ids[i];
        if (!seen_ids.insert(id).second) return broken("names token id " + std::to_string(id) + " twice");
        const std::optional<constraint::TokenBytesView> bytes = c.token_bytes_for(id);
        if (!bytes || !std::ranges::equal(*bytes, std::span<const std::uint8_t>(path.data(), path_len)))
          return broken("spells token id " + std::to_string(id) + " with other bytes than the token table");
      }
    }
    stack.push_back(Frame{node, 0, path_len, depth});
    return {};
  };
  KESTRUM_TRY_VOID(enter(0, 0, 0));
  while (!stack.empty()) {
    Frame& f = stack.back();
    const auto kids = trie.children(f.node);
    if (f.next_child >= kids.size()) {
      stack.pop_back();
      continue;
    }
    const DynamicMaskTrieEdge& e = kids[f.next_child++];
    if (e.byte_len > kMaxLabel) return broken("trie label exceeds 65535 bytes");
    const std::size_t path_len = f.path_len + e.byte_len;
    const std::size_t depth = f.depth + 1;
    path.resize(f.path_len);
    path.insert(path.end(), trie.edge_bytes.begin() + e.byte_start,
                trie.edge_bytes.begin() + e.byte_start + e.byte_len);
    // `f` is not used past this call (the stack may move).
    KESTRUM_TRY_VOID(enter(e.child, path_len, depth));
  }
  if (std::ranges::find(visited, 0) != visited.end()) return broken("trie has nodes off the tree");
  if (std::ranges::find(token_named, 0) != token_named.end()) return broken("has tokens the trie does not reach");
  std::size_t table_tokens = 0;
  c.for_each_token_bytes([&](std::uint32_t, constraint::TokenBytesView) { ++table_tokens; });
  if (seen_ids.size() != table_tokens) return broken("does not name every token of the token table");

  DynamicMaskTrie rebuilt = trie;
  rebuilt.finalize_subtree_metadata();
  if (!(rebuilt == trie)) return broken("has walk tables that do not match its trie");
  return {};
}

}  // namespace kestrum::artifact
