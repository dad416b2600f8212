#include "compiler/dynamic_tokenizer_lane.h"

#include <gtest/gtest.h>

#include "compiler/grammar_test_support.h"
#include "compiler/terminal_factoring.h"
#include "support/scoped_env.h"

namespace kestrum::compiler {
namespace {

using grammar::GrammarDef;
using grammar::Terminal;
using kestrum::test_support::ScopedEnv;

Vocab vocab_of(std::vector<std::string> tokens) {
  std::vector<Vocab::Pair> pairs;
  for (uint32_t i = 0; i < tokens.size(); ++i)
    pairs.emplace_back(i, std::vector<uint8_t>(tokens[i].begin(), tokens[i].end()));
  return Vocab::create(std::move(pairs));
}

struct LaneRun {
  Result<DynamicTokenizerLaneResult> result;
  std::string stderr_text;
};

LaneRun run_lane(const GrammarDef& g, const Vocab& v, bool summary) {
  const std::vector<lexer::Expr> exprs = prepare_factored_terminal_expressions(g);
  testing::internal::CaptureStderr();
  try {
    Result<DynamicTokenizerLaneResult> r = build_dynamic_tokenizer_lane(g, exprs, false, v, true, summary);
    return LaneRun{std::move(r), testing::internal::GetCapturedStderr()};
  } catch (...) {
    testing::internal::GetCapturedStderr();
    throw;
  }
}

GrammarDef patterns(size_t n) {
  GrammarDef g;
  for (uint32_t i = 0; i < n; ++i) g.terminals.push_back(Terminal::pattern(i, "[a-z]+" + std::to_string(i), false));
  return g;
}

TEST(LlgSafeSliceTokenBytes, Classification) {
  const Vocab v = vocab_of({"abc", "a\"b", " \n", "  ", "\xc3\xa9", "\xff", "x\\", "", "q\x7f"});
  const U8Set safe = llg_safe_slice_token_bytes_for_vocab(v);
  U8Set want;
  for (uint8_t b : {uint8_t('a'), uint8_t('b'), uint8_t('c'), uint8_t(' '), uint8_t(0xc3), uint8_t(0xa9)})
    want.insert(b);
  EXPECT_EQ(safe, want);
  EXPECT_EQ(llg_safe_slice_token_bytes_for_vocab(v), want);  // cached
}

TEST(DynamicTokenizerLane, MasterProverGate) {
  const Vocab v = vocab_of({"ab", "c"});
  ScopedEnv min_unset("KESTRUM_DYNAMIC_DIRECT_RESIDUAL_MASTER_PROVER_MIN_CANDIDATES", nullptr);
  ScopedEnv force_unset("KESTRUM_EXPERIMENT_DIRECT_RESIDUAL_MASTER_PROVERS", nullptr);
  EXPECT_EQ(run_lane(patterns(95), v, true).stderr_text.find("direct_residual_master_gate"),
            std::string::npos);
  LaneRun at96 = run_lane(patterns(96), v, true);
  ASSERT_TRUE(at96.result.ok());
  EXPECT_NE(at96.stderr_text.find("[kestrum/profile][direct_residual_master_gate] terminals=96 "
                                  "candidates=96 min_candidates=32 force=false auto=true selected=false"),
            std::string::npos)
      << at96.stderr_text;
  {
    ScopedEnv force("KESTRUM_EXPERIMENT_DIRECT_RESIDUAL_MASTER_PROVERS", "1");
    EXPECT_NE(run_lane(patterns(96), v, true).stderr_text.find("selected=true"), std::string::npos);
  }
  {
    // With non-literal singletons off the automatic gate opens at the minimum.
    ScopedEnv nonliteral("KESTRUM_DYNAMIC_NONLITERAL_SINGLETONS", "off");
    ScopedEnv min("KESTRUM_DYNAMIC_DIRECT_RESIDUAL_MASTER_PROVER_MIN_CANDIDATES", "96");
    EXPECT_NE(run_lane(patterns(96), v, true).stderr_text.find("candidates=96 min_candidates=96 "
                                                               "force=false auto=true selected=true"),
              std::string::npos);
  }
  EXPECT_EQ(run_lane(patterns(96), v, false).stderr_text.find("direct_residual_master_gate"),
            std::string::npos);
}

TEST(DynamicTokenizerLane, ClassicRouteOnPresenceOfTheLexerSwitches) {
  const Vocab v = vocab_of({"a"});
  GrammarDef g = patterns(3);
  ScopedEnv bad("KESTRUM_DYNAMIC_NONLITERAL_SINGLETONS", "sometimes");
  {
    // Only the hybrid route reads the non-literal switch.
    ScopedEnv adaptive("KESTRUM_LEXER_ADAPTIVE", "0");
    EXPECT_TRUE(run_lane(g, v, false).result.ok());
  }
  EXPECT_THROW(run_lane(g, v, false), InternalInvariantViolation);
}

TEST(DynamicTokenizerLane, DeterminizationOfSmallTokenizers) {
  const Vocab v = vocab_of({"a"});
  GrammarDef g;
  g.terminals = {Terminal::pattern(0, "a+", false), Terminal::pattern(1, "b+", false), Terminal::literal(2, "ab")};
  {
    ScopedEnv limit("KESTRUM_DYNAMIC_LEXER_MAX_SOURCE_STATES", nullptr);
    LaneRun r = run_lane(g, v, true);
    ASSERT_TRUE(r.result.ok());
    EXPECT_TRUE(r.result->runtime_tokenizer.has_epsilon_transitions());
    const auto n = r.result->runtime_tokenizer.num_states();
    const auto t = r.result->runtime_tokenizer.transition_count();
    EXPECT_NE(r.stderr_text.find("[kestrum/profile][dynamic_lexer_determinization] source_states=" +
                                 std::to_string(n) + " source_transitions=" + std::to_string(t) +
                                 " source_state_limit=1 attempted=false final_states=" +
                                 std::to_string(n) + " final_transitions=" + std::to_string(t) + "\n"),
              std::string::npos)
        << r.stderr_text;
  }
  ScopedEnv limit("KESTRUM_DYNAMIC_LEXER_MAX_SOURCE_STATES", "1000");
  LaneRun r = run_lane(g, v, true);
  ASSERT_TRUE(r.result.ok());
  EXPECT_FALSE(r.result->runtime_tokenizer.has_epsilon_transitions());
  EXPECT_NE(r.stderr_text.find("attempted=true"), std::string::npos);
  // Same matches as before determinization.
  for (const std::string s : {"a", "aa", "ab", "b", "bb", "abb"}) {
    auto res = r.result->runtime_tokenizer.execute_from_state(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()), 0);
    std::set<uint32_t> whole;
    for (const auto& m : res.matches)
      if (m.width == s.size()) whole.insert(m.id);
    std::set<uint32_t> want;
    if (s.find_first_not_of('a') == std::string::npos) want.insert(0);
    if (s.find_first_not_of('b') == std::string::npos) want.insert(1);
    if (s == "ab") want.insert(2);
    EXPECT_EQ(whole, want) << s;
  }
}

TEST(DynamicTokenizerLane, NullableTerminalsAreDrainedFromTheStart) {
  const Vocab v = vocab_of({"a"});
  GrammarDef g;
  g.terminals = {Terminal::pattern(0, "a*", false), Terminal::literal(1, "b")};
  LaneRun r = run_lane(g, v, false);
  ASSERT_TRUE(r.result.ok());
  const auto res = r.result->runtime_tokenizer.execute_from_state({}, 0);
  EXPECT_TRUE(res.matches.empty());
  const uint8_t a[] = {'a'};
  const auto one = r.result->runtime_tokenizer.execute_from_state(a, 0);
  ASSERT_EQ(one.matches.size(), 1u);
  EXPECT_EQ(one.matches[0].id, 0u);
}

}  // namespace
}  // namespace kestrum::compiler
