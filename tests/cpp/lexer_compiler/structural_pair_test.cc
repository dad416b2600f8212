#include "lexer_compiler/structural_pair.h"

#include <vector>

#include <gtest/gtest.h>

#include "lexer/regex_parse.h"
#include "lexer_compiler/expr_dfa.h"
#include "support/expr_test_matcher.h"
#include "support/lexer_dfa_test_support.h"

namespace kestrum::lexer_compiler {
namespace {

using lexer::testing::dfa_accepts;
using lexer::testing::re;

lexer::DFA terminal_dfa(const char* p) {
  lexer::DFA d = compile_expr_to_dfa(re(p));
  d.ensure_group_capacity(1);
  return d;
}

LexerComponentPair identity_pair(std::vector<size_t> terminals, lexer::DFA dfa) {
  std::vector<uint32_t> map(dfa.num_states());
  for (uint32_t i = 0; i < map.size(); ++i) map[i] = i;
  return LexerComponentPair{std::move(terminals), dfa, std::move(map), dfa, false};
}

TEST(StructuralPair, FinishFullNumbersComponentsAfterTheRoot) {
  PreparedPartitionedExpressionPair p;
  p.terminal_count = 3;
  p.components.push_back(identity_pair({0}, terminal_dfa("ab")));
  p.components.push_back(identity_pair({2}, terminal_dfa("c+")));
  EXPECT_TRUE(p.components[0].is_consistent());
  const size_t first = p.components[0].full.num_states();
  const size_t predicted = p.full_num_states();
  EXPECT_EQ(predicted, 1 + first + p.components[1].full.num_states());
  p.synthesized = lexer::DFA(1);
  p.state_map = {0};
  const CompiledPartitionedExpressionPair done = std::move(p).finish_full();
  EXPECT_EQ(done.full.num_states(), predicted);
  EXPECT_EQ(done.full.states()[0].epsilon_targets, (std::vector<uint32_t>{1, static_cast<uint32_t>(1 + first)}));
  EXPECT_TRUE(done.full.states()[0].finalizers.is_zero());
  EXPECT_TRUE(done.full.states()[0].possible_future_group_ids.contains(0));
  EXPECT_TRUE(done.full.states()[0].possible_future_group_ids.contains(2));
  EXPECT_EQ(dfa_accepts(done.full, "ab"), (lexer::testing::Groups{0}));
  EXPECT_EQ(dfa_accepts(done.full, "ccc"), (lexer::testing::Groups{2}));
  EXPECT_TRUE(dfa_accepts(done.full, "abc").empty());
  EXPECT_EQ(done.state_map, (std::vector<uint32_t>{0}));
  // No components: just the root.
  EXPECT_EQ(PreparedPartitionedExpressionPair{}.full_num_states(), 1u);
}

TEST(StructuralPair, ConsistencyOfAComponentMap) {
  LexerComponentPair p = identity_pair({0}, terminal_dfa("ab"));
  p.state_map.pop_back();
  EXPECT_FALSE(p.is_consistent());
  p = identity_pair({0}, terminal_dfa("ab"));
  p.state_map.back() = static_cast<uint32_t>(p.synthesized.num_states());
  EXPECT_FALSE(p.is_consistent());
}

TEST(StructuralPair, ComponentCountComparesPlanShapes) {
  struct Case {
    const char* name;
    lexer::Expr full;
    lexer::Expr synthesized;
    std::optional<size_t> count;
  };
  const std::vector<Case> cases{
      {"plain", re("a+"), re("b"), 1},
      {"same exclusion shape", lexer::Expr::exclude(re("[a-z]+"), re("if")),
       lexer::Expr::exclude(re("[a-z]{1,3}"), re("x")), 2},
      {"exclusion vs intersection", lexer::Expr::exclude(re("a+"), re("aa")),
       lexer::Expr::intersect(re("a+"), re("aa")), std::nullopt},
      {"different component counts", lexer::Expr::exclude(re("a+"), re("aa")), re("a+"),
       std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(structural_pair_component_count(c.full, c.synthesized), c.count) << c.name;
  const lexer::Expr e =
      lexer::Expr::intersect(lexer::Expr::exclude(re("[a-c]+"), re("ab")), re("a.*"));
  const auto self = structural_pair_component_count(e, e);
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(*self, 3u);
}

TEST(StructuralPair, SameNumberedLayout) {
  const lexer::DFA d = terminal_dfa("a(b|c)d");
  lexer::DFA clone = d;
  EXPECT_TRUE(dfa_has_same_numbered_layout(d, clone));
  // Swap states 1 and 2 (an isomorphic renumbering).
  lexer::DFA renumbered = d;
  auto& st = renumbered.states_mut();
  std::swap(st[1], st[2]);
  for (auto& s : st)
    s.transitions.map_values([](uint8_t, uint32_t& t) { t = t == 1 ? 2 : t == 2 ? 1 : t; });
  EXPECT_FALSE(dfa_has_same_numbered_layout(d, renumbered));
  // Same bits, wider finalizer domain.
  lexer::DFA wider = d;
  BitSet f(2);
  for (auto b : d.states()[0].finalizers) f.set(b);
  wider.states_mut()[0].finalizers = f;
  EXPECT_FALSE(dfa_has_same_numbered_layout(d, wider));
  lexer::DFA other_set = d;
  other_set.set_group_u8set(0, U8Set::full());
  EXPECT_FALSE(dfa_has_same_numbered_layout(d, other_set));
}

}  // namespace
}  // namespace kestrum::lexer_compiler
