// The hot lane's and the live witness's kernels over small hand-made
// tables: state codes and their cap, the transition miss's codes and
// counters, boundary memo expansion, identity byte classes and their memo
// cap, the witness search's candidates, and the sole live terminal. Whole
// walks are compared with the generic walk in dense_walk_kernels_test.cc.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "constraint/constraint_fixture.h"
#include "dense_walk/dense_witness.h"
#include "dense_walk/hot_lane.h"

namespace kestrum::dynamic_mask::full_walk_dense {
namespace {

// A walk table of `n` states, every cell dead unless set.
class FakeTable {
 public:
  explicit FakeTable(std::uint32_t n) : cells_(std::size_t{n} * 256) {}
  void set(std::uint32_t s, std::uint8_t b, std::uint32_t target, bool final) {
    cells_[std::size_t{s} * 256 + b] = WalkCell{target, final};
  }
  WalkCell cell(std::uint32_t s, std::uint8_t b) const { return cells_[std::size_t{s} * 256 + b]; }
  // What the boundary check would read on a miss (the tests store every
  // code they query, so none is asked).
  bool is_start(std::uint32_t) const { return false; }
  std::uint32_t boundary_key(std::uint32_t s) const { return s; }
  const BitSet& futures(std::uint32_t) const { return none_; }

