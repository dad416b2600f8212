// Exact token-bytes comparison: an index built from a token map matches
// that map and no map that differs from it in one entry (a table of
// mutations), grammar-quotiented grouping, and the empty vocabulary.
#include "mask_vocab/token_bytes_compare.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vocab/vocab_prefix_tree.h"

namespace kestrum::mask_vocab {
namespace {

std::vector<std::uint8_t> b(std::string_view s) { return {s.begin(), s.end()}; }

// The index the way a vocabulary becomes one: distinct byte strings in
// byte order as trie tokens, their ids ascending as aliases.
DynamicMaskVocab index_of(const TokenBytesMap& map) {
  std::map<std::vector<std::uint8_t>, std::vector<std::uint32_t>> by_bytes;
  for (const auto& [id, bytes] : map) by_bytes[bytes].push_back(id);
  std::vector<VocabPrefixTree::OwnedEntry> entries;
  std::vector<std::vector<std::uint32_t>> aliases;
  for (const auto& [bytes, ids] : by_bytes) {
    entries.emplace_back(aliases.size(), bytes);
    aliases.push_back(ids);
  }
  const VocabPrefixTree tree = VocabPrefixTree::build_owned(std::move(entries));
  return DynamicMaskVocab::from_alias_store(
      std::make_shared<const DynamicMaskTrie>(DynamicMaskTrie::from_vocab_prefix_tree(tree.root())),
      DynamicMaskAliasStore::ordered(std::make_shared<const std::vector<std::vector<std::uint32_t>>>(aliases)));
}

const TokenBytesMap kMap = {{0, b("a")}, {1, b("ab")}, {2, b("b")}, {3, b("ab")}, {4, b("\xFF")}, {5, b("abc")}};

TEST(TokenBytesCompare, MatchesItsOwnMapAndNoOneEntryChange) {
  const DynamicMaskVocab v = index_of(kMap);
  EXPECT_TRUE(matches_token_bytes_exact(v, kMap));
  const std::vector<std::pair<const char*, std::function<void(TokenBytesMap&)>>> mutations = {
      {"extra entry", [](TokenBytesMap& m) { m[9] = b("z"); }},
      {"missing entry", [](TokenBytesMap& m) { m.erase(5); }},
      {"changed bytes", [](TokenBytesMap& m) { m[5] = b("abd"); }},
      {"swapped bytes", [](TokenBytesMap& m) { std::swap(m[0], m[2]); }},
      {"alias split off", [](TokenBytesMap& m) { m[3] = b("ac"); }},
      {"alias renumbered", [](TokenBytesMap& m) { m[7] = m[3]; m.erase(3); }},
  };
  for (const auto& [name, mutate] : mutations) {
    TokenBytesMap m = kMap;
    mutate(m);
    EXPECT_FALSE(matches_token_bytes_exact(v, m)) << name;
  }
}

TEST(TokenBytesCompare, TrieFaults) {
  // Two nodes carrying one trie token, and a trie token no node carries.
  DynamicMaskVocab v = index_of(kMap);
  DynamicMaskTrie twice = *v.trie;
  std::optional<std::uint32_t>* first = nullptr;
  for (auto& n : twice.nodes)
    if (n.token_id) {
      if (first == nullptr) {
        first = &n.token_id;
      } else {
        n.token_id = **first;
        break;
      }
    }
  DynamicMaskVocab dup = v;
  dup.trie = std::make_shared<const DynamicMaskTrie>(twice);
  EXPECT_FALSE(matches_token_bytes_exact(dup, kMap));
  DynamicMaskTrie dropped = *v.trie;
  for (auto& n : dropped.nodes)
    if (n.token_id == 0u) n.token_id.reset();
  DynamicMaskVocab missing = v;
  missing.trie = std::make_shared<const DynamicMaskTrie>(dropped);
  EXPECT_FALSE(matches_token_bytes_exact(missing, kMap));
}

TEST(TokenBytesCompare, GrammarQuotientedComparesFirstIdsOnly) {
  // Trie token 1 ("b") groups ids 2 and 7 of different bytes.
  const TokenBytesMap map = {{0, b("a")}, {2, b("b")}, {7, b("zz")}};
  std::vector<VocabPrefixTree::OwnedEntry> entries = {{0, b("a")}, {1, b("b")}};
  const VocabPrefixTree tree = VocabPrefixTree::build_owned(std::move(entries));
  DynamicMaskVocab v = DynamicMaskVocab::from_alias_store(
      std::make_shared<const DynamicMaskTrie>(DynamicMaskTrie::from_vocab_prefix_tree(tree.root())),
      DynamicMaskAliasStore::ordered(std::make_shared<const std::vector<std::vector<std::uint32_t>>>(
          std::vector<std::vector<std::uint32_t>>{{0}, {2, 7}})));
  EXPECT_FALSE(matches_token_bytes_exact(v, map));  // not quotiented: bytes must agree
  v.grammar_quotiented = true;
  EXPECT_TRUE(matches_token_bytes_exact(v, map));
  TokenBytesMap other = map;
  other[2] = b("c");  // the first id's bytes no longer spell the path
  EXPECT_FALSE(matches_token_bytes_exact(v, other));
  other = map;
  other.erase(7);
  other[8] = b("zz");  // a grouped id missing from the map
  EXPECT_FALSE(matches_token_bytes_exact(v, other));
}

TEST(TokenBytesCompare, EmptyVocabularyMatchesEmptyMap) {
  const DynamicMaskVocab v = index_of({});
  EXPECT_TRUE(matches_token_bytes_exact(v, {}));
  EXPECT_FALSE(matches_token_bytes_exact(v, {{0, b("a")}}));
}

}  // namespace
}  // namespace kestrum::mask_vocab
