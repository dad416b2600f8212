// The dynamic mask result cache end to end: its key must capture all a
// mask depends on (states that share a key must share the uncached mask,
// and states with the same lexer states but other parse stacks must not
// share a key), every fill with the cache must equal the uncached walk
// (also with threads sharing one constraint), keys stop at the depth and
// path limits, and only overwriting fills touch the cache.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "constraint/constraint_fixture.h"
#include "mask_fill/fill_driver.h"
#include "mask_fill/result_cache_key.h"
#include "mask_fill/runtime_prepare.h"
#include "glr/gss_traverse.h"
#include "glr/leveled_gss.h"
#include "support/commit_oracle.h"
#include "support/mask_oracle.h"
#include "support/scoped_env.h"
#include "tokenizer/observation_partition.h"

namespace kestrum::dynamic_mask {
namespace {

using constraint::Constraint;
using constraint::ConstraintState;
using constraint::commit_oracle::GrammarCase;

struct Built {
  std::shared_ptr<const Constraint> constraint;
  std::uint32_t id_limit = 0;
};

Built build(const GrammarCase& gc) {
  const Vocab vocab = Vocab::create(
      constraint::constraint_testing::vocab_pairs(constraint::commit_oracle::numbered(gc.tokens)));
  Constraint c = constraint::constraint_testing::build_record(constraint::commit_oracle::lower_case(gc), vocab);
  rebuild_dynamic_runtime_caches(c);
  return Built{std::make_shared<const Constraint>(std::move(c)), static_cast<std::uint32_t>(gc.tokens.size())};
}

std::vector<std::uint32_t> fill(const ConstraintState& s, bool cached) {
  std::vector<std::uint32_t> words(s.constraint().mask_len(), 0xA5A5A5A5u);
  if (cached) {
    fill_mask_dynamic(s, words);
  } else {
    const ResultCacheBypass bypass;
    fill_mask_dynamic(s, words);
  }
  return words;
}

std::vector<std::uint32_t> allowed_ids(const std::vector<std::uint32_t>& mask, std::uint32_t limit) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t t = 0; t < limit; ++t)
    if (constraint::mask_oracle::bit(mask, t)) out.push_back(t);
  return out;
}

std::vector<std::uint32_t> lexer_states(const ConstraintState& s) {
  std::vector<std::uint32_t> out;
  for (const auto& [lexer, g] : s.parser_states) out.push_back(lexer);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The commit oracle's grammars plus grammars whose stacks carry lookahead
// exclusions (a shorter ignored match that the longest-match rule forbids
// to split; keywords against a name terminal).
std::vector<GrammarCase> key_cases() {
  std::vector<GrammarCase> out = constraint::commit_oracle::grammar_cases();
  out.push_back({"ignore_longest_match", false, R"G(
start: X+
X: "bc"
%ignore /ab?/
)G",
                 {"a", "b", "c", "ab", "bc", "abc", "ca", "bca", "abbc"}});
  out.push_back({"keyword_prefix", false, R"G(
start: (IF | NAME | NUM)+
IF: "if"
NAME: /[a-z]+/
NUM: /[0-9]+/
%ignore " "
)G",
                 {"i", "f", "if", "ifx", "x", " ", "1", "f1", " if", "fi", "if ", "1i"}});
  return out;
}

bool has_exclusions(const ConstraintState& s) {
  bool any = false;
  for (const auto& [lexer, g] : s.parser_states)
    glr::for_each_stack_top_first_bounded(g, 4096, [&](std::span<const std::uint32_t>, const glr::TerminalsDisallowed& a) {
      any |= !a.empty();
    });
  return any;
}

