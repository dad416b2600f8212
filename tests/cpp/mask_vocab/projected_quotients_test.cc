// The single-terminal proof data of the vocabulary index: the three tiers
// of terminal-projected quotients (eager list, run-time list, capped
// per-terminal memo), the observation-class rows and their chooser.
#include "mask_vocab/projected_quotients.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mask_vocab/dynamic_mask_vocab.h"
#include "mask_vocab/observation_classes.h"
#include "support/scoped_env.h"
#include "tokenizer/observation_partition.h"
#include "tokenizer/tokenizer_test_support.h"

namespace kestrum::mask_vocab {
namespace {

using test_support::ScopedEnv;
using tokenizer::Tokenizer;
using tokenizer::testing::merged_dfa;
using tokenizer::testing::regex;
using tokenizer::testing::tokenizer_of;

Tokenizer lexer(const std::vector<std::string>& patterns) {
  std::vector<lexer::Expr> terms;
  for (const auto& p : patterns) terms.push_back(regex(p));
  return tokenizer_of(merged_dfa(terms), terms);
}

// Two terminals share the inside of a string: a hot, self-looping state
// with futures {0, 1}. Byte supports: any byte for the strings, digits.
Tokenizer strings() {
  std::vector<lexer::Expr> terms = {regex("\"[^\"]*\""), regex("\"[^\"]*\"x"), regex("[0-9]+")};
  lexer::DFA dfa = merged_dfa(terms);
  dfa.set_group_u8set(0, U8Set::from_range(0, 255));
  dfa.set_group_u8set(1, U8Set::from_range(0, 255));
  dfa.set_group_u8set(2, U8Set::from_range('0', '9'));
  return tokenizer_of(std::move(dfa), terms);
}

std::vector<std::pair<std::uint32_t, tokenizer::TerminalProjectedQuotient>> quotients(const Tokenizer& tok,
                                                                                      std::vector<std::uint32_t> ts) {
  tokenizer::TerminalQuotientList l = tokenizer::build_terminal_projected_quotients_for_containment_candidates(tok, ts);
  return {std::make_move_iterator(l.begin()), std::make_move_iterator(l.end())};
}

TEST(ProjectedQuotientTiers, EagerListDecidesForGood) {
  const Tokenizer tok = strings();
  DynamicMaskVocab v;
  v.set_projected_terminal_quotients({});
  EXPECT_TRUE(v.projected_terminal_quotients_prepared);
  v.prepare_runtime_projected_terminal_quotients(tok, U8Set(), std::nullopt);
  v.prepare_runtime_projected_terminal_quotient(tok, 0);
  EXPECT_EQ(v.runtime_projected_terminal_quotients->get(), nullptr);
  EXPECT_EQ(v.runtime_projected_terminal_quotient_cache->size(), 0u);
  for (std::uint32_t s = 0; s < tok.num_states(); ++s) EXPECT_EQ(v.projected_terminal_quotient(0, s), nullptr);

  // Duplicates keep one; a state outside the quotient has none.
  auto list = quotients(tok, {2, 0});
  auto again = quotients(tok, {0});
  list.insert(list.end(), std::make_move_iterator(again.begin()), std::make_move_iterator(again.end()));
  v.set_projected_terminal_quotients(std::move(list));
  ASSERT_EQ(v.projected_terminal_quotients->size(), 2u);
  EXPECT_EQ((*v.projected_terminal_quotients)[0].first, 0u);
  const auto& q0 = *(*v.projected_terminal_quotients)[0].second;
  for (std::uint32_t s = 0; s < tok.num_states(); ++s)
    EXPECT_EQ(v.projected_terminal_quotient(0, s) != nullptr, q0.projected_state(s).has_value());
  EXPECT_EQ(v.projected_terminal_quotient(1, 0), nullptr);
  // Copies share; the saved form is a deep copy in order.
  const DynamicMaskVocab copy = v;
  EXPECT_EQ(copy.projected_terminal_quotient(0, q0.full_states[0]), v.projected_terminal_quotient(0, q0.full_states[0]));
  const auto saved = v.projected_terminal_quotients_for_artifact();
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[1].first, 2u);
  EXPECT_EQ(saved[0].second.full_states, q0.full_states);
}

TEST(ProjectedQuotientTiers, RuntimeListFreezesTheMemo) {
  const Tokenizer tok = strings();
  DynamicMaskVocab v;
  v.prepare_runtime_projected_terminal_quotient(tok, 2);
  EXPECT_EQ(v.runtime_projected_terminal_quotient_cache->size(), 1u);
  const std::uint32_t in_digits = *tok.step(0, '7');
  EXPECT_NE(v.projected_terminal_quotient(2, in_digits), nullptr);
  // Only terminals whose byte support holds '"' and 'a' enter the list.
  v.prepare_runtime_projected_terminal_quotients(tok, U8Set::from_bytes(std::string_view("\"a")), std::nullopt);
  const auto list = v.runtime_projected_terminal_quotients->get();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].first, 0u);
  EXPECT_EQ((*list)[1].first, 1u);
  // The memo is no longer consulted, and no longer filled.
  EXPECT_EQ(v.projected_terminal_quotient(2, in_digits), nullptr);
  v.prepare_runtime_projected_terminal_quotient(tok, 0);
  EXPECT_EQ(v.runtime_projected_terminal_quotient_cache->size(), 1u);
  // A record that inherits the lexer metadata shares the list.
  DynamicMaskVocab heir;
  heir.inherit_dynamic_lexer_metadata_from(v);
  EXPECT_EQ(heir.runtime_projected_terminal_quotients->get(), list);
}

