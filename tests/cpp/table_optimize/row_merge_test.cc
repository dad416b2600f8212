// Identical-row merging, unreachable-state pruning, target remapping and
// the row fingerprints they rest on, on hand-written tables; the language
// the finished tables accept is checked in table_policy_test.cc.
#include "table_optimize/row_merge.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/invariant.h"
#include "table_optimize_test_support.h"

namespace kestrum::table_optimize {

namespace {

const std::uint32_t kIdentity[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};

TEST(RowMergeTest, TwoRoundsThenStable) {
  // 1 and 2 alike; 3 and 4 differ only in shifting to 1 or to 2.
  for (const char* iterative : {"0", "1"}) {
    ScopedEnv env("KESTRUM_FORCE_ITERATIVE_ROW_MERGE", iterative);
    ScopedEnv detail("KESTRUM_PROFILE_GLR_ROW_MERGE_DETAIL", "1");
    GLRTable t = table_of(2, {{{0, Action::shift(3, false)}, {1, Action::shift(4, false)}},
                              {{0, Action::reduce(0, 1)}},
                              {{0, Action::reduce(0, 1)}},
                              {{1, Action::shift(1, false)}},
                              {{1, Action::shift(2, false)}}});
    testing::internal::CaptureStderr();
    EXPECT_TRUE(merge_identical_rows(t));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(t.num_states, 3u);
    EXPECT_EQ(*t.action[0].get(0), Action::shift(2, false));
    EXPECT_EQ(*t.action[0].get(1), Action::shift(2, false));
    EXPECT_EQ(*t.action[2].get(1), Action::shift(1, false));
    if (std::string(iterative) == "0") {
      EXPECT_NE(err.find("[kestrum/profile][row_merge_partition] iteration=3 states_before=3 states_after=3 "),
                std::string::npos)
          << err;
      EXPECT_NE(err.find("[kestrum/profile][row_merge_partition_apply] states_before=5 states_after=3 "),
                std::string::npos)
          << err;
    } else {
      EXPECT_NE(err.find("[kestrum/profile][row_merge] iteration=3 states_before=3 states_after=3 changed=false "),
                std::string::npos)
          << err;
    }
  }
}

TEST(RowMergeTest, NumberingForwardedCellsAndNothingToMerge) {
  // 1 and 3 merge: ids 0, 1, 2, 1; their forwarded pairs become one.
  GLRTable t = table_of(8, {{{0, Action::shift(1, false)}, {1, Action::shift(3, false)}, {2, Action::shift(2, false)}},
                            {{7, Action::split(GotoEntry{0, true}, {{0, 1}}, false)}},
                            {{7, Action::accept()}},
                            {{7, Action::split(GotoEntry{0, true}, {{0, 1}}, false)}}});
  t.forwarded_shifts = {{1, 7}, {3, 7}};
  ASSERT_TRUE(merge_identical_rows(t));
  EXPECT_EQ(t.num_states, 3u);
  EXPECT_EQ(*t.action[0].get(1), Action::shift(1, false));
  EXPECT_EQ(*t.action[0].get(2), Action::shift(2, false));
  EXPECT_EQ(t.forwarded_shifts, (ForwardedShifts{{1, 7}}));
  // Equal rows whose forwarded cells differ behave differently: kept apart.
  GLRTable f = table_of(8, {{{0, Action::shift(1, false)}, {1, Action::shift(2, false)}},
                            {{7, Action::split(GotoEntry{0, true}, {{0, 1}}, false)}},
                            {{7, Action::split(GotoEntry{0, true}, {{0, 1}}, false)}}});
  f.forwarded_shifts = {{1, 7}};
  EXPECT_FALSE(merge_identical_rows(f));
  // Nothing alike: not rewritten at all; no states: nothing happens.
  GLRTable g = table_of(2, {{{0, Action::shift(1, false)}}, {{0, Action::accept()}, {1, Action::accept()}}});
  g.action[1].compress_default(2);
  ASSERT_EQ(g.action[1].form(), ActionRow::Form::Default);
  const GLRTable before = g;
  EXPECT_FALSE(merge_identical_rows(g));
  EXPECT_EQ(g, before);
  GLRTable empty;
  EXPECT_FALSE(merge_identical_rows(empty));
  EXPECT_FALSE(prune_unreachable_states(empty));
}

TEST(RowMergeTest, AdvanceRowsTakePartOnlyWhenKeptPerState) {
  GLRTable t = table_of(2, {{{0, Action::shift(1, false)}, {1, Action::shift(2, false)}},
                            {{0, Action::reduce(0, 1)}},
                            {{0, Action::reduce(0, 1)}}});
  t.advance.assign(3, BitSet(2));
  t.advance[2].set(1);
  GLRTable kept = t;
  EXPECT_FALSE(merge_identical_rows(kept));
  t.advance.clear();
  EXPECT_TRUE(merge_identical_rows(t));
  EXPECT_TRUE(t.advance.empty());
  EXPECT_EQ(t.num_states, 2u);
}

TEST(RowFingerprintTest, FormsAndMapsAgreeWithEquality) {
  // A Default row and a Sparse row with the same entries.
  GLRTable t = table_of(3, {{{0, Action::reduce(1, 2)}, {1, Action::reduce(1, 2)}, {2, Action::reduce(1, 2)}},
                            {{0, Action::reduce(1, 2)}, {1, Action::reduce(1, 2)}, {2, Action::reduce(1, 2)}}},
                        {{{0, GotoEntry{1, false}}}, {{0, GotoEntry{1, false}}}});
  t.action[1].compress_default(3);
  ASSERT_EQ(t.action[1].form(), ActionRow::Form::Default);
  EXPECT_TRUE(rows_equal(t.action[0], t.goto_[0], nullptr, t.action[1], t.goto_[1], nullptr));
  EXPECT_EQ(row_fingerprint(t.action[0], t.goto_[0], nullptr), row_fingerprint(t.action[1], t.goto_[1], nullptr));
  const BitSet none(3);
  EXPECT_FALSE(rows_equal(t.action[0], t.goto_[0], &none, t.action[1], t.goto_[1], nullptr));

  // Under a map putting 3 and 5 in one class.
  const std::uint32_t map[] = {0, 1, 2, 3, 4, 3};
  const ActionRow to3 = ActionRow::from_pairs({{0, Action::shift(3, false)}});
  const ActionRow to5 = ActionRow::from_pairs({{0, Action::shift(5, false)}});
  const ActionRow to3r = ActionRow::from_pairs({{0, Action::shift(3, true)}});
  const GotoRow g3 = GotoRow::from_pairs({{0, GotoEntry{3, false}}});
  const GotoRow g5 = GotoRow::from_pairs({{0, GotoEntry{5, false}}});
  const GotoRow g5r = GotoRow::from_pairs({{0, GotoEntry{5, true}}});
  EXPECT_TRUE(rows_equal_after_remap(to3, g3, nullptr, to5, g5, nullptr, map));
  EXPECT_EQ(remapped_row_fingerprint(to3, g3, nullptr, map), remapped_row_fingerprint(to5, g5, nullptr, map));
  EXPECT_FALSE(rows_equal(to3, g3, nullptr, to5, g5, nullptr));
  EXPECT_FALSE(rows_equal_after_remap(to3, g3, nullptr, to3r, g3, nullptr, map));
  EXPECT_FALSE(rows_equal_after_remap(to3, g3, nullptr, to5, g5r, nullptr, map));
  // Stack-shift lists [a, b] and [b, a, a] are one list in canonical form.
  const StackShift a{1, {5}}, b{0, {3, 2}};
  const ActionRow ab = ActionRow::from_pairs({{0, Action::stack_shifts({a, b})}});
  const ActionRow baa = ActionRow::from_pairs({{0, Action::stack_shifts({b, a, a})}});
  const GotoRow none_g;
  EXPECT_TRUE(rows_equal_after_remap(ab, none_g, nullptr, baa, none_g, nullptr, kIdentity));
  EXPECT_EQ(remapped_row_fingerprint(ab, none_g, nullptr, kIdentity),
            remapped_row_fingerprint(baa, none_g, nullptr, kIdentity));
  // Reduces with different nonterminals never match.
  const ActionRow r0 = ActionRow::from_pairs({{0, Action::reduce(0, 1)}});
  const ActionRow r1 = ActionRow::from_pairs({{0, Action::reduce(1, 1)}});
  EXPECT_FALSE(rows_equal_after_remap(r0, none_g, nullptr, r1, none_g, nullptr, map));
  // A state beyond the map is an internal invariant failure.
  const ActionRow far = ActionRow::from_pairs({{0, Action::shift(9, false)}});
  EXPECT_THROW((void)remapped_row_fingerprint(far, none_g, nullptr, map), InternalInvariantViolation);
}

TEST(RemapTest, ActionsTakeTheirCanonicalForm) {
  const std::uint32_t map[] = {0, 1, 2, 3, 4, 2, 6, 2, 8, 9};
  EXPECT_EQ(remap_action_targets(Action::stack_shifts({{1, {5}}, {1, {7}}}), map), Action::stack_shifts({{1, {2}}}));
  EXPECT_EQ(remap_action_targets(Action::stack_shifts({{2, {4}}, {1, {9, 3}}}), kIdentity),
            Action::stack_shifts({{1, {9, 3}}, {2, {4}}}));
  const Action shared = Action::replace_shifts({7, 5, 1});
  EXPECT_EQ(remap_action_targets(shared, map), Action::replace_shifts({1, 2}));
  EXPECT_EQ(*shared.get_if<Action::ReplaceShifts>()->targets, (std::vector<std::uint32_t>{7, 5, 1}));
  const Action guarded = Action::guarded_stack_shifts({{{{0, {7, 5}}}, 1, {7, 5}}, {{{0, {7, 5}}}, 1, {7, 5}}});
  // Guard states sorted without repeats, pushes kept, list length kept.
  EXPECT_EQ(remap_action_targets(guarded, map),
            Action::guarded_stack_shifts({{{{0, {2}}}, 1, {2, 2}}, {{{0, {2}}}, 1, {2, 2}}}));
  EXPECT_EQ(remap_action_targets(Action::split(GotoEntry{7, true}, {{1, 2}}, true), map),
            Action::split(GotoEntry{2, true}, {{1, 2}}, true));
  EXPECT_EQ(remap_action_targets(Action::reduce(7, 7), map), Action::reduce(7, 7));
}

TEST(PruneTest, UnreachableStatesGoAndTheRestIsRenumbered) {
  // 0 -> 1 (shift), 1 -> 3 (goto); 2 is named only by itself; 4 only as a
  // guard state of 3's guarded shift.
  GLRTable t = table_of(2, {{{0, Action::shift(1, false)}},
                            {{0, Action::reduce(0, 1)}},
                            {{0, Action::shift(2, false)}},
                            {{1, Action::guarded_stack_shifts({{{{0, {4}}}, 0, {3}}})}},
                            {}},
                        {{}, {{0, GotoEntry{3, false}}}, {}, {}, {}});
  t.forwarded_shifts = {{2, 0}, {3, 1}};
  t.direct_regular_wide_frontiers = {{3, 1, {1, 4}}, {3, 0, {2}}};
  t.advance.assign(5, BitSet(2));
  ASSERT_TRUE(prune_unreachable_states(t));
  EXPECT_EQ(t.num_states, 4u);
  EXPECT_EQ(*t.goto_[1].get(0), (GotoEntry{2, false}));
  EXPECT_EQ(*t.action[2].get(1), Action::guarded_stack_shifts({{{{0, {3}}}, 0, {2}}}));
  EXPECT_EQ(t.forwarded_shifts, (ForwardedShifts{{2, 1}}));
  ASSERT_EQ(t.direct_regular_wide_frontiers.size(), 1u);
  EXPECT_EQ(t.direct_regular_wide_frontiers[0].source_state, 2u);
  EXPECT_EQ(t.direct_regular_wide_frontiers[0].target_states, (std::vector<std::uint32_t>{1, 3}));
  EXPECT_EQ(t.advance.size(), 4u);
  // Everything reachable: the table is left exactly as it was.
  const GLRTable before = t;
  EXPECT_FALSE(prune_unreachable_states(t));
  EXPECT_EQ(t, before);
}


// A random table over `n` states and two terminals: shifts, replace-shifts
// and reduces, some gotos, a few forwarded cells.
GLRTable random_table(std::mt19937& rng, std::uint32_t n) {
  std::vector<Row> rows(n);
  std::vector<Gotos> gotos(n);
  for (std::uint32_t s = 0; s < n; ++s) {
    for (std::uint32_t term = 0; term < 2; ++term) {
      switch (rng() % 4) {
        case 0: rows[s].emplace_back(term, Action::shift(rng() % n, false)); break;
        case 1: rows[s].emplace_back(term, Action::replace_shifts({static_cast<std::uint32_t>(rng() % n),
                                                                   static_cast<std::uint32_t>(rng() % n)}));
          break;
        case 2: rows[s].emplace_back(term, Action::reduce(0, 1)); break;
        default: break;
      }
    }
    if (rng() % 2) gotos[s].emplace_back(0, GotoEntry{static_cast<std::uint32_t>(rng() % n), false});
  }
  GLRTable t = table_of(2, std::move(rows), std::move(gotos));
  for (std::uint32_t s = 0; s < n; ++s)
    if (rng() % 5 == 0 && t.action[s].get(0) && t.action[s].get(0)->get_if<Action::Shift>()) t.forwarded_shifts.insert({s, 0});
  return t;
}

// From a fully merged table whose dirty rows were then rewritten, the
// incremental merge ends where the full merge does.
TEST(IncrementalRowMergeTest, AgreesWithTheFullMerge) {
  std::mt19937 rng(3);
  int merged = 0;
  for (int round = 0; round < 400; ++round) {
    GLRTable t = random_table(rng, 3 + round % 9);
    merge_identical_rows(t);
    if (t.num_states < 2) continue;
    // Rewrite some rows, often into copies of other rows (with the
    // forwarded cells they carry).
    std::vector<std::uint32_t> dirty;
    for (int k = 1 + rng() % 3; k > 0; --k) {
      const std::uint32_t s = rng() % t.num_states, from = rng() % t.num_states;
      t.action[s] = t.action[from];
      t.goto_[s] = t.goto_[from];
      if (rng() % 3 == 0) t.action[s].insert(1, Action::shift(rng() % t.num_states, false));
      for (std::uint32_t term = 0; term < 2; ++term) {
        t.forwarded_shifts.erase({s, term});
        if (t.forwarded_shifts.contains({from, term})) t.forwarded_shifts.insert({s, term});
      }
      dirty.push_back(s);
    }
    GLRTable full = t, incremental = t;
    const bool a = merge_identical_rows(full);
    const bool b = merge_identical_rows_from_dirty(incremental, dirty);
    EXPECT_EQ(a, b) << t.debug_string();
    if (a != b) continue;
    merged += a;
    // Same classes; rows compared after rebuilding both in one form.
    EXPECT_EQ(full.num_states, incremental.num_states) << t.debug_string();
    EXPECT_EQ(full.forwarded_shifts, incremental.forwarded_shifts);
    for (std::uint32_t s = 0; s < std::min(full.num_states, incremental.num_states); ++s)
      EXPECT_TRUE(rows_equal(full.action[s], full.goto_[s], nullptr, incremental.action[s], incremental.goto_[s], nullptr))
          << t.debug_string() << " state " << s;
  }
  EXPECT_GT(merged, 20);
}

TEST(IncrementalRowMergeTest, EntryChecksAndProfileLines) {
  ScopedEnv detail("KESTRUM_PROFILE_GLR_ROW_MERGE_DETAIL", "1");
  GLRTable t = table_of(1, {{{0, Action::shift(3, false)}},
                            {{0, Action::shift(1, false)}},
                            {{0, Action::shift(2, false)}},
                            {{0, Action::reduce(0, 1)}}});
  const GLRTable before = t;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(merge_identical_rows_from_dirty(t, {}));
  EXPECT_FALSE(merge_identical_rows_from_dirty(t, std::vector<std::uint32_t>{4}));
  GLRTable one = table_of(1, {{{0, Action::accept()}}});
  EXPECT_FALSE(merge_identical_rows_from_dirty(one, std::vector<std::uint32_t>{0}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // 1 and 2 point each to itself: under the map they stay apart.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(merge_identical_rows_from_dirty(t, std::vector<std::uint32_t>{2, 2, 1}));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(t, before);
  EXPECT_NE(err.find("[kestrum/profile][row_merge_incremental_setup] states=4 dirty=3 "), std::string::npos) << err;
  EXPECT_NE(err.find("[kestrum/profile][row_merge_incremental] iteration=1 representatives=4 active=2 comparisons="),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(" merged_groups=0 "), std::string::npos) << err;
  EXPECT_EQ(err.find("row_merge_incremental_apply"), std::string::npos) << err;
  // Three equal rows of which only the highest is dirty: the lowest
  // survives, ids stay dense; 0 points to 3 and is refreshed next.
  GLRTable u = table_of(1, {{{0, Action::shift(3, false)}},
                            {{0, Action::reduce(0, 1)}},
                            {{0, Action::reduce(0, 1)}},
                            {{0, Action::reduce(0, 1)}},
                            {{0, Action::shift(1, false)}}});
  testing::internal::CaptureStderr();
  ASSERT_TRUE(merge_identical_rows_from_dirty(u, std::vector<std::uint32_t>{3}));
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(u.num_states, 2u);
  EXPECT_EQ(*u.action[0].get(0), Action::shift(1, false));
  EXPECT_EQ(*u.action[1].get(0), Action::reduce(0, 1));
  EXPECT_NE(err.find("[kestrum/profile][row_merge_incremental] iteration=2 representatives=3 active=1 "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[kestrum/profile][row_merge_incremental_apply] states_before=5 states_after=2 "),
            std::string::npos)
      << err;
}

TEST(ActionTargetsTest, OrderAndSeenFlags) {
  const Action guarded = Action::guarded_stack_shifts(
      {GuardedStackShift{{StackShiftGuard{1, {7, 2}}}, 1, {5, 6}}});
  std::vector<std::uint32_t> out;
  collect_action_targets(guarded, out);
  collect_action_targets(Action::split(GotoEntry{4, false}, {{0, 1}}, false), out);
  collect_action_targets(Action::reduce(0, 1), out);
  EXPECT_EQ(out, (std::vector<std::uint32_t>{7, 2, 5, 6, 4}));
  std::vector<std::uint8_t> seen(7, 0);
  seen[5] = 1;
  out.clear();
  push_action_targets(guarded, seen, out);  // 7 is past the flags, 5 seen
  EXPECT_EQ(out, (std::vector<std::uint32_t>{2, 6}));
  EXPECT_EQ(seen, (std::vector<std::uint8_t>{0, 0, 1, 0, 0, 1, 1}));
}

}  // namespace
}  // namespace kestrum::table_optimize