// Key soundness against the uncached walk: along random walks over every
// grammar of the commit oracle, every state whose key equals an earlier
// state's key must have that state's uncached mask. The walks also find
// pairs of states with the same lexer states but different masks (so the
// parse stacks decide); the key must tell each such pair apart.
TEST(DynamicMaskResultCache, EqualKeysMeanEqualMasksAndStacksSplitKeys) {
  std::uint32_t seed = 7;
  int shared_keys = 0, split_by_stacks = 0, with_exclusions = 0;
  for (const GrammarCase& gc : key_cases()) {
    SCOPED_TRACE(gc.name);
    const Built b = build(gc);
    const auto& vocab = dynamic_mask_vocab_for_runtime(*b.constraint);
    struct Seen {
      std::uint64_t hash;
      mask_vocab::DynamicMaskStateKey key;
      std::vector<std::uint32_t> lexers;
      std::vector<std::uint32_t> mask;
    };
    std::vector<Seen> seen;
    std::mt19937 rng(seed++);
    for (int walk = 0; walk < 25; ++walk) {
      ConstraintState s = b.constraint->start();
      for (int step = 0; step < 14 && !s.is_rejected(); ++step) {
        const std::vector<std::uint32_t> mask = fill(s, false);
        const DynamicMaskLookupQuery q = dynamic_mask_lookup_query_for_vocab(s, vocab);
        ASSERT_TRUE(q.has_value());
        const std::vector<std::uint32_t> lexers = lexer_states(s);
        with_exclusions += has_exclusions(s) ? 1 : 0;
        for (const Seen& e : seen) {
          const bool same_key = q->second.matches_state(e.key);
          if (same_key) {
            ++shared_keys;
            ASSERT_EQ(q->first, e.hash) << "equal keys with different hashes at step " << step;
            ASSERT_EQ(mask, e.mask) << "a key shared by states with different masks at step " << step;
          } else if (e.lexers == lexers && e.mask != mask) {
            ++split_by_stacks;
          }
        }
        seen.push_back(Seen{q->first, q->second.to_owned_state_key(), lexers, mask});
        const std::vector<std::uint32_t> ok = allowed_ids(mask, b.id_limit);
        const std::uint32_t t = ok.empty() || rng() % 8 == 0 ? rng() % b.id_limit : ok[rng() % ok.size()];
        (void)s.commit_token(t);
      }
    }
  }
  EXPECT_GT(shared_keys, 0);
  EXPECT_GT(split_by_stacks, 0);
  EXPECT_GT(with_exclusions, 0);
}

// Random walks over a constraint: states whose keys are equal must have
// equal uncached masks, and the cached fill must equal the uncached one.
// Returns the number of states walked and of those with an observation key.
std::pair<int, int> check_keys_along_walks(const Built& b, std::uint32_t seed) {
  const auto& v = dynamic_mask_vocab_for_runtime(*b.constraint);
  struct Seen {
    mask_vocab::DynamicMaskStateKey key;
    std::vector<std::uint32_t> mask;
  };
  std::vector<Seen> seen;
  std::mt19937 rng(seed);
  int states = 0, observed = 0;
  for (int walk = 0; walk < 25; ++walk) {
    ConstraintState s = b.constraint->start();
    for (int step = 0; step < 14 && !s.is_rejected(); ++step) {
      ++states;
      const std::vector<std::uint32_t> mask = fill(s, false);
      const DynamicMaskLookupQuery q = dynamic_mask_lookup_query_for_vocab(s, v);
      EXPECT_TRUE(q.has_value());
      if (!q) return {states, observed};
      bool has_observation = false;
      for (const TransientEntry& e : q->second.entries)
        has_observation |= e.key.kind == mask_vocab::DynamicMaskLexerStateKey::Kind::TerminalObservation;
      observed += has_observation ? 1 : 0;
      for (const Seen& e : seen)
        if (q->second.matches_state(e.key)) {
          EXPECT_EQ(mask, e.mask) << "a key shared by states with different masks at step " << step;
          if (mask != e.mask) return {states, observed};
        }
      seen.push_back(Seen{q->second.to_owned_state_key(), mask});
      EXPECT_EQ(fill(s, true), mask);
      const std::vector<std::uint32_t> ok = allowed_ids(mask, b.id_limit);
      const std::uint32_t t = ok.empty() || rng() % 8 == 0 ? rng() % b.id_limit : ok[rng() % ok.size()];
      (void)s.commit_token(t);
    }
  }
  return {states, observed};
}

Constraint unshared(const GrammarCase& gc) {
  const Vocab vocab = Vocab::create(
      constraint::constraint_testing::vocab_pairs(constraint::commit_oracle::numbered(gc.tokens)));
  return constraint::constraint_testing::build_record(constraint::commit_oracle::lower_case(gc), vocab);
}

