// The alias store and the original-token tables: flattening every store
// form, the saved form of the store, token markers, word masks, subtree
// tables and the all-original-token words.
#include <cstdint>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "base/record.h"
#include "mask_vocab/original_token_tables.h"
#include "mask_vocab/token_alias_store.h"

namespace kestrum::mask_vocab {
namespace {

using Packed = std::vector<std::optional<PackedDynamicMaskTokenAliases>>;

DynamicMaskAliasStore packed(Packed p) {
  return DynamicMaskAliasStore::packed(std::make_shared<const Packed>(std::move(p)));
}

TEST(TokenAliasStore, EveryFormFlattensToTheSameCanonicalTables) {
  const DynamicMaskAliasStore forms[] = {
      packed({PackedAliasSingle{7}, std::nullopt, PackedAliasMany{{3, 9}}}),
      DynamicMaskAliasStore::ordered(
          std::make_shared<const std::vector<std::vector<std::uint32_t>>>(std::vector<std::vector<std::uint32_t>>{
              {7}, {}, {3, 9}})),
      DynamicMaskAliasStore::flat(share_u32s({0, 1, 1, 3}), share_u32s({7, 3, 9})),
  };
  for (const DynamicMaskAliasStore& s : forms) {
    EXPECT_EQ(s.token_count(), 3u);
    auto [offsets, tokens] = flatten_canonical_original_tokens(s);
    EXPECT_EQ(*offsets, (std::vector<std::uint32_t>{0, 1, 1, 3}));
    EXPECT_EQ(*tokens, (std::vector<std::uint32_t>{7, 3, 9}));
  }
  // The flat form hands back its own arrays.
  auto [o, t] = flatten_canonical_original_tokens(forms[2]);
  EXPECT_EQ(o.get(), std::get<FlatAliases>(forms[2].form()).offsets.get());
  // The empty store.
  auto [eo, et] = flatten_canonical_original_tokens(DynamicMaskAliasStore());
  EXPECT_EQ(*eo, std::vector<std::uint32_t>{0});
  EXPECT_TRUE(et->empty());
}

TEST(TokenAliasStore, SavedFormRoundTripsAndRefusesUnknownVariants) {
  for (const DynamicMaskAliasStore& s :
       {packed({PackedAliasSingle{7}, std::nullopt, PackedAliasMany{{3, 9}}}),
        DynamicMaskAliasStore::flat(share_u32s({0, 2}), share_u32s({4, 5}))}) {
    const auto enc = encode_record(s);
    auto back = decode_record<DynamicMaskAliasStore>(enc);
    ASSERT_TRUE(back.ok()) << back.error().display();
    EXPECT_EQ(back->value, s);
  }
  // Store variant index 3.
  std::vector<std::uint8_t> bad_store = encode_record(packed({}));
  bad_store[0] = 3;
  auto r1 = decode_record<DynamicMaskAliasStore>(bad_store);
  ASSERT_FALSE(r1.ok());
  EXPECT_EQ(r1.error().message(), "invalid value: integer `3`, expected variant index 0 <= i < 3");
  // Packed element variant index 2: u32 form 2, u64 count 1, option 1, then
  // the element's index.
  std::vector<std::uint8_t> bad_elem = encode_record(packed({PackedAliasSingle{1}}));
  bad_elem[4 + 8 + 1] = 2;
  auto r2 = decode_record<DynamicMaskAliasStore>(bad_elem);
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().message(), "invalid value: integer `2`, expected variant index 0 <= i < 2");
  // A count far beyond the input fails at the end of the input.
  std::vector<std::uint8_t> huge = {2, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0};
  EXPECT_FALSE(decode_record<DynamicMaskAliasStore>(huge).ok());
}

TEST(OriginalTokenTables, MarkersTakeOneWordOrSpill) {
  // Trie tokens: 0 -> {3, 9}, 1 -> {33, 34}, 2 -> {5, 40}, 3 -> {}.
  const std::vector<std::uint32_t> offsets = {0, 2, 4, 6, 6};
  const std::vector<std::uint32_t> tokens = {3, 9, 33, 34, 5, 40};
  std::vector<DynamicMaskTrieNode> nodes(5);
  for (std::uint32_t t = 0; t < 4; ++t) nodes[t + 1].token_id = t;
  const auto markers = build_node_token_markers(nodes, offsets, tokens);
  EXPECT_EQ((*markers)[0], 0u);
  EXPECT_EQ((*markers)[1], 0x208u);
  EXPECT_EQ((*markers)[2], 0x100000006u);
  EXPECT_EQ((*markers)[3], kSpillMarker | 3u);
  EXPECT_EQ((*markers)[4], kSpillMarker | 4u);
  auto [word_offsets, masks] = build_canonical_original_word_masks(offsets, tokens);
  EXPECT_EQ(*word_offsets, (std::vector<std::uint32_t>{0, 1, 2, 4, 4}));
  EXPECT_EQ((*masks)[2], (WordMask{0, 0x20}));
  EXPECT_EQ((*masks)[3], (WordMask{1, 0x100}));
  // Applying every marker sets exactly the aliases.
  std::vector<std::uint32_t> out(2, 0);
  for (std::uint64_t m : *markers) or_token_marker(m, out, *word_offsets, *masks);
  EXPECT_EQ(out, (std::vector<std::uint32_t>{(1u << 3) | (1u << 9) | (1u << 5), (1u << 1) | (1u << 2) | (1u << 8)}));
}

TEST(OriginalTokenTables, GeneralAndSortedWordMasksDifferOnlyInGrouping) {
  const std::vector<std::uint32_t> offsets = {0, 3};
  const std::vector<std::uint32_t> tokens = {40, 3, 41};
  auto [o1, general] = build_canonical_original_word_masks(offsets, tokens);
  auto [o2, sorted] = build_canonical_original_word_masks_sorted(offsets, tokens);
  EXPECT_EQ(*general, (std::vector<WordMask>{{1, 0x300}, {0, 0x8}}));
  EXPECT_EQ(*sorted, (std::vector<WordMask>{{1, 0x100}, {0, 0x8}, {1, 0x200}}));
}

TEST(OriginalTokenTables, SubtreeTablesFollowTheTriesOrder) {
  DynamicMaskTrie trie = DynamicMaskTrie::root_only();
  trie.subtree_tokens = {2, 0, 1};
  const std::vector<std::uint32_t> offsets = {0, 1, 3, 4};
  const std::vector<std::uint32_t> tokens = {10, 11, 12, 13};
  auto [sub_offsets, sub_tokens] = flatten_subtree_original_tokens(trie, offsets, tokens);
  EXPECT_EQ(*sub_offsets, (std::vector<std::uint32_t>{0, 1, 2, 4}));
  EXPECT_EQ(*sub_tokens, (std::vector<std::uint32_t>{13, 10, 11, 12}));
  EXPECT_EQ(*build_all_original_token_words(std::vector<std::uint32_t>{0, 31, 32}),
            (std::vector<std::uint32_t>{0x80000001u, 0x1u}));
  EXPECT_TRUE(build_all_original_token_words({})->empty());
}

}  // namespace
}  // namespace kestrum::mask_vocab
