#include "parse_table/lr1_items.h"

#include <gtest/gtest.h>

#include "base/invariant.h"
#include "parse_table/lr0_items.h"
#include "support/lr_test_support.h"

namespace kestrum::parse_table {

using namespace ::kestrum::grammar_normalize;
namespace {

using lr_test::make_grammar;

BitSet bits(std::uint64_t len, std::initializer_list<std::uint32_t> ones) {
  BitSet b(len);
  for (auto i : ones) b.set(i);
  return b;
}

TEST(RuleSuffixFirstTest, TerminalThenNullableNonterminal) {
  // S -> t A, A -> u | <empty>; E -> <empty>.
  auto tg = make_grammar("tu", {"Z=S", "S=tA", "A=u", "A=", "S=E", "E="});
  const auto sf = rule_suffix_first_sets(tg.g);
  const RuleSuffixFirst& s = sf[1];
  ASSERT_EQ(s.first.size(), 3u);
  EXPECT_EQ(s.first[0], bits(3, {0}));
  EXPECT_EQ(s.first[1], bits(3, {1}));
  EXPECT_TRUE(s.first[2].is_empty());
  EXPECT_EQ(s.nullable, (std::vector<bool>{false, true, true}));
  const RuleSuffixFirst& e = sf[5];
  ASSERT_EQ(e.first.size(), 1u);
  EXPECT_TRUE(e.first[0].is_empty());
  EXPECT_EQ(e.nullable, std::vector<bool>{true});
}

TEST(Lr1KernelTest, KernelMatchesOnlyItsOwnClosure) {
  const LR1ItemCore k{1, 1, 2, false};
  const LR1ItemCore fresh{2, 0, 1, false};
  const LR1ItemMap kernel{{k, bits(3, {0})}};
  EXPECT_TRUE(lr1_kernel_matches_closed_state(kernel, {{k, bits(3, {0})}, {fresh, bits(3, {1})}}));
  EXPECT_TRUE(lr1_kernel_matches_closed_state(kernel, {{fresh, bits(3, {1})}, {k, bits(3, {0})}}));
  EXPECT_FALSE(lr1_kernel_matches_closed_state(kernel, {{k, bits(3, {0, 1})}}));
  EXPECT_FALSE(lr1_kernel_matches_closed_state(kernel, {{fresh, bits(3, {1})}}));
  EXPECT_FALSE(
      lr1_kernel_matches_closed_state(kernel, {{k, bits(3, {0})}, {{3, 2, 1, false}, bits(3, {})}}));
  EXPECT_FALSE(lr1_kernel_matches_closed_state(kernel, {{{1, 1, 2, true}, bits(3, {0})}}));
  EXPECT_TRUE(lr1_kernel_matches_closed_state({}, {{fresh, bits(3, {})}}));
  EXPECT_TRUE(lr1_kernel_matches_closed_state({}, {}));
}

TEST(Lr1KernelTest, CoreKeyDropsLookaheadsAndTransferredTwins) {
  const LR1ItemMap m{{{1, 0, 2, false}, bits(2, {0})},
                     {{1, 1, 2, false}, bits(2, {1})},
                     {{1, 1, 2, true}, bits(2, {0})}};
  EXPECT_EQ(lr1_core_key(m), (std::vector<Item>{{1, 0, 2}, {1, 1, 2}}));
  EXPECT_EQ(lr1_item_set_fingerprint(m), lr1_item_set_fingerprint(LR1ItemMap(m)));
  EXPECT_NE(lr1_item_set_fingerprint(m), lr1_item_set_fingerprint({m[0], m[1]}));
}

TEST(Lr1KernelTest, ClosureVariantsAgreeAndPropagateNullableSuffixes) {
  // X -> A B with B nullable: A's rules see FIRST(B) and X's lookahead.
  auto tg = make_grammar("abc", {"Z=X", "X=AB", "A=a", "A=aA", "B=b", "B="});
  const auto sf = rule_suffix_first_sets(tg.g);
  const LR1ItemMap kernel{{{1, 0, 2, false}, bits(4, {2})}};
  const LR1ItemMap with = lr1_closure(kernel, tg.g, sf, true);
  const LR1ItemMap without = lr1_closure(kernel, tg.g, sf, false);
  EXPECT_EQ(with, without);
  ASSERT_EQ(with.size(), 3u);
  EXPECT_EQ(with[1].first, (LR1ItemCore{2, 0, 1, false}));
  EXPECT_EQ(with[1].second, bits(4, {1, 2}));
  EXPECT_EQ(with[2].first, (LR1ItemCore{3, 0, 2, false}));
  EXPECT_EQ(with[2].second, bits(4, {1, 2}));
}

TEST(Lr1ItemSetsTest, TransitionsAreSortedAndReplaceWhereNoItemHasDotOne) {
  auto tg = make_grammar("+*()i", {"Z=E", "E=E+T", "E=T", "T=T*F", "T=F", "F=(E)", "F=i"});
  const Lr1Automaton a = build_lr1_item_sets(tg.g);
  ASSERT_EQ(a.item_sets.size(), a.transitions.size());
  for (std::size_t s = 0; s < a.transitions.size(); ++s) {
    const auto& tm = a.transitions[s];
    for (std::size_t i = 1; i < tm.size(); ++i) EXPECT_LT(tm[i - 1].first, tm[i].first);
    for (const auto& [sym, tr] : tm) {
      const LR1ItemMap& target = a.item_sets.at(tr.target);
      bool dot_one = false;
      for (const auto& [c, la] : target) dot_one |= c.dot == 1;
      EXPECT_EQ(tr.replace, !dot_one) << "state " << s;
      EXPECT_FALSE(tr.forwarded);
    }
    // Every state's items ascend strictly by core.
    for (std::size_t i = 1; i < a.item_sets[s].size(); ++i)
      EXPECT_LT(a.item_sets[s][i - 1].first, a.item_sets[s][i].first);
  }
  // State 0 is the closure of the start item with lookahead {end of input}.
  EXPECT_EQ(a.item_sets[0][0].first, (LR1ItemCore{0, 0, 1, false}));
  EXPECT_EQ(a.item_sets[0][0].second, bits(6, {5}));
}

TEST(Lr1ItemSetsTest, NoRulesIsAnInternalInvariant) {
  auto tg = make_grammar("a", {});
  EXPECT_THROW((void)build_lr1_item_sets(tg.g), InternalInvariantViolation);
  EXPECT_THROW((void)build_lr0_item_sets(tg.g), InternalInvariantViolation);
}

TEST(Lr0ItemsTest, ClosureStampWrapClearsTheStamps) {
  auto tg = make_grammar("a", {"Z=S", "S=a"});
  Lr0ClosureWorkspace ws(tg.g.rules_by_lhs.size());
  const std::vector<Item> kernel{{0, 0, 1}};
  const auto first = lr0_closure_fast(tg.g, kernel, ws);
  ws.stamp = 0xFFFFFFFFu;
  ws.stamps.assign(ws.stamps.size(), 1);  // stale stamps that would hide nonterminals
  EXPECT_EQ(lr0_closure_fast(tg.g, kernel, ws), first);
  EXPECT_EQ(ws.stamp, 1u);
  EXPECT_EQ(first, (std::vector<Item>{{0, 0, 1}, {1, 0, 1}}));
}

TEST(Lr0ItemsTest, LalrLookaheadsOfSimpleAndNullableGrammars) {
  {
    auto tg = make_grammar("a", {"Z=S", "S=a"});
    const Lr0Automaton lr0 = build_lr0_item_sets(tg.g);
    const auto la = compute_lalr_item_lookaheads(tg.g, lr0, false);
    const auto s = lr0.transitions[0].front().second.target;  // on 'a'
    EXPECT_EQ(lr0.states[s].items, (std::vector<Item>{{1, 1, 1}}));
    EXPECT_EQ(la[s][0], bits(2, {1}));
  }
  {
    auto tg = make_grammar("abc", {"Z=X", "X=AB", "A=a", "B=b", "B="});
    const Lr0Automaton lr0 = build_lr0_item_sets(tg.g);
    const auto la = compute_lalr_item_lookaheads(tg.g, lr0, false);
    // State 0 items: Z->.X, X->.AB, A->.a; A->.a gets FIRST(B) and, by
    // propagation, X's end of input.
    ASSERT_EQ(lr0.states[0].items.size(), 3u);
    EXPECT_EQ(lr0.states[0].items[2], (Item{2, 0, 1}));
    EXPECT_EQ(la[0][2], bits(4, {1, 3}));
  }
}

}  // namespace
}  // namespace kestrum::parse_table
