// Fast tokenizer transitions: every form answers exactly what the tokenizer
// answers, for every state and byte (and beyond the table).
#include "constraint/fast_tokenizer_transitions.h"

#include <gtest/gtest.h>

#include <tbb/global_control.h>

#include "constraint_fixture.h"

namespace kestrum::constraint {
namespace {

tokenizer::Tokenizer tokenizer_of(std::vector<std::string> patterns) {
  std::vector<lexer::Expr> exprs;
  for (const std::string& p : patterns) exprs.push_back(lexer::parse_regex(p, false));
  const auto n = static_cast<std::uint32_t>(exprs.size());
  return lexer_compiler::build_regex(exprs).into_tokenizer(n, nullptr);
}

void expect_same_as_tokenizer(const FastTokenizerTransitions& f, const tokenizer::Tokenizer& tok) {
  const std::uint32_t n = tok.num_states();
  for (std::uint32_t s = 0; s < n + 3; ++s)
    for (int b = 0; b < 256; ++b)
      ASSERT_EQ(f.transition(tok, s, static_cast<std::uint8_t>(b)),
                tok.get_transition(s, static_cast<std::uint8_t>(b)))
          << f.form_name() << " state " << s << " byte " << b;
}

TEST(FastTokenizerTransitions, EveryFormStepsLikeTheTokenizer) {
  const std::vector<std::vector<std::string>> grammars = {
      {"[0-9]+", "[a-z]+", "if", "\\s+"},
      {"\"([^\"\\\\]|\\\\.)*\"", "-?[0-9]+(\\.[0-9]+)?", "true", "false", "null", "[{}\\[\\],:]"},
      {"a", "ab", "abc"},
  };
  for (const auto& g : grammars) {
    tokenizer::Tokenizer tok = tokenizer_of(g);
    expect_same_as_tokenizer(*FastTokenizerTransitions::flat16_for(tok), tok);
    expect_same_as_tokenizer(*FastTokenizerTransitions::flat32_for(tok), tok);
    expect_same_as_tokenizer(*FastTokenizerTransitions::flat16_transitions_only_for(tok), tok);
    expect_same_as_tokenizer(compute_tokenizer_fast_transitions_for(tok), tok);
    expect_same_as_tokenizer(FastTokenizerTransitions(FastTokenizerTransitions::Fallback{tok.num_states()}),
                             tok);
    // Dense and Hybrid forms (owned rows) read through the same lookup.
    FastTokenizerTransitions::Dense dense;
    FastTokenizerTransitions::Hybrid hybrid;
    for (std::uint32_t s = 0; s < tok.num_states(); ++s) {
      dense.rows.push_back(tok.transition_row(s));
      hybrid.state_to_dense_row.push_back(s % 2 ? kDeadTransition : static_cast<std::uint32_t>(hybrid.dense_rows.size()));
      if (s % 2 == 0) hybrid.dense_rows.push_back(tok.transition_row(s));
    }
    expect_same_as_tokenizer(FastTokenizerTransitions(std::move(dense)), tok);
    expect_same_as_tokenizer(FastTokenizerTransitions(std::move(hybrid)), tok);
  }
}

TEST(FastTokenizerTransitions, FlagsMarkTargetsThatCompleteATerminal) {
  tokenizer::Tokenizer tok = tokenizer_of({"ab", "a", "[a-z]+c"});
  auto f16 = FastTokenizerTransitions::flat16_for(tok);
  auto f32 = FastTokenizerTransitions::flat32_for(tok);
  auto only = FastTokenizerTransitions::flat16_transitions_only_for(tok);
  const auto& c16 = *f16->get_if<FastTokenizerTransitions::Flat16>();
  const auto& c32 = *f32->get_if<FastTokenizerTransitions::Flat32>();
  const auto& co = *only->get_if<FastTokenizerTransitions::Flat16>();
  EXPECT_TRUE(co.finalizer_code->empty());
  EXPECT_TRUE(co.single_finalizer_continues->empty());
  for (std::uint32_t s = 0; s < tok.num_states(); ++s) {
    const auto m = tok.matched_terminals_slice(s);
    const std::uint32_t code = (*c16.finalizer_code)[s];
    if (m.empty()) EXPECT_EQ(code, kNoFinalizer);
    if (m.size() == 1) {
      EXPECT_EQ(code, m[0]);
      EXPECT_EQ((*c16.single_finalizer_continues)[s], tok.possible_future_terminals(s).contains(m[0]) ? 1 : 0);
    }
    if (m.size() > 1) {
      EXPECT_EQ(code, kManyFinalizers);
      EXPECT_EQ((*c16.single_finalizer_continues)[s], 0);
    }
    for (int b = 0; b < 256; ++b) {
      const std::size_t i = std::size_t{s} * 256 + b;
      const std::uint32_t t = tok.get_transition(s, static_cast<std::uint8_t>(b));
      if (t == kDeadTransition) continue;
      const bool completes = !tok.matched_terminals_slice(t).empty();
      EXPECT_EQ(((*c16.transitions)[i] & 0x8000) != 0, completes);
      EXPECT_EQ(((*c32.transitions)[i] & 0x80000000u) != 0, completes);
      EXPECT_EQ((*co.transitions)[i] & 0x8000, 0);
    }
  }
  // A copy shares the flat arrays.
  FastTokenizerTransitions copy = *f16;
  EXPECT_EQ(copy.get_if<FastTokenizerTransitions::Flat16>()->transitions.get(), c16.transitions.get());
}

TEST(FastTokenizerTransitions, LargeTablesFillTheSameInParallelAndInOrder) {
  // One literal of 1500 bytes: 1501 states, above the parallel threshold.
  std::string lit;
  for (int i = 0; i < 1500; ++i) lit.push_back(static_cast<char>('a' + i % 26));
  tokenizer::Tokenizer tok = lexer_compiler::build_regex(std::vector<lexer::Expr>{lexer::Expr::u8seq(lit)})
                             .into_tokenizer(1, nullptr);
  ASSERT_GT(tok.num_states(), 1023u);
  FastTokenizerTransitions parallel = *FastTokenizerTransitions::flat16_for(tok);
  FastTokenizerTransitions sequential = [&] {
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    return *FastTokenizerTransitions::flat16_for(tok);
  }();
  EXPECT_EQ(*parallel.get_if<FastTokenizerTransitions::Flat16>()->transitions,
            *sequential.get_if<FastTokenizerTransitions::Flat16>()->transitions);
  EXPECT_EQ(*parallel.get_if<FastTokenizerTransitions::Flat16>()->finalizer_code,
            *sequential.get_if<FastTokenizerTransitions::Flat16>()->finalizer_code);
  expect_same_as_tokenizer(parallel, tok);
}

TEST(FastTokenizerTransitions, EmptyTokenizerAndTheConstraintChoice) {
  tokenizer::Tokenizer empty = tokenizer::Tokenizer::from_parts(lexer::DFA(0), 0, nullptr);
  ASSERT_EQ(empty.num_states(), 0u);
  FastTokenizerTransitions f = compute_tokenizer_fast_transitions_for(empty);
  EXPECT_STREQ(f.form_name(), "Flat16");
  EXPECT_TRUE(f.get_if<FastTokenizerTransitions::Flat16>()->transitions->empty());
  EXPECT_EQ(f.state_count(), 0u);
  tokenizer::Tokenizer tok = tokenizer_of({"[a-z]+"});
  EXPECT_STREQ(compute_tokenizer_fast_transitions_for(tok).form_name(), "Flat16");
  EXPECT_EQ(compute_tokenizer_fast_transitions_for(tok).state_count(), tok.num_states());
}

}  // namespace
}  // namespace kestrum::constraint
