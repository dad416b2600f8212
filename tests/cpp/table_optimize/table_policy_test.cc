#include "table_optimize/table_policy.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/invariant.h"
#include "table_optimize/row_merge.h"
#include "table_optimize_test_support.h"

namespace kestrum::table_optimize {

namespace {

// A grammar shell for the size-based choices: only the rule list and the
// terminal count are read.
AnalyzedGrammar shell(std::size_t rules, std::uint32_t terminals,
                      const std::vector<Symbol>& rhs = {Symbol::terminal(0)}) {
  AnalyzedGrammar g;
  g.num_terminals = terminals;
  g.rules.assign(rules, Rule{0, rhs});
  return g;
}

TEST(TablePolicyTest, AutomaticChoiceOfConstruction) {
  using C = GlrTableConstruction;
  const Symbol n = Symbol::nonterminal(1), t = Symbol::terminal(0);
  EXPECT_EQ(choose_lr_construction(shell(40000, 512), C::LegacyRowBisim), C::Lalr);
  EXPECT_EQ(choose_lr_construction(shell(39999, 512), C::LegacyRowBisim), C::LegacyRowBisim);
  EXPECT_EQ(choose_lr_construction(shell(40000, 513), C::LegacyRowBisim), C::LegacyRowBisim);
  EXPECT_EQ(choose_lr_construction(shell(10, 2), C::Lalr), C::Lalr);
  EXPECT_EQ(choose_lr_construction(shell(63, 2, {n, t}), C::ExperimentalCoreMerged),
            C::ExperimentalCoreMerged);
  EXPECT_EQ(choose_lr_construction(shell(64, 2, {n, t}), C::ExperimentalCoreMerged),
            C::LegacyRowBisim);
  // Terminal-only rules are passed over; fewer than 32 counted keeps it.
  AnalyzedGrammar mixed = shell(64, 2, {t});
  for (std::size_t i = 1; i <= 31; ++i) mixed.rules[i].rhs = {n, t};
  EXPECT_EQ(choose_lr_construction(mixed, C::ExperimentalCoreMerged), C::ExperimentalCoreMerged);
  mixed.rules[40].rhs = {n};
  EXPECT_EQ(choose_lr_construction(mixed, C::ExperimentalCoreMerged), C::LegacyRowBisim);
  mixed.rules[50].rhs = {t, n};
  EXPECT_EQ(choose_lr_construction(mixed, C::ExperimentalCoreMerged), C::ExperimentalCoreMerged);
  // Rule 0 is not scanned.
  AnalyzedGrammar first = shell(64, 2, {n});
  first.rules[0].rhs = {t, n, n};
  EXPECT_EQ(choose_lr_construction(first, C::ExperimentalCoreMerged), C::LegacyRowBisim);
}

TEST(TablePolicyTest, FinishingStepsFollowTheConstruction) {
  auto tg = make_grammar("+*()i", {"Z=E", "E=E+T", "E=T", "T=T*F", "T=F", "F=(E)", "F=i"});
  TableBuildReport r;
  GLRTable lalr = build_table_with_direct_regular_policy(tg.g, GlrTableConstruction::Lalr, true, &r);
  EXPECT_EQ(lalr.construction, GlrTableConstruction::Lalr);
  EXPECT_EQ(r.unit_collapse_skip_reason, "construction");
  EXPECT_EQ(r.row_bisim_quotient_skip_reason, "none");
  EXPECT_TRUE(r.row_bisim_quotient);
  EXPECT_EQ(lalr.advance.size(), lalr.num_states);
  EXPECT_EQ(lalr.guarded_shift_index.size(), lalr.num_states);
  EXPECT_EQ(lr_test::language_mismatch(lalr, tg.g, 5), "");

  (void)build_table_with_direct_regular_policy(tg.g, GlrTableConstruction::LegacyRowBisim, true, &r);
  EXPECT_FALSE(r.unit_collapse);  // opt-in on row-bisimulation tables
  EXPECT_EQ(r.unit_collapse_skip_reason, "construction");
  ScopedEnv inline_units("KESTRUM_ROW_BISIM_UNIT_REDUCTION_INLINING", "1");
  GLRTable lr1 =
      build_table_with_direct_regular_policy(tg.g, GlrTableConstruction::LegacyRowBisim, true, &r);
  EXPECT_EQ(lr1.construction, GlrTableConstruction::LegacyRowBisim);
  EXPECT_EQ(r.construction_label, "LegacyRowBisim");
  EXPECT_EQ(r.pre_merge_states, 22u);
  EXPECT_EQ(r.unit_collapse_skip_reason, "none");
  EXPECT_TRUE(r.unit_collapse);
  EXPECT_EQ(r.unit_collapse_reason, "none");
  EXPECT_EQ(lr_test::language_mismatch(lr1, tg.g, 5), "");

  // The core-merged table unites the lookaheads of same-core states: no
  // row merge runs on it, and it has the LALR table's twelve states.
  GLRTable core = build_table_with_direct_regular_policy(
      tg.g, GlrTableConstruction::ExperimentalCoreMerged, true, &r);
  EXPECT_EQ(core.construction, GlrTableConstruction::ExperimentalCoreMerged);
  EXPECT_EQ(r.construction_label, "ExperimentalCoreMerged");
  EXPECT_EQ(r.row_bisim_quotient_skip_reason, "construction");
  EXPECT_FALSE(r.merge_identical2_needed);
  EXPECT_EQ(core.admission_policy, AdmissionPolicy::ExactSimulation);
  EXPECT_EQ(core.num_states, 12u);
  EXPECT_EQ(lr_test::language_mismatch(core, tg.g, 5), "");
}

TEST(TablePolicyTest, OverrideDecidesAlone) {
  auto tg = make_grammar("ab", {"Z=S", "S=aSb", "S=ab"});
  {
    ScopedEnv env("KESTRUM_GLR_TABLE_CONSTRUCTION", "  LALR ");
    EXPECT_EQ(build_with_default_construction(tg.g, GlrTableConstruction::LegacyRowBisim)
                  .construction,
              GlrTableConstruction::Lalr);
  }
  {
    ScopedEnv env("KESTRUM_GLR_TABLE_CONSTRUCTION", "lr1");  // unrecognised: no override
    EXPECT_EQ(build_executable_with_default_construction(tg.g, GlrTableConstruction::Lalr)
                  .construction,
              GlrTableConstruction::Lalr);
  }
  ScopedEnv env("KESTRUM_GLR_TABLE_CONSTRUCTION", "row-bisim");
  EXPECT_EQ(build_with_default_construction(tg.g, GlrTableConstruction::Lalr).construction,
            GlrTableConstruction::LegacyRowBisim);
}

TEST(TablePolicyTest, SizeLimitsAndSkipReasons) {
  auto tg = make_grammar("abc", {"Z=S", "S=abc"});  // 5 LR(1) states
  TableBuildReport r;
  struct Case {
    const char* row_limit;
    const char* unit_limit;
    const char* disable_unit;
    const char* row_reason;
    const char* unit_reason;
  };
  for (const Case& c : std::vector<Case>{{"0", nullptr, nullptr, "none", "none"},
                                         {"abc", "0", nullptr, "none", "none"},
                                         {"4", "4", nullptr, "pre_merge_states", "pre_merge_states"},
                                         {"5", "+5", nullptr, "none", "none"},
                                         {nullptr, "x", "YES", "none", "disabled"}}) {
    auto opt = [](const char* v) { return v ? std::optional<std::string>(v) : std::nullopt; };
    ScopedEnv a("KESTRUM_ROW_BISIM_MAX_PRE_MERGE_STATES", opt(c.row_limit));
    ScopedEnv b("KESTRUM_UNIT_REDUCTION_INLINE_MAX_PRE_MERGE_STATES", opt(c.unit_limit));
    ScopedEnv d("KESTRUM_DISABLE_UNIT_REDUCTION_INLINING", opt(c.disable_unit));
    ScopedEnv e("KESTRUM_ROW_BISIM_UNIT_REDUCTION_INLINING", "1");
    (void)build_table_with_direct_regular_policy(tg.g, GlrTableConstruction::LegacyRowBisim, true,
                                                 &r);
    EXPECT_EQ(r.pre_merge_states, 5u);
    EXPECT_EQ(r.row_bisim_quotient_skip_reason, c.row_reason) << c.row_limit;
    EXPECT_EQ(r.unit_collapse_skip_reason, c.unit_reason) << c.unit_limit;
  }
}

// A report says a pass ran only when it did: the state counts it gives are
// the table's, and no pass claims a run it did not make.
TEST(TablePolicyTest, ReportsMatchTheTables) {
  using C = GlrTableConstruction;
  const auto json = make_grammar("{}[],:snf", {"Z=V", "V=s", "V=n", "V=f", "V=O", "V=A", "O={}", "O={M}",
                                               "M=P", "M=M,P", "P=s:V", "A=[]", "A=[E]", "E=V", "E=E,V"});
  {
    // Row-bisimulation tables skip inlining unless asked for.
    TableBuildReport r;
    build_table_with_direct_regular_policy(json.g, C::LegacyRowBisim, true, &r);
    EXPECT_FALSE(r.unit_collapse);
    EXPECT_EQ(r.unit_collapse_skip_reason, "construction");
  }
  ScopedEnv inline_units("KESTRUM_ROW_BISIM_UNIT_REDUCTION_INLINING", "1");
  for (C requested : {C::Lalr, C::LegacyRowBisim, C::ExperimentalCoreMerged}) {
    TableBuildReport r;
    const GLRTable t = build_table_with_direct_regular_policy(json.g, requested, true, &r);
    SCOPED_TRACE(std::string(construction_name(requested)));
    EXPECT_EQ(r.post_merge_states, t.num_states);
    EXPECT_EQ(r.construction_label, construction_name(t.construction));
    const bool core_merged = t.construction == C::ExperimentalCoreMerged;
    EXPECT_EQ(r.row_bisim_quotient, !core_merged);
    EXPECT_EQ(r.row_bisim_quotient_skip_reason, core_merged ? "construction" : "none");
    // Inlining runs on every table but LALR and commits here; the second
    // merge follows it on row-bisimulation tables.
    const bool lalr = t.construction == C::Lalr;
    EXPECT_EQ(r.unit_collapse, !lalr);
    EXPECT_FALSE(r.unit_collapse_aborted);
    EXPECT_EQ(r.unit_collapse_reason, "none");
    EXPECT_EQ(r.merge_identical2_needed, t.construction == C::LegacyRowBisim);
    EXPECT_EQ(r.unit_collapse_skip_reason, lalr ? "construction" : "none");
    EXPECT_LE(r.post_merge_states, r.pre_merge_states);
    EXPECT_EQ(lr_test::language_mismatch(t, json.g, 5), "");
    // After a row merge no two states of the result have equal rows.
    GLRTable again = t;
    if (!core_merged) {
      EXPECT_FALSE(merge_identical_rows(again));
    }
    EXPECT_FALSE(prune_unreachable_states(again));
  }
}

// The passes change no language: every language case under every
// construction, against the grammar's own recognizer.
TEST(TablePolicyTest, FinishedTablesKeepTheLanguage) {
  using C = GlrTableConstruction;
  for (const auto& c : lr_test::language_cases()) {
    auto tg = make_grammar(c.terminals, c.rules);
    for (C requested : {C::Lalr, C::LegacyRowBisim, C::ExperimentalCoreMerged}) {
      TableBuildReport r;
      const GLRTable t = build_table_with_direct_regular_policy(tg.g, requested, true, &r);
      EXPECT_EQ(lr_test::language_mismatch(t, tg.g, c.max_len), "")
          << c.name << " " << construction_name(requested);
      EXPECT_LE(r.post_merge_states, r.pre_merge_states) << c.name;
    }
  }
}

// Such a grammar can come from a caller, so it is a compilation error the
// compile entry points report, not an internal failure.
TEST(TablePolicyTest, GrammarWithoutRulesIsACompilationError) {
  auto tg = make_grammar("a", {});
  tg.g.direct_regular_automaton = grammar::DirectRegularAutomaton{};
  tg.g.direct_regular_automaton->states.push_back({true, {}, {}});
  tg.g.direct_regular_automaton->start_states.push_back(0);
  {
    // Without an override the automaton gives the table.
    ScopedEnv env("KESTRUM_GLR_TABLE_CONSTRUCTION", std::nullopt);
    EXPECT_EQ(build_executable_with_default_construction(tg.g, GlrTableConstruction::LegacyRowBisim).num_states, 2u);
  }
  // An override asks for an LR builder, which needs rules; so does an
  // automaton the direct builds decline.
  auto bad = tg;
  bad.g.direct_regular_automaton->start_states = {7};
  for (const auto& [override_value, g] : {std::pair<const char*, const AnalyzedGrammar*>{"lalr", &tg.g}, {nullptr, &bad.g}}) {
    ScopedEnv env("KESTRUM_GLR_TABLE_CONSTRUCTION",
                  override_value ? std::optional<std::string>(override_value) : std::nullopt);
    const Result<GLRTable> r = catch_internal_invariant(
        [&] { return build_with_default_construction(*g, GlrTableConstruction::LegacyRowBisim); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), Error::Kind::Compilation);
    EXPECT_EQ(r.error().message(),
              "KESTRUM_GLR_TABLE_CONSTRUCTION requested an LR table builder, but this grammar "
              "has only a direct-regular representation and no CFG rules");
  }
}

TEST(TablePolicyTest, ProfileLine) {
  auto tg = make_grammar("ab", {"Z=S", "S=ab"});
  ScopedEnv env("KESTRUM_PROFILE_COMPILE_SUMMARY", "0");
  testing::internal::CaptureStderr();
  (void)build_with_default_construction(tg.g, GlrTableConstruction::Lalr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[kestrum/profile][glr_table] construction=Lalr lr1_item_sets_ms=0.000 "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(" row_bisim_quotient=true row_bisim_quotient_skip_reason=none "
                     "unit_collapse=false unit_collapse_aborted=false unit_collapse_reason=none "
                     "unit_collapse_skip_reason=construction "),
            std::string::npos)
      << err;
  // Passes that did not run report no time.
  EXPECT_NE(err.find(" merge_identical2_needed=false merge_identical2_ms=0.000 "
                     "stack_shift_canon_ms=0.000 suffix_quotient_ms=0.000"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[kestrum/profile][lalr_detail] try_slr=true selected_slr=true"),
            std::string::npos);
}

}  // namespace
}  // namespace kestrum::table_optimize