 private:
  std::vector<WalkCell> cells_;
  BitSet none_;
};

TEST(HotScalarCache, HoldsAtMost253StatesWithFreshRows) {
  FullWalkHotScalarCache hot;
  for (std::uint32_t s = 0; s < 253; ++s) ASSERT_EQ(hot.intern(1000 + s), std::optional<std::uint8_t>(s));
  EXPECT_EQ(hot.intern(5000), std::nullopt);
  EXPECT_EQ(hot.intern(1007), std::optional<std::uint8_t>(7));  // held states keep their codes
  EXPECT_EQ(hot.size(), 253u);
  for (unsigned b = 0; b < 256; ++b) ASSERT_EQ(hot.cell(252, static_cast<std::uint8_t>(b)), kHotUnknown);
  hot.clear();
  EXPECT_EQ(hot.size(), 0u);
  EXPECT_EQ(hot.intern(5000), std::optional<std::uint8_t>(0));
}

TEST(HotScalarCache, TransitionMissCodesAndCounters) {
  FakeTable t(300);
  t.set(0, 'p', 1, false);  // plain
  t.set(0, 'f', 2, true);   // a terminal ends at 2
  t.set(0, 'q', 299, false);
  t.set(0, 'r', 0, false);
  struct Case {
    const char* name;
    bool full;  // 253 states held before the miss
    std::uint8_t byte;
    std::uint8_t code;
    std::uint64_t misses, slow;
  };
  const Case cases[] = {
      {"plain target gets a code", false, 'p', 1, 1, 0},
      {"final target escapes", false, 'f', kHotEscape, 1, 1},
      {"dead cell", false, 'x', kHotDead, 1, 0},
      {"no free code", true, 'q', kHotEscape, 1, 1},
      {"held target keeps its code when full", true, 'r', 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FullWalkHotScalarCache hot;
    ASSERT_EQ(hot.intern(0), std::optional<std::uint8_t>(0));
    if (c.full)
      for (std::uint32_t s = 1; hot.size() < 253; ++s) hot.intern(s);
    EXPECT_EQ(dense_hot_transition_miss(hot, t, 0, c.byte), c.code);
    EXPECT_EQ(hot.cell(0, c.byte), c.code);
    EXPECT_EQ(hot.misses, c.misses);
    EXPECT_EQ(hot.slow, c.slow);
  }
  // A new target's row is fresh; a slot not held escapes and counts nothing.
  FullWalkHotScalarCache hot;
  hot.intern(0);
  ASSERT_EQ(dense_hot_transition_miss(hot, t, 0, 'p'), 1);
  for (unsigned b = 0; b < 256; ++b) ASSERT_EQ(hot.cell(1, static_cast<std::uint8_t>(b)), kHotUnknown);
  EXPECT_EQ(dense_hot_transition_miss(hot, t, 2, 'p'), kHotEscape);
  EXPECT_EQ(hot.misses, 1u);
  EXPECT_EQ(hot.slow, 0u);
}

TEST(HotScalarCache, RefreshLivenessCopiesTheEntryRowForHeldStates) {
  FullWalkHotScalarCache hot;
  hot.intern(4);
  hot.intern(1);
  const std::uint8_t row[] = {0, 2, 0, 0, 1};
  std::array<std::uint8_t, kHotSlots> live{};
  live[2] = 9;  // beyond the held codes: untouched
  dense_hot_refresh_liveness(hot.states(), row, live);
  EXPECT_EQ(live[0], 1);
  EXPECT_EQ(live[1], 2);
  EXPECT_EQ(live[2], 9);
}

// Expansion gives every entry a byte row of the width: slot codes at their
// states, promoted rows as they were, untouched entries zero, later
// entries direct; with compact rows off every entry is direct at once.
TEST(DenseBoundaryMemoExpansion, KeepsEveryCodeAndServesByteRows) {
  DenseBoundaryMemo memo(400);
  memo.store(0, 17, 2);
  memo.store(0, 33, 1);  // same slot as 17: 17's code is lost
  memo.store(2, 399, 2);
  for (std::uint32_t k = 0; k < 70; ++k) memo.store(1, (k % 2 == 0) ? 5 : 21, k % 2 == 0 ? 2 : 1);
  EXPECT_FALSE(memo.expanded());
  memo.expand();
  ASSERT_TRUE(memo.expanded());
  const std::uint8_t* r0 = memo.row(0);
  EXPECT_EQ(r0[33], 1);
  EXPECT_EQ(r0[17], 0);
  EXPECT_EQ(memo.row(1)[5], 2);
  EXPECT_EQ(memo.row(1)[21], 1);
  EXPECT_EQ(memo.row(2)[399], 2);
  const std::uint8_t* fresh = memo.row(9);
  for (std::uint32_t s = 0; s < 400; ++s) ASSERT_EQ(fresh[s], 0);
  memo.store(9, 300, 2);
  EXPECT_EQ(memo.lookup(9, 300), 2);
  EXPECT_EQ(fresh[300], 2);

  DenseBoundaryMemo direct(400, /*compact=*/false);
  EXPECT_TRUE(direct.expanded());
  direct.store(0, 17, 2);
  EXPECT_EQ(direct.lookup(0, 33), 0);
  EXPECT_EQ(direct.row(0)[17], 2);
}

TEST(LiveWitness, IdentityClassesSplitPlainAndFinalSelfLoops) {
  FakeTable t(3);
  t.set(0, 'a', 0, false);
  t.set(0, 'b', 0, true);
  t.set(0, 'c', 1, false);
  const FullWalkIdentityByteClasses k = identity_byte_classes(t, 0);
  mask_vocab::ByteWords plain{}, final{};
  mask_vocab::byte_words_set(plain, 'a');
  mask_vocab::byte_words_set(final, 'b');
  EXPECT_EQ(k.plain_bytes, plain);
  EXPECT_EQ(k.final_bytes, final);
  EXPECT_EQ(identity_byte_classes(t, 2), FullWalkIdentityByteClasses{});
}

TEST(LiveWitness, IdentityMemoHoldsAtMost64States) {
  FakeTable t(100);
  for (std::uint32_t s = 0; s < 100; ++s) t.set(s, 'a', s, false);
  FullWalkIdentityProofCache memo;
  for (std::uint32_t s = 0; s < 64; ++s) ASSERT_TRUE(memo.get(t, s).has_value());
  EXPECT_FALSE(memo.get(t, 64).has_value());
  EXPECT_TRUE(memo.get(t, 3).has_value());
  EXPECT_EQ(memo.size(), 64u);
}

// The witness search over hand-set boundary codes (the parser cache is
// never asked: every code it would compute is stored first).
struct WitnessFixture {
  std::shared_ptr<const constraint::Constraint> c;
  FakeTable table{40};
  std::unique_ptr<FullWalkParserCache> parsers;
  DenseBoundaryMemo boundary{40};
  std::optional<DenseWalk<FakeTable>> w;
  FullWalkIdentityProofCache memo;
  mask_vocab::ByteWords subtree{};

  WitnessFixture() {
    const auto fx = constraint::constraint_testing::lark_grammar("start: \"a\"\n");
    const Vocab vocab = Vocab::create(constraint::constraint_testing::vocab_pairs({{0, "a"}}));
    c = std::make_shared<const constraint::Constraint>(constraint::constraint_testing::build_record(fx, vocab));
    parsers = std::make_unique<FullWalkParserCache>(*c);
    w.emplace(DenseWalk<FakeTable>{table, *parsers, boundary, 39});
    // States 0-19 loop on 'x' and 'y' ('y' ends a terminal); 20-39 do not.
    for (std::uint32_t s = 0; s < 20; ++s) {
      table.set(s, 'x', s, false);
      table.set(s, 'y', s, true);
    }
    mask_vocab::byte_words_set(subtree, 'x');
    mask_vocab::byte_words_set(subtree, 'y');
  }
  void live(std::uint32_t e, std::uint32_t s, bool allowed) { boundary.store(e, s, allowed ? 2 : 1); }
  bool search(const FullWalkFrontierView& v) { return full_walk_frontier_live_witness(*w, memo, v, subtree); }
};

TEST(LiveWitness, SearchTestsTheRightCandidates) {
  WitnessFixture f;
  f.live(0, 3, true);
  f.live(0, 4, false);
  f.live(0, 25, true);  // allowed, but 25 does not loop
  EXPECT_TRUE(f.search(FrontierOne{3, 0}));
  EXPECT_FALSE(f.search(FrontierOne{4, 0}));
  EXPECT_FALSE(f.search(FrontierOne{25, 0}));
  EXPECT_TRUE(f.search(FrontierTwo{25, 0, 3, 0}));
  const FullWalkManyState compact = CompactBranches{{25, 4, 3}, 0};
  EXPECT_TRUE(f.search(&compact));
  // A guarded branch is never a candidate.
  BranchList guarded;
  guarded.push_back(FullWalkBranch{3, 0, {PruneMemory{3, 0}}});
  const FullWalkManyState g = guarded;
  EXPECT_FALSE(f.search(&g));
  // Lists of more than 8 branches are not searched.
  BranchList eight;
  for (std::uint32_t s = 10; s < 17; ++s) {
    f.live(0, s, false);
    eight.push_back(FullWalkBranch{s, 0, {}});
  }
  eight.push_back(FullWalkBranch{3, 0, {}});
  const FullWalkManyState at_eight = eight;
  EXPECT_TRUE(f.search(&at_eight));
  BranchList nine = eight;
  nine.insert(nine.begin(), FullWalkBranch{3, 0, {}});
  const FullWalkManyState at_nine = nine;
  EXPECT_FALSE(f.search(&at_nine));
  // An empty subtree byte set leaves the boundary code alone to decide.
  f.subtree = {};
  EXPECT_TRUE(f.search(FrontierOne{25, 0}));
}

TEST(LiveWitness, SoleLiveTerminal) {
  auto bits = [](std::initializer_list<std::uint32_t> ts) {
    BitSet b(16);
    for (std::uint32_t t : ts) b.set(t);
    return b;
  };
  struct Case {
    std::initializer_list<std::uint32_t> matched, futures;
    std::optional<std::uint32_t> sole;
  };
  const Case cases[] = {
      {{5}, {5}, 5}, {{}, {5, 7}, std::nullopt}, {{}, {}, std::nullopt}, {{3}, {4}, std::nullopt}, {{}, {9}, 9},
  };
  for (const Case& c : cases) EXPECT_EQ(bitset_sole_live_terminal(bits(c.matched), bits(c.futures)), c.sole);
}

}  // namespace
}  // namespace kestrum::dynamic_mask::full_walk_dense
