// Exact token-bytes comparison. Entry: token_bytes_compare.h.
#include "mask_vocab/token_bytes_compare.h"

#include <tbb/parallel_sort.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <span>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "base/invariant.h"

namespace kestrum::mask_vocab {

namespace {

using Bytes = std::span<const std::uint8_t>;

std::span<const std::uint32_t> range_of(const std::vector<std::uint32_t>& offsets,
                                        const std::vector<std::uint32_t>& tokens, std::size_t k) {
  const std::uint32_t a = offsets[k];
  const std::uint32_t b = offsets[k + 1];
  if (b < a || b > tokens.size()) fail_internal_invariant("canonical original-token range out of order");
  return std::span(tokens).subspan(a, b - a);
}

// Depth-first preorder over the trie with one path buffer; `visit` is
// called at every node carrying a token with the token and the path and
// returns false to stop. True when the walk finished.
template <class Visit>
bool walk_trie(const DynamicMaskTrie& trie, Visit&& visit) {
  struct Frame {
    std::uint32_t next;
    std::size_t path_len;
    std::uint32_t node;
  };
  std::vector<std::uint8_t> path;
  std::vector<Frame> stack{{0, 0, 0}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    const DynamicMaskTrieNode& n = trie.nodes[f.node];
    if (f.next == 0 && n.token_id && !visit(*n.token_id, Bytes(path))) return false;
    if (f.next < n.child_len) {
      const DynamicMaskTrieEdge& e = trie.children(f.node)[f.next++];
      const std::size_t before = path.size();
      if (e.byte_start > trie.edge_bytes.size() || e.byte_len > trie.edge_bytes.size() - e.byte_start ||
          e.child >= trie.nodes.size())
        fail_internal_invariant("dynamic mask trie edge out of range");
      path.insert(path.end(), trie.edge_bytes.begin() + e.byte_start,
                  trie.edge_bytes.begin() + e.byte_start + e.byte_len);
      stack.push_back(Frame{0, before, e.child});
      continue;
    }
    path.resize(f.path_len);
    stack.pop_back();
  }
  return true;
}

bool bytes_equal(Bytes a, Bytes b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

}  // namespace

bool matches_token_bytes_exact(const DynamicMaskVocab& vocab, const TokenBytesMap& token_bytes) {
  const auto& offsets = *vocab.canonical_original_token_offsets;
  const auto& tokens = *vocab.canonical_original_tokens;
  if (tokens.size() != token_bytes.size()) return false;
  const std::size_t trie_tokens = offsets.size() >= 2 ? offsets.size() - 1 : vocab.token_aliases.token_count();
  std::vector<std::uint8_t> seen(trie_tokens, 0);
  if (vocab.trie->nodes.empty()) return trie_tokens == 0;

  if (!vocab.grammar_quotiented) {
    std::vector<std::pair<std::uint32_t, Bytes>> sorted;
    sorted.reserve(token_bytes.size());
    for (const auto& [id, bytes] : token_bytes) sorted.emplace_back(id, Bytes(bytes));
    auto less = [](const std::pair<std::uint32_t, Bytes>& a, const std::pair<std::uint32_t, Bytes>& b) {
      const auto c = std::lexicographical_compare_three_way(a.second.begin(), a.second.end(), b.second.begin(),
                                                            b.second.end());
      return c != 0 ? c < 0 : a.first < b.first;
    };
    if (tbb::this_task_arena::max_concurrency() > 1)
      tbb::parallel_sort(sorted.begin(), sorted.end(), less);
    else
      std::sort(sorted.begin(), sorted.end(), less);
    std::vector<Bytes> token_path;
    std::size_t k = 0;
    for (std::size_t i = 0; i < sorted.size(); ++k) {
      std::size_t j = i + 1;
      while (j < sorted.size() && bytes_equal(sorted[j].second, sorted[i].second)) ++j;
      if (k + 1 >= offsets.size()) return false;
      const auto ids = range_of(offsets, tokens, k);
      if (ids.empty() || ids.size() != j - i) return false;
      for (std::size_t p = 0; p < ids.size(); ++p)
        if (ids[p] != sorted[i + p].first) return false;
      token_path.push_back(sorted[i].second);
      i = j;
    }
    if (k != trie_tokens) return false;
    const bool walked = walk_trie(*vocab.trie, [&](std::uint32_t t, Bytes path) {
      if (t >= trie_tokens || seen[t] || !bytes_equal(token_path[t], path)) return false;
      seen[t] = 1;
      return true;
    });
    return walked && std::find(seen.begin(), seen.end(), 0) == seen.end();
  }

  absl::flat_hash_set<std::uint32_t> ids;
  for (std::uint32_t id : tokens)
    if (!token_bytes.contains(id) || !ids.insert(id).second) return false;
  const bool walked = walk_trie(*vocab.trie, [&](std::uint32_t t, Bytes path) {
    if (t >= trie_tokens || seen[t] || t + 1 >= offsets.size()) return false;
    const auto range = range_of(offsets, tokens, t);
    if (range.empty()) return false;
    const auto it = token_bytes.find(range[0]);
    if (it == token_bytes.end() || !bytes_equal(Bytes(it->second), path)) return false;
    seen[t] = 1;
    return true;
  });
  return walked && std::find(seen.begin(), seen.end(), 0) == seen.end();
}

}  // namespace kestrum::mask_vocab
