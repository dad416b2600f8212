// Token slices of a constraint's vocabulary index: the slice masks, byte
// sets and lengths against a character-by-character reading of the slice
// definitions, the admitted-words table, the master slice's trie and keys,
// the optional bounded word slice and its bound rule, the one-time rule,
// the skip rule of composed constraints, and the direct slice-prefix
// containment search against a brute force over slice members.
#include "dynamic_mask/engine_switches.h"
#include "dynamic_mask/slice_leftovers.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "constraint/constraint_fixture.h"
#include "mask_fill/prepared_vocab.h"
#include "mask_fill/runtime_prepare.h"
#include "mask_vocab/token_bytes_compare.h"
#include "dynamic_mask/slice_prefix_containment.h"
#include "mask_vocab/partitioned_trie.h"
#include "mask_vocab/slice_trie.h"
#include "support/mask_oracle.h"
#include "support/scoped_env.h"

namespace kestrum::dynamic_mask {
namespace {

using constraint::Constraint;
using mask_vocab::DynamicMaskVocab;

const std::vector<std::pair<std::uint32_t, std::string>> kTokens = {
    {0, "  "},   {1, "\n"},  {2, "abc"},       {3, "a\"b"},  {4, "\xC3\xA9"}, {5, "abc"}, {6, " \t"},
    {7, "x y"},  {8, "\x7F"}, {9, "\xFF"},     {10, "lo"},   {11, " word"},   {12, "ab\\"}, {13, "q"},
    {40, "zz"},  {41, "\r\n "}, {42, " longerword"},
};

std::shared_ptr<const Constraint> constraint() {
  auto fx = constraint::constraint_testing::build_fixture(R"G(
start: ANY+
ANY: /[\x00-\xff]/
)G",
                                                          kTokens);
  return fx.constraint;
}

bool is_safe(const std::string& s) {
  if (s.empty() || !mask_vocab::utf8_scalar_count(
                       std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size())))
    return false;
  for (unsigned char ch : s)
    if (ch == '"' || ch == '\\' || ch < 0x20 || ch == 0x7F) return false;
  return true;
}
bool is_ws(const std::string& s) {
  if (s.empty()) return false;
  for (char ch : s)
    if (ch != ' ' && ch != '\n' && ch != '\r' && ch != '\t') return false;
  return true;
}
std::size_t chars(const std::string& s) {
  return *mask_vocab::utf8_scalar_count(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

std::set<std::uint32_t> bits(const std::vector<std::uint32_t>& words) {
  std::set<std::uint32_t> out;
  for (std::uint32_t w = 0; w < words.size(); ++w)
    for (std::uint32_t i = 0; i < 32; ++i)
      if ((words[w] >> i) & 1u) out.insert(w * 32 + i);
  return out;
}

std::set<std::uint32_t> ids_where(auto pred) {
  std::set<std::uint32_t> out;
  for (const auto& [id, s] : kTokens)
    if (pred(s)) out.insert(id);
  return out;
}

DynamicMaskVocab prepared(const Constraint& c) {
  DynamicMaskVocab v = build_dynamic_mask_vocab(c);
  prepare_llg_slice_leftovers(c, v);
  return v;
}

TEST(SliceLeftovers, MasksTablesAndMasterSliceFollowTheDefinitions) {
  test_support::ScopedEnv off("KESTRUM_EXPERIMENT_DIRECT_RESIDUAL_ASCII_WORD_SLICE", nullptr);
  const auto c = constraint();
  const DynamicMaskVocab v = prepared(*c);
  const auto& slices = *v.llg_slice_leftovers;
  ASSERT_EQ(slices.size(), 3u);
  EXPECT_EQ(slices[0]->cache_id, mask_vocab::kSafeStringSliceId);
  EXPECT_EQ(slices[1]->cache_id, mask_vocab::kWhitespaceSliceId);
  EXPECT_EQ(slices[2]->cache_id, mask_vocab::kMasterSliceId);
  EXPECT_EQ(slices[2]->dfa.get(), slices[0]->dfa.get());

  EXPECT_EQ(bits(*slices[0]->slice_original_token_words), ids_where(is_safe));
  EXPECT_EQ(bits(*slices[1]->slice_original_token_words), ids_where(is_ws));
  U8Set safe_bytes, ws_bytes;
  std::uint32_t safe_max = 0, ws_max = 0;
  std::size_t max_chars = 0;
  for (const auto& [id, s] : kTokens) {
    if (is_safe(s)) {
      safe_bytes = safe_bytes | U8Set::from_bytes(std::string_view(s));
      safe_max = std::max<std::uint32_t>(safe_max, s.size());
      max_chars = std::max(max_chars, chars(s));
    }
    if (is_ws(s)) {
      ws_bytes = ws_bytes | U8Set::from_bytes(std::string_view(s));
      ws_max = std::max<std::uint32_t>(ws_max, s.size());
    }
  }
  EXPECT_EQ(slices[0]->slice_token_bytes, safe_bytes);
  EXPECT_EQ(slices[1]->slice_token_bytes, ws_bytes);
  EXPECT_EQ(slices[0]->slice_max_token_byte_len, safe_max);
  EXPECT_EQ(slices[1]->slice_max_token_byte_len, ws_max);
  EXPECT_TRUE(slices[0]->trie->edges.empty());

  // Admitted words: entry 2j the safe tokens of 1..j characters, 2j + 1
  // those and every whitespace token.
  ASSERT_EQ(v.llg_master_max_safe_chars, max_chars);
  ASSERT_EQ(v.llg_master_admitted_words->size(), 2 * (max_chars + 1));
  for (std::size_t j = 0; j <= max_chars; ++j) {
    const auto level = [&](const std::string& s) { return is_safe(s) && chars(s) <= j; };
    EXPECT_EQ(bits((*v.llg_master_admitted_words)[2 * j]), ids_where(level)) << j;
    EXPECT_EQ(bits((*v.llg_master_admitted_words)[2 * j + 1]),
              ids_where([&](const std::string& s) { return level(s) || is_ws(s); }))
        << j;
  }

  // The master slice's trie: every class below the root edge of its key.
  const mask_vocab::DynamicMaskTrie& t = *slices[2]->trie;
  std::map<std::string, std::uint16_t> key_of_bytes;
  for (const auto& [id, s] : kTokens)
    key_of_bytes[s] = static_cast<std::uint16_t>((is_safe(s) ? chars(s) : 0) | (is_ws(s) ? 0x8000 : 0));
  std::size_t seen = 0;
  const auto root_edges = t.children(0);
  for (std::size_t j = 0; j < root_edges.size(); ++j) {
    const auto& n = t.nodes[root_edges[j].child];
    for (std::uint32_t p = n.subtree_token_start; p < n.subtree_token_end; ++p) {
      const std::uint32_t k = t.subtree_tokens[p];
      const std::uint32_t id = (*v.canonical_original_tokens)[(*v.canonical_original_token_offsets)[k]];
      const auto bytes = c->token_bytes_for(id);
      ASSERT_TRUE(bytes);
      EXPECT_EQ(t.root_layout_classes[j], key_of_bytes[std::string(bytes->begin(), bytes->end())]);
      ++seen;
    }
  }
  EXPECT_EQ(seen, key_of_bytes.size());  // "abc" twice is one class

  // A rebuilt index reads the same admitted words back from the master
  // slice.
  const DynamicMaskVocab again =
      DynamicMaskVocab::from_alias_store_with_slices(v.trie, v.token_aliases, *v.llg_slice_leftovers);
  EXPECT_EQ(*again.llg_master_admitted_words, *v.llg_master_admitted_words);

  // Once only: a second call changes nothing even with the switch on.
  test_support::ScopedEnv on("KESTRUM_EXPERIMENT_DIRECT_RESIDUAL_ASCII_WORD_SLICE", "");
  DynamicMaskVocab w = v;
  prepare_llg_slice_leftovers(*c, w);
  EXPECT_EQ(w.llg_slice_leftovers.get(), v.llg_slice_leftovers.get());
}

// (root class, path) of every token node of a partitioned trie.
std::multiset<std::pair<std::uint16_t, std::string>> spelled(const mask_vocab::DynamicMaskTrie& t) {
  std::multiset<std::pair<std::uint16_t, std::string>> out;
  struct Item {
    std::uint32_t node;
    std::uint16_t klass;
    std::string path;
  };
  std::vector<Item> stack{{0, 0, ""}};
  while (!stack.empty()) {
    Item it = stack.back();
    stack.pop_back();
    if (t.nodes[it.node].token_id) out.emplace(it.klass, it.path);
    const auto kids = t.children(it.node);
    for (std::size_t j = 0; j < kids.size(); ++j)
      stack.push_back({kids[j].child, it.node == 0 ? t.root_layout_classes[j] : it.klass,
                       it.path + std::string(t.edge_bytes.begin() + kids[j].byte_start,
                                             t.edge_bytes.begin() + kids[j].byte_start + kids[j].byte_len)});
  }
  return out;
}

TEST(SliceLeftovers, ClassOrderDoesNotChangeTheSlices) {
  // The same vocabulary with its classes numbered against byte order takes
  // the general sort; the slices must come out the same.
  test_support::ScopedEnv on("KESTRUM_EXPERIMENT_DIRECT_RESIDUAL_ASCII_WORD_SLICE", "");
  const auto c = constraint();
  const DynamicMaskVocab v = prepared(*c);
  const auto& offsets = *v.canonical_original_token_offsets;
  const auto& tokens = *v.canonical_original_tokens;
  const std::size_t n = offsets.size() - 1;
  // Classes by their bytes: renumber them ascending (the sorted fast path)
  // and descending (the general sort).
  std::vector<std::pair<std::string, std::vector<std::uint32_t>>> classes;
  for (std::size_t k = 0; k < n; ++k) {
    const auto bytes = c->token_bytes_for(tokens[offsets[k]]);
    classes.emplace_back(std::string(bytes->begin(), bytes->end()),
                         std::vector<std::uint32_t>(tokens.begin() + offsets[k], tokens.begin() + offsets[k + 1]));
  }
  std::sort(classes.begin(), classes.end());
  for (bool descending : {false, true}) {
    std::vector<std::vector<std::uint32_t>> aliases(n);
    std::vector<mask_vocab::PartitionedTokenRef> refs;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t id = static_cast<std::uint32_t>(descending ? n - 1 - i : i);
      aliases[id] = classes[i].second;
      refs.push_back({0, id, std::span(reinterpret_cast<const std::uint8_t*>(classes[i].first.data()),
                                       classes[i].first.size())});
    }
    DynamicMaskVocab r = DynamicMaskVocab::from_alias_store(
        std::make_shared<const mask_vocab::DynamicMaskTrie>(mask_vocab::from_partitioned_token_refs(refs)),
        mask_vocab::DynamicMaskAliasStore::ordered(
            std::make_shared<const std::vector<std::vector<std::uint32_t>>>(aliases)));
    prepare_llg_slice_leftovers(*c, r);
    ASSERT_EQ(r.llg_slice_leftovers->size(), v.llg_slice_leftovers->size());
    EXPECT_EQ(*r.llg_master_admitted_words, *v.llg_master_admitted_words);
    for (std::size_t i = 0; i < v.llg_slice_leftovers->size(); ++i) {
      const auto& a = *(*v.llg_slice_leftovers)[i];
      const auto& b = *(*r.llg_slice_leftovers)[i];
      EXPECT_EQ(*a.slice_original_token_words, *b.slice_original_token_words) << i << " " << descending;
      EXPECT_EQ(spelled(*a.trie), spelled(*b.trie)) << i << " " << descending;
    }
  }
}

TEST(SliceLeftovers, BoundedWordSlice) {
  test_support::ScopedEnv on("KESTRUM_EXPERIMENT_DIRECT_RESIDUAL_ASCII_WORD_SLICE", "");
  test_support::ScopedEnv cap("KESTRUM_EXPERIMENT_DIRECT_RESIDUAL_ASCII_WORD_SLICE_MAX_BYTES", " +4 ");
  const auto c = constraint();
  const DynamicMaskVocab v = prepared(*c);
  ASSERT_EQ(v.llg_slice_leftovers->size(), 4u);
  const auto& bounded = *(*v.llg_slice_leftovers)[3];
  EXPECT_EQ(bounded.cache_id, mask_vocab::kBoundedWordSliceId);
  // An optional leading space, then 1 to 4 safe characters that are not
  // whitespace.
  auto accepted = [](const std::string& s) {
    std::string body = !s.empty() && s[0] == ' ' ? s.substr(1) : s;
    if (body.empty() || !is_safe(body) || chars(body) > 4) return false;
    for (char ch : body)
      if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v') return false;
    return true;
  };
  EXPECT_EQ(bits(*bounded.slice_original_token_words), ids_where(accepted));
  // Its trie holds the classes it does not accept.
  std::set<std::string> leftover;
  for (std::uint32_t k : bounded.trie->subtree_tokens) {
    const auto bytes = c->token_bytes_for((*v.canonical_original_tokens)[(*v.canonical_original_token_offsets)[k]]);
    leftover.emplace(bytes->begin(), bytes->end());
  }
  std::set<std::string> want;
  for (const auto& [id, s] : kTokens)
    if (!accepted(s)) want.insert(s);
  EXPECT_EQ(leftover, want);
}

TEST(SliceLeftovers, BoundRule) {

  using slice_leftovers_internal::kMaxWordSliceBound;
  using slice_leftovers_internal::word_slice_bound;
  const std::vector<std::pair<const char*, std::uint32_t>> cases = {
      {nullptr, 11}, {"0", 11}, {"abc", 11}, {"-3", 11}, {"99", 11}, {" +7 ", 7}, {"7", 7}, {"", 11}, {"+", 11},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(word_slice_bound(11, raw), want) << (raw ? raw : "(unset)");
  // A longest token past the widest slice is clamped, with or without a cap.
  EXPECT_EQ(word_slice_bound(10000, nullptr), kMaxWordSliceBound);
  EXPECT_EQ(word_slice_bound(10000, "5000"), kMaxWordSliceBound);
  EXPECT_EQ(word_slice_bound(10000, "7"), 7u);
}

// A 10,000-byte word token once made the slice's automaton pass its size
// limit and every fill fail: the slice now stops at the widest bound, the
// long token is left to the walk, and the masks equal the commits.
TEST(SliceLeftovers, BoundedWordSliceBesideAVeryLongToken) {
  test_support::ScopedEnv on("KESTRUM_EXPERIMENT_DIRECT_RESIDUAL_ASCII_WORD_SLICE", "");
  const std::string long_word(10000, 'x');
  const grammar::GrammarDef def = constraint::constraint_testing::lark_grammar(R"G(
start: WORD (";" WORD)*
WORD: /x+/
)G");
  Constraint c = constraint::constraint_testing::build_record(
      def, Vocab::create(constraint::constraint_testing::vocab_pairs(
               {{0, "x"}, {1, "xx"}, {2, ";"}, {3, long_word}, {4, " x"}})));
  rebuild_dynamic_runtime_caches(c);
  const DynamicMaskVocab v = prepared(c);
  ASSERT_EQ(v.llg_slice_leftovers->size(), 4u);
  const auto& bounded = *(*v.llg_slice_leftovers)[3];
  EXPECT_EQ(bits(*bounded.slice_original_token_words), (std::set<std::uint32_t>{0, 1, 2, 4}));
  constraint::mask_oracle::run_mask_oracle(c, 5, "long word", 4, 6, 31);
}

std::string repeated(const std::string& unit, std::size_t n) {
  std::string out;
  out.reserve(unit.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Safe-string tokens past the counted length once failed the preparation
// (65,536 characters and more), or set the whitespace bit of their key
// (32,768 and more), and every one made the character tables grow with it.
// Now they keep key 0 (0x8000 when whitespace), stay in the safe-string
// slice's mask, and the tables follow the longest counted token.
TEST(SliceLeftovers, LongSafeTokensLeaveTheCharacterTables) {
  using slice_leftovers_internal::kMaxMasterSliceChars;
  struct VocabCase {
    const char* name;
    std::vector<std::pair<std::uint32_t, std::string>> tokens;
    std::size_t max_chars;  // the longest counted safe-string token
  };
  const std::vector<VocabCase> cases = {
      {"seventy thousand",
       {{0, "a"}, {1, "bb"}, {2, "\""}, {3, " "}, {4, std::string(70000, 'x')}, {5, repeated("\xC3\xA9", 10000)}},
       2},
      {"around the bound",
       {{0, "a"},
        {1, std::string(kMaxMasterSliceChars, 'z')},
        {2, std::string(kMaxMasterSliceChars + 1, 'w')},
        {3, std::string(40000, 'y')},
        {4, std::string(70000, ' ')},
        {5, "\n"}},
       kMaxMasterSliceChars},
  };
  for (const VocabCase& vc : cases) {
    SCOPED_TRACE(vc.name);
    auto fx = constraint::constraint_testing::build_fixture(R"G(
start: ANY+
ANY: /[\x00-\xff]/
)G",
                                                            vc.tokens);
    const DynamicMaskVocab v = prepared(*fx.constraint);
    const auto& slices = *v.llg_slice_leftovers;
    ASSERT_GE(slices.size(), 3u);
    std::set<std::uint32_t> safe_ids;
    std::map<std::string, std::uint16_t> want_key;
    for (const auto& [id, s] : vc.tokens) {
      const bool counted = is_safe(s) && chars(s) <= kMaxMasterSliceChars;
      if (is_safe(s)) safe_ids.insert(id);
      want_key[s] = static_cast<std::uint16_t>((counted ? chars(s) : 0) | (is_ws(s) ? 0x8000 : 0));
    }
    EXPECT_EQ(bits(*slices[0]->slice_original_token_words), safe_ids);

    // The tables are as long as the longest counted token makes them.
    ASSERT_EQ(v.llg_master_max_safe_chars, vc.max_chars);
    ASSERT_EQ(v.llg_master_admitted_words->size(), 2 * (vc.max_chars + 1));
    for (std::size_t j : {std::size_t{0}, std::size_t{1}, vc.max_chars}) {
      std::set<std::uint32_t> want;
      for (const auto& [id, s] : vc.tokens)
        if (is_safe(s) && chars(s) >= 1 && chars(s) <= j) want.insert(id);
      EXPECT_EQ(bits((*v.llg_master_admitted_words)[2 * j]), want) << j;
    }

    // Every token sits under the root edge of its key.
    const mask_vocab::DynamicMaskTrie& t = *slices[2]->trie;
    const auto root_edges = t.children(0);
    std::size_t seen = 0;
    for (std::size_t j = 0; j < root_edges.size(); ++j) {
      const auto& n = t.nodes[root_edges[j].child];
      for (std::uint32_t p = n.subtree_token_start; p < n.subtree_token_end; ++p) {
        const std::uint32_t k = t.subtree_tokens[p];
        const std::uint32_t id = (*v.canonical_original_tokens)[(*v.canonical_original_token_offsets)[k]];
        const auto bytes = fx.constraint->token_bytes_for(id);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(t.root_layout_classes[j], want_key[std::string(bytes->begin(), bytes->end())]) << id;
        ++seen;
      }
    }
    EXPECT_EQ(seen, vc.tokens.size());
  }
}

TEST(SliceLeftovers, ComposedConstraintsSkipOnlyWithoutSliceConsumers) {
  Constraint c;
  EXPECT_TRUE(constraint_needs_slices(c));
  constraint::StaticDynamicOverlayMetadata o;
  o.segmented_mask_authoritative = true;
  o.segmented_parser_links.push_back({});
  o.segmented_parser_components.push_back({nullptr, constraint::SegmentedBoundaryShard{}});  // DynamicDirect
  c.static_dynamic_overlay = o;
  EXPECT_FALSE(constraint_needs_slices(c));
  c.static_dynamic_overlay->segmented_parser_components.push_back(
      {nullptr, constraint::SegmentedBoundaryShard{constraint::SegmentedBoundaryShard::DynamicTerminalTrie{}}});
  EXPECT_TRUE(constraint_needs_slices(c));
  c.static_dynamic_overlay = o;
  c.static_dynamic_overlay->segmented_mask_authoritative = false;
  EXPECT_TRUE(constraint_needs_slices(c));
  c.static_dynamic_overlay = o;
  c.static_dynamic_overlay->segmented_parser_links.clear();
  EXPECT_TRUE(constraint_needs_slices(c));
}

// Slices are prepared only on request (a process-wide switch): this test
// runs in its own ctest run with the switch set.
TEST(SliceLeftovers, EagerPreparationInstallsSlices) {
  if (!token_slices_enabled()) GTEST_SKIP() << "needs KESTRUM_PREPARE_TOKEN_SLICES";
  const auto c = constraint();
  const DynamicMaskVocab& v = dynamic_mask_vocab_for_runtime(*c);
  ASSERT_GE(v.llg_slice_leftovers->size(), 3u);
}

TEST(SliceLeftovers, PreparedVocabularyIsExactlyItsTokens) {
  // A prepared vocabulary's partitioned trie and flat aliases describe its
  // candidates exactly, and nothing else.
  const auto c = constraint();
  const std::vector<std::uint32_t> ids = {0, 2, 3, 5, 9, 41};
  const auto built = PreparedMaskVocabulary::make_vocab(*c, ids);
  ASSERT_TRUE(std::holds_alternative<SharedMaskVocab>(built));
  const auto& v = *std::get<SharedMaskVocab>(built);
  mask_vocab::TokenBytesMap map;
  for (std::uint32_t id : ids) {
    const auto b = c->token_bytes_for(id);
    map[id] = std::vector<std::uint8_t>(b->begin(), b->end());
  }
  EXPECT_TRUE(mask_vocab::matches_token_bytes_exact(v, map));
  map.erase(41);
  EXPECT_FALSE(mask_vocab::matches_token_bytes_exact(v, map));
  EXPECT_EQ(v.trie->root_layout_classes, std::vector<std::uint16_t>{0});
}

// ---------------------------------------------------------------------------
// Direct slice prefix containment.

std::shared_ptr<const Constraint> word_constraint() {
  auto fx = constraint::constraint_testing::build_fixture(R"G(
start: (WORD | NUM | STR)+
WORD: /[a-c]{1,3}/
NUM: /[0-9]+/
STR: /"[a-c ]*"/
)G",
                                                          {{0, "a"}, {1, "b"}, {2, "1"}, {3, "\""}});
  return fx.constraint;
}

// Every string over `alphabet` up to `len` bytes.
std::vector<std::string> strings_up_to(const std::string& alphabet, std::size_t len) {
  std::vector<std::string> out{""};
  for (std::size_t i = 0; i < out.size(); ++i)
    if (out[i].size() < len)
      for (char ch : alphabet) out.push_back(out[i] + ch);
  return out;
}

TEST(SlicePrefixContainment, AgreesWithMembersFromEveryState) {
  const auto c = word_constraint();
  const tokenizer::Tokenizer& tok = *c->tokenizer;
  auto flat = mask_vocab::build_full_walk_fast_transitions(tok);
  ASSERT_TRUE(flat && std::holds_alternative<mask_vocab::FullWalkFlat16Tables>(*flat));
  const auto& t16 = std::get<mask_vocab::FullWalkFlat16Tables>(*flat);
  const FullWalkFlat16 table(*t16.transitions, *t16.finalizer_code, *t16.single_finalizer_continues, tok,
                             c->tokenizer_start_state());
  const std::string alphabet = "ab1\" ";
  const auto members = strings_up_to(alphabet, 5);
  std::set<int> answers;
  for (const char* regex : {"[ab]+", "[ab]", "[0-9]+", "a b", "\"[ab ]*\"?", "[ab1]+"}) {
    auto s = mask_vocab::VocabPartitionDfa::compile_byte_regex("t", regex);
    ASSERT_TRUE(s.ok()) << regex;
    for (std::uint32_t state = 0; state < tok.num_states(); ++state)
      for (std::uint32_t term = 0; term < tok.num_terminals; ++term) {
        // Contained exactly when no prefix of a member leaves the terminal
        // impossible (members up to 5 bytes: longer ones repeat pairs).
        bool contained = true;
        for (const std::string& m : members) {
          if (m.empty() || !s.value().matches(std::span(reinterpret_cast<const std::uint8_t*>(m.data()), m.size())))
            continue;
          std::optional<std::uint32_t> q = state;
          for (char ch : m) {
            q = tok.step(*q, static_cast<std::uint8_t>(ch));
            if (!q || !(tok.possible_future_terminals(*q).contains(term) || tok.matched_terminal_bitset(*q).contains(term))) {
              contained = false;
              break;
            }
          }
          if (!contained) break;
        }
        const auto got = direct_slice_prefix_contained_config(table, state, term, s.value());
        answers.insert(static_cast<int>(got));
        EXPECT_EQ(got, contained ? SlicePrefixContainment::Contained : SlicePrefixContainment::NotContained)
            << regex << " state " << state << " terminal " << term;
      }
  }
  EXPECT_EQ(answers, (std::set<int>{0, 1}));

  // A slice with no viable first byte is contained without a lookup; the
  // memoised form stores and returns the same answer.
  mask_vocab::VocabPartitionDfa dead;
  dead.class_count = 1;
  dead.transitions = {1, 1};
  dead.accepting = {0, 0};
  dead.can_reach_accepting = {0, 0};
  EXPECT_EQ(direct_slice_prefix_contained_config(table, 0, 0, dead), SlicePrefixContainment::Contained);
  const DynamicMaskVocab& v = dynamic_mask_vocab_for_runtime(*c);
  EXPECT_TRUE(direct_slice_prefix_contained(v, table, 0, 0, 77, dead));
  EXPECT_EQ(v.memos->cached_direct_slice_contained(0, 0, 77), true);
}

TEST(SlicePrefixContainment, BudgetGivesUndecided) {
  // A lexer that accepts anything forever and a slice of every string: the
  // product has 256 live edges per pair; the budget stops it.
  auto fx = constraint::constraint_testing::build_fixture(R"G(
start: ANY
ANY: /[\x00-\xff]*/
)G",
                                                          {{0, "a"}});
  const tokenizer::Tokenizer& tok = *fx.constraint->tokenizer;
  auto flat = mask_vocab::build_full_walk_fast_transitions(tok);
  ASSERT_TRUE(flat);
  const auto& t16 = std::get<mask_vocab::FullWalkFlat16Tables>(*flat);
  const FullWalkFlat16 table(*t16.transitions, *t16.finalizer_code, *t16.single_finalizer_continues, tok,
                             fx.constraint->tokenizer_start_state());
  // 300 distinct slice states in a chain, each step on any byte: more
  // than 32,768 edges before the chain ends.
  mask_vocab::VocabPartitionDfa chain;
  chain.class_count = 1;
  const std::uint32_t n = 300;
  for (std::uint32_t s = 0; s < n; ++s) chain.transitions.push_back(std::min(s + 1, n - 1));
  chain.accepting.assign(n, 1);
  chain.accepting[0] = 0;
  chain.can_reach_accepting.assign(n, 1);
  EXPECT_EQ(direct_slice_prefix_contained_config(table, fx.constraint->tokenizer_start_state(), 0, chain),
            SlicePrefixContainment::Undecided);
}

}  // namespace
}  // namespace kestrum::dynamic_mask
