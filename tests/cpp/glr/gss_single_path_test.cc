// Single-path views and the in-place fast operations.
#include "glr/gss_single_path.h"

#include <map>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "glr/gss_push_pop.h"
#include "glr/leveled_gss.h"
#include "glr/terminals_disallowed.h"
#include "gss_random_support.h"
#include "gss_test_support.h"

namespace kestrum::glr {
namespace {

using namespace gss_random;

TEST(GssSinglePathTest, ViewsAgreeWithTheStackSet) {
  std::mt19937 rng(41);
  for (int iter = 0; iter < 600; ++iter) {
    G g = random_gss(rng, 2, 5, 3);
    auto pairs = gss_test::pairs_of(g);
    const bool one = pairs.size() == 1;
    for (std::size_t bound : {std::size_t{0}, std::size_t{2}, std::size_t{5}, std::size_t{9}}) {
      auto got = try_single_stack_bounded(g, bound);
      const bool want = one && pairs[0].first.size() <= bound;
      ASSERT_EQ(got.has_value(), want) << bound;
      if (want) {
        EXPECT_EQ(got->first, pairs[0].first);
        EXPECT_EQ(got->second, pairs[0].second);
      }
    }
    PathBuf64 buf;
    auto acc = single_path_top_first_and_acc(g, buf);
    ASSERT_EQ(acc.has_value(), one);
    if (one) {
      EXPECT_EQ(Stack(buf.rbegin(), buf.rend()), pairs[0].first);
    }

    const bool interface_one = one && g.root.is_interface();
    EXPECT_EQ(single_path_terminal_floor(g).has_value(), interface_one);
    EXPECT_EQ(single_path_acc(g).has_value(), interface_one);
    std::vector<std::uint32_t> out;
    out.reserve(16);
    bool copied = copy_single_path_stack_into(g, out);
    EXPECT_EQ(copied, interface_one && !pairs[0].first.empty());
    if (copied) {
      EXPECT_EQ(out, pairs[0].first);
    }
  }
}

TEST(GssSinglePathTest, ShapesThatDecline) {
  // Only the empty stack: a floor and an acc, but nothing to copy and no
  // Segment to rewrite.
  G only_empty = from_single_stack<TD>({}, acc_n(1));
  EXPECT_TRUE(single_path_terminal_floor(only_empty).has_value());
  EXPECT_EQ(single_path_acc(only_empty), acc_n(1));
  std::vector<std::uint32_t> out{1, 2};
  EXPECT_FALSE(copy_single_path_stack_into(only_empty, out));
  EXPECT_TRUE(out.empty());
  Stack one{4};
  EXPECT_FALSE(can_replace_single_path_state_in_place(only_empty, one));
  auto s = try_single_stack_bounded(only_empty, 0);
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->first.empty());

  // A path through a General that also ends a stack holds two stacks.
  Lower mid = new_lower(gss_test::lower_children({{3, gss_test::bottom()}}), true);
  G two(new_interface<TD>(gss_test::run({5, 6}, mid), acc_n(1)));
  EXPECT_FALSE(single_path_terminal_floor(two).has_value());
  EXPECT_FALSE(try_single_stack_bounded(two, 10).has_value());
  EXPECT_FALSE(copy_single_path_stack_into(two, out));
  // The top run itself can still change in place (with room reserved, as a
  // shared array never grows during the change).
  ASSERT_TRUE(reserve_single_segment_capacity(two, 8));
  EXPECT_TRUE(try_apply_single_segment_stack_effect_in_place(two, 1, Stack{8, 9}));
  EXPECT_EQ(normalize(gss_test::pairs_of(two)), (Ref{{{5, 8, 9}, acc_n(1)}, {{3, 5, 8, 9}, acc_n(1)}}));

  // Depth over the bound declines before any walk.
  EXPECT_FALSE(try_single_stack_bounded(from_single_stack<TD>({1, 2, 3}, acc_n(1)), 2).has_value());

  // Copying never grows the caller's array.
  G four = from_single_stack<TD>({1, 2, 3, 4}, acc_n(1));
  std::vector<std::uint32_t> small;
  small.reserve(3);
  if (small.capacity() == 3) {
    EXPECT_FALSE(copy_single_path_stack_into(four, small));
    EXPECT_TRUE(small.empty());
  }
  std::vector<std::uint32_t> room;
  room.reserve(4);
  EXPECT_TRUE(copy_single_path_stack_into(four, room));
  EXPECT_EQ(room, (Stack{1, 2, 3, 4}));
}

TEST(GssSinglePathTest, InPlaceChangesNeedSoleOwnership) {
  G g = from_single_stack<TD>({1, 2}, acc_n(1));
  ASSERT_TRUE(reserve_single_segment_capacity(g, 64));
  G copy = g;  // a second holder of the root
  EXPECT_FALSE(try_apply_single_segment_stack_effect_in_place(g, 1, Stack{7}));
  EXPECT_FALSE(can_replace_single_path_state_in_place(g, Stack{5}));
  EXPECT_FALSE(try_replace_single_path_state_in_place(g, Stack{5}, acc_n(2)));
  EXPECT_EQ(normalize(gss_test::pairs_of(copy)), (Ref{{{1, 2}, acc_n(1)}}));
  copy = G();

  struct Case {
    std::size_t pop;
    Stack push;
    bool applied;
    Stack result;
  } cases[] = {
      {2, {9}, true, {9}}, {2, {}, false, {1, 2}}, {3, {9}, false, {1, 2}}, {0, {3, 4}, true, {1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    G h = from_single_stack<TD>({1, 2}, acc_n(1));
    reserve_single_segment_capacity(h, 8);
    EXPECT_EQ(try_apply_single_segment_stack_effect_in_place(h, c.pop, c.push), c.applied);
    EXPECT_EQ(normalize(gss_test::pairs_of(h)), (Ref{{c.result, acc_n(1)}}));
    EXPECT_EQ(h.root.depth(), c.result.size());
  }

  // Replacement over Segment -> General -> Segment -> bottom leaves one run
  // directly over the bottom node.
  Lower inner = gss_test::run({1, 2});
  Lower gen = new_lower(gss_test::lower_children({{3, inner}}), false);  // canonical: a run
  G path(new_interface<TD>(gss_test::run({4, 5}, gen), acc_n(1)));
  reserve_single_segment_capacity(path, 8);
  ASSERT_TRUE(can_replace_single_path_state_in_place(path, Stack{6, 7, 8}));
  ASSERT_TRUE(try_replace_single_path_state_in_place(path, Stack{6, 7, 8}, acc_n(2)));
  EXPECT_EQ(normalize(gss_test::pairs_of(path)), (Ref{{{6, 7, 8}, acc_n(2)}}));
  const Segment* seg = path.root.as_interface()->lower.as_segment();
  ASSERT_NE(seg, nullptr);
  EXPECT_EQ(seg->next, gss_test::bottom());
  EXPECT_EQ(seg->chain_len, 3u);
  EXPECT_EQ(path.root.depth(), 3u);
}

}  // namespace
}  // namespace kestrum::glr
