#include "base/fork_join.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>

#include "base/error.h"

namespace kestrum {
namespace {

TEST(ForkJoinTest, ReturnsBothValues) {
  auto [x, y] = fork_join([] { return 1; }, [] { return std::string("b"); });
  EXPECT_EQ(x, 1);
  EXPECT_EQ(y, "b");
  int side = 0;
  auto [v, w] = fork_join([&] { side += 1; }, [] { return 2; });
  EXPECT_EQ(side, 1);
  EXPECT_EQ(w, 2);
}

TEST(ForkJoinTest, FirstHalfFailureWinsAndBothFinish) {
  for (int round = 0; round < 200; ++round) {
    std::atomic<bool> b_done{false};
    auto r = catch_internal_invariant([&] {
      fork_join([]() -> int { fail_internal_invariant("a"); },
                [&]() -> int {
                  b_done = true;
                  fail_compilation_resource_limit("b");
                });
    });
    EXPECT_EQ(r.error(), Error::internal_invariant("a"));
    EXPECT_TRUE(b_done.load());
  }
  // Only the second half fails: its payload arrives unchanged.
  auto r = catch_internal_invariant([] {
    fork_join([] { return 0; }, [] { fail_compilation_resource_limit("only b"); });
  });
  EXPECT_EQ(r.error(), Error::compilation("resource limit exceeded: only b"));
}

TEST(ForkJoinTest, NestedJoinsCarryPayloadsOut) {
  // A recursive fork-join tree with one failing leaf deep inside.
  std::function<int(int, int)> sum = [&](int lo, int hi) -> int {
    if (hi - lo == 1) {
      if (lo == 37) fail_internal_invariant("leaf 37");
      return lo;
    }
    const int mid = (lo + hi) / 2;
    auto [l, r] = fork_join([&] { return sum(lo, mid); },
                            [&] { return sum(mid, hi); });
    return l + r;
  };
  auto r = catch_internal_invariant([&] { return sum(0, 64); });
  EXPECT_EQ(r.error(), Error::internal_invariant("leaf 37"));
  auto ok = catch_internal_invariant([&] { return sum(40, 50); });
  EXPECT_EQ(ok.value(), 445);
}

}  // namespace
}  // namespace kestrum
