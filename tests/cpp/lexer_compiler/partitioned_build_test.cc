#include "lexer_compiler/partitioned_build.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <tuple>
#include <string>
#include <vector>

#include "base/invariant.h"
#include "lexer/regex_parse.h"
#include "lexer_compiler/regex_build.h"
#include "support/scoped_env.h"
#include "vocab/u8set.h"

namespace kestrum::lexer_compiler {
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

std::vector<lexer::Expr> exprs_of(std::initializer_list<const char*> patterns) {
  std::vector<lexer::Expr> out;
  for (const char* p : patterns) out.push_back(lexer::parse_regex(p, false));
  return out;
}

// Terminals 0 and 1 share partition 0, terminal 2 is alone in partition 1.
struct ThreeTerminals : ::testing::Test {
  std::vector<lexer::Expr> exprs = exprs_of({"ab", "a[0-9]+", "x"});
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
  const std::vector<lexer::Expr> exprs = exprs_of({"if", "[0-9]+", "[a-z]+"});
  const std::vector<uint32_t> ids = {7, 3, 7};
  const auto components = compile_terminal_partition_components(exprs, std::nullopt, ids, std::nullopt);
  ASSERT_EQ(components.size(), 2u);
  EXPECT_EQ(components[0].terminals, std::vector<size_t>{1});
  EXPECT_EQ(components[1].terminals, (std::vector<size_t>{0, 2}));
  const size_t first_states = components[0].dfa.num_states();
  const size_t states = 1 + first_states + components[1].dfa.num_states();

  const lexer::DFA dfa = build_regex_partitioned_with_adaptive(exprs, ids, false).into_dfa();
  ASSERT_EQ(dfa.num_states(), states);
  ASSERT_EQ(dfa.num_groups(), 3u);
  const lexer::DFAState& root = dfa.states()[0];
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
  const std::vector<lexer::Expr> exprs = exprs_of({"if", "[0-9]+", "[a-z]+"});
  const std::vector<uint32_t> ids = {7, 3, 7};
  ::testing::internal::CaptureStderr();
  const lexer::DFA dfa = build_regex_partitioned_with_adaptive(exprs, ids, true).into_dfa();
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
  const std::vector<lexer::Expr> exprs = exprs_of({"a", "b"});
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
  const std::vector<lexer::Expr> exprs = exprs_of({"a", "b"});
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
  lexer::DFA local = build_regex(exprs_of({"a", "b"})).into_dfa();
  LexerComponent c{{2, 5}, std::move(local), false};
  const lexer::DFA remapped = remap_component_groups(std::move(c), 4);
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
  const lexer::DFA tok = build_regex(exprs_of({"ab", "c"})).into_dfa();
  const lexer::DFA residual = build_regex(exprs_of({"ab"})).into_dfa();
  const uint32_t ta = *tok.step(0, 'a'), tab = *tok.step(ta, 'b'), tc = *tok.step(0, 'c');
  const uint32_t ra = *residual.step(0, 'a'), rab = *residual.step(ra, 'b');
  EXPECT_TRUE(tokenizer_state_live_for_group(tok.states(), 0, 0));
  EXPECT_FALSE(tokenizer_state_live_for_group(tok.states(), 0, tc));
  EXPECT_FALSE(tokenizer_state_live_for_group(tok.states(), 99, 0));  // past the domain
  EXPECT_FALSE(invariant_message([&] { (void)tokenizer_state_live_for_group(tok.states(), 0, 1000); })
                   .starts_with("<no"));
  std::vector<uint32_t> map(tok.num_states(), lexer::kDeadState);
  map[0] = 0;
  map[ta] = ra;
  map[tab] = rab;
  EXPECT_TRUE(residual_state_map_agrees(tok, 0, map, residual));
  map[tc] = 0;  // dead for terminal 0 but mapped onto a live state
  EXPECT_FALSE(residual_state_map_agrees(tok, 0, map, residual));
  map[tc] = lexer::kDeadState;
  map[ta] = lexer::kDeadState;  // live but unmapped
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
  pairs[0].synthesized = lexer::DFA(3);
  pairs[0].protected_residual = true;
  pairs[1].terminals = {1, 2};
  pairs[1].full = lexer::DFA(2);
  const lexer::DFA expected_full = pairs[0].full;
  const auto out = lexer_components_from_pairs(std::move(pairs));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].terminals, std::vector<size_t>{4});
  EXPECT_EQ(out[0].dfa, expected_full);
  EXPECT_TRUE(out[0].protected_residual);
  EXPECT_EQ(out[1].terminals, (std::vector<size_t>{1, 2}));
  EXPECT_EQ(out[1].dfa.num_states(), 2u);
  EXPECT_FALSE(out[1].protected_residual);
}

