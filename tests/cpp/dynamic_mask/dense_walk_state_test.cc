// The dense walker's per-depth data: duplicate-free branch lists, the
// compact form, holding branch sets by id, the depth stack and deferred
// output.
#include "dense_walk/dense_walk_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/invariant.h"

namespace kestrum::dynamic_mask::full_walk_dense {
namespace {

FullWalkBranch br(std::uint32_t lexer, std::uint32_t parser, FullWalkPruneGuard guard = {}) {
  return FullWalkBranch{lexer, parser, std::move(guard)};
}

BranchList list_of(std::vector<FullWalkBranch> bs) { return BranchList(bs.begin(), bs.end()); }

TEST(DenseWalkState, PushUniqueDropsEqualBranchesOnly) {
  BranchList l;
  push_unique(l, br(1, 2, {{3, 4}, {5, 6}}));
  push_unique(l, br(1, 2, {{3, 4}, {5, 6}}));
  EXPECT_EQ(l.size(), 1u);
  // The same pairs in another order are another guard.
  push_unique(l, br(1, 2, {{5, 6}, {3, 4}}));
  push_unique(l, br(1, 2));
  push_unique(l, br(1, 3));
  ASSERT_EQ(l.size(), 4u);
  EXPECT_EQ(l[1].guard, (FullWalkPruneGuard{{5, 6}, {3, 4}}));
}

TEST(DenseWalkState, CompactFormTakesExactlyThreeUnguardedBranchesOverOneParser) {
  struct Case {
    const char* name;
    BranchList list;
    bool compact;
  };
  const Case cases[] = {
      {"three, one parser", list_of({br(7, 1), br(3, 1), br(5, 1)}), true},
      {"two parsers", list_of({br(7, 1), br(3, 2), br(5, 1)}), false},
      {"a guard", list_of({br(7, 1), br(3, 1, {{0, 9}}), br(5, 1)}), false},
      {"two branches", list_of({br(7, 1), br(3, 1)}), false},
      {"four branches", list_of({br(7, 1), br(3, 1), br(5, 1), br(6, 1)}), false},
  };
  for (const Case& c : cases) {
    const FullWalkManyState s = full_walk_many_state_from_branches(c.list);
    EXPECT_EQ(std::holds_alternative<CompactBranches>(s), c.compact) << c.name;
    if (c.compact) {
      EXPECT_EQ(std::get<CompactBranches>(s), (CompactBranches{{7, 3, 5}, 1})) << c.name;
    } else {
      EXPECT_EQ(std::get<BranchList>(s), c.list) << c.name;
    }
  }
}

TEST(DenseWalkState, HoldInternsEligibleStatesUpToTheLimit) {
  FullWalkManyTransitionMemo memo(FullWalkManyTransitionMemo::kDefaultLimit);
  const BranchList three = list_of({br(7, 1), br(3, 1), br(5, 1)});
  EXPECT_EQ(memo.hold(three), FullWalkManyCursor(HeldId{0}));
  EXPECT_EQ(memo.hold(three), FullWalkManyCursor(HeldId{0}));
  EXPECT_EQ(memo.size(), 1u);
  // The compact form of the same branches is another state.
  EXPECT_EQ(memo.hold(full_walk_many_state_from_branches(three)), FullWalkManyCursor(HeldId{1}));

  BranchList nine, eight;
  for (std::uint32_t i = 0; i < 9; ++i) nine.push_back(br(i, 0));
  for (std::uint32_t i = 0; i < 8; ++i) eight.push_back(br(i, 0, {{1, 1}, {2, 2}, {3, 3}, {4, 4}}));
  const BranchList five_pairs = list_of({br(0, 0, {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}})});
  EXPECT_EQ(memo.hold(nine), FullWalkManyCursor(nine));
  EXPECT_EQ(memo.hold(five_pairs), FullWalkManyCursor(five_pairs));
  EXPECT_EQ(memo.hold(eight), FullWalkManyCursor(HeldId{2}));
  EXPECT_EQ(memo.state(2), FullWalkManyState(eight));