// Observation keys against the uncached walk. Every terminal gets its
// exact observation row (the chooser picks at most two, and these grammars
// are too small for it), so that every state whose stacks admit a single
// terminal is keyed by class. Along random walks, states that share a key
// must share the uncached mask; and two states with different lexer
// states, one class and the same stacks must share a key.
TEST(DynamicMaskResultCache, ObservationKeysMergeLexerStatesAndKeepMasks) {
  std::vector<GrammarCase> cases = key_cases();
  cases.push_back({"strings", false, R"G(
start: (KEY ":" VALUE ",")+
KEY: /"[a-z]*"/
VALUE: /"[a-z ]*"/ | /[0-9]+/
)G",
                   {"\"", "a", "b", "ab", "\"a", "a\"", "ab\"", "\":", ",", "1", "12", " ", "a b", "\",", "\"\""}});
  std::uint32_t seed = 31;
  int observed = 0, total = 0;
  for (const GrammarCase& gc : cases) {
    SCOPED_TRACE(gc.name);
    Constraint c = unshared(gc);
    rebuild_dynamic_runtime_caches(c);
    mask_vocab::TerminalObservationRows rows;
    for (std::uint32_t t = 0; t < c.tokenizer->num_terminals; ++t)
      if (auto p = tokenizer::exact_terminal_observation_partition(*c.tokenizer, t, 100000, 20000000))
        rows.emplace_back(t, std::make_shared<const std::vector<std::uint32_t>>(std::move(p->classes)));
    c.dynamic_mask_vocab.set_terminal_observation_classes(std::move(rows));
    const Built b{std::make_shared<const Constraint>(std::move(c)), static_cast<std::uint32_t>(gc.tokens.size())};
    const auto& v = dynamic_mask_vocab_for_runtime(*b.constraint);
    ASSERT_FALSE(v.terminal_observation_classes->empty());
    const auto [states, with_observation] = check_keys_along_walks(b, seed++);
    total += states;
    observed += with_observation;
    if (std::string(gc.name) == "strings") {
      // Inside a value string after a blank only VALUE can go on; after a
      // letter KEY can too: two lexer states, one class for VALUE.
      ConstraintState x = b.constraint->start(), y = b.constraint->start();
      for (std::uint32_t t : {4u, 7u, 4u}) ASSERT_TRUE(x.commit_token(t).ok());       // "a  ":  "a
      for (std::uint32_t t : {4u, 7u, 4u, 11u}) ASSERT_TRUE(y.commit_token(t).ok());  // and a blank
      ASSERT_NE(lexer_states(x), lexer_states(y));
      const DynamicMaskLookupQuery qx = dynamic_mask_lookup_query_for_vocab(x, v);
      const DynamicMaskLookupQuery qy = dynamic_mask_lookup_query_for_vocab(y, v);
      ASSERT_TRUE(qx && qy);
      ASSERT_EQ(qx->second.entries.size(), 1u);
      EXPECT_EQ(qx->second.entries[0].key.kind, mask_vocab::DynamicMaskLexerStateKey::Kind::TerminalObservation);
      EXPECT_TRUE(qy->second.matches_state(qx->second.to_owned_state_key()));
      EXPECT_EQ(qx->first, qy->first);
      EXPECT_EQ(fill(x, false), fill(y, false));
    }
    // Switched off, no entry takes the observation key.
    const test_support::ScopedEnv off("KESTRUM_DISABLE_DYNAMIC_TERMINAL_OBSERVATION_CACHE");
    ConstraintState s = b.constraint->start();
    for (const TransientEntry& e : dynamic_mask_lookup_query_for_vocab(s, v)->second.entries)
      EXPECT_NE(e.key.kind, mask_vocab::DynamicMaskLexerStateKey::Kind::TerminalObservation);
  }
  EXPECT_GT(observed, total / 10);
}

