#include "lexer/partitioned_build.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/invariant.h"
#include "lexer/regex_build.h"
#include "lexer/regex_parse.h"
#include "support/scoped_env.h"

namespace kestrum::lexer {
namespace {

using test_support::ScopedEnv;
using Classes = std::vector<std::optional<uint32_t>>;

std::string invariant_message(auto&& op) {
  try {
    op();
  } catch (const InternalInvariantViolation& v) {
    return v.message;
  }
  return "<no failure>";
}

std::vector<Expr> exprs_of(std::initializer_list<const char*> patterns) {
  std::vector<Expr> out;
  for (const char* p : patterns) out.push_back(parse_regex(p, false));
  return out;
}

// Terminals 0 and 1 share partition 0, terminal 2 is alone in partition 1.
struct ThreeTerminals : ::testing::Test {
  std::vector<Expr> exprs = exprs_of({"ab", "a[0-9]+", "x"});
  std::vector<uint32_t> ids = {0, 0, 1};
  std::vector<std::string> labels = {"AB", "ANUM", "X"};
};

TEST_F(ThreeTerminals, CountChecksInOrder) {
  const std::vector<uint32_t> short_ids = {0, 1};
  const Classes ok_classes(3), short_classes(2);
  const std::vector<std::string> short_labels = {"AB"};
  struct Case {
    std::span<const uint32_t> ids;
    std::optional<ResidualIsolationClasses> classes;
    std::optional<std::span<const std::string>> labels;
    const char* message;
  } cases[] = {
      {short_ids, short_classes, short_labels, "one lexer partition id is required per terminal"},
      {ids, ok_classes, short_labels, "one profile label is required per terminal"},
      {ids, short_classes, short_labels,
       "one residual isolation class entry is required per terminal"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(invariant_message([&] {
                (void)compile_terminal_partitions(exprs, c.labels, c.ids, c.classes, false);
              }),
              c.message);
}

TEST_F(ThreeTerminals, ResidualClassesPerPartition) {
  const std::string distinct =
      "assertion `left == right` failed: one lexer partition cannot contain distinct "
      "protected residual classes\n  left: 3\n right: 4";
  const std::string mix =
      "one lexer partition cannot mix protected and unprotected residual coordinates";
  struct Case {
    Classes classes;
    std::string message;  // empty: passes
  } cases[] = {
      {{3, 3, std::nullopt}, ""},
      {{std::nullopt, std::nullopt, 4}, ""},
      {{3, 4, std::nullopt}, distinct},
      {{3, std::nullopt, std::nullopt}, mix},
      {{std::nullopt, 3, std::nullopt}, mix},
  };
  for (const Case& c : cases) {
    const std::string got = invariant_message(
        [&] { (void)build_regex_partitioned_with_adaptive_and_residual_isolation(exprs, ids, c.classes, false); });
    EXPECT_EQ(got, c.message.empty() ? "<no failure>" : c.message);
  }
  // Protection follows the partition's classes.
  const Classes protect_first = {3, 3, std::nullopt};
  const auto components =
      compile_terminal_partition_components(exprs, std::nullopt, ids, protect_first);
  ASSERT_EQ(components.size(), 2u);
  EXPECT_TRUE(components[0].protected_residual);
  EXPECT_FALSE(components[1].protected_residual);
  // A single partition is never validated.
  const std::vector<uint32_t> one = {8, 8, 8};
  const Classes mixed = {1, 2, std::nullopt};
  EXPECT_NO_THROW((void)build_regex_partitioned_with_adaptive_and_residual_isolation(
      exprs, one, mixed, false));
}

TEST_F(ThreeTerminals, SinglePartitionIsThePlainBuild) {
  const std::vector<uint32_t> one = {42, 42, 42};
  const Regex partitioned = build_regex_partitioned_with_profile_labels_and_adaptive(
      exprs, labels, one, true);
  EXPECT_EQ(partitioned.dfa(), build_regex_with_profile_labels(exprs, labels).dfa());
}

TEST(PartitionedBuild, NoTerminals) {
  const Regex r = build_regex_partitioned_with_adaptive({}, {}, true);
  EXPECT_EQ(r.dfa().num_states(), 1u);
  EXPECT_EQ(r.dfa().num_groups(), 0u);
}

TEST(PartitionedBuild, ComponentsUnderEpsilonRootInPartitionOrder) {
  // Partition 3 holds terminal 1; partition 7 holds terminals 0 and 2.
  const std::vector<Expr> exprs = exprs_of({"if", "[0-9]+", "[a-z]+"});
  const std::vector<uint32_t> ids = {7, 3, 7};
  const auto components = compile_terminal_partition_components(exprs, std::nullopt, ids, std::nullopt);
  ASSERT_EQ(components.size(), 2u);
  EXPECT_EQ(components[0].terminals, std::vector<size_t>{1});
  EXPECT_EQ(components[1].terminals, (std::vector<size_t>{0, 2}));
  const size_t first_states = components[0].dfa.num_states();
  const size_t states = 1 + first_states + components[1].dfa.num_states();

  const DFA dfa = build_regex_partitioned_with_adaptive(exprs, ids, false).into_dfa();
  ASSERT_EQ(dfa.num_states(), states);
  ASSERT_EQ(dfa.num_groups(), 3u);
  const DFAState& root = dfa.states()[0];
  EXPECT_TRUE(root.transitions.empty());
  EXPECT_TRUE(root.finalizers.is_zero());
  EXPECT_EQ(root.epsilon_targets, (std::vector<uint32_t>{1, static_cast<uint32_t>(1 + first_states)}));
  EXPECT_EQ(root.possible_future_group_ids.count_ones(), 3u);
  // The lower range belongs to partition 3: from its start only digits go.
  const auto digit = dfa.step(1, '5');
  ASSERT_TRUE(digit.has_value());
  EXPECT_TRUE(dfa.states()[*digit].finalizers.get(1));
  EXPECT_FALSE(dfa.step(1, 'i').has_value());
}

TEST(PartitionedBuild, AdaptiveMergeLeavesNoRoot) {
  ScopedEnv depth("KESTRUM_ADAPTIVE_LEXER_MAX_DEPTH", "full");
  ScopedEnv timing("KESTRUM_PROFILE_TOKENIZER_TIMING", nullptr);
  ScopedEnv top("KESTRUM_PROFILE_DYNAMIC_TOKENIZER_TOP", "");
  const std::vector<Expr> exprs = exprs_of({"if", "[0-9]+", "[a-z]+"});
  const std::vector<uint32_t> ids = {7, 3, 7};
  ::testing::internal::CaptureStderr();
  const DFA dfa = build_regex_partitioned_with_adaptive(exprs, ids, true).into_dfa();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(dfa.has_epsilon_transitions());
  EXPECT_EQ(dfa.num_groups(), 3u);
  // "if" is both terminal 0 and terminal 2 after the merge.
  const auto i = dfa.step(0, 'i');
  ASSERT_TRUE(i.has_value());
  const auto f = dfa.step(*i, 'f');
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(dfa.states()[*f].finalizers.get(0));
  EXPECT_TRUE(dfa.states()[*f].finalizers.get(2));
  EXPECT_NE(err.find("tokenizer_partition_components_top"), std::string::npos);
  EXPECT_EQ(err.find("partitioned_build"), std::string::npos);
}

TEST(PartitionedBuild, ProfileLinesFollowTheirSwitches) {
  const std::vector<Expr> exprs = exprs_of({"a", "b"});
  const std::vector<uint32_t> ids = {0, 1};
  struct Case {
    const char* timing;
    const char* top;
    bool per_partition, summary;
  } cases[] = {{nullptr, nullptr, false, false},
               {nullptr, "", false, true},
               {"0", nullptr, true, true}};
  for (const Case& c : cases) {
    ScopedEnv timing("KESTRUM_PROFILE_TOKENIZER_TIMING", c.timing);
    ScopedEnv top("KESTRUM_PROFILE_DYNAMIC_TOKENIZER_TOP", c.top);
    ::testing::internal::CaptureStderr();
    (void)build_regex_partitioned_with_adaptive(exprs, ids, false);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("partition_compile partition=") != std::string::npos, c.per_partition);
    EXPECT_EQ(err.find("[kestrum/profile][tokenizer_partition_components_top] terminals=2 "
                       "components=2 ") != std::string::npos,
              c.summary);
    EXPECT_EQ(err.find("[kestrum/profile][tokenizer] partitioned_build terminals=2 "
                       "partitions=2 ") != std::string::npos,
              c.summary);
  }
}

TEST(PartitionedBuild, EnvironmentAdaptiveOnlyForMembersWithoutTheFlag) {
  // An invalid switch value stops exactly the members that read it.
  ScopedEnv adaptive("KESTRUM_LEXER_ADAPTIVE", "maybe");
  const std::vector<Expr> exprs = exprs_of({"a", "b"});
  const std::vector<uint32_t> ids = {0, 1};
  const std::vector<std::string> labels = {"A", "B"};
  const Classes classes(2);
  EXPECT_NO_THROW((void)build_regex_partitioned_with_adaptive(exprs, ids, false));
  EXPECT_NO_THROW((void)build_regex_partitioned_with_profile_labels_and_adaptive(exprs, labels, ids, false));
  EXPECT_NO_THROW((void)build_regex_partitioned_with_adaptive_and_residual_isolation(exprs, ids, classes, false));
  EXPECT_NO_THROW((void)build_regex_partitioned_with_profile_labels_and_adaptive_and_residual_isolation(
      exprs, labels, ids, classes, false));
  const std::string bad =
      "invalid KESTRUM_LEXER_ADAPTIVE=\"maybe\"; expected one of 1/0, true/false, yes/no, or on/off";
  EXPECT_EQ(invariant_message([&] { (void)build_regex_partitioned(exprs, ids); }), bad);
  EXPECT_EQ(invariant_message([&] { (void)build_regex_partitioned_with_profile_labels(exprs, labels, ids); }), bad);
  EXPECT_EQ(invariant_message([&] { (void)build_regex_partitioned_with_residual_isolation(exprs, ids, classes); }), bad);
  EXPECT_EQ(invariant_message([&] {
              (void)build_regex_partitioned_with_profile_labels_and_residual_isolation(exprs, labels, ids, classes);
            }),
            bad);
}

TEST(PartitionedBuild, RemapDropsIdsOutsideTheTerminalCount) {
  // Local groups 0 and 1 of "a|b"-like component map to globals 2 and 5.
  DFA local = build_regex(exprs_of({"a", "b"})).into_dfa();
  LexerComponent c{{2, 5}, std::move(local), false};
  const DFA remapped = remap_component_groups(std::move(c), 4);
  EXPECT_EQ(remapped.num_groups(), 4u);
  const auto a = remapped.step(0, 'a');
  const auto b = remapped.step(0, 'b');
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(remapped.states()[*a].finalizers.get(2));
  EXPECT_EQ(remapped.states()[*a].finalizers.count_ones(), 1u);
  EXPECT_TRUE(remapped.states()[*b].finalizers.is_zero());  // global 5 >= 4
  EXPECT_EQ(remapped.group_id_to_u8set()[2], build_regex(exprs_of({"a"})).dfa().group_id_to_u8set()[0]);
}

TEST(PartitionedBuild, ResidualLivenessAgreement) {
  // Tokenizer for terminals {0: "ab", 1: "c"}; residual DFA of terminal 0.
  const DFA tok = build_regex(exprs_of({"ab", "c"})).into_dfa();
  const DFA residual = build_regex(exprs_of({"ab"})).into_dfa();
  const uint32_t ta = *tok.step(0, 'a'), tab = *tok.step(ta, 'b'), tc = *tok.step(0, 'c');
  const uint32_t ra = *residual.step(0, 'a'), rab = *residual.step(ra, 'b');
  EXPECT_TRUE(tokenizer_state_live_for_group(tok.states(), 0, 0));
  EXPECT_FALSE(tokenizer_state_live_for_group(tok.states(), 0, tc));
  EXPECT_FALSE(tokenizer_state_live_for_group(tok.states(), 99, 0));  // past the domain
  EXPECT_FALSE(invariant_message([&] { (void)tokenizer_state_live_for_group(tok.states(), 0, 1000); })
                   .starts_with("<no"));
  std::vector<uint32_t> map(tok.num_states(), kDeadState);
  map[0] = 0;
  map[ta] = ra;
  map[tab] = rab;
  EXPECT_TRUE(residual_state_map_agrees(tok, 0, map, residual));
  map[tc] = 0;  // dead for terminal 0 but mapped onto a live state
  EXPECT_FALSE(residual_state_map_agrees(tok, 0, map, residual));
  map[tc] = kDeadState;
  map[ta] = kDeadState;  // live but unmapped
  EXPECT_FALSE(residual_state_map_agrees(tok, 0, map, residual));

  std::vector<std::pair<uint32_t, uint32_t>> pairs = {{3, 0}, {1, 9}, {2, 4}};
  sort_pairs_by_first(pairs);
  EXPECT_EQ(pairs, (std::vector<std::pair<uint32_t, uint32_t>>{{1, 9}, {2, 4}, {3, 0}}));
}

TEST(PartitionedBuild, ComponentsFromPairs) {
  EXPECT_TRUE(lexer_components_from_pairs({}).empty());
  std::vector<LexerComponentPair> pairs(2);
  pairs[0].terminals = {4};
  pairs[0].full = build_regex(exprs_of({"x"})).into_dfa();
  pairs[0].synthesized = DFA(3);
  pairs[0].protected_residual = true;
  pairs[1].terminals = {1, 2};
  pairs[1].full = DFA(2);
  const DFA expected_full = pairs[0].full;
  const auto out = lexer_components_from_pairs(std::move(pairs));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].terminals, std::vector<size_t>{4});
  EXPECT_EQ(out[0].dfa, expected_full);
  EXPECT_TRUE(out[0].protected_residual);
  EXPECT_EQ(out[1].terminals, (std::vector<size_t>{1, 2}));
  EXPECT_EQ(out[1].dfa.num_states(), 2u);
  EXPECT_FALSE(out[1].protected_residual);
}

}  // namespace
}  // namespace kestrum::lexer
