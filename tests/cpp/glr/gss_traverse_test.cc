// Traversals, compared with the plain enumeration of (stack, accumulator)
// pairs (gss_test::pairs_of) on random graphs, plus their bounds.
#include "glr/gss_traverse.h"

#include <algorithm>
#include <map>
#include <random>
#include <set>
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

TEST(GssTraverseTest, WalksMatchTheNodeReading) {
  std::mt19937 rng(31);
  for (int iter = 0; iter < 400; ++iter) {
    G g = random_gss(rng);
    auto pairs = gss_test::pairs_of(g);
    const std::size_t count = pairs.size();

    std::vector<std::pair<Stack, TD>> walked;
    EXPECT_TRUE(for_each_stack_top_first_bounded(g, count, [&](std::span<const std::uint32_t> p, const TD& a) {
      walked.emplace_back(Stack(p.rbegin(), p.rend()), a);
    }));
    ASSERT_EQ(walked.size(), count);
    EXPECT_EQ(normalize(walked), normalize(pairs));
    if (count > 0) {
      std::size_t calls = 0;
      EXPECT_FALSE(for_each_stack_top_first_bounded(g, count - 1,
                                                    [&](std::span<const std::uint32_t>, const TD&) { ++calls; }));
      EXPECT_EQ(calls, count - 1);
    }

    std::multiset<std::size_t> lens, ref_lens;
    for (const auto& [s, a] : pairs) ref_lens.insert(s.size());
    EXPECT_TRUE(for_each_stack_len_bounded(g, count, [&](std::size_t n) { lens.insert(n); }));
    EXPECT_EQ(lens, ref_lens);

    for (std::size_t cap : {std::size_t{0}, std::size_t{1}, count, count + 3}) {
      EXPECT_EQ(path_count_at_most(g, cap), std::min(cap, count)) << cap;
    }

    std::set<std::uint32_t> tops, ref_tops;
    std::vector<std::uint32_t> top_list;
    for (const auto& [s, a] : pairs) {
      if (!s.empty()) ref_tops.insert(s.back());
    }
    for_each_top_value(g, [&](std::uint32_t t) { top_list.push_back(t); });
    tops.insert(top_list.begin(), top_list.end());
    EXPECT_EQ(tops, ref_tops);
    EXPECT_EQ(top_list.size(), tops.size()) << "each top state once";

    std::set<std::uint32_t> decomposed;
    for_each_decomposed(g, [&](std::uint32_t t, Upper<TD> rest) {
      EXPECT_TRUE(decomposed.insert(t).second);
      Ref expected;
      for (const auto& [s, a] : normalize(pairs)) {
        if (!s.empty() && s.back() == t) add(expected, Stack(s.begin(), s.end() - 1), a);
      }
      EXPECT_EQ(normalize(gss_test::pairs_of(rest)), expected) << "top " << t;
    });
    EXPECT_EQ(decomposed, ref_tops);

    std::vector<TD> seen;
    for_each_acc(g, [&](const TD& a) { seen.push_back(a); });
    for (const auto& [s, a] : pairs) {
      EXPECT_NE(std::find(seen.begin(), seen.end(), a), seen.end());
    }
    bool ref_all = std::all_of(pairs.begin(), pairs.end(), [](const auto& p) { return !p.second.get(2); });
    EXPECT_EQ(all_accs_satisfy(g, [](const TD& a) { return !a.get(2); }), ref_all);

    // Matcher accepting the top-first prefix (a, b).
    for (std::uint32_t a = 1; a <= 4; ++a) {
      for (std::uint32_t b = 1; b <= 4; ++b) {
        bool ref = std::any_of(pairs.begin(), pairs.end(), [&](const auto& p) {
          const Stack& s = p.first;
          return s.size() >= 2 && s[s.size() - 1] == a && s[s.size() - 2] == b;
        });
        bool got = any_prefix_matching(g, 0, [&](std::uint32_t q, std::uint32_t s) {
          if (q == 0) return s == a ? PrefixStep::advance(1) : PrefixStep::reject();
          return s == b ? PrefixStep::accept() : PrefixStep::reject();
        });
        EXPECT_EQ(got, ref) << a << " " << b;
      }
    }
  }
}

