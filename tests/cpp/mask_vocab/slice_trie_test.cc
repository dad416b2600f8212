// Slice tries on a vocabulary record: installation (markers and subtree
// tables checked against the aliases of the tokens they stand for), the
// first-byte set against a brute force over members, the saved form, the
// master-slice classification into admitted-token masks, and the
// constructors from ordered alias tables against the plain constructor.
#include "mask_vocab/slice_trie.h"

#include <tbb/task_arena.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/invariant.h"
#include "mask_vocab/dynamic_mask_vocab.h"
#include "mask_vocab/partitioned_trie.h"
#include "vocab/vocab_prefix_tree.h"

namespace kestrum::mask_vocab {
namespace {

std::vector<std::uint8_t> b(std::string_view s) { return {s.begin(), s.end()}; }

// Trie tokens 0.. spell `strings` (ascending); trie token k has aliases
// `aliases[k]`.
struct Fixture {
  std::vector<std::string> strings;
  std::vector<std::vector<std::uint32_t>> aliases;
  DynamicMaskVocab vocab;
};

Fixture fixture() {
  Fixture f;
  f.strings = {"  ", "a", "ab", "abc", "b", "\n", "x\"y"};
  std::sort(f.strings.begin(), f.strings.end());
  // Token 0 has aliases in two words (a spill marker); the others one or two.
  for (std::size_t k = 0; k < f.strings.size(); ++k)
    f.aliases.push_back(k == 0 ? std::vector<std::uint32_t>{3, 40} : std::vector<std::uint32_t>{static_cast<std::uint32_t>(5 + k)});
  f.aliases[2].push_back(70);
  std::vector<VocabPrefixTree::OwnedEntry> entries;
  for (std::size_t k = 0; k < f.strings.size(); ++k) entries.emplace_back(k, b(f.strings[k]));
  const VocabPrefixTree tree = VocabPrefixTree::build_owned(std::move(entries));
  f.vocab = DynamicMaskVocab::from_alias_store(
      std::make_shared<const DynamicMaskTrie>(DynamicMaskTrie::from_vocab_prefix_tree(tree.root())),
      DynamicMaskAliasStore::ordered(std::make_shared<const std::vector<std::vector<std::uint32_t>>>(f.aliases)));
  return f;
}

std::shared_ptr<const VocabPartitionDfa> dfa(std::string_view regex) {
  auto r = VocabPartitionDfa::compile_byte_regex("test", regex);
  if (!r.ok()) {
    ADD_FAILURE() << r.error().display();
    return nullptr;
  }
  return std::make_shared<const VocabPartitionDfa>(std::move(r).value());
}

// A slice of the fixture's tokens that `regex` accepts, classed 0.
DynamicMaskSliceDescription slice_of(const Fixture& f, std::uint32_t cache_id, std::string_view regex) {
  DynamicMaskSliceDescription d;
  d.cache_id = cache_id;
  d.dfa = dfa(regex);
  std::vector<PartitionedTokenRef> refs;
  for (std::size_t k = 0; k < f.strings.size(); ++k)
    if (d.dfa->matches(b(f.strings[k])))
      refs.push_back({0, static_cast<std::uint32_t>(k),
                      {reinterpret_cast<const std::uint8_t*>(f.strings[k].data()), f.strings[k].size()}});
  d.trie = std::make_shared<const DynamicMaskTrie>(from_partitioned_token_refs(refs));
  d.slice_original_token_words = share_u32s({1, 2, 3});
  d.slice_token_bytes = U8Set::from_bytes(std::string_view("ab"));
  d.slice_max_token_byte_len = 3;
  return d;
}

// The set bits of a word array.
std::set<std::uint32_t> bits(const std::vector<std::uint32_t>& words) {
  std::set<std::uint32_t> out;
  for (std::uint32_t w = 0; w < words.size(); ++w)
    for (std::uint32_t i = 0; i < 32; ++i)
      if ((words[w] >> i) & 1u) out.insert(w * 32 + i);
  return out;
}

TEST(SliceTrie, InstalledTablesGiveEachTokensAliases) {
  Fixture f = fixture();
  f.vocab.set_llg_slice_leftovers({slice_of(f, 7, "[ab]+"), slice_of(f, 9, "[ \\n]+")});
  const auto& slices = *f.vocab.llg_slice_leftovers;
  ASSERT_EQ(slices.size(), 2u);
  EXPECT_EQ(slices[0]->cache_id, 7u);
  EXPECT_EQ(slices[1]->cache_id, 9u);
  EXPECT_TRUE(f.vocab.llg_master_residual_ops->empty());
  for (const auto& s : slices) {
    EXPECT_FALSE(s->first_bytes_computed());
    const DynamicMaskTrie& t = *s->trie;
    // Each full-walk marker ORs exactly its node's token's aliases.
    ASSERT_EQ(s->full_walk_token_markers->size(), t.full_walk_token_nodes.size());
    for (std::size_t i = 0; i < t.full_walk_token_nodes.size(); ++i) {
      std::vector<std::uint32_t> out(4, 0);
      or_token_marker((*s->full_walk_token_markers)[i], out, *f.vocab.canonical_original_word_offsets,
                      *f.vocab.canonical_original_word_masks);
      const std::uint32_t k = *t.nodes[t.full_walk_token_nodes[i]].token_id;
      EXPECT_EQ(bits(out), std::set<std::uint32_t>(f.aliases[k].begin(), f.aliases[k].end())) << f.strings[k];
    }
    // Per node, the subtree run holds the aliases of every token below.
    for (const DynamicMaskTrieNode& n : t.nodes) {
      std::multiset<std::uint32_t> want;
      for (std::uint32_t p = n.subtree_token_start; p < n.subtree_token_end; ++p)
        for (std::uint32_t a : f.aliases[t.subtree_tokens[p]]) want.insert(a);
      const auto& off = *s->subtree_original_token_offsets;
      std::multiset<std::uint32_t> got((*s->subtree_original_tokens).begin() + off[n.subtree_token_start],
                                       (*s->subtree_original_tokens).begin() + off[n.subtree_token_end]);
      EXPECT_EQ(got, want);
    }
  }
  // The whitespace slice holds "  " (aliases in two words: a spill marker)
  // and "\n".
  EXPECT_EQ(slices[1]->trie->subtree_tokens.size(), 2u);
  bool spill = false;
  for (std::uint64_t m : *slices[1]->full_walk_token_markers) spill = spill || (m & kSpillMarker) != 0;
  EXPECT_TRUE(spill);

  // A copy made before a second installation keeps the first list.
  const DynamicMaskVocab before = f.vocab;
  f.vocab.set_llg_slice_leftovers({});
  EXPECT_TRUE(f.vocab.llg_slice_leftovers->empty());
  EXPECT_EQ(before.llg_slice_leftovers->size(), 2u);
  const DynamicMaskVocab fresh = DynamicMaskVocab::fresh_runtime_instance(before);
  EXPECT_EQ(fresh.llg_slice_leftovers.get(), before.llg_slice_leftovers.get());

  f.vocab.set_llg_master_admitted_words(0, {{1}, {2}});
  EXPECT_EQ(f.vocab.llg_master_max_safe_chars, 0);
  EXPECT_EQ(f.vocab.llg_master_admitted_words->size(), 2u);
  f.vocab.set_llg_master_admitted_words(3, {});
  EXPECT_EQ(f.vocab.llg_master_max_safe_chars, 3);
  EXPECT_TRUE(f.vocab.llg_master_admitted_words->empty());
}

TEST(SliceTrie, FirstBytesAgreeWithMembers) {
  // A byte is a first byte exactly when some member starts with it; the
  // members are found by enumerating strings over the relevant bytes.
  const std::string alphabet = "abxy \n";
  std::vector<std::string> strings{""};
  for (std::size_t i = 0; i < strings.size(); ++i)
    if (strings[i].size() < 4)
      for (char c : alphabet) strings.push_back(strings[i] + c);
  for (const char* regex : {"[ab]+", "a(x|y)*b", "x", "[^a]+", "(ab)|(ba)", "[\\x00-\\xff]+"}) {
    auto d = VocabPartitionDfa::compile_byte_regex("t", regex);
    if (!d.ok()) continue;
    std::set<std::uint8_t> want;
    for (const std::string& s : strings)
      if (!s.empty() && d.value().matches(b(s))) want.insert(static_cast<std::uint8_t>(s[0]));
    const U8Set got = slice_first_bytes(d.value());
    for (char c : alphabet) EXPECT_EQ(got.contains(static_cast<std::uint8_t>(c)), want.count(c) > 0) << regex << " " << c;
  }
  const auto all = dfa("[\\x00-\\xff]+");
  EXPECT_TRUE(slice_first_bytes(*all).is_full());
  // A start state that is dead on every byte.
  VocabPartitionDfa dead;
  dead.class_count = 1;
  dead.transitions = {1, 1};
  dead.accepting = {0, 0};
  dead.can_reach_accepting = {0, 0};
  EXPECT_TRUE(slice_first_bytes(dead).is_empty());
}

TEST(SliceTrie, SavedFormRoundTripsAndRefusesDamage) {
  Fixture f = fixture();
  f.vocab.set_llg_slice_leftovers({slice_of(f, 7, "[ab]+")});
  const DynamicMaskSliceTrie& s = *(*f.vocab.llg_slice_leftovers)[0];
  ByteWriter w;
  write_slice_trie(w, s);
  const std::vector<std::uint8_t> bytes = w.take();
  {
    RecordDecoder d(bytes);
    auto back = read_slice_trie(d, f.strings.size());
    ASSERT_TRUE(back.ok()) << back.error().display();
    EXPECT_TRUE(back.value()->same_fields(s));
    EXPECT_EQ(d.position(), bytes.size());
    EXPECT_FALSE(back.value()->first_bytes_computed());
    EXPECT_EQ(back.value()->first_bytes(), s.first_bytes());
  }
  // A slice without a trie of its own (the root-only trie) round-trips too.
  {
    DynamicMaskSliceTrie empty(s);
    empty.trie = std::make_shared<const DynamicMaskTrie>(DynamicMaskTrie::root_only());
    empty.full_walk_token_markers = std::make_shared<const std::vector<std::uint64_t>>();
    empty.subtree_original_token_offsets = share_u32s({0});
    empty.subtree_original_tokens = share_u32s({});
    ByteWriter we;
    write_slice_trie(we, empty);
    const std::vector<std::uint8_t> eb = we.take();
    RecordDecoder d(eb);
    auto back = read_slice_trie(d, f.strings.size());
    ASSERT_TRUE(back.ok()) << back.error().display();
    EXPECT_TRUE(back.value()->same_fields(empty));
  }
  // A transition to a state the automaton does not have is refused.
  {
    DynamicMaskSliceTrie bad(s);
    auto d2 = std::make_shared<VocabPartitionDfa>(*s.dfa);
    d2->transitions[0] = static_cast<std::uint32_t>(d2->accepting.size());
    bad.dfa = d2;
    ByteWriter wb;
    write_slice_trie(wb, bad);
    const std::vector<std::uint8_t> bb = wb.take();
    RecordDecoder d(bb);
    EXPECT_FALSE(read_slice_trie(d, f.strings.size()).ok());
  }
  // Too few trie tokens for the slice's ids, and every truncation.
  {
    RecordDecoder d(bytes);
    EXPECT_FALSE(read_slice_trie(d, 2).ok());
  }
  for (std::size_t cut = 0; cut < bytes.size(); cut += 7) {
    RecordDecoder d(std::span<const std::uint8_t>(bytes).first(cut));
    EXPECT_FALSE(read_slice_trie(d, f.strings.size()).ok()) << cut;
  }
}

// A master slice over the fixture whose root classes are the given values
// per trie token (0xFFFF: not in the slice).
std::shared_ptr<const DynamicMaskSliceTrie> master(const Fixture& f, const std::vector<std::uint16_t>& klass) {
  std::vector<std::pair<std::uint16_t, std::uint32_t>> order;
  for (std::uint32_t k = 0; k < klass.size(); ++k)
    if (klass[k] != 0xFFFF) order.emplace_back(klass[k], k);
  std::sort(order.begin(), order.end(), [&](const auto& x, const auto& y) {
    return x.first != y.first ? x.first < y.first : f.strings[x.second] < f.strings[y.second];
  });
  std::vector<PartitionedTokenRef> refs;
  for (const auto& [c, k] : order)
    refs.push_back({c, k, {reinterpret_cast<const std::uint8_t*>(f.strings[k].data()), f.strings[k].size()}});
  auto s = std::make_shared<DynamicMaskSliceTrie>();
  s->cache_id = kMasterSliceId;
  s->trie = std::make_shared<const DynamicMaskTrie>(from_partitioned_token_refs(refs));
  return s;
}

TEST(SliceTrie, MasterSliceClassifiesAdmittedWords) {
  const Fixture f = fixture();
  const auto alias_store = f.vocab.token_aliases;
  // Levels 1 and 3, no level 2; token 1 flagged at level 0; token 4 flagged at level 3.
  const std::vector<std::uint16_t> klass = {0, 0x8000, 1, 3, 0x8003, 1, 0};
  std::vector<std::shared_ptr<const DynamicMaskSliceTrie>> slices{master(f, klass)};
  const DynamicMaskVocab v = DynamicMaskVocab::from_alias_store_with_slices(f.vocab.trie, alias_store, slices);
  ASSERT_EQ(v.llg_master_max_safe_chars, 3);
  ASSERT_EQ(v.llg_master_admitted_words->size(), 8u);
  EXPECT_TRUE(v.llg_slice_leftovers->empty());
  auto aliases_where = [&](auto pred) {
    std::set<std::uint32_t> out;
    for (std::size_t k = 0; k < klass.size(); ++k)
      if (pred(klass[k])) out.insert(f.aliases[k].begin(), f.aliases[k].end());
    return out;
  };
  for (std::uint32_t j = 0; j <= 3; ++j) {
    const auto level = [&](std::uint16_t c) { return (c & 0x7FFF) >= 1 && (c & 0x7FFF) <= j; };
    EXPECT_EQ(bits((*v.llg_master_admitted_words)[2 * j]), aliases_where(level)) << j;
    EXPECT_EQ(bits((*v.llg_master_admitted_words)[2 * j + 1]),
              aliases_where([&](std::uint16_t c) { return level(c) || (c & 0x8000); }))
        << j;
  }
  // The classification's word tables equal the plain build.
  EXPECT_EQ(*v.canonical_original_word_offsets, *f.vocab.canonical_original_word_offsets);
  EXPECT_EQ(*v.canonical_original_word_masks, *f.vocab.canonical_original_word_masks);

  // Inconsistent or incomplete classifications are ignored.
  const std::vector<std::vector<std::uint16_t>> ignored = {
      {0, 0, 1, 3, 3, 1, 0xFFFF},  // token 6 uncovered
  };
  for (const auto& k : ignored) {
    std::vector<std::shared_ptr<const DynamicMaskSliceTrie>> s{master(f, k)};
    const DynamicMaskVocab w = DynamicMaskVocab::from_alias_store_with_slices(f.vocab.trie, alias_store, s);
    EXPECT_EQ(w.llg_master_max_safe_chars, 0);
    EXPECT_TRUE(w.llg_master_admitted_words->empty());
  }
  // Root classes shorter than the root's edges.
  auto short_classes = std::make_shared<DynamicMaskSliceTrie>(*master(f, klass));
  DynamicMaskTrie t = *short_classes->trie;
  t.root_layout_classes.pop_back();
  short_classes->trie = std::make_shared<const DynamicMaskTrie>(t);
  std::vector<std::shared_ptr<const DynamicMaskSliceTrie>> s{short_classes};
  EXPECT_TRUE(DynamicMaskVocab::from_alias_store_with_slices(f.vocab.trie, alias_store, s)
                  .llg_master_admitted_words->empty());
  // Without a master slice: nothing.
  EXPECT_TRUE(DynamicMaskVocab::from_alias_store_with_slices(f.vocab.trie, alias_store, {})
                  .llg_master_admitted_words->empty());
}

void expect_same_tables(const DynamicMaskVocab& a, const DynamicMaskVocab& b) {
  EXPECT_EQ(*a.canonical_original_token_offsets, *b.canonical_original_token_offsets);
  EXPECT_EQ(*a.canonical_original_tokens, *b.canonical_original_tokens);
  EXPECT_EQ(*a.node_token_markers, *b.node_token_markers);
  EXPECT_EQ(*a.full_walk_token_markers, *b.full_walk_token_markers);
  EXPECT_EQ(*a.subtree_original_token_offsets, *b.subtree_original_token_offsets);
  EXPECT_EQ(*a.subtree_original_tokens_table, *b.subtree_original_tokens_table);
  EXPECT_EQ(*a.all_original_token_words, *b.all_original_token_words);
  // The sorted word-mask build may merge differently only for unsorted
  // aliases; these are sorted, so the tables are equal.
  EXPECT_EQ(*a.canonical_original_word_offsets, *b.canonical_original_word_offsets);
  EXPECT_EQ(*a.canonical_original_word_masks, *b.canonical_original_word_masks);
  EXPECT_TRUE(a.initialized && b.initialized);
}

TEST(OrderedAliasConstruction, AgreesWithThePlainConstructorSequentialAndJoined) {
  // 5000 trie tokens of one alias each, some with two: past the join's
  // threshold.
  std::vector<VocabPrefixTree::OwnedEntry> entries;
  std::vector<std::vector<std::uint32_t>> aliases;
  for (std::uint32_t k = 0; k < 5000; ++k) {
    std::string s = std::to_string(100000 + k);
    entries.emplace_back(k, b(s));
    aliases.push_back(k % 7 == 0 ? std::vector<std::uint32_t>{k, 6000 + k} : std::vector<std::uint32_t>{k});
  }
  const VocabPrefixTree tree = VocabPrefixTree::build_owned(std::move(entries));
  auto trie = std::make_shared<const DynamicMaskTrie>(DynamicMaskTrie::from_vocab_prefix_tree(tree.root()));
  auto shared = std::make_shared<const std::vector<std::vector<std::uint32_t>>>(aliases);
  const DynamicMaskVocab plain = DynamicMaskVocab::from_alias_store(trie, DynamicMaskAliasStore::ordered(shared));
  const DynamicMaskVocab joined =
      DynamicMaskVocab::from_materialized_ordered_with_all_original_token_words(trie, shared, nullptr);
  tbb::task_arena one(1);
  DynamicMaskVocab sequential;
  one.execute([&] {
    sequential = DynamicMaskVocab::from_materialized_ordered_with_all_original_token_words(trie, shared, nullptr);
  });
  expect_same_tables(plain, joined);
  expect_same_tables(plain, sequential);
  // Sorted strings make the subtree order the identity: the subtree tables
  // are the canonical arrays themselves.
  EXPECT_EQ(joined.subtree_original_tokens_table.get(), joined.canonical_original_tokens.get());
  // A given all-original-token words array is used as given.
  auto words = share_u32s({42});
  EXPECT_EQ(DynamicMaskVocab::from_materialized_ordered_with_all_original_token_words(trie, shared, words)
                .all_original_token_words.get(),
            words.get());
  EXPECT_TRUE(DynamicMaskVocab::fresh_runtime_instance(joined).initialized);
}

TEST(OrderedAliasConstruction, FlatOrderedSharesAndChecksItsArrays) {
  const Fixture f = fixture();
  auto [offsets, tokens] = flatten_canonical_original_tokens(f.vocab.token_aliases);
  const DynamicMaskVocab v = DynamicMaskVocab::from_materialized_flat_ordered(f.vocab.trie, offsets, tokens);
  EXPECT_EQ(v.canonical_original_tokens.get(), tokens.get());
  EXPECT_TRUE(std::holds_alternative<FlatAliases>(v.token_aliases.form()));
  expect_same_tables(v, f.vocab);
  // A non-identity subtree order gets its own subtree tables.
  DynamicMaskTrie permuted = *f.vocab.trie;
  std::swap(permuted.subtree_tokens[0], permuted.subtree_tokens[1]);
  const DynamicMaskVocab p = DynamicMaskVocab::from_materialized_flat_ordered(
      std::make_shared<const DynamicMaskTrie>(permuted), offsets, tokens);
  EXPECT_NE(p.subtree_original_tokens_table.get(), tokens.get());

  auto empty_trie = std::make_shared<const DynamicMaskTrie>(DynamicMaskTrie::root_only());
  const DynamicMaskVocab none = DynamicMaskVocab::from_materialized_flat_ordered(empty_trie, share_u32s({0}), share_u32s({}));
  EXPECT_TRUE(none.all_original_token_words->empty());
  EXPECT_EQ(*none.canonical_original_word_offsets, std::vector<std::uint32_t>{0});
  EXPECT_THROW(DynamicMaskVocab::from_materialized_flat_ordered(empty_trie, share_u32s({}), share_u32s({})),
               InternalInvariantViolation);
  try {
    DynamicMaskVocab::from_materialized_flat_ordered(empty_trie, share_u32s({0, 2, 1}), share_u32s({5}));
    ADD_FAILURE() << "decreasing offsets accepted";
  } catch (const InternalInvariantViolation& e) {
    EXPECT_EQ(e.message, "assertion failed: offsets.windows(2).all(|p| p[0] <= p[1])");
  }
}

}  // namespace
}  // namespace kestrum::mask_vocab
