// The shared walk memos of the vocabulary index: the bounded blocked-mask
// memo (first value stays, emptied whole at the 257th key), the slice
// answers tagged apart from other kinds, and sharing between copies.
#include "mask_vocab/vocab_memos.h"

#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mask_vocab/dynamic_mask_vocab.h"

namespace kestrum::mask_vocab {
namespace {

GuardKey guard(std::uint32_t n) { return {{n, 1}, {n, 2}}; }

TEST(DynamicMaskMemos, BlockedMasksKeepTheFirstValueAndEmptyWhenFull) {
  DynamicMaskMemos m;
  const SharedMaskWords first = m.cache_pending_guard_blocked_mask(guard(0), {1, 2});
  EXPECT_EQ(m.cache_pending_guard_blocked_mask(guard(0), {9, 9}), first);
  EXPECT_EQ(*m.cached_pending_guard_blocked_mask(guard(0)), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(m.cached_pending_guard_blocked_mask(guard(1)), nullptr);
  for (std::uint32_t n = 1; n < 255; ++n) m.cache_pending_guard_blocked_mask(guard(n), {n});
  EXPECT_EQ(m.pending_guard_entries(), 255u);
  m.cache_pending_guard_blocked_mask(guard(255), {255});
  EXPECT_EQ(m.pending_guard_entries(), 256u);
  m.cache_pending_guard_blocked_mask(guard(256), {256});
  EXPECT_EQ(m.pending_guard_entries(), 1u);
  EXPECT_EQ(m.cached_pending_guard_blocked_mask(guard(0)), nullptr);
  EXPECT_EQ(*first, (std::vector<std::uint32_t>{1, 2}));  // a holder keeps its mask after the memo empties
}

TEST(DynamicMaskMemos, SliceAnswersAndFrontierIndexes) {
  DynamicMaskMemos m;
  EXPECT_FALSE(m.cached_direct_slice_contained(7, 12, 5).has_value());
  m.cache_direct_slice_contained(7, 12, 5, true);
  EXPECT_EQ(m.cached_direct_slice_contained(7, 12, 5), true);
  EXPECT_FALSE(m.cached_direct_slice_contained(12, 7, 5).has_value());
  EXPECT_FALSE(m.cached_direct_slice_contained(7, 12, 5 | 0x80000000u).has_value());
  m.cache_direct_slice_contained(7, 12, 5, false);  // replaces
  EXPECT_EQ(m.cached_direct_slice_contained(7, 12, 5), false);
  // The projected kind shares the map under its own tag: neither kind
  // answers for the other.
  EXPECT_FALSE(m.cached_projected_slice_contained(7, 12, 5).has_value());
  m.cache_projected_slice_contained(7, 12, 5, true);
  EXPECT_EQ(m.cached_projected_slice_contained(7, 12, 5), true);
  EXPECT_EQ(m.cached_direct_slice_contained(7, 12, 5), false);
  EXPECT_EQ(m.slice_answer_entries(), 2u);
  // New quotients drop the projected answers only.
  m.clear_projected_slice_answers();
  EXPECT_FALSE(m.cached_projected_slice_contained(7, 12, 5).has_value());
  EXPECT_EQ(m.cached_direct_slice_contained(7, 12, 5), false);
  EXPECT_FALSE(m.cached_direct_regular_wide_frontier_index(3).has_value());
  m.cache_direct_regular_wide_frontier_index(3, 30);
  m.cache_direct_regular_wide_frontier_index(3, 31);
  EXPECT_EQ(m.cached_direct_regular_wide_frontier_index(3), 31u);
}

TEST(DynamicMaskMemos, SliceAnswersEmptyWholeAtTheirBound) {
  DynamicMaskMemos m;
  const std::uint32_t n = static_cast<std::uint32_t>(DynamicMaskMemos::kSliceAnswerEntries);
  for (std::uint32_t s = 0; s < n; ++s) m.cache_direct_slice_contained(1, s, 0, true);
  EXPECT_EQ(m.slice_answer_entries(), DynamicMaskMemos::kSliceAnswerEntries);
  m.cache_direct_slice_contained(1, 0, 0, false);  // a known key replaces without emptying
  EXPECT_EQ(m.slice_answer_entries(), DynamicMaskMemos::kSliceAnswerEntries);
  m.cache_projected_slice_contained(1, n, 0, true);  // a new key past the bound empties the map first
  EXPECT_EQ(m.slice_answer_entries(), 1u);
  EXPECT_FALSE(m.cached_direct_slice_contained(1, 0, 0).has_value());
  EXPECT_EQ(m.cached_projected_slice_contained(1, n, 0), true);
}

TEST(DynamicMaskMemos, CopiesShareAndFreshInstancesDoNot) {
  DynamicMaskVocab v;
  v.memos->cache_pending_guard_blocked_mask(guard(4), {4});
  const DynamicMaskVocab copy = v;
  EXPECT_NE(copy.memos->cached_pending_guard_blocked_mask(guard(4)), nullptr);
  EXPECT_EQ(DynamicMaskVocab::fresh_runtime_instance(v).memos->cached_pending_guard_blocked_mask(guard(4)), nullptr);
}

TEST(DynamicMaskMemos, ConcurrentStoresAgreeOnOneValue) {
  DynamicMaskMemos m;
  std::vector<SharedMaskWords> got(8);
  std::vector<std::thread> threads;
  for (std::uint32_t t = 0; t < 8; ++t)
    threads.emplace_back([&, t] { got[t] = m.cache_pending_guard_blocked_mask(guard(9), {t}); });
  for (auto& th : threads) th.join();
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
}

}  // namespace
}  // namespace kestrum::mask_vocab
