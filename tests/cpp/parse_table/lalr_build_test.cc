#include "parse_table/lalr_build.h"

#include <gtest/gtest.h>

#include "parse_table/lr0_items.h"
#include "support/lr_test_support.h"

namespace kestrum::parse_table {
namespace {

using lr_test::follow_path;
using lr_test::make_grammar;
using lr_test::ScopedEnv;
using lr_test::TestGrammar;

TestGrammar expression_grammar() {
  return make_grammar("+*()i", {"Z=E", "E=E+T", "E=T", "T=T*F", "T=F", "F=(E)", "F=i"});
}

// The cells of one state as (terminal character, action); '$' = end of input.
std::map<char, Action> cells(const GLRTable& t, const TestGrammar& tg, std::uint32_t s) {
  std::map<char, Action> out;
  t.action.at(s).for_each([&](std::uint32_t k, const Action& a) {
    out.emplace(k == kEofTerminal ? '$' : tg.terminals.at(k), a);
  });
  return out;
}

std::map<char, Action> reduce_on(const std::string& keys, const Action& a) {
  std::map<char, Action> out;
  for (char c : keys) out.emplace(c, a);
  return out;
}

TEST(LalrBuildTest, DragonBookExpressionGrammarHandDerivedActions) {
  auto tg = expression_grammar();
  LalrBuildReport report;
  GLRTable t = build_lalr_table_impl(tg.g, false, &report);
  EXPECT_TRUE(report.selected_slr);
  EXPECT_FALSE(report.slr_conflict);
  EXPECT_EQ(t.construction, GlrTableConstruction::Lalr);
  EXPECT_EQ(t.admission_policy, AdmissionPolicy::ExactSimulation);
  EXPECT_EQ(t.num_states, 12u);  // the textbook LR(0) automaton

  const std::uint32_t E = tg.nt('E'), T = tg.nt('T'), F = tg.nt('F');
  auto at = [&](const std::string& path, std::vector<bool> replaces) {
    std::vector<bool> got;
    auto s = follow_path(t, tg, path, &got);
    EXPECT_TRUE(s.has_value()) << path;
    EXPECT_EQ(got, replaces) << path;
    return s.value_or(0);
  };
  // State 0 shifts '(' and 'i' only.
  EXPECT_EQ(cells(t, tg, 0).size(), 2u);
  EXPECT_EQ(cells(t, tg, at("i", {false})), reduce_on("+*)$", Action::reduce(F, 1)));
  EXPECT_EQ(cells(t, tg, at("F", {false})), reduce_on("+*)$", Action::reduce(T, 1)));
  // E -> T . and T -> T . * F: '*' replaces the top (T -> T * . F has dot 2).
  auto t_state = cells(t, tg, at("T", {false}));
  EXPECT_EQ(t_state.at('*').get_if<Action::Shift>()->replace, true);
  t_state.erase('*');
  EXPECT_EQ(t_state, reduce_on("+)$", Action::reduce(E, 1)));
  auto e_state = cells(t, tg, at("E", {false}));
  EXPECT_EQ(e_state.at('$'), Action::accept());
  EXPECT_TRUE(e_state.at('+').get_if<Action::Shift>()->replace);
  EXPECT_EQ(e_state.size(), 2u);
  // E -> E + T . pops 2: E pushed, '+' replaced, T pushed.
  auto ept = cells(t, tg, at("E+T", {false, true, false}));
  EXPECT_TRUE(ept.at('*').get_if<Action::Shift>()->replace);
  ept.erase('*');
  EXPECT_EQ(ept, reduce_on("+)$", Action::reduce(E, 2)));
  // T -> T * F . pops 1 (push, replace, replace); F -> ( E ) . pops 2.
  EXPECT_EQ(cells(t, tg, at("T*F", {false, true, true})), reduce_on("+*)$", Action::reduce(T, 1)));
  EXPECT_EQ(cells(t, tg, at("(E)", {false, false, true})), reduce_on("+*)$", Action::reduce(F, 2)));
  // The state after F and the one after T * F have identical rows.
  EXPECT_EQ(build_lalr_table_impl(tg.g, true).num_states, 11u);
}

TEST(LalrBuildTest, LalrButNotSlrFallsBackToItemLookaheads) {
  auto tg = make_grammar("=*i", {"Z=S", "S=L=R", "S=R", "L=*R", "L=i", "R=L"});
  LalrBuildReport report;
  GLRTable t = build_lalr_table_impl(tg.g, false, &report);
  EXPECT_TRUE(report.try_slr);
  EXPECT_TRUE(report.slr_conflict);
  EXPECT_FALSE(report.selected_slr);
  // After L: shift '=' only; R -> L . reduces on end of input alone.
  const auto l = follow_path(t, tg, "L");
  ASSERT_TRUE(l);
  EXPECT_NE(t.action[*l].get(tg.t('='))->get_if<Action::Shift>(), nullptr);
  EXPECT_EQ(*t.action[*l].get(kEofTerminal), Action::reduce(tg.nt('R'), 1));
  EXPECT_FALSE(t.has_ambiguity());

  ScopedEnv off("KESTRUM_LALR_TRY_SLR_FAST_PATH", " OFF ");
  GLRTable t2 = build_lalr_table_impl(tg.g, false, &report);
  EXPECT_FALSE(report.try_slr);
  EXPECT_FALSE(report.slr_conflict);
  EXPECT_FALSE(report.selected_slr);
  EXPECT_EQ(t, t2);
}

TEST(LalrBuildTest, FastPathSwitchValues) {
  auto tg = expression_grammar();
  for (const auto& [value, on] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {std::nullopt, true}, {"2", true}, {"", true}, {"no", false}, {"False", false}}) {
    ScopedEnv env("KESTRUM_LALR_TRY_SLR_FAST_PATH", value);
    LalrBuildReport report;
    (void)build_lalr_table_impl(tg.g, false, &report);
    EXPECT_EQ(report.try_slr, on) << value.value_or("<unset>");
  }
}

TEST(LalrBuildTest, LalrMergeKeepsBothReducesOfAReduceReduceConflict) {
  auto tg = make_grammar("abcde", {"Z=S", "S=aAd", "S=bBd", "S=aBe", "S=bAe", "A=c", "B=c"});
  LalrBuildReport report;
  GLRTable t = build_lalr_table_impl(tg.g, false, &report);
  EXPECT_TRUE(report.slr_conflict);
  const auto ac = follow_path(t, tg, "ac");
  const auto bc = follow_path(t, tg, "bc");
  ASSERT_TRUE(ac && bc);
  EXPECT_EQ(*ac, *bc);  // one LR(0) state
  const Action both = Action::split(std::nullopt, {{tg.nt('A'), 1}, {tg.nt('B'), 1}}, false);
  EXPECT_EQ(*t.action[*ac].get(tg.t('d')), both);
  EXPECT_EQ(*t.action[*ac].get(tg.t('e')), both);
}

TEST(LalrBuildTest, ShiftReduceConflictKeepsBothAlternatives) {
  auto tg = make_grammar("+i", {"Z=E", "E=E+E", "E=i"});
  GLRTable t = build_lalr_table_impl(tg.g, false);
  const auto s = follow_path(t, tg, "E+E");
  const auto plus = follow_path(t, tg, "E+");
  ASSERT_TRUE(s && plus);
  EXPECT_EQ(*t.action[*s].get(tg.t('+')),
            Action::split(GotoEntry{*plus, true}, {{tg.nt('E'), 2}}, false));
  EXPECT_EQ(*t.action[*s].get(kEofTerminal), Action::reduce(tg.nt('E'), 2));
  EXPECT_TRUE(t.has_ambiguity());
}

TEST(LalrBuildTest, BothLr0BuildersAgreeAndTheCrossCheckPasses) {
  for (const auto& c : lr_test::language_cases()) {
    auto tg = make_grammar(c.terminals, c.rules);
    const Lr0Automaton flat = build_lr0_item_sets(tg.g);
    const Lr0Automaton tree = build_lr0_item_sets_tree(tg.g);
    ASSERT_EQ(flat.states.size(), tree.states.size()) << c.name;
    EXPECT_EQ(flat.transitions, tree.transitions) << c.name;
    for (std::size_t s = 0; s < flat.states.size(); ++s) {
      EXPECT_EQ(flat.states[s].items, tree.states[s].items) << c.name;
      EXPECT_EQ(*flat.states[s].kernel, *tree.states[s].kernel) << c.name;
    }
    GLRTable plain = build_lalr_table_impl(tg.g, true);
    ScopedEnv a("KESTRUM_ASSERT_FLAT_LR0_KERNELS", "");
    EXPECT_EQ(build_lalr_table_impl(tg.g, true), plain) << c.name;
    ScopedEnv d("KESTRUM_DISABLE_FLAT_LR0_KERNELS", "0");
    EXPECT_EQ(build_lalr_table_impl(tg.g, true), plain) << c.name;
  }
}

TEST(LalrBuildTest, AcceptsTheGrammarsLanguage) {
  for (const auto& c : lr_test::language_cases()) {
    auto tg = make_grammar(c.terminals, c.rules);
    for (bool quotient : {false, true}) {
      for (const char* slr : {"1", "0"}) {
        ScopedEnv env("KESTRUM_LALR_TRY_SLR_FAST_PATH", slr);
        GLRTable t = build_lalr_table_impl(tg.g, quotient);
        EXPECT_EQ(lr_test::language_mismatch(t, tg.g, c.max_len), "")
            << c.name << " quotient=" << quotient << " slr=" << slr;
      }
    }
  }
}

TEST(LalrBuildTest, LanguageCheckNoticesADamagedTable) {
  auto tg = expression_grammar();
  GLRTable t = build_lalr_table_impl(tg.g, true);
  ASSERT_EQ(lr_test::language_mismatch(t, tg.g, 3), "");
  GLRTable lost_reduce = t;
  const auto after_i = follow_path(t, tg, "i");
  ASSERT_TRUE(lost_reduce.action[*after_i].remove(tg.t('+')).has_value());
  EXPECT_NE(lr_test::language_mismatch(lost_reduce, tg.g, 3), "");
  GLRTable extra_accept = t;
  extra_accept.action[*after_i].insert(kEofTerminal, Action::accept());
  EXPECT_NE(lr_test::language_mismatch(extra_accept, tg.g, 3), "");
}

TEST(LalrBuildTest, EarlyIdentitySwitchOfTheEntry) {
  for (const auto& [value, on] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {std::nullopt, true}, {"1", true}, {" Yes", true}, {"0", false}, {"no", false},
           {"", false}, {"maybe", false}}) {
    ScopedEnv env("KESTRUM_LALR_EARLY_IDENTITY_QUOTIENT", value);
    EXPECT_EQ(lalr_early_identity_quotient_enabled(), on) << value.value_or("<unset>");
  }
}

}  // namespace
}  // namespace kestrum::parse_table
