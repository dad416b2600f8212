// Same-core merging of canonical LR(1) states on hand-written tables (the
// core keys given per state), and its place in the row-bisimulation build;
// the language of the merged tables is checked against the Earley reference
// in the parser oracle.
#include "table_optimize/same_core_merge.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "parse_table/lr1_build.h"
#include "parse_table/lr1_items.h"
#include "table_optimize_test_support.h"

namespace kestrum::table_optimize {

namespace {

// A distinct one-item core per letter: states with the same letter share it.
std::vector<std::vector<Item>> cores(const std::string& letters) {
  std::vector<std::vector<Item>> out;
  for (char c : letters) out.push_back({Item{static_cast<std::uint32_t>(c), 0, 0}});
  return out;
}

TEST(SameCoreMergeTest, CoresPartitionTheStates) {
  EXPECT_EQ(core_classes(cores("axbxa")), (std::vector<std::uint32_t>{0, 1, 2, 1, 0}));
  EXPECT_EQ(core_classes({}), std::vector<std::uint32_t>{});
}

TEST(SameCoreMergeTest, CrosswisePairsMergeIntoTwo) {
  // 1 <-> 2 and 3 <-> 4 on terminal 2; 1 and 3 share a core, 2 and 4 too.
  GLRTable t = table_of(3, {{{0, Action::shift(1, false)}, {1, Action::shift(3, false)}},
                            {{2, Action::shift(2, false)}, {kEofTerminal, Action::reduce(0, 1)}},
                            {{2, Action::shift(1, false)}},
                            {{2, Action::shift(4, false)}, {kEofTerminal, Action::reduce(0, 1)}},
                            {{2, Action::shift(3, false)}}});
  t.forwarded_shifts = {{2, 2}, {4, 2}};
  GLRTable m = merge_same_core_lr1_states(t, cores("sxyxy"));
  ASSERT_EQ(m.num_states, 3u);
  EXPECT_EQ(*m.action[0].get(0), Action::shift(1, false));
  EXPECT_EQ(*m.action[0].get(1), Action::shift(1, false));
  EXPECT_EQ(*m.action[1].get(2), Action::shift(2, false));
  EXPECT_EQ(*m.action[2].get(2), Action::shift(1, false));
  EXPECT_EQ(m.forwarded_shifts, (ForwardedShifts{{2, 2}}));
  EXPECT_TRUE(m.guarded_shift_index.empty());
}

TEST(SameCoreMergeTest, SplitsPropagateBackwards) {
  // 2 and 4 share a core but reduce differently, so 1 and 3 (same core,
  // shifting to 2 and 4) must stay apart as well: nothing merges.
  GLRTable t = table_of(3, {{{0, Action::shift(1, false)}, {1, Action::shift(3, false)}},
                            {{2, Action::shift(2, false)}},
                            {{kEofTerminal, Action::reduce(1, 2)}},
                            {{2, Action::shift(4, false)}},
                            {{kEofTerminal, Action::reduce(2, 2)}}});
  t.compress_default_action_rows();
  ScopedEnv detail("KESTRUM_PROFILE_GLR_CORE_MERGE_DETAIL", "1");
  testing::internal::CaptureStderr();
  const GLRTable m = merge_same_core_lr1_states(t, cores("sxyxy"));
  const std::string err = testing::internal::GetCapturedStderr();
  // Returned as it was, row forms included.
  EXPECT_EQ(m, t);
  EXPECT_NE(err.find("[kestrum/profile][same_core_refine] iteration=1 states=5 active_states=4 "), std::string::npos)
      << err;
  EXPECT_NE(err.find(" unique_partitions=4 "), std::string::npos) << err;
  EXPECT_NE(err.find("[kestrum/profile][same_core_refine] iteration=2 states=5 active_states=2 "), std::string::npos)
      << err;
  EXPECT_NE(err.find(" unique_partitions=5 "), std::string::npos) << err;
}

TEST(SameCoreMergeTest, AdvanceRowsTakePartOnlyWhenEveryStateHasOne) {
  GLRTable t = table_of(2, {{{0, Action::shift(1, false)}, {1, Action::shift(2, false)}},
                            {{kEofTerminal, Action::reduce(0, 1)}},
                            {{kEofTerminal, Action::reduce(0, 1)}}});
  for (int i = 0; i < 3; ++i) t.advance.push_back(BitSet(3));
  t.advance[2].set(1);
  EXPECT_EQ(merge_same_core_lr1_states(t, cores("sxx")).num_states, 3u);
  t.advance.clear();
  const GLRTable m = merge_same_core_lr1_states(t, cores("sxx"));
  EXPECT_EQ(m.num_states, 2u);
  EXPECT_TRUE(m.advance.empty());
  // Distinct cores never merge, whatever the rows.
  EXPECT_EQ(merge_same_core_lr1_states(t, cores("sxy")), t);
}

TEST(SameCoreMergeTest, WrongNumberOfCoreKeysIsAnInvariantFailure) {
  GLRTable t = table_of(1, {{{0, Action::accept()}}});
  EXPECT_THROW((void)merge_same_core_lr1_states(t, cores("ab")), InternalInvariantViolation);
}

// In the row-bisimulation build the merge runs within the limit and says so.
TEST(SameCoreMergeTest, RowBisimulationBuildRunsTheMerge) {
  // After "a c" and "b c" the cores are equal but the lookaheads differ.
  auto tg = make_grammar("abcde", {"Z=S", "S=aAd", "S=bBd", "S=aBe", "S=bAe", "A=c", "B=c"});
  ScopedEnv env("KESTRUM_PROFILE_COMPILE", "1");
  ScopedEnv limit("KESTRUM_SAME_CORE_MAX_PRE_MERGE_STATES", std::nullopt);
  Lr1Automaton a = build_lr1_item_sets(tg.g);
  testing::internal::CaptureStderr();
  const GLRTable t = build_legacy_row_bisim_table(tg.g, a.item_sets, a.transitions);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("same_core_skip_reason=none\n"), std::string::npos) << err;
  EXPECT_NE(err.find("pre_merge_states=" + std::to_string(a.item_sets.size()) +
                     " post_core_states=" + std::to_string(t.num_states) + " "),
            std::string::npos)
      << err;
  EXPECT_EQ(lr_test::language_mismatch(t, tg.g, 4), "");
}

TEST(RowBisimBuildTest, AcceptsTheGrammarsLanguage) {
  for (const auto& c : lr_test::language_cases()) {
    auto tg = make_grammar(c.terminals, c.rules);
    Lr1Automaton a = build_lr1_item_sets(tg.g);
    EXPECT_EQ(lr_test::language_mismatch(
                  build_legacy_row_bisim_table(tg.g, a.item_sets, a.transitions), tg.g,
                  c.max_len),
              "")
        << c.name;
  }
}

TEST(RowBisimBuildTest, PreMergeLimitParsing) {
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::uint32_t>>> cases = {
      {std::nullopt, 4096u}, {"0", std::nullopt}, {"+10", 10u}, {" 7 ", 7u},
      {"-1", 4096u},         {"abc", 4096u},      {"", 4096u},  {"4294967296", 4096u}};
  for (const auto& [value, want] : cases) {
    ScopedEnv env("KESTRUM_SAME_CORE_MAX_PRE_MERGE_STATES", value);
    EXPECT_EQ(same_core_pre_merge_limit(), want) << value.value_or("<unset>");
  }
}

TEST(RowBisimBuildTest, ProfileLinesAreOnForAnyValue) {
  auto tg = make_grammar("ab", {"Z=S", "S=ab"});
  ScopedEnv env("KESTRUM_PROFILE_COMPILE", "");
  ScopedEnv limit("KESTRUM_SAME_CORE_MAX_PRE_MERGE_STATES", "2");
  testing::internal::CaptureStderr();
  Lr1Automaton a = build_lr1_item_sets(tg.g);
  (void)build_legacy_row_bisim_table(tg.g, a.item_sets, a.transitions);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[kestrum/profile][lr1_item_sets] states=4 "), std::string::npos) << err;
  EXPECT_NE(err.find("cached_emissions=true\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[kestrum/profile][lr1_table] init_ms="), std::string::npos) << err;
  EXPECT_NE(err.find("pre_merge_states=4 post_core_states=4 same_core_skip_reason=pre_merge_states"),
            std::string::npos)
      << err;
}

}  // namespace
}  // namespace kestrum::table_optimize
