// The word route of the generic walk: its cost test and switch rules by
// table, and the walk over the word slice's trie against the ordinary walk.
// No lexer carries residual runtimes yet, so the route never proves itself;
// the walk it would take is checked through the forced route, on exactly
// the states whose reference mask allows every token of the word slice
// (where the proof, could it be asked, would hold).
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "constraint/constraint_fixture.h"
#include "dynamic_mask/engine_switches.h"
#include "dynamic_mask/master_route.h"
#include "dynamic_mask/slice_leftovers.h"
#include "dynamic_mask/word_route.h"
#include "mask_fill/result_cache_key.h"
#include "mask_fill/runtime_prepare.h"
#include "support/mask_oracle.h"
#include "support/scoped_env.h"

namespace kestrum::dynamic_mask {
namespace {

using test_support::ScopedEnv;
namespace oracle = constraint::mask_oracle;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(WordRoute, CostTestIsStrictAndSaturates) {
  struct Case {
    std::uint64_t word, existing, permille;
    bool attempt;
  };
  const Case cases[] = {
      {1, 2, 500, false},             // 1000 == 1000: the test is strict
      {1, 3, 500, true},              // 1000 < 1500
      {0, 1, 1, true},                // an empty word trie pays against any work
      {0, 0, 500, false},             // nothing to replace
      {0, kMax, 0, false},            // permille 0 never attempts
      {kMax, kMax, 1000, false},      // both products saturate: equal
      {kMax / 1000 + 1, kMax, 999, false},  // the word side saturates, the other as well
      {kMax / 2000, kMax, 2, true},   // the existing side saturates alone
  };
  for (const Case& c : cases)
    EXPECT_EQ(word_route_attempt(c.word, c.existing, c.permille), c.attempt)
        << c.word << " " << c.existing << " " << c.permille;
}

TEST(WordRoute, SwitchRulesTrimAndFallBack) {
  struct Case {
    const char* raw;
    std::uint64_t permille, limit;
  };
  const Case cases[] = {
      {nullptr, 500, 8192},
      {"", 500, 8192},
      {"+", 500, 8192},
      {"-5", 500, 8192},
      {"0", 0, 0},
      {"+700", 700, 700},
      {" 700\t", 700, 700},                     // trimmed at both ends
      {"\xE3\x80\x80" "12", 12, 12},            // Unicode white space too
      {"7 0", 500, 8192},
      {"18446744073709551615", kMax, kMax},
      {"18446744073709551616", 500, 8192},      // overflow
      {"\xFF" "1", 500, 8192},                  // not UTF-8
  };
  for (const Case& c : cases) {
    const std::string shown = c.raw ? c.raw : "(unset)";
    EXPECT_EQ(direct_residual_word_route_permille_rule(c.raw), c.permille) << shown;
    EXPECT_EQ(direct_residual_word_slice_work_limit_rule(c.raw), c.limit) << shown;
  }
}

// Under a master the route replaces the master trie's residual work; a
// radius past the largest safe-string class uses that class's entry, and a
// missing entry falls back to the ordinary count.
TEST(WordRoute, ExistingWorkFollowsTheMasterEntry) {
  mask_vocab::DynamicMaskVocab v;
  v.llg_master_max_safe_chars = 2;
  v.llg_master_residual_ops = mask_vocab::share_u32s({60, 50, 40, 30, 20, 10});
  EXPECT_EQ(word_route_existing_ops(v, std::nullopt, 99), 99u);
  EXPECT_EQ(word_route_existing_ops(v, MasterProof{1, false}, 99), 40u);
  EXPECT_EQ(word_route_existing_ops(v, MasterProof{1, true}, 99), 30u);
  EXPECT_EQ(word_route_existing_ops(v, MasterProof{0xFFFF, true}, 99), 10u);
  v.llg_master_residual_ops = mask_vocab::share_u32s({60, 50, 40});
  EXPECT_EQ(word_route_existing_ops(v, MasterProof{2, false}, 99), 99u);
  v.llg_master_residual_ops = mask_vocab::share_u32s({});
  EXPECT_EQ(word_route_existing_ops(v, MasterProof{0, false}, 99), 99u);

  EXPECT_EQ(word_route_master_text(std::nullopt), "None");
  EXPECT_EQ(word_route_master_text(MasterProof{65535, true}), "Some((65535, true))");
}

struct Built {
  std::shared_ptr<const constraint::Constraint> constraint;
  std::uint32_t id_limit = 0;
  std::vector<std::uint32_t> word_tokens;  // the word slice's token words
};

// A list of strings over a vocabulary of words (with and without a leading
// space), punctuation, quotes and tokens mixing them, with the word slice
// installed.
Built build() {
  const std::vector<std::string> tokens = {
      "\"", "a", "b", "ab", "hello", " world", " x", "abc", "   ", " ", "\n", ",", "[", "]", "\",", "a\"",
      "\\", "\\n", "\xC3\xA9", " \xC3\xA9t\xC3\xA9", "x,y", "12", ", \"", "[\"", "\"]", "long_word_here", "q\\",
      "\"[", "\"[\""};  // the last two: a blocked token end that still lexes
  std::vector<std::pair<std::uint32_t, std::string>> numbered;
  for (std::uint32_t i = 0; i < tokens.size(); ++i) numbered.emplace_back(i, tokens[i]);
  const auto end_token = static_cast<std::uint32_t>(numbered.size());
  numbered.emplace_back(end_token, "\x01");
  const grammar::GrammarDef def = constraint::constraint_testing::lark_grammar(R"G(
start: "[" (STRING ("," STRING)*)? "]"
STRING: /"[^"\\]*"/
%ignore /[ \t\n]+/
)G");
  const Vocab vocab = Vocab::create(constraint::constraint_testing::vocab_pairs(numbered));
  constraint::Constraint c = constraint::constraint_testing::build_record(def, vocab);
  const std::uint32_t ends[] = {end_token};
  EXPECT_TRUE(c.with_end_tokens(ends).ok());
  rebuild_dynamic_runtime_caches(c);
  {
    ScopedEnv word_slice("KESTRUM_EXPERIMENT_DIRECT_RESIDUAL_ASCII_WORD_SLICE");
    prepare_llg_slice_leftovers(c, c.dynamic_mask_vocab);
  }
  Built b{std::make_shared<const constraint::Constraint>(std::move(c)), end_token + 1, {}};
  const mask_vocab::DynamicMaskSliceTrie* word =
      find_slice(b.constraint->dynamic_mask_vocab, mask_vocab::kBoundedWordSliceId);
  EXPECT_NE(word, nullptr);
  if (word) b.word_tokens = *word->slice_original_token_words;
  return b;
}

// The word trie's node markers name the same output bits as the
// vocabulary trie's markers of the same tokens (the walk clears a blocked
// token end through them).
TEST(WordRoute, WordTrieMarkersMatchTheVocabularyTrie) {
  const Built b = build();
  const mask_vocab::DynamicMaskVocab& v = b.constraint->dynamic_mask_vocab;
  const mask_vocab::DynamicMaskSliceTrie* word = find_slice(v, mask_vocab::kBoundedWordSliceId);
  ASSERT_NE(word, nullptr);
  const std::optional<MasterTrieWalk> walk = slice_trie_walk(v, *word, MasterProof{});
  ASSERT_TRUE(walk);
  EXPECT_EQ(walk->trie, word->trie.get());
  std::vector<std::uint64_t> by_token(b.id_limit + 1, 0);
  for (std::size_t n = 0; n < v.trie->nodes.size(); ++n)
    if (const auto t = v.trie->nodes[n].token_id) by_token.at(*t) = (*v.node_token_markers)[n];
  ASSERT_EQ(walk->node_markers.size(), word->trie->nodes.size());
  int tokens = 0;
  for (std::size_t n = 0; n < word->trie->nodes.size(); ++n) {
    const auto t = word->trie->nodes[n].token_id;
    EXPECT_EQ(walk->node_markers[n], t ? by_token.at(*t) : 0u) << n;
    tokens += t ? 1 : 0;
  }
  EXPECT_GE(tokens, 8);  // quotes, blanks, escapes and the mixed tokens
}

std::vector<std::uint32_t> fresh_mask(constraint::ConstraintState& s) {
  s.clear_cached_mask();
  return *s.mask();
}

// Random walks (an allowed token five times in six). At every state that
// allows every word token, the walk over the word trie, with and without
// the master route before it, gives the ordinary walk's mask, which itself
// passes the commit oracle.
TEST(WordRoute, WalkOverTheWordTrieEqualsTheOrdinaryWalk) {
  const ResultCacheBypass uncached;
  ScopedFlatWalker generic(FlatWalker::Generic);
  const Built b = build();
  ASSERT_FALSE(b.word_tokens.empty());
  std::size_t words = 0;
  for (std::uint32_t w : b.word_tokens) words += static_cast<std::size_t>(__builtin_popcount(w));
  ASSERT_GE(words, 6u);
  std::mt19937 rng(23);
  int compared = 0;
  for (int q = 0; q < 40; ++q) {
    constraint::ConstraintState s = b.constraint->start();
    std::string trace = "start";
    for (int step = 0; step < 10 && !s.terminated; ++step) {
      if (!oracle::check_state(s, b.id_limit, trace)) break;
      const std::vector<std::uint32_t> reference = fresh_mask(s);
      bool all_words = true;
      for (std::size_t i = 0; i < b.word_tokens.size(); ++i)
        all_words = all_words && (b.word_tokens[i] & ~(i < reference.size() ? reference[i] : 0u)) == 0;
      if (all_words) {
        ++compared;
        const ScopedWordRoute forced(WordRoute::Forced);
        EXPECT_EQ(fresh_mask(s), reference) << trace;
        ScopedEnv no_config("KESTRUM_DISABLE_CONFIG_MASTER");
        EXPECT_EQ(fresh_mask(s), reference) << trace << " (no master)";
      }
      const std::uint32_t id = oracle::random_walk_token(reference, b.id_limit, rng);
      trace += " " + std::to_string(id);
      (void)s.commit_token(id);
    }
  }
  EXPECT_GT(compared, 20);  // walks spend most steps inside strings
}

}  // namespace
}  // namespace kestrum::dynamic_mask