// The preparation chooses rows by itself where a string state is shared by
// two terminals and a parser state expects one of them alone; the keys it
// gives keep masks exact. Rows made for another lexer are not kept.
TEST(DynamicMaskResultCache, PreparedObservationRowsKeepMasksExact) {
  const GrammarCase gc{"object", false, R"G(
start: "{" (KEY ":" VALUE ",")* "}"
KEY: /"[^"]*"/
VALUE: /"[^"\\]*"/ | /[0-9]+/
)G",
                       {"{", "}", "\"", "a", "b", "\\", "\"a\"", "\":", ",", "1", "\"a", "a\"", ":", "\"\\", "\"}",
                        " ", "\" \""}};
  Constraint c = unshared(gc);
  rebuild_dynamic_runtime_caches(c);
  // A copy: the rebuilds below replace the vocabulary's rows.
  const auto rows = *c.dynamic_mask_vocab.terminal_observation_classes;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].second->size(), c.tokenizer->num_states());
  // The rebuild may replace the list `rows` refers to: keep the key.
  const auto key = rows[0].first;
  // Rebuilding keeps fitting rows, and replaces foreign ones.
  rebuild_dynamic_runtime_caches(c);
  EXPECT_EQ(c.dynamic_mask_vocab.terminal_observation_classes->size(), 1u);
  c.dynamic_mask_vocab.set_terminal_observation_classes(
      {{key, std::make_shared<const std::vector<std::uint32_t>>(3, 1u)}});
  rebuild_dynamic_runtime_caches(c);
  ASSERT_EQ(c.dynamic_mask_vocab.terminal_observation_classes->size(), 1u);
  EXPECT_EQ((*c.dynamic_mask_vocab.terminal_observation_classes)[0].second->size(), c.tokenizer->num_states());
  const Built b{std::make_shared<const Constraint>(std::move(c)), static_cast<std::uint32_t>(gc.tokens.size())};
  const auto [states, observed] = check_keys_along_walks(b, 5);
  EXPECT_GT(observed, 0);
  {
    const test_support::ScopedEnv off("KESTRUM_DYNAMIC_TERMINAL_OBSERVATION_CLASSES", "off");
    Constraint d = unshared(gc);
    rebuild_dynamic_runtime_caches(d);
    EXPECT_TRUE(d.dynamic_mask_vocab.terminal_observation_classes->empty());
  }
}

// The key does not depend on how the state was reached: the owned form
// and hash of a state equal those of its clone and of a state that reached
// the same position by another token split.
TEST(DynamicMaskResultCache, KeyIsIndependentOfTheRouteToAState) {
  const GrammarCase gc{"pairs", false, R"G(
start: (A | B)+
A: "ab"
B: "abab"
)G",
                       {"a", "b", "ab", "abab", "ba"}};
  const Built b = build(gc);
  const auto& vocab = dynamic_mask_vocab_for_runtime(*b.constraint);
  ConstraintState x = b.constraint->start();
  ConstraintState y = b.constraint->start();
  for (std::uint32_t t : {3u}) ASSERT_TRUE(x.commit_token(t).ok());               // "abab"
  for (std::uint32_t t : {0u, 4u, 1u}) ASSERT_TRUE(y.commit_token(t).ok());      // "a" "ba" "b"
  const auto qx = dynamic_mask_lookup_query_for_vocab(x, vocab);
  const auto qy = dynamic_mask_lookup_query_for_vocab(y, vocab);
  ASSERT_TRUE(qx && qy);
  EXPECT_EQ(qx->first, qy->first);
  EXPECT_TRUE(qy->second.matches_state(qx->second.to_owned_state_key()));
  EXPECT_EQ(qx->second.to_owned_state_key(), qy->second.to_owned_state_key());
  EXPECT_EQ(fill(x, false), fill(y, false));
}

// Cache on against cache off at every step of random walks, with eight
// threads sharing one constraint (and so one cache): every mask equal.
TEST(DynamicMaskResultCache, ThreadsSharingAConstraintGetTheUncachedMasks) {
  for (const GrammarCase& gc : constraint::commit_oracle::grammar_cases()) {
    SCOPED_TRACE(gc.name);
    const Built b = build(gc);
    std::atomic<int> mismatches{0}, fills{0};
    std::vector<std::thread> threads;
    for (unsigned k = 0; k < 8; ++k)
      threads.emplace_back([&, k] {
        std::mt19937 rng(100 + k);
        for (int walk = 0; walk < 12; ++walk) {
          ConstraintState s = b.constraint->start();
          for (int step = 0; step < 12 && !s.is_rejected(); ++step) {
            const std::vector<std::uint32_t> want = fill(s, false);
            for (int twice = 0; twice < 2; ++twice) {
              if (fill(s, true) != want) ++mismatches;
              ++fills;
            }
            const std::vector<std::uint32_t> ok = allowed_ids(want, b.id_limit);
            if (ok.empty()) break;
            (void)s.commit_token(ok[rng() % ok.size()]);
          }
        }
      });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_GT(fills.load(), 0);
    EXPECT_GT(dynamic_mask_vocab_for_runtime(*b.constraint).mask_cache->occupied_count(), 0u);
  }
}

