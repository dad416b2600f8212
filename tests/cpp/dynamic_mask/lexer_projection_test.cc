// Parser-admitted lexer projection over a lexer with epsilon moves: the
// restricted configurations (what they keep, what they share with plain
// ones, dead and unprojected cases), and the masks of fills that start
// start-state roots from them, equal bit for bit to fills that do not.
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "constraint/constraint_fixture.h"
#include "dynamic_mask/fill_driver.h"
#include "dynamic_mask/lexer_projection.h"
#include "dynamic_mask/result_cache_key.h"
#include "dynamic_mask/runtime_prepare.h"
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

BitSet terminals(const tokenizer::Tokenizer& tok, std::initializer_list<std::uint32_t> ts) {
  BitSet b(tok.num_terminals);
  for (std::uint32_t t : ts) b.set(t);
  return b;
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
      narrowed += cache.config_members(*cfg).size() < cache.config_members(raw).size() ? 1 : 0;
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
