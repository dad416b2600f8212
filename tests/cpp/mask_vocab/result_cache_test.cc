// The result cache's storage: slot limits and caps, payload forms, the
// probation rule, first-mask-stays, round-robin replacement with its hash
// lists, the key-bytes bound, and concurrent use.
#include "mask_vocab/result_cache.h"

#include <atomic>
#include <cstdint>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "base/invariant.h"
#include "mask_vocab/dynamic_mask_vocab.h"

namespace kestrum::mask_vocab {
namespace {

using Words = std::vector<std::uint32_t>;

// A key standing for state `n` (one entry, one path).
DynamicMaskStateKey key(std::uint32_t n, std::size_t path_len = 1) {
  DynamicMaskStateEntry e;
  e.key.kind = DynamicMaskLexerStateKey::Kind::Exact;
  e.key.a = n;
  e.paths.push_back(DynamicMaskStatePath{std::vector<std::uint32_t>(path_len, n), {}});
  return {e};
}

auto matcher(std::uint32_t n) {
  return [n](const DynamicMaskStateKey& k) { return k == key(n, k[0].paths[0].parser_states.size()); };
}

std::vector<std::uint32_t> words_with(std::size_t count, std::size_t nonzero, std::uint32_t value = 1) {
  std::vector<std::uint32_t> w(count, 0u);
  for (std::size_t i = 0; i < nonzero; ++i) w[i] = value;
  return w;
}

TEST(DynamicMaskCacheStorage, SlotLimitFollowsBudgetAndCap) {
  struct Case {
    std::optional<std::uint64_t> cap;
    std::size_t words;
    std::uint64_t limit;
  } cases[] = {
      {std::nullopt, 0, 4096},      {std::nullopt, 2048, 4096}, {std::nullopt, 100000, 83},
      {std::nullopt, 1000000, 64},  {0, 10, 1},                 {10000, 10, 4096},
      {100, 10, 100},               {100, 1000000, 64},
  };
  for (const Case& c : cases) {
    DynamicMaskCache cache;
    if (c.cap) cache.set_entry_cap(*c.cap);
    EXPECT_EQ(cache.slot_limit(c.words), c.limit) << "words " << c.words;
  }
}

TEST(DynamicMaskCacheStorage, BudgetVariableRule) {
  struct Case {
    const char* raw;
    std::uint64_t mib;
  } cases[] = {{nullptr, 32}, {"", 32}, {"0", 32}, {"65", 32}, {"-8", 32}, {" 8", 32},
               {"8 ", 32},    {"+8", 8}, {"64", 64}, {"1", 1},  {"99999999999999999999999", 32}};
  for (const Case& c : cases) EXPECT_EQ(dynamic_mask_cache_budget_mib_rule(c.raw), c.mib) << (c.raw ? c.raw : "unset");
}

// Payload forms for a mask of 10 words (40 bytes) against an all-tokens
// mask whose first `all_ones` words are all ones.
TEST(DynamicMaskCacheStorage, PayloadFormByCost) {
  enum Form { kDense, kZero, kAll };
  struct Case {
    const char* what;
    std::vector<std::uint32_t> mask;
    std::size_t all_ones;
    Form form;
  } cases[] = {
      {"4 non-zero words", words_with(10, 4), 10, kZero},
      {"5 non-zero, 10 differing", words_with(10, 5), 10, kDense},
      {"5 non-zero, 4 differing", words_with(10, 5, ~0u), 9, kAll},
      {"nothing differs from all tokens", std::vector<std::uint32_t>(10, ~0u), 10, kAll},
      {"equal counts pick zero form", words_with(10, 2), 0, kZero},
      {"empty mask", {}, 0, kDense},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint32_t> all(c.all_ones, ~0u);
    const DynamicMaskCachePayload p = dynamic_mask_cache_payload(c.mask, all);
    EXPECT_EQ(p.form.index(), c.form == kDense ? 1u : c.form == kZero ? 2u : 3u);
    EXPECT_TRUE(payload_equals(p, c.mask, all));
    // Round trip through a cache.
    DynamicMaskCache cache;
    cache.cache_mask(key(1), 1, c.mask, false, all);
    std::vector<std::uint32_t> out(c.mask.size(), 0x5Au);
    ASSERT_TRUE(cache.copy_cached_mask_with_predicate(1, matcher(1), out, all));
    EXPECT_EQ(out, c.mask);
  }
}

TEST(DynamicMaskCacheStorage, CopiesRefuseDestinationsOfOtherLength) {
  DynamicMaskCache cache;
  const std::vector<std::uint32_t> all;
  std::vector<std::uint32_t> dense(10);
  for (std::uint32_t i = 0; i < 10; ++i) dense[i] = i + 1;
  cache.cache_mask(key(1), 7, dense, false, all);
  std::vector<std::uint32_t> sparse(10, 0u);
  sparse[8] = 3;
  cache.cache_mask(key(2), 7, sparse, false, all);  // same hash: one list of two
  std::vector<std::uint32_t> out9(9), out10(10), out20(20, 9u);
  EXPECT_FALSE(cache.copy_cached_mask_with_predicate(7, matcher(1), out9, all));
  EXPECT_TRUE(cache.copy_cached_mask_with_predicate(7, matcher(1), out10, all));
  EXPECT_EQ(out10, dense);
  EXPECT_TRUE(cache.copy_cached_mask_with_predicate(7, matcher(2), out9, all));  // its one pair (index 8) fits
  std::vector<std::uint32_t> out8(8);
  EXPECT_FALSE(cache.copy_cached_mask_with_predicate(7, matcher(2), out8, all));
  EXPECT_TRUE(cache.copy_cached_mask_with_predicate(7, matcher(2), out20, all));  // sparse: any length that holds it
  EXPECT_EQ(out20[8], 3u);
  EXPECT_EQ(out20[19], 0u);
  EXPECT_FALSE(cache.copy_cached_mask_with_predicate(7, matcher(3), out10, all));
  EXPECT_FALSE(cache.copy_cached_mask_with_predicate(8, matcher(1), out10, all));
  // An empty mask is stored dense and copies only into an empty destination.
  cache.cache_mask(key(4), 9, Words{}, true, all);
  std::vector<std::uint32_t> none;
  EXPECT_TRUE(cache.copy_cached_mask_with_predicate(9, matcher(4), none, all));
  EXPECT_FALSE(cache.copy_cached_mask_with_predicate(9, matcher(4), out10, all));
}

TEST(DynamicMaskCacheStorage, CheapMasksWaitForASecondOffer) {
  const std::vector<std::uint32_t> all;
  const std::vector<std::uint32_t> busy = words_with(100, 33);
  DynamicMaskCache cache;
  cache.cache_mask(key(1), 1, busy, true, all);
  std::vector<std::uint32_t> out(100);
  EXPECT_FALSE(cache.copy_cached_mask_with_predicate(1, matcher(1), out, all));
  EXPECT_FALSE(cache.has_cached_mask_with_predicate(1, matcher(1)));
  cache.cache_mask(key(1), 1, busy, true, all);
  EXPECT_TRUE(cache.has_cached_mask_with_predicate(1, matcher(1)));
  ASSERT_TRUE(cache.copy_cached_mask_with_predicate(1, matcher(1), out, all));
  EXPECT_EQ(out, busy);
  EXPECT_EQ(cache.occupied_count(), 1u);
  // 32 non-zero words, or cheap false, are stored at once.
  cache.cache_mask(key(2), 2, words_with(100, 32), true, all);
  EXPECT_TRUE(cache.has_cached_mask_with_predicate(2, matcher(2)));
  cache.cache_mask(key(3), 3, words_with(100, 90, 5), false, all);
  EXPECT_TRUE(cache.has_cached_mask_with_predicate(3, matcher(3)));
}

TEST(DynamicMaskCacheStorage, FirstKeptMaskStays) {
  const std::vector<std::uint32_t> all;
  DynamicMaskCache cache;
  cache.cache_mask(key(1), 1, Words{1, 2, 3}, false, all);
  cache.cache_mask(key(1), 1, Words{4, 5, 6}, false, all);
  std::vector<std::uint32_t> out(3);
  ASSERT_TRUE(cache.copy_cached_mask_with_predicate(1, matcher(1), out, all));
  EXPECT_EQ(out, (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(cache.occupied_count(), 1u);
}

TEST(DynamicMaskCacheStorage, FullCacheReplacesRoundRobin) {
  const std::vector<std::uint32_t> all;
  DynamicMaskCache cache;
  cache.set_entry_cap(3);
  // Slots 0..2: hashes 10, 10, 11.
  cache.cache_mask(key(0), 10, Words{0}, false, all);
  cache.cache_mask(key(1), 10, Words{1}, false, all);
  cache.cache_mask(key(2), 11, Words{2}, false, all);
  EXPECT_EQ(cache.listed_hash_count(), 2u);
  EXPECT_EQ(cache.next_slot(), 0u);
  // Replaces slot 0 (hash 10 keeps slot 1), then slot 1 (hash 10 gone),
  // then slot 2 (hash 11 gone).
  cache.cache_mask(key(3), 12, Words{3}, false, all);
  std::vector<std::uint32_t> out(1);
  EXPECT_FALSE(cache.copy_cached_mask_with_predicate(10, matcher(0), out, all));
  EXPECT_TRUE(cache.copy_cached_mask_with_predicate(10, matcher(1), out, all));
  EXPECT_EQ(cache.next_slot(), 1u);
  cache.cache_mask(key(4), 12, Words{4}, false, all);
  EXPECT_FALSE(cache.has_cached_mask_with_predicate(10, matcher(1)));
  cache.cache_mask(key(5), 13, Words{5}, false, all);
  EXPECT_EQ(cache.next_slot(), 0u);
  EXPECT_EQ(cache.slot_count(), 3u);
  EXPECT_EQ(cache.listed_hash_count(), 2u);  // 12 (two slots) and 13
  for (std::uint32_t n : {3u, 4u}) {
    ASSERT_TRUE(cache.copy_cached_mask_with_predicate(12, matcher(n), out, all));
    EXPECT_EQ(out[0], n);
  }
}

TEST(DynamicMaskCacheStorage, CapOnlyWhileEmpty) {
  DynamicMaskVocab v = DynamicMaskVocab::with_mask_cache_entry_cap(DynamicMaskVocab(), 64);
  EXPECT_EQ(v.mask_cache->entry_cap(), 64u);
  v.cache_mask(key(1), 1, Words{1}, false);
  EXPECT_THROW(v.mask_cache->set_entry_cap(5), InternalInvariantViolation);
  // Copies share the cache; a new record has its own.
  const DynamicMaskVocab copy = v;
  EXPECT_TRUE(copy.has_cached_mask_with_predicate(1, matcher(1)));
  EXPECT_FALSE(DynamicMaskVocab::fresh_runtime_instance(v).has_cached_mask_with_predicate(1, matcher(1)));
}

// Keys are charged against the budget: keys of 1 MiB each keep at most 32
// in the default 32 MiB, however many slots the (tiny) masks would allow.
TEST(DynamicMaskCacheStorage, KeyBytesStayWithinTheBudget) {
  const std::vector<std::uint32_t> all;
  DynamicMaskCache cache;
  const std::uint64_t budget = dynamic_mask_cache_budget_mib() * 1048576;
  for (std::uint32_t n = 0; n < 100; ++n) {
    cache.cache_mask(key(n, 1 << 18), n, Words{n}, false, all);
    ASSERT_LE(cache.key_bytes(), budget);
    EXPECT_TRUE(cache.has_cached_mask_with_predicate(n, matcher(n)));  // the newest always stays
  }
  EXPECT_LT(cache.occupied_count(), 40u);
  EXPECT_GT(cache.occupied_count(), 20u);
  // A single key beyond the budget is not kept.
  cache.cache_mask(key(500, budget / 4 + 1), 500, Words{1}, false, all);
  EXPECT_FALSE(cache.has_cached_mask_with_predicate(500, matcher(500)));
}

// Eight threads store and copy masks derived from their keys in one
// cache of 64 slots (so slots are recycled under contention); every copy
// that succeeds returns the mask of the key it asked for.
TEST(DynamicMaskCacheStorage, ConcurrentUseNeverMixesEntries) {
  const std::vector<std::uint32_t> all(4, ~0u);
  DynamicMaskCache cache;
  cache.set_entry_cap(64);
  auto mask_of = [](std::uint32_t n) {
    return std::vector<std::uint32_t>{n, n * 3u, n % 5 == 0 ? ~0u : 0u, n ^ 0xFFu};
  };
  std::atomic<int> wrong{0}, hits{0};
  std::vector<std::thread> threads;
  for (std::uint32_t t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      std::vector<std::uint32_t> out(4);
      for (std::uint32_t i = 0; i < 4000; ++i) {
        const std::uint32_t n = (i * 7 + t * 13) % 200;
        const std::uint64_t hash = n % 16;  // many keys per hash list
        if (cache.copy_cached_mask_with_predicate(hash, matcher(n), out, all)) {
          ++hits;
          if (out != mask_of(n)) ++wrong;
        } else {
          cache.cache_mask(key(n), hash, mask_of(n), (i & 1) != 0, all);
        }
      }
    });
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(hits.load(), 0);
  EXPECT_LE(cache.slot_count(), 64u);
}

}  // namespace
}  // namespace kestrum::mask_vocab