// Stacks up to 256 levels are keyed; one level more and the state fills
// uncached (and still exactly).
TEST(DynamicMaskResultCache, DeepStacksFillUncachedPastTheKeyDepth) {
  const GrammarCase gc{"nest", false, R"G(
start: "(" start ")" | "x"
)G",
                       {"(", ")", "x"}};
  const Built b = build(gc);
  const auto& vocab = dynamic_mask_vocab_for_runtime(*b.constraint);
  ConstraintState s = b.constraint->start();
  bool keyed_at_limit = false, unkeyed_past = false;
  for (int depth = 0; depth < 300; ++depth) {
    std::uint32_t height = 0;
    for (const auto& [lexer, g] : s.parser_states) height = std::max(height, glr::height(g));
    const bool keyed = dynamic_mask_lookup_query_for_vocab(s, vocab).has_value();
    ASSERT_EQ(keyed, height <= 256) << "height " << height;
    keyed_at_limit |= keyed && height == 256;
    unkeyed_past |= !keyed && height == 257;
    if (depth % 40 == 0 || height >= 255) {
      EXPECT_EQ(fill(s, true), fill(s, false)) << "height " << height;
      EXPECT_EQ(dynamic_mask_state_has_cached_result(s), keyed) << "height " << height;
    }
    ASSERT_TRUE(s.commit_token(0).ok());
  }
  EXPECT_TRUE(keyed_at_limit);
  EXPECT_TRUE(unkeyed_past);
}

// Only the overwriting fill looks up and stores: additive fills leave the
// cache as it was, and a state is known to the cache once it was filled.
TEST(DynamicMaskResultCache, OnlyOverwritingFillsStore) {
  const Built b = build(constraint::commit_oracle::grammar_cases()[0]);
  const auto& cache = *dynamic_mask_vocab_for_runtime(*b.constraint).mask_cache;
  ConstraintState s = b.constraint->start();
  ASSERT_TRUE(s.commit_token(0).ok());
  const std::size_t before = cache.occupied_count();
  std::vector<std::uint32_t> words(b.constraint->mask_len(), 0u);
  or_mask_dynamic_additions(s, words);
  or_mask_dynamic_candidate_additions(s, words, words);
  EXPECT_EQ(cache.occupied_count(), before);
  EXPECT_FALSE(dynamic_mask_state_has_cached_result(s));
  const std::vector<std::uint32_t> got = fill(s, true);
  EXPECT_TRUE(dynamic_mask_state_has_cached_result(s));
  EXPECT_EQ(cache.occupied_count(), before + 1);
  EXPECT_EQ(got, words);  // the additive fill of zero words gives the mask itself
}

// A prepared constraint never shares cached masks with the index it was
// prepared from: rebuilding over another constraint's index starts a cache
// of its own, and the masks of both stay their own.
TEST(DynamicMaskResultCache, PreparationStartsACacheOfItsOwn) {
  // A second constraint prepared from an index that arrives from elsewhere
  // (here the first constraint's, same grammar and vocabulary) gets a cache
  // of its own: its first-mask priming stores nothing in the first cache.
  const GrammarCase& gc = constraint::commit_oracle::grammar_cases()[0];
  const Built a = build(gc);
  const ConstraintState sa = a.constraint->start();
  (void)fill(sa, true);
  const std::size_t a_stored = a.constraint->dynamic_mask_vocab.mask_cache->occupied_count();
  const Vocab vocab = Vocab::create(
      constraint::constraint_testing::vocab_pairs(constraint::commit_oracle::numbered(gc.tokens)));
  Constraint c = constraint::constraint_testing::build_record(constraint::commit_oracle::lower_case(gc), vocab);
  c.dynamic_mask_vocab = a.constraint->dynamic_mask_vocab;
  rebuild_dynamic_runtime_caches(c);
  EXPECT_NE(c.dynamic_mask_vocab.mask_cache, a.constraint->dynamic_mask_vocab.mask_cache);
  EXPECT_EQ(a.constraint->dynamic_mask_vocab.mask_cache->occupied_count(), a_stored);
}

}  // namespace
}  // namespace kestrum::dynamic_mask
