// Ordered vocabulary artifacts: the canonical shape against the token map
// it comes from, the content key, the process-wide recency list (hits,
// eviction, a key collision), the per-vocabulary path and its shared cells,
// and the proper-prefix-byte candidates against a scan of every token.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mask_vocab/ordered_vocab.h"

namespace kestrum::mask_vocab {
namespace {

using Map = std::vector<std::pair<std::uint32_t, std::span<const std::uint8_t>>>;

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

Map map_of(const std::vector<std::pair<std::uint32_t, std::string>>& tokens) {
  Map m;
  for (const auto& [id, s] : tokens) m.emplace_back(id, bytes(s));
  return m;
}

TEST(OrderedVocab, CanonicalShapeOfATokenMap) {
  const std::vector<std::pair<std::uint32_t, std::string>> tokens = {
      {0, "b"}, {5, "ab"}, {9, "a"}, {12, "b"}, {13, ""}, {14, "a"}};
  const OrderedVocab ov = build_ordered_vocab(map_of(tokens));
  const std::vector<std::vector<std::uint8_t>> want_strings = {{}, {'a'}, {'a', 'b'}, {'b'}};
  EXPECT_EQ(ov.byte_strings, want_strings);
  const std::vector<std::vector<std::uint32_t>> want_ids = {{13}, {9, 14}, {5}, {0, 12}};
  EXPECT_EQ(*ov.token_ids_by_string, want_ids);
  EXPECT_EQ(ov.vocab_len, 15u);
  const OrderedVocab empty = build_ordered_vocab(Map{});
  EXPECT_TRUE(empty.byte_strings.empty());
  EXPECT_EQ(empty.vocab_len, 0u);
  EXPECT_EQ(ordered_vocab_internal::content_key(Map{}), ordered_vocab_internal::ContentKey{});
}

TEST(OrderedVocab, SwitchRules) {
  EXPECT_TRUE(ordered_vocab_internal::cache_switch_rule(nullptr));
  EXPECT_TRUE(ordered_vocab_internal::cache_switch_rule("off"));
  EXPECT_FALSE(ordered_vocab_internal::cache_switch_rule(" FALSE "));
  EXPECT_FALSE(ordered_vocab_internal::cache_switch_rule("0"));
  EXPECT_EQ(ordered_vocab_internal::capacity_rule(nullptr), 4u);
  EXPECT_EQ(ordered_vocab_internal::capacity_rule("+2"), 2u);
  EXPECT_EQ(ordered_vocab_internal::capacity_rule(" 2"), 4u);
  EXPECT_EQ(ordered_vocab_internal::capacity_rule("0"), 0u);
}

// The default capacity (4) in this process.
TEST(OrderedVocab, ProcessCacheKeepsTheMostRecentContents) {
  std::vector<std::vector<std::pair<std::uint32_t, std::string>>> maps;
  for (int k = 0; k < 6; ++k) maps.push_back({{0, "x" + std::to_string(k)}, {3, "y"}});
  auto get = [&](int k) { return get_ordered_vocab_trie_artifacts(map_of(maps[k])); };
  const auto first = get(0);
  EXPECT_EQ(first.second.status, OrderedVocabCacheStatus::Miss);
  const auto again = get(0);
  EXPECT_EQ(again.second.status, OrderedVocabCacheStatus::Hit);
  EXPECT_EQ(again.first.ordered_vocab, first.first.ordered_vocab);
  EXPECT_EQ(again.first.prepared_dynamic_vocab, first.first.prepared_dynamic_vocab) << "copies share their cells";
  for (int k = 1; k <= 3; ++k) EXPECT_EQ(get(k).second.status, OrderedVocabCacheStatus::Miss);
  EXPECT_EQ(get(0).second.status, OrderedVocabCacheStatus::Hit);  // 0 becomes the most recent
  EXPECT_EQ(get(4).second.status, OrderedVocabCacheStatus::Miss);  // evicts 1, the least recent
  EXPECT_EQ(get(0).second.status, OrderedVocabCacheStatus::Hit);
  EXPECT_EQ(get(1).second.status, OrderedVocabCacheStatus::Miss);
  EXPECT_EQ(ordered_vocab_internal::process_cache_size(), 4u);
  const auto line = ordered_vocab_cache_profile_line(get(1).second);
  EXPECT_EQ(line.rfind("[kestrum/profile][ordered_vocab_cache] status=hit probe_ms=", 0), 0u) << line;
  EXPECT_NE(line.find(" cache_entries=4 capacity=4"), std::string::npos) << line;
}

TEST(OrderedVocab, PerVocabularyPathSharesOneRecord) {
  std::vector<Vocab::Pair> pairs;
  for (std::uint32_t i = 0; i < 100; ++i) pairs.push_back({i, std::vector<std::uint8_t>{std::uint8_t('a' + i % 3), std::uint8_t('0' + i % 10), std::uint8_t(i)}});
  const Vocab vocab = Vocab::create(pairs);
  EXPECT_FALSE(prepared_proper_prefix_byte_candidates(vocab, U8Set::from_bytes(std::string_view("a"))).has_value())
      << "never built here";
  const auto first = get_ordered_vocab_trie_artifacts_for_vocab(vocab);
  const auto second = get_ordered_vocab_trie_artifacts_for_vocab(vocab);
  EXPECT_EQ(first.second.status, OrderedVocabCacheStatus::Miss);
  EXPECT_EQ(second.second.status, OrderedVocabCacheStatus::Hit);
  EXPECT_EQ(second.second.cache_entries, 1u);
  EXPECT_EQ(first.first.prepared_dynamic_vocab, second.first.prepared_dynamic_vocab);

  // Candidates against a scan: tokens with a byte of the set before the last.
  int answered = 0;
  for (const std::string set : {"a", "b7", "0", "\x05"}) {
    U8Set s;
    for (char ch : set) s.insert(static_cast<std::uint8_t>(ch));
    std::vector<std::uint32_t> want;
    for (const VocabEntry e : vocab.entries())
      for (std::size_t i = 0; i + 1 < e.bytes.size(); ++i)
        if (s.contains(e.bytes[i])) {
          want.push_back(e.id);
          break;
        }
    const auto got = prepared_proper_prefix_byte_candidates(vocab, s);
    // None is allowed whenever the work bound of max(64, 100 / 4) runs out
    // (always past 64 ids); an answer must be exact.
    if (want.size() > 64) EXPECT_FALSE(got.has_value()) << set;
    if (got) {
      EXPECT_EQ(*got, want) << set;
      ++answered;
    }
  }
  EXPECT_GT(answered, 0);
}

}  // namespace
}  // namespace kestrum::mask_vocab
