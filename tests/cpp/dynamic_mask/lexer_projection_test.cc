// Lexer configurations of the scan cache (ids, raw coordinates, fresh
// resets, growth limits), and the parser-admitted lexer projection over a
// lexer with epsilon moves: the
// restricted configurations (what they keep, what they share with plain
// ones, dead and unprojected cases), and the masks of fills that start
// start-state roots from them, equal bit for bit to fills that do not.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "constraint/constraint_fixture.h"
#include "mask_fill/fill_driver.h"
#include "dynamic_mask/lexer_projection.h"
#include "mask_fill/result_cache_key.h"
#include "mask_fill/runtime_prepare.h"
#include "dynamic_mask/scan_cache.h"
#include "lexer_compiler/partitioned_build.h"
#include "support/commit_oracle.h"
#include "support/mask_oracle.h"
#include "support/scoped_env.h"

namespace kestrum::dynamic_mask {
namespace {

using constraint::Constraint;
using constraint::ConstraintState;
using constraint::commit_oracle::GrammarCase;

// The case's constraint with a tokenizer built with epsilon moves between
// its partitions: one per terminal, or with `shared` two partitions, so
// that lexer states are shared by several terminals.
std::shared_ptr<const Constraint> build_epsilon(const GrammarCase& gc, bool shared_states = false) {
  const grammar::GrammarDef def = constraint::commit_oracle::lower_case(gc);
  const Vocab vocab = Vocab::create(
      constraint::constraint_testing::vocab_pairs(constraint::commit_oracle::numbered(gc.tokens)));
  Constraint c = constraint::constraint_testing::build_record(def, vocab);
  std::vector<lexer::Expr> exprs = constraint::constraint_testing::terminal_exprs(def);
  std::vector<std::uint32_t> ids(exprs.size());
  for (std::uint32_t i = 0; i < ids.size(); ++i) ids[i] = shared_states ? i % 2 : i;
  auto shared = std::make_shared<const std::vector<lexer::Expr>>(exprs);
  c.tokenizer = std::make_shared<const tokenizer::Tokenizer>(
      lexer_compiler::build_regex_partitioned_with_adaptive(exprs, ids, false)
          .into_tokenizer(static_cast<std::uint32_t>(exprs.size()), shared));
  rebuild_dynamic_runtime_caches(c);
  return std::make_shared<const Constraint>(std::move(c));
}

// The case's constraint with its own (epsilon-free) tokenizer.
std::shared_ptr<const Constraint> build_plain(const GrammarCase& gc) {
  const grammar::GrammarDef def = constraint::commit_oracle::lower_case(gc);
  const Vocab vocab = Vocab::create(
      constraint::constraint_testing::vocab_pairs(constraint::commit_oracle::numbered(gc.tokens)));
  Constraint c = constraint::constraint_testing::build_record(def, vocab);
  rebuild_dynamic_runtime_caches(c);
  return std::make_shared<const Constraint>(std::move(c));
}

BitSet terminals(const tokenizer::Tokenizer& tok, std::initializer_list<std::uint32_t> ts) {
  BitSet b(tok.num_terminals);
  for (std::uint32_t t : ts) b.set(t);
  return b;
}

// Stepping configurations along random byte strings follows the lexer's
// own set stepping (epsilon-closed state sets): the members of every
// successor are the closure the lexer reaches; one state without epsilon
// moves is a raw coordinate, every other set an interned id, equal sets
// one id whatever the order or repetition they are given in.
TEST(LexerConfigurations, IdsFollowTheLexersSetStepping) {
  int raw_seen = 0, interned_seen = 0;
  std::mt19937 rng(5);
  for (const GrammarCase& gc : constraint::commit_oracle::grammar_cases()) {
    SCOPED_TRACE(gc.name);
    const auto c = build_epsilon(gc, true);
    const tokenizer::Tokenizer& tok = *c->tokenizer;
    ASSERT_TRUE(tok.has_epsilon_transitions());
    DynamicNfaScanCache cache(*c, tok, true);
    std::string alphabet;
    for (const std::string& t : gc.tokens) alphabet += t;
    if (alphabet.empty()) continue;
    for (int walk = 0; walk < 40; ++walk) {
      std::vector<std::uint32_t> want = tok.singleton_epsilon_closure(c->tokenizer_start_state());
      std::uint32_t id = cache.config_for_raw_start(c->tokenizer_start_state());
      for (int step = 0; step < 12 && id != kDeadConfig; ++step) {
        absl::InlinedVector<std::uint32_t, 8> have;
        ASSERT_FALSE(cache.physical_states_for_config(id, have));
        std::vector<std::uint32_t> sorted = want;
        std::sort(sorted.begin(), sorted.end());
        sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
        ASSERT_EQ(std::vector<std::uint32_t>(have.begin(), have.end()), sorted);
        const bool raw = sorted.size() == 1 && !tok.state_has_epsilon_transitions(sorted[0]);
        ASSERT_EQ(cache.is_raw(id), raw);
        if (raw) {
          ASSERT_EQ(id, sorted[0] | kRawConfigTag);
          ++raw_seen;
        } else {
          ASSERT_LT(id, cache.interned_count());
          ++interned_seen;
        }
        std::vector<std::uint32_t> shuffled = sorted;
        shuffled.insert(shuffled.end(), sorted.begin(), sorted.end());
        std::shuffle(shuffled.begin(), shuffled.end(), rng);
        EXPECT_EQ(cache.intern_config(shuffled), id);
        BitSet matched(tok.num_terminals);
        for (std::uint32_t s : sorted) matched.union_with(tok.matched_terminal_bitset(s));
        EXPECT_EQ(cache.config_matched(id), matched);
        for (std::uint32_t s : sorted) EXPECT_TRUE(cache.config_contains(id, s));
        const auto byte = static_cast<std::uint8_t>(alphabet[rng() % alphabet.size()]);
        const lexer::StateList next = tok.step_all(sorted, byte);
        want.assign(next.begin(), next.end());
        id = cache.step_config(id, byte);
        ASSERT_EQ(id == kDeadConfig, want.empty());
      }
    }
  }
  EXPECT_GT(raw_seen, 0);
  EXPECT_GT(interned_seen, 0);
}

TEST(LexerConfigurations, RawCoordinatesFreshResetsAndTheEmptySet) {
  const auto c = build_epsilon(constraint::commit_oracle::grammar_cases()[0], true);
  const tokenizer::Tokenizer& tok = *c->tokenizer;
  DynamicNfaScanCache cache(*c, tok, true);
  std::optional<std::uint32_t> plain;  // a state without epsilon moves
  for (std::uint32_t s = 0; s < tok.num_states() && !plain; ++s)
    if (!tok.state_has_epsilon_transitions(s)) plain = s;
  ASSERT_TRUE(plain);
  const std::uint32_t p = *plain;
  EXPECT_EQ(cache.intern_config(std::vector<std::uint32_t>{p}), p | kRawConfigTag);
  EXPECT_EQ(cache.intern_config(std::vector<std::uint32_t>{p, p}), p | kRawConfigTag);
  EXPECT_EQ(cache.config_for_raw_start(p), p | kRawConfigTag);
  EXPECT_EQ(cache.interned_count(), 0u) << "raw coordinates need no table";
  const std::uint32_t empty = cache.intern_config({});
  EXPECT_FALSE(cache.is_raw(empty));
  EXPECT_EQ(cache.intern_config({}), empty);

  const std::uint32_t start = cache.config_for_raw_start(c->tokenizer_start_state());
  const std::uint32_t fresh = cache.fresh_reset_config(start);
  EXPECT_NE(fresh, start);
  EXPECT_TRUE(cache.config_is_fresh_reset(fresh));
  EXPECT_FALSE(cache.config_is_fresh_reset(start));
  EXPECT_EQ(cache.fresh_reset_config(start), fresh) << "one copy per id";
  absl::InlinedVector<std::uint32_t, 8> a, b;
  ASSERT_FALSE(cache.physical_states_for_config(start, a));
  ASSERT_FALSE(cache.physical_states_for_config(fresh, b));
  EXPECT_EQ(a, b);
  EXPECT_EQ(cache.config_matched(fresh), cache.config_matched(start));
  EXPECT_EQ(cache.intern_config(std::vector<std::uint32_t>(a.begin(), a.end())), start) << "never equal to a plain id";
  const std::uint32_t fresh_raw = cache.fresh_reset_config(p | kRawConfigTag);
  EXPECT_FALSE(cache.is_raw(fresh_raw));
  EXPECT_TRUE(cache.config_contains(fresh_raw, p));
  const auto fresh_empty = cache.fresh_empty_reset_config();
  ASSERT_TRUE(std::holds_alternative<std::uint32_t>(fresh_empty));
  EXPECT_EQ(std::get<std::uint32_t>(fresh_empty), cache.fresh_reset_config(empty));

  // The dead id is not a raw coordinate, and no interned id of this cache.
  EXPECT_FALSE(cache.is_raw(kDeadConfig));
  EXPECT_EQ(cache.physical_states_for_config(kDeadConfig, a), "dynamic lexer config index out of range");

  // An epsilon-free lexer: ids are states, nothing is interned, no empty
  // fresh reset.
  const auto flat = build_plain(constraint::commit_oracle::grammar_cases()[0]);
  DynamicNfaScanCache plain_cache(*flat, *flat->tokenizer, true);
  ASSERT_TRUE(plain_cache.epsilon_free());
  const std::uint32_t last = flat->tokenizer->num_states() - 1;
  EXPECT_EQ(plain_cache.config_for_raw_start(last), last);
  for (int byte = 0; byte < 256; ++byte) (void)plain_cache.step_config(0, static_cast<std::uint8_t>(byte));
  EXPECT_EQ(plain_cache.interned_count(), 0u);
  EXPECT_EQ(std::get<std::string>(plain_cache.fresh_empty_reset_config()),
            "empty fresh reset is only valid in the NFA-config coordinate");
}

// Past its deadline a cache grows no more: interning fails with the
// timeout (and the error is kept), steps that need no new entry still
// answer.
TEST(LexerConfigurations, GrowthStopsAtTheDeadline) {
  const auto c = build_epsilon(constraint::commit_oracle::grammar_cases()[0], true);
  const tokenizer::Tokenizer& tok = *c->tokenizer;
  DynamicNfaScanCache cache(*c, tok, true, std::chrono::steady_clock::now() - std::chrono::seconds(1));
  EXPECT_EQ(cache.check_growth(0, 1), "kestrum_dynamic mask generation timed out");
  EXPECT_FALSE(cache.error());
  std::optional<std::uint32_t> plain;
  for (std::uint32_t s = 0; s < tok.num_states() && !plain; ++s)
    if (!tok.state_has_epsilon_transitions(s)) plain = s;
  ASSERT_TRUE(plain);
  EXPECT_EQ(cache.config_for_raw_start(*plain), *plain | kRawConfigTag) << "a raw coordinate needs no growth";
  EXPECT_EQ(cache.intern_config({}), kDeadConfig);
  EXPECT_EQ(cache.error(), "kestrum_dynamic mask generation timed out");

  DynamicNfaScanCache open(*c, tok, true, std::chrono::steady_clock::now() + std::chrono::hours(1));
  EXPECT_EQ(open.check_growth(kScanWorkCeiling - 1, 1), std::nullopt);
  EXPECT_EQ(open.check_growth(kScanWorkCeiling, 1), "kestrum_dynamic mask generation exceeded its work ceiling");
  EXPECT_EQ(open.check_growth(1, UINT64_MAX), "kestrum_dynamic mask generation exceeded its work ceiling");
  DynamicNfaScanCache unlimited(*c, tok, true);
  EXPECT_EQ(unlimited.check_growth(UINT64_MAX, UINT64_MAX), std::nullopt) << "limits come with a deadline";
}

// Over the lexers of every grammar of the commit oracle.
TEST(ParserAdmittedProjection, RestrictedConfigurations) {
  int narrowed = 0, restricted = 0;
  for (const GrammarCase& gc : constraint::commit_oracle::grammar_cases()) {
    SCOPED_TRACE(gc.name);
    const auto c = build_epsilon(gc, true);
    const tokenizer::Tokenizer& tok = *c->tokenizer;
    ASSERT_TRUE(tok.has_epsilon_transitions());
    DynamicNfaScanCache cache(*c, tok, true);
    ASSERT_TRUE(cache.projection_enabled());
    const std::uint32_t raw = cache.config_for_raw_start(0);

    // Every terminal admitted: nothing to cut, a plain configuration.
    BitSet all(tok.num_terminals);
    for (std::uint32_t t = 0; t < tok.num_terminals; ++t) all.set(t);
    const std::optional<std::uint32_t> full = cache.config_for_parser_admitted(0, all);
    ASSERT_TRUE(full.has_value());
    EXPECT_FALSE(cache.config_admitted_set(*full).has_value());
    EXPECT_EQ(cache.config_for_parser_admitted(0, all), full);  // memoised per (set, list)
    EXPECT_EQ(cache.admitted_set_count(), 1u);

    // One terminal: the start keeps only what can still produce it, and
    // every successor stays restricted.
    for (std::uint32_t t = 0; t < tok.num_terminals; ++t) {
      SCOPED_TRACE("terminal " + std::to_string(t));
      const BitSet one = terminals(tok, {t});
      const std::optional<std::uint32_t> cfg = cache.config_for_parser_admitted(0, one);
      if (!cfg) continue;  // no state of the start produces it
      restricted += cache.config_admitted_set(*cfg).has_value() ? 1 : 0;
      absl::InlinedVector<std::uint32_t, 8> narrow_states, raw_states;
      ASSERT_FALSE(cache.physical_states_for_config(*cfg, narrow_states));
      ASSERT_FALSE(cache.physical_states_for_config(raw, raw_states));
      narrowed += narrow_states.size() < raw_states.size() ? 1 : 0;
      EXPECT_TRUE(cache.config_matched(*cfg).is_subset(one));
      EXPECT_TRUE(cache.config_futures(*cfg).is_subset(one));
      EXPECT_TRUE(cache.config_futures(*cfg).contains(t) || cache.config_matched(*cfg).contains(t));
      for (int b = 0; b < 256; ++b) {
        const std::uint32_t next = cache.step_config(*cfg, static_cast<std::uint8_t>(b));
        if (next == kDeadConfig) continue;
        EXPECT_TRUE(cache.config_matched(next).is_subset(one));
        EXPECT_TRUE(cache.config_futures(next).is_subset(one));
      }
    }
    EXPECT_EQ(cache.admitted_set_count(), 1u + tok.num_terminals);  // equal sets register once
    // The raw start is never touched by the restrictions.
    EXPECT_EQ(cache.config_for_raw_start(0), raw);
    EXPECT_FALSE(cache.config_admitted_set(raw).has_value());
    // No terminal admitted: nothing survives.
    EXPECT_FALSE(cache.config_for_parser_admitted(0, BitSet(tok.num_terminals)).has_value());
  }
  EXPECT_GT(narrowed, 0);
  EXPECT_GT(restricted, 0);
}

TEST(ParserAdmittedProjection, SwitchedOffKeepsPlainConfigurations) {
  const auto c = build_epsilon(constraint::commit_oracle::grammar_cases()[0]);
  const tokenizer::Tokenizer& tok = *c->tokenizer;
  test_support::ScopedEnv off("KESTRUM_DISABLE_PARSER_LEXER_PROJECTION", "0");  // any value
  DynamicNfaScanCache cache(*c, tok, true);
  EXPECT_FALSE(cache.projection_enabled());
  for (std::uint32_t t = 0; t < tok.num_terminals; ++t) {
    const std::optional<std::uint32_t> cfg = cache.config_for_parser_admitted(0, terminals(tok, {t}));
    if (!tok.state_has_epsilon_transitions(0)) {
      EXPECT_FALSE(cfg.has_value());
      continue;
    }
    if (cfg) EXPECT_FALSE(cache.config_admitted_set(*cfg).has_value());
  }
  EXPECT_EQ(cache.admitted_set_count(), 0u);
}

// Fills along random walks over every grammar of the commit oracle, with
// the projection on and off (result cache bypassed): equal masks, and equal
// to the commit oracle.
TEST(ParserAdmittedProjection, ProjectedStartsKeepMasksExact) {
  const ResultCacheBypass uncached;
  std::uint32_t seed = 31;
  int compared = 0;
  for (const GrammarCase& gc : constraint::commit_oracle::grammar_cases()) {
    for (bool shared_states : {false, true}) {
      SCOPED_TRACE(std::string(gc.name) + (shared_states ? " / shared lexer states" : ""));
      const auto c = build_epsilon(gc, shared_states);
      const auto limit = static_cast<std::uint32_t>(gc.tokens.size());
      std::mt19937 rng(seed++);
      for (int walk = 0; walk < 10; ++walk) {
        ConstraintState s = c->start();
        for (int step = 0; step < 10 && !s.is_rejected(); ++step) {
          std::vector<std::uint32_t> on(c->mask_len()), off(c->mask_len());
          fill_mask_dynamic(s, on);
          {
            test_support::ScopedEnv env("KESTRUM_DISABLE_PARSER_LEXER_PROJECTION", "1");
            fill_mask_dynamic(s, off);
          }
          ASSERT_EQ(on, off) << "step " << step;
          std::vector<std::uint32_t> want = constraint::mask_oracle::brute_force_mask(s, limit);
          std::vector<std::uint32_t> ok;
          for (std::uint32_t t = 0; t < limit; ++t) {
            ASSERT_EQ(constraint::mask_oracle::bit(on, t), constraint::mask_oracle::bit(want, t)) << "token " << t;
            if (constraint::mask_oracle::bit(on, t)) ok.push_back(t);
          }
          ++compared;
          if (ok.empty()) break;
          (void)s.commit_token(ok[rng() % ok.size()]);
        }
      }
    }
  }
  EXPECT_GT(compared, 0);
}

// Stored futures must follow from the transitions: the compiled lexers
// pass; adding or removing one terminal of one state's futures fails.
TEST(ParserAdmittedProjection, StoredFuturesAreCheckedAgainstTransitions) {
  int tampered = 0;
  for (const GrammarCase& gc : constraint::commit_oracle::grammar_cases())
    for (bool shared_states : {false, true}) {
      SCOPED_TRACE(gc.name);
      const auto c = build_epsilon(gc, shared_states);
      EXPECT_EQ(check_stored_lexer_futures(*c->tokenizer), std::nullopt);
      if (c->tokenizer->dfa.states().size() < 2) continue;
      for (std::uint32_t s : {0u, 1u}) {
        tokenizer::Tokenizer tok = *c->tokenizer;
        lexer::DFAState& st = tok.dfa.states_mut()[s];
        const std::uint64_t t = 0;
        if (st.possible_future_group_ids.contains(t)) {
          BitSet cut(st.possible_future_group_ids.len());
          for (std::uint64_t x : st.possible_future_group_ids.iter_ones())
            if (x != t) cut.set(x);
          st.possible_future_group_ids = cut;
        } else {
          st.possible_future_group_ids.set(t);
        }
        if (&tok.possible_future_terminals(s) != &st.possible_future_group_ids) continue;  // packed metadata
        EXPECT_NE(check_stored_lexer_futures(tok), std::nullopt) << "state " << s;
        ++tampered;
      }
    }
  EXPECT_GT(tampered, 0);
}

}  // namespace
}  // namespace kestrum::dynamic_mask
