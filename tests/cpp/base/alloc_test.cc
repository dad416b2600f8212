#include "base/alloc.h"

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(Allocator, VecGrowsAndKeepsValues) {
  Vec<int> v;
  for (int i = 0; i < 10000; ++i) v.push_back(i);
  long sum = 0;
  for (int x : v) sum += x;
  EXPECT_EQ(sum, 10000L * 9999 / 2);
  v.clear();
  v.shrink_to_fit();
  allocator_collect(false);
}

}  // namespace
}  // namespace kestrum
