#include "base/shared_bytes.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/invariant.h"

namespace kestrum {
namespace {

TEST(SharedBytesTest, MovedVectorIsNotCopied) {
  std::vector<std::uint8_t> v = {1, 2, 3, 4, 5};
  const std::uint8_t* p = v.data();
  SharedBytes b(std::move(v));
  EXPECT_EQ(b.data(), p);
  EXPECT_EQ(b.size(), 5u);
  SharedBytes copy = b;
  EXPECT_EQ(copy.data(), p);
  EXPECT_TRUE(copy.shares_storage_with(b));
}

TEST(SharedBytesTest, SlicesShareStorageAndOutliveTheOriginal) {
  SharedBytes inner;
  {
    SharedBytes whole = SharedBytes::copy_of(std::string_view("hello world"));
    SharedBytes world = whole.slice(6, 5);
    EXPECT_TRUE(world.shares_storage_with(whole));
    EXPECT_EQ(world.data(), whole.data() + 6);
    inner = world.slice(1, 3);  // slice of a slice: offsets add up
  }
  EXPECT_EQ(inner, SharedBytes::copy_of(std::string_view("orl")));
  EXPECT_EQ(inner[2], 'l');
  EXPECT_EQ(inner.slice_from(3).size(), 0u);
}

TEST(SharedBytesTest, OutOfRangeSlicesAreRefused) {
  SharedBytes b = SharedBytes::copy_of(std::string_view("abcd"));
  struct Case {
    std::size_t off, len;
    bool ok;
  };
  const Case cases[] = {{0, 4, true},  {4, 0, true},         {2, 2, true},
                        {2, 3, false}, {5, 0, false},        {1, SIZE_MAX, false},
                        {SIZE_MAX, 2, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(b.try_slice(c.off, c.len).has_value(), c.ok)
        << c.off << "+" << c.len;
    if (!c.ok) {
      EXPECT_THROW((void)b.slice(c.off, c.len), InternalInvariantViolation);
    }
  }
  EXPECT_THROW((void)b[4], InternalInvariantViolation);
  EXPECT_THROW((void)b.slice_from(5), InternalInvariantViolation);
}

TEST(SharedBytesTest, EmptyAndConcurrentCopies) {
  SharedBytes e;
  EXPECT_TRUE(e.empty());
  EXPECT_EQ(e.span().size(), 0u);
  EXPECT_EQ(e, SharedBytes::copy_of(std::span<const std::uint8_t>()));

  SharedBytes b(std::vector<std::uint8_t>(1000, 7));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([b] {
      for (int i = 0; i < 1000; ++i) {
        SharedBytes s = b.slice(i % 900, 100);
        ASSERT_EQ(s[99], 7);
      }
    });
  }
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace kestrum