TEST(GssTraverseTest, EmptyAndEmptyStackOnlyGraphs) {
  G empty;
  int calls = 0;
  auto count_call = [&](auto&&...) { ++calls; };
  for_each_acc(empty, count_call);
  for_each_top_value(empty, count_call);
  for_each_decomposed(empty, count_call);
  EXPECT_TRUE(for_each_stack_top_first_bounded(empty, 0, count_call));
  EXPECT_TRUE(for_each_stack_len_bounded(empty, 0, count_call));
  EXPECT_TRUE(all_accs_satisfy(empty, [](const TD&) { return false; }));
  EXPECT_FALSE(any_prefix_matching(empty, 0, [](std::uint32_t, std::uint32_t) { return PrefixStep::accept(); }));
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(path_count_at_most(empty, 5), 0u);

  // Only the empty stack (an UpperBranch root holding bottom_acc).
  G only(new_branch<TD>(UpperChildren<TD>(), acc_n(1)));
  for_each_acc(only, count_call);
  EXPECT_EQ(calls, 1);
  for_each_top_value(only, count_call);
  for_each_decomposed(only, count_call);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(for_each_stack_top_first_bounded(only, 0, count_call));
  EXPECT_TRUE(for_each_stack_top_first_bounded(only, 1, [&](std::span<const std::uint32_t> p, const TD& a) {
    EXPECT_TRUE(p.empty());
    EXPECT_EQ(a, acc_n(1));
  }));
  std::vector<std::size_t> lens;
  EXPECT_TRUE(for_each_stack_len_bounded(only, 1, [&](std::size_t n) { lens.push_back(n); }));
  EXPECT_EQ(lens, std::vector<std::size_t>{0});
}

TEST(GssTraverseTest, SharedNodesAreEnteredOncePerCallWhereStated) {
  // One UpperBranch reached under two top states.
  G shared_part = merge(from_single_stack<TD>({1}, acc_n(1)), from_single_stack<TD>({2}, acc_n(2)));
  ASSERT_TRUE(shared_part.root.is_branch());
  G g(new_branch<TD>(gss_test::upper_children<TD>({{7, shared_part.root}, {8, shared_part.root}}), std::nullopt));
  int accs = 0;
  for_each_acc(g, [&](const TD&) { ++accs; });
  EXPECT_EQ(accs, 2);  // the shared node's two Interfaces, once each
  int stacks = 0;
  EXPECT_TRUE(for_each_stack_top_first_bounded(g, 10, [&](std::span<const std::uint32_t>, const TD&) { ++stacks; }));
  EXPECT_EQ(stacks, 4);
  int checks = 0;
  EXPECT_TRUE(all_accs_satisfy(g, [&](const TD&) { return ++checks > 0; }));
  EXPECT_EQ(checks, 4);
  EXPECT_EQ(path_count_at_most(g, 100), 4u);

  // The prefix matcher handles a (node, matcher state) pair once.
  Lower base = gss_test::run({3, 4});
  G fan(new_interface<TD>(new_lower(gss_test::lower_children({{5, base}, {6, base}}), false), acc_n(1)));
  int steps_on_4 = 0;
  EXPECT_FALSE(any_prefix_matching(fan, 0, [&](std::uint32_t, std::uint32_t s) {
    if (s == 4) ++steps_on_4;
    return s == 3 ? PrefixStep::reject() : PrefixStep::advance(0);
  }));
  EXPECT_EQ(steps_on_4, 1);
  EXPECT_EQ(node_count_at_most(fan, 100), 4u);  // Interface, General, run, bottom
  EXPECT_EQ(node_count_at_most(fan, 2), 2u);
}

TEST(GssTraverseTest, VisitedPtrsAndCappedAdd) {
  VisitedPtrs v;
  std::vector<int> cells(40);
  for (int i = 0; i < 33; ++i) EXPECT_TRUE(v.insert(&cells[i]));
  EXPECT_TRUE(v.is_hashed());
  for (int i = 0; i < 33; ++i) EXPECT_FALSE(v.insert(&cells[i]));
  EXPECT_TRUE(v.insert(&cells[33]));

  struct Case {
    std::size_t a, b, cap, want;
  } cases[] = {
      {SIZE_MAX, 1, 10, 10}, {3, 4, 5, 5}, {3, 4, 100, 7}, {SIZE_MAX, SIZE_MAX, SIZE_MAX, SIZE_MAX}, {0, 0, 0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(capped_add(c.a, c.b, c.cap), c.want);
}

TEST(GssTraverseTest, LongRunsWalkOnASmallThreadStack) {
  gss_test::run_on_small_stack([] {
    constexpr std::uint32_t kLen = 100000;
    Lower node = gss_test::bottom();
    for (std::uint32_t i = 0; i < kLen; ++i) node = new_lower(gss_test::lower_children({{i % 3, node}}), true);
    G chain(new_interface<TD>(node, acc_n(1)));
    std::size_t total = 0;
    EXPECT_TRUE(for_each_stack_len_bounded(chain, kLen + 1, [&](std::size_t n) { total += n; }));
    EXPECT_EQ(total, std::size_t{kLen} * (kLen + 1) / 2);
    std::size_t longest = 0;
    EXPECT_FALSE(for_each_stack_top_first_bounded(chain, 1000, [&](std::span<const std::uint32_t> p, const TD&) {
      longest = std::max(longest, p.size());
    }));
    EXPECT_EQ(longest, 999u);
    EXPECT_FALSE(any_prefix_matching(chain, 0, [](std::uint32_t, std::uint32_t s) {
      return s == 7 ? PrefixStep::accept() : PrefixStep::advance(0);
    }));
  });
}

}  // namespace
}  // namespace kestrum::glr
