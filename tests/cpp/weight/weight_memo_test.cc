#include "weight/weight_memo.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "weight/weight_builder.h"
#include "weight/weight_intern.h"

namespace kestrum {
namespace {

// Distinct interned weights no other test makes.
Weight make_weight(uint32_t i) {
  return Weight::from_uniform(2'000'000'000u + i, 2'000'000'000u + i, RangeSetU32(i, i + 1));
}
SharedTokenSet make_set(uint32_t i) { return shared_rangeset(RangeSetU32(4'000'000'000u + i, 4'000'000'000u + i)); }

class WeightMemoTest : public ::testing::Test {
 protected:
  // Each test starts from empty memos on this thread.
  void SetUp() override {
    clear_weight_op_caches();
    with_weight_op_memo([](WeightOpMemo&) {});
    with_public_weight_intersection_memo([](PublicWeightIntersectionMemo&) {});
  }
};

TEST_F(WeightMemoTest, KeysNormaliseCommutativeOperands) {
  const Weight a = make_weight(1), b = make_weight(2);
  EXPECT_EQ(weight_op_key(WeightOpKind::Union, a, b), weight_op_key(WeightOpKind::Union, b, a));
  EXPECT_EQ(weight_op_key(WeightOpKind::Intersection, a, b),
            weight_op_key(WeightOpKind::Intersection, b, a));
  EXPECT_NE(weight_op_key(WeightOpKind::Difference, a, b),
            weight_op_key(WeightOpKind::Difference, b, a));
  EXPECT_NE(weight_op_key(WeightOpKind::Union, a, b), weight_op_key(WeightOpKind::Difference, a, b));
  const SharedTokenSet s = make_set(1), t = make_set(2);
  // Token-set keys always put the smaller identity first, whatever the kind.
  EXPECT_EQ(token_set_op_key(WeightOpKind::Difference, s, t),
            token_set_op_key(WeightOpKind::Difference, t, s));

  const Weight r = make_weight(3);
  store_memoized_weight_op(WeightOpKind::Union, a, b, r);
  const auto hit = lookup_memoized_weight_op(WeightOpKind::Union, b, a);
  ASSERT_TRUE(hit);
  EXPECT_TRUE(hit->same_stored(r));
  EXPECT_FALSE(lookup_memoized_weight_op(WeightOpKind::Difference, a, b));
  store_memoized_weight_op(WeightOpKind::Difference, a, b, r);
  EXPECT_TRUE(lookup_memoized_weight_op(WeightOpKind::Difference, a, b));
  EXPECT_FALSE(lookup_memoized_weight_op(WeightOpKind::Difference, b, a));

  store_memoized_token_set_op(WeightOpKind::Intersection, s, t, EMPTY_RANGESET());
  EXPECT_EQ(lookup_memoized_token_set_op(WeightOpKind::Intersection, t, s), EMPTY_RANGESET());
  EXPECT_FALSE(lookup_memoized_token_set_op(WeightOpKind::Union, s, t));
}

TEST_F(WeightMemoTest, DeadResultMissesHereButIsDroppedFromPublicMemo) {
  const Weight a = make_weight(10), b = make_weight(11);
  {
    const Weight r = make_weight(12);
    store_memoized_weight_op(WeightOpKind::Union, a, b, r);
  }
  // Result gone: a miss, the entry stays until a prune or replacement.
  EXPECT_FALSE(lookup_memoized_weight_op(WeightOpKind::Union, a, b));
  EXPECT_EQ(this_thread_weight_op_memo().weight_ops_size(), 1u);

  // Public intersection memo: a dead result removes the entry at once.
  {
    const Weight r = make_weight(15);
    store_public_weight_intersection(a, b, r);
    EXPECT_TRUE(lookup_public_weight_intersection(b, a));
  }
  EXPECT_EQ(this_thread_public_weight_intersection_memo().size(), 1u);
  EXPECT_FALSE(lookup_public_weight_intersection(a, b));
  EXPECT_EQ(this_thread_public_weight_intersection_memo().size(), 0u);
}

TEST_F(WeightMemoTest, DeadOperandEntryIsRemovedOnLookup) {
  const Weight a = make_weight(20), r = make_weight(21);
  WeightOpKey key;
  {
    const Weight b = make_weight(22);
    key = weight_op_key(WeightOpKind::Difference, a, b);
    store_memoized_weight_op(WeightOpKind::Difference, a, b, r);
  }
  // b's storage stays reserved while the memo's weak reference exists, so the
  // key cannot be taken by another weight meanwhile.
  EXPECT_EQ(this_thread_weight_op_memo().weight_ops_size(), 1u);
  EXPECT_FALSE(with_weight_op_memo([&](WeightOpMemo& m) { return m.lookup(key); }));
  EXPECT_EQ(this_thread_weight_op_memo().weight_ops_size(), 0u);
}

TEST_F(WeightMemoTest, ClearingIsLazyPerThread) {
  const Weight a = make_weight(30), b = make_weight(31), r = make_weight(32);
  store_memoized_weight_op(WeightOpKind::Union, a, b, r);
  store_public_weight_intersection(a, b, r);
  const WeightCacheStats before = weight_cache_stats();
  clear_weight_op_caches();
  // The statistics skip the generation check: old counts until next access.
  const WeightCacheStats after = weight_cache_stats();
  EXPECT_EQ(after.current_thread_weight_ops, 1u);
  EXPECT_EQ(after.current_thread_public_intersections, 1u);
  EXPECT_EQ(after.weight_op_generation, before.weight_op_generation + 1);
  EXPECT_EQ(after.weight_hash_generation, before.weight_hash_generation + 1);
  EXPECT_FALSE(lookup_memoized_weight_op(WeightOpKind::Union, a, b));
  EXPECT_FALSE(lookup_public_weight_intersection(a, b));
  EXPECT_EQ(weight_cache_stats().current_thread_weight_ops, 0u);

  // Another thread's clear reaches this thread's memo too.
  store_memoized_weight_op(WeightOpKind::Union, a, b, r);
  std::thread([] { clear_weight_op_caches(); }).join();
  EXPECT_FALSE(lookup_memoized_weight_op(WeightOpKind::Union, a, b));
}

TEST_F(WeightMemoTest, PruneEvery1024StoresAcrossBothTables) {
  const Weight a = make_weight(40), b = make_weight(41);
  const SharedTokenSet s = make_set(40), t = make_set(41);
  std::vector<Weight> alive;
  WeightOpMemo& memo = this_thread_weight_op_memo();
  // 1024 stores with distinct keys; every second result dies at once.
  for (uint32_t i = 0; i < 1024; ++i) {
    const Weight op = make_weight(1000 + i);
    Weight r = make_weight(5000 + i);
    if (i % 2 == 0) alive.push_back(r);
    alive.push_back(op);  // keep operands alive so only results die
    store_memoized_weight_op(WeightOpKind::Difference, a, op, r);
  }
  EXPECT_EQ(memo.weight_ops_size(), 1024u);
  EXPECT_EQ(memo.stores_since_prune(), 1024u);
  // Store 1025 (in the other table) thins both tables first.
  store_memoized_token_set_op(WeightOpKind::Union, s, t, s);
  EXPECT_EQ(memo.weight_ops_size(), 512u);
  EXPECT_EQ(memo.token_set_ops_size(), 1u);
  EXPECT_EQ(memo.stores_since_prune(), 1u);
  (void)b;
}

TEST_F(WeightMemoTest, PublicIntersectionMemoEmptiesAtLimit) {
  // 725 weights give 262450 unordered pairs, more than the limit.
  std::vector<Weight> ws;
  for (uint32_t i = 0; i < 725; ++i) ws.push_back(make_weight(100000 + i));
  const Weight r = make_weight(99999);
  PublicWeightIntersectionMemo& memo = this_thread_public_weight_intersection_memo();
  size_t stores = 0;
  for (size_t i = 0; i < ws.size() && stores < PublicWeightIntersectionMemo::kMaxEntries; ++i) {
    for (size_t j = i + 1; j < ws.size() && stores < PublicWeightIntersectionMemo::kMaxEntries; ++j) {
      store_public_weight_intersection(ws[i], ws[j], r);
      ++stores;
    }
  }
  ASSERT_EQ(memo.size(), PublicWeightIntersectionMemo::kMaxEntries);
  store_public_weight_intersection(ws[723], ws[724], r);
  EXPECT_EQ(memo.size(), 1u);
  EXPECT_TRUE(lookup_public_weight_intersection(ws[724], ws[723]));
}

TEST_F(WeightMemoTest, ClearWeightCachesPrunesInterners) {
  { const SharedTokenSet gone = make_set(777); }
  clear_weight_caches();
  const WeightCacheStats s = weight_cache_stats();
  EXPECT_EQ(s.token_set_entries, s.live_token_set_entries);
  EXPECT_EQ(s.weight_entries, s.live_weight_entries);
  EXPECT_LE(s.weight_buckets, s.weight_entries);
}

}  // namespace
}  // namespace kestrum