TEST(ProjectedQuotientTiers, DemandCapsFromTheEnvironment) {
  struct Case {
    const char* state;
    const char* edge;
    std::uint64_t want_state, want_edge;
  };
  const Case cases[] = {
      {nullptr, nullptr, 2048, 262144}, {"+100", nullptr, 100, 12800}, {"-1", nullptr, 2048, 262144},
      {" 100", nullptr, 2048, 262144},  {"0", nullptr, 0, 0},          {"100", "7", 100, 7},
      {"100", "x", 100, 12800},
  };
  for (const Case& c : cases) {
    const ScopedEnv s("KESTRUM_EXPERIMENT_DEMAND_PROOF_STATE_CAP", c.state);
    const ScopedEnv e("KESTRUM_EXPERIMENT_DEMAND_PROOF_EDGE_CAP", c.edge);
    const DemandProofCaps caps = demand_proof_caps();
    EXPECT_EQ(caps.state_cap, c.want_state) << (c.state ? c.state : "unset");
    EXPECT_EQ(caps.edge_cap, c.want_edge) << (c.state ? c.state : "unset");
  }
}

TEST(ProjectedQuotientTiers, AFailedDemandBuildIsRememberedAndReported) {
  const Tokenizer tok = strings();
  const ScopedEnv diag("KESTRUM_DIAG_DEMAND_PROOF_CAP");
  {
    const ScopedEnv cap("KESTRUM_EXPERIMENT_DEMAND_PROOF_STATE_CAP", "1");
    DynamicMaskVocab v;
    ::testing::internal::CaptureStderr();
    v.prepare_runtime_projected_terminal_quotient(tok, 0);
    v.prepare_runtime_projected_terminal_quotient(tok, 0);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[demand_proof_cap] terminal=0 state_cap=1 edge_cap=128 built=false\n");
    EXPECT_EQ(v.runtime_projected_terminal_quotient_cache->size(), 1u);
    EXPECT_EQ(v.projected_terminal_quotient(0, 0), nullptr);
  }
  {
    const ScopedEnv off("KESTRUM_DISABLE_DEMAND_PROOF_CAP");
    const ScopedEnv cap("KESTRUM_EXPERIMENT_DEMAND_PROOF_STATE_CAP", "1");
    DynamicMaskVocab v;
    ::testing::internal::CaptureStderr();
    v.prepare_runtime_projected_terminal_quotient(tok, 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    const std::uint32_t inside = *tok.step(0, '"');
    EXPECT_NE(v.projected_terminal_quotient(0, inside), nullptr);
  }
}

TEST(ObservationClasses, InstallerSortsAndKeepsOneRowPerTerminal) {
  DynamicMaskVocab v;
  auto row = [](std::vector<std::uint32_t> r) { return std::make_shared<const std::vector<std::uint32_t>>(r); };
  v.set_terminal_observation_classes({{5, row({1})}, {2, row({2})}, {5, row({3})}});
  const auto saved = v.terminal_observation_classes_for_artifact();
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0], (std::pair<std::uint32_t, std::vector<std::uint32_t>>{2, {2}}));
  EXPECT_EQ(saved[1].first, 5u);
}