// ---- Exclusion certificates: identifiers minus the keyword "if".

// Single-group DFA over lowercase letters from explicit edges.
std::shared_ptr<const lexer::DFA> letter_dfa(
    std::vector<bool> accepting, std::vector<bool> future,
    std::vector<std::tuple<uint32_t, char, uint32_t>> edges,
    bool every_letter_loops_on_last = false) {
  lexer::DFA d =
      lexer::DFA::new_with_single_group_metadata(accepting, future, U8Set::from_range('a', 'z'));
  for (auto [from, byte, to] : edges) d.add_transition(from, static_cast<uint8_t>(byte), to);
  if (every_letter_loops_on_last) {
    const uint32_t last = static_cast<uint32_t>(accepting.size() - 1);
    for (char c = 'a'; c <= 'z'; ++c) {
      d.add_transition(0, static_cast<uint8_t>(c), last);
      d.add_transition(last, static_cast<uint8_t>(c), last);
    }
  }
  return std::make_shared<const lexer::DFA>(std::move(d));
}

uint32_t walk(const lexer::DFA& d, const std::string& w) {
  uint32_t s = 0;
  for (char c : w) {
    const std::optional<uint32_t> next = d.step(s, static_cast<uint8_t>(c));
    if (!next) return lexer::kDeadState;
    s = *next;
  }
  return s;
}

// Longest suffix (letters, length <= 3) completing `w` to the keyword, by
// enumeration; none when no suffix does.
std::optional<uint32_t> brute_keyword_remaining(const std::string& w) {
  std::optional<uint32_t> best;
  std::vector<std::string> frontier = {""};
  for (uint32_t len = 0; len <= 3; ++len) {
    std::vector<std::string> next;
    for (const std::string& s : frontier) {
      if (w + s == "if") best = len;
      if (len < 3)
        for (char c = 'a'; c <= 'z'; ++c) next.push_back(s + c);
    }
    frontier = std::move(next);
  }
  return best;
}

struct IdentMinusKeyword : ::testing::Test {
  // [a-z]+ : 0 -letter-> 1, 1 loops.
  std::shared_ptr<const lexer::DFA> ident = letter_dfa({false, true}, {true, true}, {}, true);
  // "if" : 0 -i-> 1 -f-> 2.
  std::shared_ptr<const lexer::DFA> keyword =
      letter_dfa({false, false, true}, {true, true, false}, {{0, 'i', 1}, {1, 'f', 2}});
  TerminalExclusionFacts facts{1, 0, true, 0, 1, ident, keyword};
  std::vector<std::string> prefixes = {"", "i", "if", "ifx", "x", "iff", "in"};

  std::vector<ExclusionCoordinates> coordinates() const {
    std::vector<ExclusionCoordinates> out;
    for (const std::string& w : prefixes) out.emplace_back(walk(*ident, w), walk(*keyword, w));
    return out;
  }
};

