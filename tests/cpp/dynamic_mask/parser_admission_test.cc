// The parser admission and exclusion helpers against second paths: exact
// admission against shifting every terminal one by one, row candidates
// against exact admission, the root memo's identity rule, and the tokens
// that lookahead exclusions block against lexing every token's bytes
// (blocked internal tokens, and the memoised blocked output mask).
#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "constraint/constraint_fixture.h"
#include "mask_fill/initial_prune_guard.h"
#include "dynamic_mask/parser_admission.h"
#include "mask_fill/runtime_prepare.h"
#include "glr/leveled_gss.h"
#include "support/commit_oracle.h"
#include "support/mask_oracle.h"

namespace kestrum::dynamic_mask {
namespace {

using constraint::Constraint;
using constraint::ConstraintState;
using constraint::commit_oracle::GrammarCase;

struct Built {
  std::shared_ptr<const Constraint> constraint;
  std::vector<std::string> tokens;  // original id = position
};

Built build(const GrammarCase& gc) {
  const grammar::GrammarDef def = constraint::commit_oracle::lower_case(gc);
  const Vocab vocab =
      Vocab::create(constraint::constraint_testing::vocab_pairs(constraint::commit_oracle::numbered(gc.tokens)));
  Constraint c = constraint::constraint_testing::build_record(def, vocab);
  rebuild_dynamic_runtime_caches(c);
  return Built{std::make_shared<const Constraint>(std::move(c)), gc.tokens};
}

// States met along a few random walks (the start state included).
std::vector<ConstraintState> sample_states(const Built& b, std::uint32_t seed) {
  std::vector<ConstraintState> out;
  std::mt19937 rng(seed);
  for (int walk = 0; walk < 4; ++walk) {
    ConstraintState s = b.constraint->start();
    for (int step = 0; step < 6 && !s.terminated; ++step) {
      out.push_back(s.clone());
      const std::vector<std::uint32_t> mask = *s.mask();
      const std::optional<std::uint32_t> pick = constraint::mask_oracle::random_allowed(mask, b.tokens.size(), rng);
      if (!pick) break;
      if (!s.commit_token(*pick).ok()) break;
    }
  }
  return out;
}

TEST(ParserAdmission, ExactAdmissionIsTheSetOfShiftableTerminals) {
  std::uint32_t seed = 1;
  int rows = 0, exact_rows = 0, sole_answers = 0;
  for (const GrammarCase& gc : constraint::commit_oracle::grammar_cases()) {
    SCOPED_TRACE(gc.name);
    const Built b = build(gc);
    const Constraint& c = *b.constraint;
    const std::uint32_t n = c.retained_lr_table().num_terminals;
    for (const ConstraintState& s : sample_states(b, seed++))
      for (std::size_t i = 0; i < s.parser_states.size(); ++i) {
        const glr::ParseGss& g = s.parser_states[i].second;
        const BitSet admitted = exact_parser_admission_for_stacks(c, g);
        for (std::uint32_t t = 0; t < n; ++t) {
          const std::optional<glr::ParseGss> child = parser_child(c, g, t);
          if (c.ignore_terminal && *c.ignore_terminal == t) {
            ASSERT_TRUE(child && child->root.same_node(g.root)) << "the ignore terminal keeps the very stacks";
            continue;
          }
          EXPECT_EQ(child.has_value(), admitted.contains(t)) << "terminal " << t;
        }
        const std::optional<std::uint32_t> sole = sole_parser_admission_for_stacks(c, g);
        if (admitted.count_ones() == 1) {
          EXPECT_EQ(sole, std::optional<std::uint32_t>(*admitted.iter_ones().begin()));
          ++sole_answers;
        } else {
          EXPECT_EQ(sole, std::nullopt);
        }
        if (const std::optional<RowCandidates> row = parser_row_projection_candidates(c, g)) {
          ++rows;
          ASSERT_EQ(row->terminals.len(), n);
          for (std::uint32_t t = 0; t < n; ++t) {
            if (admitted.contains(t)) {
              EXPECT_TRUE(row->terminals.contains(t)) << "a candidate row misses " << t;
            }
            if (row->exact && row->terminals.contains(t)) {
              EXPECT_TRUE(admitted.contains(t)) << "inexact row " << t;
            }
          }
          exact_rows += row->exact ? 1 : 0;
        }
      }
  }
  EXPECT_GT(rows, 0);
  EXPECT_GT(exact_rows, 0);
  EXPECT_GT(sole_answers, 0);
}

TEST(ParserAdmission, RootMemoAnswersOnlyForItsOwnStacks) {
  const Built b = build(constraint::commit_oracle::grammar_cases()[0]);
  const Constraint& c = *b.constraint;
  ConstraintState s = c.start();
  const glr::ParseGss start_stacks = s.parser_states[0].second;
  ASSERT_TRUE(s.commit_token(0).ok());  // "{"
  const glr::ParseGss other = s.parser_states[0].second;

  const RootAdmissionMemo memo(c, start_stacks);
  const BitSet fresh_other = exact_parser_admission_for_stacks(c, other);
  EXPECT_EQ(parser_admission_with_root_memo(c, other, &memo), fresh_other);
  EXPECT_FALSE(memo.computed()) << "a memo made for other stacks is not filled";
  EXPECT_EQ(parser_admission_with_root_memo(c, start_stacks, &memo), exact_parser_admission_for_stacks(c, start_stacks));
  EXPECT_TRUE(memo.computed());
  EXPECT_EQ(parser_admission_with_root_memo(c, start_stacks, nullptr), memo.admitted());
}

// Tokens some prefix of which, lexed from `state` without a boundary,
// completes `terminal` (the lexer not dying before).
std::vector<std::uint32_t> brute_blocked(const Constraint& c, const std::vector<std::string>& tokens,
                                         std::uint32_t state, std::uint32_t terminal) {
  std::vector<std::uint32_t> out;
  const tokenizer::Tokenizer& tok = *c.tokenizer;
  for (std::uint32_t id = 0; id < tokens.size(); ++id) {
    std::vector<std::uint32_t> cur = tok.singleton_epsilon_closure(state);
    for (unsigned char ch : tokens[id]) {
      const lexer::StateList next = tok.step_all(cur, ch);
      cur.assign(next.begin(), next.end());
      if (cur.empty()) break;
      if (std::any_of(cur.begin(), cur.end(), [&](std::uint32_t q) {
            return tok.matched_terminal_bitset(q).contains(terminal);
          })) {
        out.push_back(id);
        break;
      }
    }
  }
  return out;
}

std::uint32_t internal_of(const Constraint& c, std::uint32_t original) {
  if (c.original_token_to_internal.empty() && !c.packed_original_token_to_internal) return original;
  return c.final_internal_token_for_original(original).value_or(0xFFFFFFFFu);
}

TEST(ParserAdmission, ExclusionsBlockExactlyTheTokensThatCompleteTheTerminal) {
  int pairs = 0, nonempty = 0;
  for (const GrammarCase& gc : constraint::commit_oracle::grammar_cases()) {
    SCOPED_TRACE(gc.name);
    const Built b = build(gc);
    const Constraint& c = *b.constraint;
    const tokenizer::Tokenizer& tok = *c.tokenizer;
    const std::uint32_t start = c.tokenizer_start_state();
    std::vector<std::uint32_t> states = {start};
    for (unsigned char ch : std::string("ab1\" "))
      for (std::uint32_t q : tok.step_all(tok.singleton_epsilon_closure(start), ch)) states.push_back(q);
    std::sort(states.begin(), states.end());
    states.erase(std::unique(states.begin(), states.end()), states.end());
    for (std::uint32_t k : states)
      for (std::uint32_t t = 0; t < tok.num_terminals; ++t) {
        SCOPED_TRACE("state " + std::to_string(k) + " terminal " + std::to_string(t));
        const std::vector<std::uint32_t> want_original = brute_blocked(c, b.tokens, k, t);
        ++pairs;
        nonempty += want_original.empty() ? 0 : 1;

        // Internal tokens for the precomputed engine's seeds.
        std::vector<std::uint64_t> seed((c.internal_token_count() + 63) / 64, 0);
        const glr::TerminalsDisallowed acc = glr::TerminalsDisallowed().with_insert(k, t);
        ASSERT_FALSE(or_blocked_internal_tokens_for_exclusions(c, acc, seed).has_value());
        std::vector<std::uint64_t> want_seed(seed.size(), 0);
        for (std::uint32_t o : want_original) {
          const std::uint32_t i = internal_of(c, o);
          if (i / 64 < want_seed.size()) want_seed[i / 64] |= std::uint64_t{1} << (i % 64);
        }
        EXPECT_EQ(seed, want_seed);

        // The blocked output mask, memoised under (source state, terminal):
        // a guard with another mask state shares the same mask.
        const std::size_t words = (b.tokens.size() + 31) / 32;
        const InitialPruneGuard g1 = std::make_shared<const std::vector<ExclusionTriple>>(
            std::vector<ExclusionTriple>{{k, k, t}});
        const InitialPruneGuard g2 = std::make_shared<const std::vector<ExclusionTriple>>(
            std::vector<ExclusionTriple>{{k + 1000, k, t}});
        auto m1 = blocked_output_mask(g1, c, words);
        auto m2 = blocked_output_mask(g2, c, words);
        ASSERT_TRUE(std::holds_alternative<mask_vocab::SharedU32s>(m1));
        ASSERT_TRUE(std::holds_alternative<mask_vocab::SharedU32s>(m2));
        EXPECT_EQ(std::get<mask_vocab::SharedU32s>(m1), std::get<mask_vocab::SharedU32s>(m2));
        std::vector<std::uint32_t> want_words(words, 0u);
        for (std::uint32_t o : want_original) want_words[o / 32] |= 1u << (o % 32);
        EXPECT_EQ(*std::get<mask_vocab::SharedU32s>(m1), want_words);
      }
  }
  EXPECT_GT(pairs, 0);
  EXPECT_GT(nonempty, 0);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(blocked_output_mask(nullptr, *build(constraint::commit_oracle::grammar_cases()[0]).constraint, 1)));
}

TEST(ParserAdmission, SliceLivenessWithoutExclusionDataIsUnknown) {
  const Built b = build(constraint::commit_oracle::grammar_cases()[0]);
  const auto slice = mask_vocab::VocabPartitionDfa::compile_byte_regex("s", "[a-z]+");
  ASSERT_TRUE(slice.ok());
  for (std::uint32_t t = 0; t < b.constraint->tokenizer->num_terminals; ++t)
    EXPECT_EQ(exclusion_left_slice_prefix_live(*b.constraint->tokenizer, b.constraint->tokenizer_start_state(), t,
                                               slice.value()),
              SliceLiveness::Unknown);
}

}  // namespace
}  // namespace kestrum::dynamic_mask