// Parser rows: terminal 1 is expected alone by three states, terminal 0 by
// one, terminal 2 by two.
std::vector<BitSet> parser_rows(const std::vector<std::vector<std::uint32_t>>& sets, std::uint32_t n) {
  std::vector<BitSet> rows;
  for (const auto& s : sets) rows.push_back(BitSet::from_sparse_u32(n + 1, s));
  return rows;
}

TEST(ObservationClasses, ChooserPicksTheTerminalParserStatesExpectAlone) {
  const Tokenizer tok = strings();
  const std::vector<BitSet> rows = parser_rows({{1}, {1}, {1}, {0}, {2}, {2}, {0, 1, 3}}, 3);
  const ParserPossibleTerminals parser{rows, 3};
  const TerminalObservationRows early = build_terminal_observation_classes_filtered<true>(tok, parser);
  const TerminalObservationRows plain = build_terminal_observation_classes_filtered<false>(tok, parser);
  ASSERT_EQ(early.size(), 1u);
  EXPECT_EQ(early[0].first, 1u);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(*plain[0].second, *early[0].second);
  // The row is the exact partition of the terminal.
  EXPECT_EQ(*early[0].second, tokenizer::exact_terminal_observation_partition(tok, 1, 100000, 20000000)->classes);
  {
    const ScopedEnv check("KESTRUM_ASSERT_EARLY_OBSERVATION_FILTER");
    EXPECT_EQ(build_terminal_observation_classes(tok, parser).size(), 1u);
  }
  {
    const ScopedEnv off("KESTRUM_DISABLE_DYNAMIC_TERMINAL_OBSERVATION_CACHE");
    EXPECT_TRUE(build_terminal_observation_classes_filtered<true>(tok, parser).empty());
    EXPECT_TRUE(build_terminal_observation_classes_filtered<false>(tok, parser).empty());
  }
  // Nobody expects a string terminal alone: no main-path candidate, and
  // the string state alone is too few for the fallback.
  const std::vector<BitSet> none = parser_rows({{2}, {0, 1}}, 3);
  EXPECT_TRUE(build_terminal_observation_classes(tok, {none, 3}).empty());
}

TEST(ObservationClasses, FallbackNeedsEightLargeStatesSharingAFutureSet) {
  // Nine large states without self-loops, each with futures {0, 1}.
  const Tokenizer tok = lexer({"[\\x00-\\x7f]{9}a", "[\\x00-\\x7f]{9}b"});
  const std::vector<BitSet> rows = parser_rows({{0, 1}, {1, 2}, {1}}, 3);
  const TerminalObservationRows early = build_terminal_observation_classes_filtered<true>(tok, {rows, 3});
  ASSERT_EQ(early.size(), 1u);
  EXPECT_EQ(early[0].first, 1u);  // bounded counts: 0 once, 1 three times
  EXPECT_EQ(build_terminal_observation_classes_filtered<false>(tok, {rows, 3}).size(), 1u);
  // Seven such states are not enough.
  const Tokenizer short_tok = lexer({"[\\x00-\\x7f]{6}a", "[\\x00-\\x7f]{6}b"});
  EXPECT_TRUE(build_terminal_observation_classes_filtered<true>(short_tok, {rows, 3}).empty());
}

TEST(ObservationClasses, EnableSwitchIsCaseSensitive) {
  struct Case {
    const char* value;
    bool quotiented, want;
  };
  const Case cases[] = {{nullptr, false, true}, {nullptr, true, false}, {"off", false, false}, {" 0 ", false, false},
                        {"OFF", true, true},     {"False", false, true}, {"", true, true},      {"no", false, false}};
  for (const Case& c : cases) {
    const ScopedEnv e("KESTRUM_DYNAMIC_TERMINAL_OBSERVATION_CLASSES", c.value);
    EXPECT_EQ(terminal_observation_classes_enabled(c.quotiented), c.want) << (c.value ? c.value : "unset");
  }
}

}  // namespace
}  // namespace kestrum::mask_vocab
