#include "parse_table/lr1_build.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "parse_table/lr1_items.h"
#include "support/lr_test_support.h"

namespace kestrum::parse_table {

using namespace ::kestrum::grammar_normalize;
namespace {

using lr_test::follow_path;
using lr_test::make_grammar;
using lr_test::ScopedEnv;

GLRTable lr1_table(const AnalyzedGrammar& g) {
  Lr1Automaton a = build_lr1_item_sets(g);
  return build_lr1_table(g, a.item_sets, a.transitions);
}

TEST(Lr1BuildTest, Lr1ButNotLalrGrammarHasNoConflict) {
  auto tg = make_grammar("abcde", {"Z=S", "S=aAd", "S=bBd", "S=aBe", "S=bAe", "A=c", "B=c"});
  GLRTable t = lr1_table(tg.g);
  EXPECT_EQ(t.construction, GlrTableConstruction::LegacyRowBisim);
  EXPECT_EQ(t.admission_policy, AdmissionPolicy::RowPresenceExact);
  EXPECT_FALSE(t.has_ambiguity());
  const auto ac = follow_path(t, tg, "ac");
  const auto bc = follow_path(t, tg, "bc");
  ASSERT_TRUE(ac && bc);
  EXPECT_NE(*ac, *bc);
  const std::uint32_t A = tg.nt('A'), B = tg.nt('B');
  EXPECT_EQ(*t.action[*ac].get(tg.t('d')), Action::reduce(A, 1));
  EXPECT_EQ(*t.action[*ac].get(tg.t('e')), Action::reduce(B, 1));
  EXPECT_EQ(*t.action[*bc].get(tg.t('d')), Action::reduce(B, 1));
  EXPECT_EQ(*t.action[*bc].get(tg.t('e')), Action::reduce(A, 1));
  EXPECT_EQ(t.action[*ac].len(), 2u);
  // a A d: push, replace, replace -> pops 1.
  std::vector<bool> rep;
  const auto aad = follow_path(t, tg, "aAd", &rep);
  ASSERT_TRUE(aad);
  EXPECT_EQ(rep, (std::vector<bool>{false, true, true}));
  EXPECT_EQ(*t.action[*aad].get(kEofTerminal), Action::reduce(tg.nt('S'), 1));
}

TEST(Lr1BuildTest, CanonicalExpressionGrammarAndItsCells) {
  auto tg = make_grammar("+*()i", {"Z=E", "E=E+T", "E=T", "T=T*F", "T=F", "F=(E)", "F=i"});
  GLRTable t = lr1_table(tg.g);
  EXPECT_EQ(t.num_states, 22u);  // the textbook canonical LR(1) collection
  const auto e = follow_path(t, tg, "E");
  ASSERT_TRUE(e);
  EXPECT_EQ(*t.action[*e].get(kEofTerminal), Action::accept());
  // Inside parentheses the reduce of F -> i sees ')' but not end of input.
  const auto in = follow_path(t, tg, "(i");
  ASSERT_TRUE(in);
  EXPECT_EQ(*t.action[*in].get(tg.t(')')), Action::reduce(tg.nt('F'), 1));
  EXPECT_EQ(t.action[*in].get(kEofTerminal), nullptr);
  const auto out = follow_path(t, tg, "i");
  EXPECT_EQ(t.action[*out].get(tg.t(')')), nullptr);
}

TEST(Lr1BuildTest, ReplacedItemsReduceWithTheirLoweredDepth) {
  auto tg = make_grammar("abc", {"Z=S", "S=abc"});
  GLRTable t = lr1_table(tg.g);
  std::vector<bool> rep;
  const auto s = follow_path(t, tg, "abc", &rep);
  ASSERT_TRUE(s);
  EXPECT_EQ(rep, (std::vector<bool>{false, true, true}));
  EXPECT_EQ(*t.action[*s].get(kEofTerminal), Action::reduce(tg.nt('S'), 1));
  // Accept sits in the end-of-input column, the last cell of its row.
  const auto acc = follow_path(t, tg, "S");
  std::vector<std::uint32_t> keys;
  t.action[*acc].for_each_key([&](std::uint32_t k) { keys.push_back(k); });
  EXPECT_EQ(keys, std::vector<std::uint32_t>{kEofTerminal});
}

TEST(Lr1BuildTest, StartRuleWithEmptyRightHandSideAcceptsAtOnce) {
  auto tg = make_grammar("a", {"Z="});
  GLRTable t = lr1_table(tg.g);
  ASSERT_EQ(t.num_states, 1u);
  EXPECT_EQ(*t.action[0].get(kEofTerminal), Action::accept());
  EXPECT_EQ(t.action[0].len(), 1u);
}

TEST(Lr1BuildTest, AcceptsTheGrammarsLanguage) {
  for (const auto& c : lr_test::language_cases()) {
    auto tg = make_grammar(c.terminals, c.rules);
    Lr1Automaton a = build_lr1_item_sets(tg.g);
    EXPECT_EQ(lr_test::language_mismatch(build_lr1_table(tg.g, a.item_sets, a.transitions), tg.g,
                                         c.max_len),
              "")
        << c.name;
  }
}

TEST(Lr1BuildTest, ItemSetsDoNotDependOnSwitchesOrThreads) {
  for (const auto& c : lr_test::language_cases()) {
    auto tg = make_grammar(c.terminals, c.rules);
    const Lr1Automaton base = build_lr1_item_sets(tg.g);
    for (int mask = 1; mask < 4; ++mask) {
      ScopedEnv reuse("KESTRUM_DISABLE_LR1_PRECLOSURE_REUSE",
                      (mask & 1) ? std::optional<std::string>("0") : std::nullopt);
      ScopedEnv cache("KESTRUM_DISABLE_LR1_EMISSION_CACHE",
                      (mask & 2) ? std::optional<std::string>(" TRUE ") : std::nullopt);
      const Lr1Automaton other = build_lr1_item_sets(tg.g);
      EXPECT_EQ(other.item_sets, base.item_sets) << c.name << " mask " << mask;
      EXPECT_EQ(other.transitions, base.transitions) << c.name << " mask " << mask;
    }
    tbb::task_arena one(1);
    one.execute([&] {
      const Lr1Automaton serial = build_lr1_item_sets(tg.g);
      EXPECT_EQ(serial.item_sets, base.item_sets) << c.name;
      EXPECT_EQ(serial.transitions, base.transitions) << c.name;
    });
  }
}

TEST(Lr1BuildTest, SwitchesReachTheBuilder) {
  auto tg = make_grammar("+*()i", {"Z=E", "E=E+T", "E=T", "T=T*F", "T=F", "F=(E)", "F=i"});
  Lr1BuildStats stats;
  (void)build_lr1_item_sets(tg.g, &stats);
  EXPECT_TRUE(stats.cached_emissions);
  EXPECT_GT(stats.preclosure_reuses, 0u);
  EXPECT_EQ(stats.new_successors + 1, 22u);
  for (const char* keep_on : {"0", "2", ""}) {
    ScopedEnv env("KESTRUM_DISABLE_LR1_EMISSION_CACHE", keep_on);
    (void)build_lr1_item_sets(tg.g, &stats);
    EXPECT_TRUE(stats.cached_emissions) << keep_on;
  }
  {
    ScopedEnv env("KESTRUM_DISABLE_LR1_EMISSION_CACHE", " TRUE ");
    (void)build_lr1_item_sets(tg.g, &stats);
    EXPECT_FALSE(stats.cached_emissions);
  }
  ScopedEnv env("KESTRUM_DISABLE_LR1_PRECLOSURE_REUSE", "0");
  (void)build_lr1_item_sets(tg.g, &stats);
  EXPECT_EQ(stats.preclosure_reuses, 0u);
}

}  // namespace
}  // namespace kestrum::parse_table