TEST_F(IdentMinusKeyword, TriplesAgreeWithBruteForce) {
  const std::vector<ExclusionCoordinates> coords = coordinates();
  std::shared_ptr<const tokenizer::TerminalExclusionCertificate> cert =
      build_terminal_exclusion_certificate(facts, coords);
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(cert->left_dfa, ident);
  ASSERT_NE(cert->states, nullptr);
  ASSERT_EQ(cert->states->size(), prefixes.size());
  for (size_t i = 0; i < prefixes.size(); ++i) {
    SCOPED_TRACE(prefixes[i]);
    const tokenizer::TerminalExclusionResidualState& t = (*cert->states)[i];
    EXPECT_EQ(t.left_state, coords[i].first);
    const std::optional<uint32_t> expected = brute_keyword_remaining(prefixes[i]);
    if (expected) {
      EXPECT_EQ(t.right_state, coords[i].second);
      EXPECT_EQ(t.right_max_remaining, *expected);
    } else {
      EXPECT_EQ(t.right_state, tokenizer::TerminalExclusionResidualState::kGone);
      EXPECT_EQ(t.right_max_remaining, tokenizer::TerminalExclusionResidualState::kGone);
    }
  }
}

TEST_F(IdentMinusKeyword, NoCertificateWhenAnyConditionFails) {
  const std::vector<ExclusionCoordinates> coords = coordinates();
  // A right operand with a cycle has no remaining-length table.
  std::shared_ptr<const lexer::DFA> unbounded = letter_dfa({false, true}, {true, true}, {}, true);
  struct Case {
    const char* name;
    void (*edit)(TerminalExclusionFacts&);
  } cases[] = {
      {"two exclusion partners", [](TerminalExclusionFacts& f) { f.exclusion_partners = 2; }},
      {"an intersection partner", [](TerminalExclusionFacts& f) { f.intersection_partners = 1; }},
      {"trace without exclusion", [](TerminalExclusionFacts& f) { f.trace_records_exclusion = false; }},
      {"same component", [](TerminalExclusionFacts& f) { f.right_component = 0; }},
      {"no partner component", [](TerminalExclusionFacts& f) { f.right_component.reset(); }},
      {"no right residual", [](TerminalExclusionFacts& f) { f.right_residual = nullptr; }},
      {"no left residual", [](TerminalExclusionFacts& f) { f.left_residual = nullptr; }},
  };
  for (const Case& c : cases) {
    TerminalExclusionFacts f = facts;
    c.edit(f);
    EXPECT_EQ(build_terminal_exclusion_certificate(f, coords), nullptr) << c.name;
  }
  TerminalExclusionFacts cyclic = facts;
  cyclic.right_residual = unbounded;
  EXPECT_EQ(build_terminal_exclusion_certificate(cyclic, coords), nullptr) << "cyclic right";
  // A mapped state without a live left coordinate, and no mapped state.
  std::vector<ExclusionCoordinates> dead_left = coords;
  dead_left.emplace_back(lexer::kDeadState, 0);
  EXPECT_EQ(build_terminal_exclusion_certificate(facts, dead_left), nullptr);
  EXPECT_EQ(build_terminal_exclusion_certificate(facts, {}), nullptr);
}

TEST_F(IdentMinusKeyword, AttachNeedsOneSlotPerTerminal) {
  std::shared_ptr<const tokenizer::TerminalExclusionCertificate> cert =
      build_terminal_exclusion_certificate(facts, coordinates());
  ASSERT_NE(cert, nullptr);
  tokenizer::TerminalResidualCoordinates record =
      tokenizer::TerminalResidualCoordinates::from_rows_and_dfas({{{0, 0}, {1, 0}}},
                                                                 {ident, keyword});
  const auto before = record.exclusion_certificates;
  EXPECT_FALSE(attach_terminal_exclusion_certificates(record, {cert}));
  EXPECT_EQ(record.exclusion_certificates, before);
  ASSERT_TRUE(attach_terminal_exclusion_certificates(record, {cert, nullptr}));
  ASSERT_NE(record.exclusion_certificates, nullptr);
  ASSERT_EQ(record.exclusion_certificates->size(), 2u);
  EXPECT_EQ((*record.exclusion_certificates)[0], cert);
  EXPECT_EQ((*record.exclusion_certificates)[1], nullptr);
}

}  // namespace
}  // namespace kestrum::lexer_compiler
