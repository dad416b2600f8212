// Prepared mask vocabularies: preparing candidate lists (order, duplicates,
// the model-vocabulary bound, tokens without bytes), the vocabularies built
// for the full list and for sub-lists, the leading-byte summary, the
// switch rules, and the decline of the fill outside composed constraints.
#include "mask_fill/prepared_vocab.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "constraint/constraint_fixture.h"
#include "mask_fill/runtime_prepare.h"

namespace kestrum::dynamic_mask {
namespace {

using constraint::Constraint;

// Tokens 0..40 spell "t0".."t40", except: 1 and 5 both spell "ab", 9 is
// "x", 10 is "xy", 11 is "xz", 12 is "q".
std::shared_ptr<const Constraint> constraint_with_41_tokens() {
  std::vector<std::pair<std::uint32_t, std::string>> tokens;
  for (std::uint32_t i = 0; i <= 40; ++i) tokens.emplace_back(i, "t" + std::to_string(i));
  tokens[1].second = tokens[5].second = "ab";
  tokens[9].second = "x";
  tokens[10].second = "xy";
  tokens[11].second = "xz";
  tokens[12].second = "q";
  auto fx = constraint::constraint_testing::build_fixture(R"G(
start: WORD+
WORD: /[a-z0-9]+/
)G",
                                                          tokens);
  return fx.constraint;
}

std::shared_ptr<const PreparedMaskVocabulary> prepare(const Constraint& c, std::vector<std::uint32_t> ids) {
  auto r = PreparedMaskVocabulary::create(c, ids);
  if (const auto* err = std::get_if<std::string>(&r)) {
    ADD_FAILURE() << *err;
    return nullptr;
  }
  return std::get<0>(r);
}

TEST(PreparedMaskVocabulary, PreparingSortsDeduplicatesAndBounds) {
  const auto c = constraint_with_41_tokens();
  const auto p = prepare(*c, {7, 3, 7});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->original_ids(), (std::vector<std::uint32_t>{3, 7}));
  EXPECT_EQ(p->domain_words(), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 0x88}}));
  EXPECT_EQ(p->max_original_byte_len(), 2u);
  EXPECT_EQ(p->policy(), PreparedVocabularyPolicy::DeadHeadPreflight);
  EXPECT_FALSE(p->cached_vocab(p->original_ids()).has_value());  // not built before first use

  // Largest body id 40: any id inside its last output word (up to 63)
  // passes the bound; one without bytes then fails for having none.
  const auto beyond = PreparedMaskVocabulary::create(*c, std::vector<std::uint32_t>{64, 2});
  ASSERT_TRUE(std::holds_alternative<std::string>(beyond));
  EXPECT_EQ(std::get<std::string>(beyond), "candidate token 64 exceeds the model vocabulary");
  const auto no_bytes = PreparedMaskVocabulary::create(*c, std::vector<std::uint32_t>{63});
  ASSERT_TRUE(std::holds_alternative<std::string>(no_bytes));
  EXPECT_EQ(std::get<std::string>(no_bytes), "candidate token 63 has no byte or special-token semantics");
  EXPECT_EQ(std::get<std::string>(PreparedMaskVocabulary::make_vocab(*c, std::vector<std::uint32_t>{2, 63})),
            "candidate token 63 has no byte or special-token semantics");

  const auto wide = prepare(*c, {40, 33, 0, 31, 32});
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->domain_words(),
            (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 0x80000001u}, {1, 0x103u}}));
}

