#include "tokenizer/tokenizer_residual.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "tokenizer_test_support.h"

namespace kestrum::tokenizer {
namespace {

using testing::merged_dfa;
using testing::regex;
using testing::single_dfa;
using testing::tokenizer_of;

using Fixture = testing::ProductWithCoordinates;
Fixture build(const std::vector<std::string>& patterns) { return testing::product_with_coordinates(patterns); }

TEST(TerminalResidualCoordinates, DirectCoordinatesFollowTheTerminalsOwnDfa) {
  const Fixture f = build({"ab+", "a[bc]", "[a-c]+d"});
  std::mt19937 rng(3);
  for (int round = 0; round < 400; ++round) {
    for (uint32_t t = 0; t < 3; ++t) {
      auto c = terminal_residual_direct_coordinate(f.tok, 0, t);
      ASSERT_TRUE(c);
      uint32_t local = 0;
      for (int k = 0; k < 6 && c; ++k) {
        const uint8_t b = "abcd"[rng() % 4];
        const auto own_next = f.own[t]->step(local, b);
        c = terminal_residual_direct_coordinate_step(f.tok, *c, b);
        const bool alive =
            own_next && (f.own[t]->states()[*own_next].finalizers.get(0) ||
                         f.own[t]->states()[*own_next].possible_future_group_ids.get(0));
        ASSERT_EQ(c.has_value(), alive);
        if (!c) break;
        local = *own_next;
        EXPECT_EQ(c->local_state, local);
        EXPECT_EQ(terminal_residual_direct_coordinate_accepting(f.tok, *c),
                  f.tok.state_finalizers(c->state).get(t));
        EXPECT_EQ(terminal_residual_direct_coordinate_has_future(f.tok, *c),
                  f.own[t]->states()[local].possible_future_group_ids.get(0));
      }
    }
  }
  EXPECT_FALSE(terminal_residual_direct_coordinate(f.tok, f.tok.num_states(), 0));
  EXPECT_FALSE(terminal_residual_direct_coordinate(f.tok, 0, 7));
}

TEST(TerminalResidualCoordinates, ExclusionCertificatesAndAliasGroups) {
  Fixture f = build({"ab", "ac"});
  auto left = std::make_shared<const lexer::DFA>(single_dfa(regex("a[a-z]")));
  auto cert = TerminalExclusionCertificate::create(
      left, {{0, 0, 2}, {1, TerminalExclusionResidualState::kGone, TerminalExclusionResidualState::kGone},
             {2, 5, 0}});
  ASSERT_TRUE(cert);
  EXPECT_FALSE(TerminalExclusionCertificate::create(left, {}));
  const TerminalResidualCoordinates& base = *f.tok.terminal_residual_coordinates;
  EXPECT_FALSE(TerminalResidualCoordinates::with_exclusion_certificates(base, {nullptr}));
  auto with = TerminalResidualCoordinates::with_exclusion_certificates(
      base, {nullptr, std::make_shared<const TerminalExclusionCertificate>(*cert)});
  ASSERT_TRUE(with);
  set_terminal_residual_coordinates(f.tok, *with);
  EXPECT_EQ(terminal_exclusion_left_dfa(f.tok, 1), left.get());
  EXPECT_EQ(terminal_exclusion_left_dfa(f.tok, 0), nullptr);
  const auto cont = terminal_exclusion_continuation(f.tok, 0, 1);
  ASSERT_TRUE(cont);
  EXPECT_EQ(*cont, (TerminalExclusionContinuation{0u, 2u, 0, 0}));
  const uint32_t after_a = *f.tok.step(0, 'a');
  const auto gone = terminal_exclusion_continuation(f.tok, after_a, 1);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->right_state, std::nullopt);
  EXPECT_EQ(gone->right_max_remaining, std::nullopt);

  auto alias = std::make_shared<const lexer::DFA>(single_dfa(regex("x")));
  const auto replaced = with->replace_terminal_alias_groups_with_appended_dfas({{{0, 1}, alias}});
  ASSERT_TRUE(replaced);
  const uint32_t n = f.tok.num_states();
  for (uint32_t s = 0; s < n; ++s) EXPECT_FALSE(replaced->lookup(s, 0));
  for (uint32_t l = 0; l < alias->num_states(); ++l) {
    EXPECT_EQ(replaced->lookup(n + l, 0), l);
    EXPECT_EQ(replaced->lookup(n + l, 1), l);
  }
  EXPECT_EQ(shared_span(replaced->exclusion_certificates)[1], nullptr);
  EXPECT_FALSE(with->replace_terminal_alias_groups_with_appended_dfas({{{0, 0}, alias}}));
  EXPECT_FALSE(with->replace_terminal_alias_groups_with_appended_dfas({{{}, alias}}));
  EXPECT_FALSE(with->replace_terminal_alias_groups_with_appended_dfas({{{9}, alias}}));
  EXPECT_FALSE(
      with->replace_terminal_alias_groups_with_appended_dfas({{{0}, alias}, {{0}, alias}}));
}

TEST(TerminalResidualCoordinates, FirstByteCoverAndFutures) {
  const Fixture f = build({"ab+", "a[bc]"});
  const uint32_t a = *f.tok.step(0, 'a');
  struct Case {
    uint32_t terminal;
    std::string bytes;
    std::optional<bool> expect;
  };
  for (const Case& c : {Case{0, "b", true}, Case{0, "bc", false}, Case{1, "bc", true},
                        Case{1, "", true}, Case{0, "d", false}, Case{5, "b", std::nullopt}}) {
    U8Set set;
    for (char ch : c.bytes) set.insert(uint8_t(ch));
    EXPECT_EQ(physical_terminal_residual_covers_first_bytes(f.tok, a, c.terminal, set), c.expect)
        << c.terminal << " " << c.bytes;
  }
  EXPECT_EQ(physical_terminal_residual_covers_first_bytes(f.tok, f.tok.num_states(), 0, U8Set()),
            std::nullopt);
  const Result<bool> live = exact_dynamic_state_has_future(f.tok, 0);
  ASSERT_TRUE(live.ok());
  EXPECT_TRUE(live.value());
}

}  // namespace
}  // namespace kestrum::tokenizer
