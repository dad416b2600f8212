#include "weight/weight_intern.h"

#include <gtest/gtest.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "weight/weight_builder.h"
#include "weight/weight_memo.h"

namespace kestrum {
namespace {

// Token sets no other test makes: values from a private high window.
RangeSetU32 unique_set(uint32_t i) {
  const uint32_t base = 3'000'000'000u + i * 4;
  return RangeSetU32(base, base + 1 + (i % 2));
}

TEST(WeightInternTest, TokenSetsAreShared) {
  const SharedTokenSet a = shared_rangeset(RangeSetU32(10, 20));
  const SharedTokenSet b = shared_rangeset(RangeSetU32::set_union(RangeSetU32(10, 14), RangeSetU32(15, 20)));
  EXPECT_EQ(a, b);
  EXPECT_NE(a, shared_rangeset(RangeSetU32(10, 21)));

  const InternerCounts before = token_set_interner_counts();
  EXPECT_EQ(shared_rangeset(RangeSetU32()), EMPTY_RANGESET());
  EXPECT_EQ(token_set_interner_counts().entries, before.entries);  // nothing stored

  const SharedTokenSet local_empty = shared_rangeset_artifact_local(RangeSetU32());
  EXPECT_NE(local_empty, EMPTY_RANGESET());
  EXPECT_TRUE(local_empty->empty());
  // Artifact-local values are never found by the interner.
  const SharedTokenSet local = shared_rangeset_artifact_local(RangeSetU32(10, 20));
  EXPECT_NE(local, a);
  EXPECT_EQ(*local, *a);
}

TEST(WeightInternTest, WeightMaps) {
  EXPECT_TRUE(finalize_weight_map(WeightMap()).same_stored(Weight::empty()));
  EXPECT_TRUE(finalize_weight_map_artifact_local(WeightMap()).same_stored(Weight::empty()));

  const SharedTokenSet a = shared_rangeset(RangeSetU32(1, 2));
  WeightMap m1, m2;
  m1.insert(3, 4, a);
  m2.insert(3, 4, a);
  const Weight w1 = finalize_weight_map(std::move(m1));
  EXPECT_TRUE(w1.same_stored(finalize_weight_map(std::move(m2))));

  // Same entries, but the token set is a separate stored value: the content
  // hashes differ (token sets enter by identity), so a second weight is
  // stored; it is still equal by content with the same structural hash.
  WeightMap m3;
  m3.insert(3, 4, shared_rangeset_artifact_local(RangeSetU32(1, 2)));
  const Weight w3 = finalize_weight_map(std::move(m3));
  EXPECT_FALSE(w3.same_stored(w1));
  EXPECT_EQ(w3, w1);
  EXPECT_EQ(w3.structural_hash_cached(), w1.structural_hash_cached());
  EXPECT_EQ(std::hash<Weight>()(w3), std::hash<Weight>()(w1));
}

TEST(WeightInternTest, DeadValueIsReplacedAndItsReferenceDropped) {
  clear_stale_weights();
  const InternerCounts base = token_set_interner_counts();
  {
    const SharedTokenSet gone = shared_rangeset(unique_set(1));
    EXPECT_EQ(token_set_interner_counts().entries, base.entries + 1);
  }
  // The dead reference stays until a lookup in its bucket or a prune.
  EXPECT_EQ(token_set_interner_counts().entries, base.entries + 1);
  EXPECT_EQ(token_set_interner_counts().live_entries, base.live_entries);
  const SharedTokenSet again = shared_rangeset(unique_set(1));
  EXPECT_EQ(token_set_interner_counts().entries, base.entries + 1);
  EXPECT_EQ(token_set_interner_counts().live_entries, base.live_entries + 1);
}

TEST(WeightInternTest, PruneEvery1024StoresWithoutDeferral) {
  ASSERT_EQ(interner_cleanup_deferral_depth(), 0u);
  clear_stale_weights();
  EXPECT_EQ(token_inserts_since_cleanup(), 0u);
  for (uint32_t i = 0; i < 1023; ++i) shared_rangeset(unique_set(100 + i));  // dropped at once
  EXPECT_EQ(token_inserts_since_cleanup(), 1023u);
  const InternerCounts dirty = token_set_interner_counts();
  EXPECT_GE(dirty.entries - dirty.live_entries, 1023u);
  const SharedTokenSet keep = shared_rangeset(unique_set(5000));  // store 1024: prunes
  EXPECT_EQ(token_inserts_since_cleanup(), 0u);
  const InternerCounts clean = token_set_interner_counts();
  EXPECT_EQ(clean.entries, clean.live_entries);
  // A lookup that finds its value stores nothing and counts nothing.
  EXPECT_EQ(shared_rangeset(unique_set(5000)), keep);
  EXPECT_EQ(token_inserts_since_cleanup(), 0u);
}

TEST(WeightInternTest, DeferralPostponesPruningUntilOutermostClose) {
  clear_stale_weights();
  {
    WeightInternerCleanupDeferral outer;
    {
      WeightInternerCleanupDeferral inner;
      EXPECT_EQ(interner_cleanup_deferral_depth(), 2u);
      for (uint32_t i = 0; i < 3000; ++i) {
        shared_rangeset(unique_set(10000 + i));
        Weight::from_uniform(i, i, unique_set(10000 + i));
      }
      EXPECT_EQ(token_inserts_since_cleanup(), 0u);
      EXPECT_EQ(weight_inserts_since_cleanup(), 0u);
      inner.finish();
      EXPECT_EQ(interner_cleanup_deferral_depth(), 1u);
    }  // destroying a finished guard lowers nothing
    EXPECT_EQ(interner_cleanup_deferral_depth(), 1u);
    const WeightCacheStats s = weight_cache_stats();
    EXPECT_GE(s.token_set_entries - s.live_token_set_entries, 3000u);
  }  // destroyed without finish: closes, prunes both interners
  EXPECT_EQ(interner_cleanup_deferral_depth(), 0u);
  const WeightCacheStats s = weight_cache_stats();
  EXPECT_EQ(s.token_set_entries, s.live_token_set_entries);
  EXPECT_EQ(s.weight_entries, s.live_weight_entries);
  EXPECT_EQ(token_inserts_since_cleanup(), 0u);
  EXPECT_EQ(weight_inserts_since_cleanup(), 0u);

  // A moved-from guard does not close twice.
  WeightInternerCleanupDeferral a;
  WeightInternerCleanupDeferral b(std::move(a));
  EXPECT_FALSE(a.active());
  EXPECT_EQ(interner_cleanup_deferral_depth(), 1u);
  b.finish();
  EXPECT_EQ(interner_cleanup_deferral_depth(), 0u);
}

TEST(WeightInternTest, StructuralHash) {
  EXPECT_EQ(Weight::all().structural_hash_cached(), 0x517CC1B727220A95ull);
  EXPECT_EQ(Weight::empty().structural_hash_cached(), 0u);
  // The documented formula for one entry.
  const Weight w = Weight::from_uniform(3, 5, RangeSetU32(1, 2));
  uint64_t h = 0;
  for (uint64_t v : {3, 5, 0, 2, 1, 1, 2}) h = mix_weight_hash(h, v);
  EXPECT_EQ(w.structural_hash_cached(), h);
  EXPECT_EQ(weight_structural_hash(w), h);

  // Raising the generation empties this thread's memo at the next hash.
  EXPECT_GE(this_thread_weight_hash_memo().size(), 1u);
  clear_weight_op_caches();
  EXPECT_EQ(w.structural_hash_cached(), h);
  EXPECT_EQ(this_thread_weight_hash_memo().size(), 1u);
}

// Many threads intern overlapping contents and build weights from them while
// prunes run. Equal contents alive at the same time must be one stored value,
// and nothing alive may be lost from the interners.
TEST(WeightInternTest, ConcurrentInterningKeepsIdentity) {
  constexpr uint32_t kContents = 300;
  constexpr uint32_t kTasks = 40000;
  // Keep one reference per content alive for the whole test.
  std::vector<SharedTokenSet> anchor_sets(kContents);
  std::vector<Weight> anchor_weights(kContents);
  std::vector<Weight> anchor_unions(kContents);
  std::mutex mu;
  std::atomic<uint32_t> mismatches{0};

  tbb::parallel_for(tbb::blocked_range<uint32_t>(0, kTasks, 16), [&](const auto& r) {
    for (uint32_t task = r.begin(); task != r.end(); ++task) {
      const uint32_t c = (task * 7919u) % kContents;
      SharedTokenSet s = shared_rangeset(unique_set(20000 + c));
      // Weights over interned sets, built run by run, then remapped.
      std::vector<WeightRangeEntry> runs = {{c, c + 2, s}, {c + 5, c + 5, s}};
      Weight w = Weight::from_tsid_runs_shared(runs);
      Weight remapped = w.remap_token_sets_preserving_tsid_ranges(
          [&](const SharedTokenSet& t) { return t; });
      if (!remapped.same_stored(w)) mismatches.fetch_add(1);
      // Combine with the neighbour content's weight (memoised union).
      const uint32_t n = (c + 1) % kContents;
      std::vector<WeightRangeEntry> other_runs = {
          {n, n + 2, shared_rangeset(unique_set(20000 + n))}};
      Weight u = w.union_(Weight::from_tsid_runs_shared(other_runs));
      // Short-lived values make the prune trigger fire during the test.
      for (uint32_t k = 0; k < 4; ++k) shared_rangeset(unique_set(900000 + task * 4 + k));
      std::lock_guard lock(mu);
      if (!anchor_sets[c]) {
        anchor_sets[c] = s;
        anchor_weights[c] = w;
        anchor_unions[c] = u;
      } else {
        if (!anchor_unions[c].same_stored(u)) mismatches.fetch_add(1);
        if (anchor_sets[c] != s) mismatches.fetch_add(1);
        if (!anchor_weights[c].same_stored(w)) mismatches.fetch_add(1);
      }
    }
  });
  EXPECT_EQ(mismatches.load(), 0u);
  // Every anchored value is still found by the interners.
  for (uint32_t c = 0; c < kContents; ++c) {
    ASSERT_TRUE(anchor_sets[c]);
    EXPECT_EQ(shared_rangeset(unique_set(20000 + c)), anchor_sets[c]);
    std::vector<WeightRangeEntry> runs = {{c, c + 2, anchor_sets[c]},
                                          {c + 5, c + 5, anchor_sets[c]}};
    EXPECT_TRUE(Weight::from_tsid_runs_shared(runs).same_stored(anchor_weights[c]));
  }
  clear_stale_weights();
  const WeightCacheStats s = weight_cache_stats();
  EXPECT_GE(s.live_token_set_entries, kContents);
  EXPECT_GE(s.live_weight_entries, kContents);
}

}  // namespace
}  // namespace kestrum
