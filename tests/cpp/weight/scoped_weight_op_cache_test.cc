#include "weight/scoped_weight_op_cache.h"

#include <gtest/gtest.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <atomic>
#include <vector>

#include "weight_ops_reference.h"

namespace kestrum {
namespace {

using weight_test::pairs_of;
using weight_test::RandomWeights;
using weight_test::runs;
using weight_test::toks;

// The scoped cache must agree with the brute-force pair sets and with the
// memoised per-thread operations, whether it hits or misses.
TEST(ScopedWeightOpCacheTest, AgreesWithReferenceAndPerThreadOperations) {
  RandomWeights gen(17);
  ScopedWeightOpCache cache;
  std::vector<Weight> pool;
  for (int i = 0; i < 24; ++i) pool.push_back(gen.weight());
  pool.push_back(Weight::empty());
  pool.push_back(Weight::all());
  for (int round = 0; round < 2; ++round) {  // round 1 answers from the cache
    for (const Weight& a : pool) {
      for (const Weight& b : pool) {
        const Weight u = cache.union_(a, b);
        const Weight i = cache.intersection(a, b);
        const Weight d = cache.difference(a, b);
        ASSERT_TRUE(u.same_stored(a.union_(b))) << a << " | " << b;
        ASSERT_TRUE(i.same_stored(a.intersection(b))) << a << " & " << b;
        ASSERT_TRUE(d.same_stored(a.difference(b))) << a << " - " << b;
        if (!a.is_full() && !b.is_full()) {
          weight_test::Pairs pu = pairs_of(a), pi, pd;
          const weight_test::Pairs pb = pairs_of(b);
          pu.insert(pb.begin(), pb.end());
          for (const auto& p : pairs_of(a)) (pb.count(p) ? pi : pd).insert(p);
          ASSERT_EQ(pairs_of(u), pu);
          ASSERT_EQ(pairs_of(i), pi);
          ASSERT_EQ(pairs_of(d), pd);
        }
      }
    }
  }
}

TEST(ScopedWeightOpCacheTest, ShortcutsCreateNoEntries) {
  ScopedWeightOpCache cache;
  const Weight x = runs({{1, 3, toks({1, 2})}});
  const Weight full = Weight::all(), empty = Weight::empty();
  EXPECT_TRUE(cache.difference(full, x).same_stored(full));
  EXPECT_TRUE(cache.difference(x, x).same_stored(empty));
  EXPECT_TRUE(cache.difference(x, full).same_stored(empty));
  EXPECT_TRUE(cache.difference(x, empty).same_stored(x));
  EXPECT_TRUE(cache.difference(empty, x).same_stored(empty));
  EXPECT_TRUE(cache.intersection(x, full).same_stored(x));
  EXPECT_TRUE(cache.intersection(full, x).same_stored(x));
  EXPECT_TRUE(cache.intersection(x, empty).same_stored(empty));
  EXPECT_TRUE(cache.intersection(x, x).same_stored(x));
  EXPECT_TRUE(cache.union_(empty, x).same_stored(x));
  EXPECT_TRUE(cache.union_(x, full).same_stored(full));
  EXPECT_TRUE(cache.union_(x, x).same_stored(x));
  EXPECT_TRUE(cache.difference(full, full).same_stored(empty));
  EXPECT_TRUE(cache.union_(full, empty).same_stored(full));
  EXPECT_EQ(cache.union_size() + cache.intersection_size() + cache.difference_size(), 0u);
}

TEST(ScopedWeightOpCacheTest, KeysAndStrongResults) {
  ScopedWeightOpCache cache;
  const Weight a = runs({{1, 3, toks({1})}});
  const Weight b = runs({{2, 5, toks({2})}});
  const uintptr_t result_id = cache.union_(a, b).identity();  // result dropped here
  EXPECT_EQ(cache.union_size(), 1u);
  // Kept alive by the cache: the same stored result comes back either way.
  EXPECT_EQ(cache.union_(b, a).identity(), result_id);
  EXPECT_EQ(cache.union_size(), 1u);
  cache.intersection(a, b);
  cache.intersection(b, a);
  EXPECT_EQ(cache.intersection_size(), 1u);
  cache.difference(a, b);
  cache.difference(b, a);
  EXPECT_EQ(cache.difference_size(), 2u);
}

TEST(ScopedWeightOpCacheTest, EntryMatchesOnlyLiveSameOperands) {
  const Weight a = runs({{1, 1, toks({1})}});
  const Weight b = runs({{2, 2, toks({1})}});
  ScopedWeightOpEntry e{WeakWeightMap(a.shared_map()), WeakWeightMap(b.shared_map()), a};
  EXPECT_TRUE(e.matches(a, b));
  EXPECT_FALSE(e.matches(b, a));
  {
    const Weight gone = runs({{3, 3, toks({9, 11})}});
    e.right = WeakWeightMap(gone.shared_map());
  }
  EXPECT_FALSE(e.matches(a, b));
}

// One cache per worker task, as parallel loops use it; results agree with the
// per-thread operations on every thread.
TEST(ScopedWeightOpCacheTest, OnePerTaskInParallel) {
  RandomWeights gen(23);
  std::vector<Weight> pool;
  for (int i = 0; i < 64; ++i) pool.push_back(gen.weight());
  std::atomic<int> bad{0};
  tbb::parallel_for(tbb::blocked_range<size_t>(0, pool.size(), 4), [&](const auto& r) {
    ScopedWeightOpCache cache;
    for (size_t i = r.begin(); i != r.end(); ++i) {
      for (const Weight& b : pool) {
        if (!cache.union_(pool[i], b).same_stored(pool[i].union_(b))) bad.fetch_add(1);
        if (!cache.intersection(pool[i], b).same_stored(pool[i].intersection(b))) bad.fetch_add(1);
        if (!cache.difference(pool[i], b).same_stored(pool[i].difference(b))) bad.fetch_add(1);
      }
    }
  });
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace kestrum