  // Rows and self-loop bytes start empty and keep what the driver records.
  EXPECT_EQ(memo.transition(0, 'a'), kNoTransition);
  memo.record_transition(0, 'a', 2);
  memo.record_self_loop(2, 200);
  EXPECT_EQ(memo.transition(0, 'a'), 2);
  EXPECT_TRUE(memo.is_self_loop(2, 200));
  EXPECT_FALSE(memo.is_self_loop(2, 199));

  // A full memo still finds what it holds; new states come back as they are.
  FullWalkManyTransitionMemo small(1);
  EXPECT_EQ(small.hold(three), FullWalkManyCursor(HeldId{0}));
  const BranchList other = list_of({br(1, 1)});
  EXPECT_EQ(small.hold(other), FullWalkManyCursor(other));
  EXPECT_EQ(small.hold(three), FullWalkManyCursor(HeldId{0}));

  FullWalkManyTransitionMemo off(0);
  EXPECT_EQ(off.hold(three), FullWalkManyCursor(three));
  EXPECT_EQ(off.size(), 0u);
}

TEST(DenseWalkState, StackSlotsGrowAndSavesCopy) {
  FullWalkManyStack stack;
  stack.save(5, FullWalkManyCursor(HeldId{4}));
  EXPECT_EQ(stack.slot_count(), 6u);
  for (std::size_t d = 0; d < 5; ++d) EXPECT_FALSE(stack.has(d));
  stack.save(5, FullWalkManyCursor(HeldId{9}));
  EXPECT_EQ(stack.at(5), FullWalkManyCursor(HeldId{9}));
  EXPECT_EQ(stack.slot_count(), 6u);

  FullWalkManyCursor listed = list_of({br(1, 2, {{3, 4}})});
  stack.save(5, listed);
  std::get<BranchList>(listed).clear();
  EXPECT_EQ(std::get<BranchList>(stack.at(5)).size(), 1u);

  try {
    (void)stack.at(2);
    ADD_FAILURE() << "no failure";
  } catch (const InternalInvariantViolation& v) {
    EXPECT_EQ(v.message, "a Many lexer-stack entry must have a saved correlated frontier");
  }

  FullWalkManyCursor dst = HeldId{3};
  clone_from(dst, stack.at(5));
  std::get<BranchList>(dst)[0].lexer = 99;
  EXPECT_EQ(std::get<BranchList>(stack.at(5))[0].lexer, 1u);
}

TEST(DenseWalkState, CommitDeferredPositiveWritesAllowedMarkersOnly) {
  // Group 0 spans two words, group 1 has none.
  const std::vector<std::uint32_t> offsets = {0, 2, 2};
  const std::vector<mask_vocab::WordMask> masks = {{0, 0x10}, {2, 0x100}};
  DeferredOutput d;
  d.deferring = true;
  d.direct = false;
  d.allowed_markers = {(std::uint64_t{3} << 32) | 0x5, mask_vocab::kSpillMarker | 1, mask_vocab::kSpillMarker | 2};
  d.rejected_markers = {(std::uint64_t{1} << 32) | 0xFF};
  d.dead_subtrees = {4};
  std::vector<std::uint32_t> out = {0, 0, 0, 0x8};
  full_walk_commit_deferred_positive(offsets, masks, d, out);
  EXPECT_EQ(out, (std::vector<std::uint32_t>{0x10, 0, 0x100, 0xD}));
  EXPECT_TRUE(d.allowed_markers.empty() && d.rejected_markers.empty() && d.dead_subtrees.empty());
  EXPECT_FALSE(d.deferring);
  EXPECT_TRUE(d.direct);
}

}  // namespace
}  // namespace kestrum::dynamic_mask::full_walk_dense