TEST(PreparedMaskVocabulary, VocabulariesForTheListAndItsSubLists) {
  const auto c = constraint_with_41_tokens();
  const auto p = prepare(*c, {1, 5, 9, 10, 11, 20});
  ASSERT_TRUE(p);
  const PreparedVocabOutcome full = p->resolve_vocab(*c, p->original_ids());
  ASSERT_TRUE(std::holds_alternative<SharedMaskVocab>(full));
  const SharedMaskVocab& v = std::get<SharedMaskVocab>(full);
  // Five distinct strings; "ab" is one trie token holding ids 1 and 5.
  std::size_t trie_tokens = 0;
  for (const auto& node : v->trie->nodes) trie_tokens += node.token_id ? 1 : 0;
  EXPECT_EQ(trie_tokens, 5u);
  const std::vector<std::uint32_t> all = *v->all_original_token_words;
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0], (1u << 1) | (1u << 5) | (1u << 9) | (1u << 10) | (1u << 11) | (1u << 20));
  EXPECT_EQ(v->mask_cache->entry_cap(), 64u);
  // Built once: later calls and the cache answer with the same vocabulary.
  EXPECT_EQ(std::get<SharedMaskVocab>(p->resolve_vocab(*c, p->original_ids())), v);
  EXPECT_EQ(std::get<SharedMaskVocab>(*p->cached_vocab(p->original_ids())), v);

  // Sub-lists: built on demand, kept as views.
  const std::vector<std::uint32_t> sub = {9, 10};
  EXPECT_FALSE(p->cached_vocab(sub).has_value());
  const SharedMaskVocab a = std::get<SharedMaskVocab>(p->resolve_vocab(*c, sub));
  EXPECT_EQ(std::get<SharedMaskVocab>(p->resolve_vocab(*c, sub)), a);
  EXPECT_EQ(p->view_count(), 1u);
  EXPECT_EQ((*a->all_original_token_words)[0], (1u << 9) | (1u << 10));
}

TEST(PreparedMaskVocabulary, LeadingByteSummary) {
  const auto c = constraint_with_41_tokens();
  const std::vector<std::uint32_t> ids = {9, 10, 11, 1};  // "x", "xy", "xz", "ab"
  const std::optional<PureMaskByteDomain> d = PureMaskByteDomain::for_ids(*c, ids);
  ASSERT_TRUE(d.has_value());
  auto has = [](const ByteSet& s, char b) { return ((s[std::uint8_t(b) / 64] >> (std::uint8_t(b) % 64)) & 1u) != 0; };
  EXPECT_TRUE(has(d->first_bytes, 'x'));
  EXPECT_TRUE(has(d->first_bytes, 'a'));
  EXPECT_FALSE(has(d->first_bytes, 'y'));
  EXPECT_TRUE(has(d->single_byte_ends, 'x'));
  EXPECT_FALSE(has(d->single_byte_ends, 'a'));
  ASSERT_TRUE(d->second_bytes.has_value());
  EXPECT_TRUE(has((*d->second_bytes)['x'], 'y'));
  EXPECT_TRUE(has((*d->second_bytes)['x'], 'z'));
  EXPECT_TRUE(has((*d->second_bytes)['a'], 'b'));
  EXPECT_FALSE(has((*d->second_bytes)['a'], 'y'));
  EXPECT_EQ(d->max_len, 2u);
  EXPECT_FALSE(PureMaskByteDomain::for_ids(*c, std::vector<std::uint32_t>{9, 63}).has_value());  // no bytes
  const std::optional<PureMaskByteDomain> empty = PureMaskByteDomain::for_ids(*c, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->max_len, 0u);
}

TEST(PreparedMaskVocabulary, FillDeclinesOutsideComposedConstraints) {
  const auto c = constraint_with_41_tokens();
  const auto p = prepare(*c, {9, 10});
  ASSERT_TRUE(p);
  const constraint::ConstraintState s = c->start();
  std::vector<std::uint32_t> mask(c->mask_len(), 0x12345678u);
  const std::vector<std::uint32_t> before = mask;
  const auto r = p->or_mask(s, mask);
  ASSERT_TRUE(std::holds_alternative<bool>(r));
  EXPECT_FALSE(std::get<bool>(r));
  EXPECT_EQ(mask, before);
  EXPECT_FALSE(p->cached_vocab(p->original_ids()).has_value());  // nothing built
}

TEST(PreparedMaskVocabulary, SwitchRules) {
  struct Case {
    const char* raw;
    std::size_t capacity, depth;
  } cases[] = {{nullptr, 64, 2}, {"0", 1, 1}, {"1", 1, 1}, {"1000", 256, 2}, {"x", 64, 2}, {"+3", 3, 2}};
  for (const Case& k : cases) {
    EXPECT_EQ(prepared_vocabulary_view_capacity_rule(k.raw), k.capacity) << (k.raw ? k.raw : "unset");
    EXPECT_EQ(preflight_prefix_bytes_rule(k.raw), k.depth) << (k.raw ? k.raw : "unset");
  }
}

}  // namespace
}  // namespace kestrum::dynamic_mask
