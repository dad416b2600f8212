#include "vocab/compressed_state_set.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "base/invariant.h"
#include "vocab/sparse_state_set.h"

namespace kestrum {
namespace {

using ::testing::ElementsAre;
using Pair = CompressedStateSet::Pair;

std::vector<std::uint32_t> states(const CompressedStateSet& c) {
  std::vector<std::uint32_t> out;
  c.for_each_state([&](std::uint32_t s) { out.push_back(s); });
  return out;
}

// The hash recomputed from the definition, independent of build order.
std::uint64_t reference_hash(const std::set<std::uint32_t>& ref) {
  std::map<std::uint32_t, std::uint64_t> words;
  for (std::uint32_t s : ref) words[s / 64] |= std::uint64_t{1} << (s % 64);
  std::uint64_t h = 0;
  for (auto [w, bits] : words)
    h ^= (std::uint64_t{w} * 0x517cc1b727220a95ULL) ^ (bits * 0x9e3779b97f4a7c15ULL);
  return h;
}

TEST(SparseStateSetTest, TracksTouchedWordsInOrder) {
  SparseStateSet s(200);
  EXPECT_EQ(s.word_count(), 4u);
  EXPECT_TRUE(s.is_empty());
  s.insert(130);
  s.insert(5);
  s.insert(131);  // word 2 already touched
  s.or_word(3, 0);  // no bits: not touched
  s.or_word(1, 0x10);
  EXPECT_THAT(s.touched(), ElementsAre(2u, 0u, 1u));
  EXPECT_TRUE(s.contains(130));
  EXPECT_FALSE(s.contains(132));
  EXPECT_FALSE(s.contains(1000));
  EXPECT_EQ(s.count_ones(), 4u);
  s.clear();
  EXPECT_TRUE(s.is_empty());
  EXPECT_EQ(s.count_ones(), 0u);
  for (std::uint64_t w : s.words()) EXPECT_EQ(w, 0u);
  EXPECT_THROW(s.insert(256), InternalInvariantViolation);
  EXPECT_THROW(s.or_word(4, 1), InternalInvariantViolation);
}

TEST(CompressedStateSetTest, SortedPairsAndHashFromSparse) {
  SparseStateSet acc(300);
  acc.insert(260);
  acc.insert(3);
  acc.insert(70);
  const CompressedStateSet c = CompressedStateSet::from_sparse(acc);
  EXPECT_THAT(c.pairs(), ElementsAre(Pair{0, 8}, Pair{1, 64}, Pair{4, 16}));
  EXPECT_EQ(c.hash(), reference_hash({3, 70, 260}));
  EXPECT_THAT(states(c), ElementsAre(3u, 70u, 260u));
  EXPECT_EQ(c.count_ones(), 3u);
  EXPECT_TRUE(c.contains(70));
  EXPECT_FALSE(c.contains(71));
  EXPECT_FALSE(c.contains(5000));
  EXPECT_TRUE(CompressedStateSet().is_empty());
  EXPECT_EQ(CompressedStateSet().hash(), 0u);
}

TEST(CompressedStateSetTest, MaskDropsWordsThatBecomeZero) {
  SparseStateSet acc(256);
  acc.insert(1);
  acc.insert(65);
  acc.insert(200);
  const std::uint64_t mask[] = {~std::uint64_t{0}, 0, ~std::uint64_t{0}};  // word 3 missing
  const CompressedStateSet c = CompressedStateSet::from_sparse_masked(acc, mask);
  EXPECT_THAT(states(c), ElementsAre(1u));
  EXPECT_EQ(c.pair_count(), 1u);
  EXPECT_EQ(c.hash(), reference_hash({1}));
}

// Equal state sets built along different paths give equal keys, and the
// keys work in a hash map.
TEST(CompressedStateSetTest, RandomBuildsAgreeWithReference) {
  std::mt19937 rng(11);
  const std::uint32_t domain = 700;
  SparseStateSet acc(domain);
  CompressedStateSet reused;
  absl::flat_hash_map<CompressedStateSet, std::set<std::uint32_t>> table;
  for (int round = 0; round < 400; ++round) {
    std::set<std::uint32_t> ref;
    std::vector<std::uint32_t> order;
    const int n = static_cast<int>(rng() % 12);
    // Few distinct sets so that the table sees repeats.
    for (int i = 0; i < n; ++i) order.push_back(rng() % (round % 3 == 0 ? domain : 130));
    std::shuffle(order.begin(), order.end(), rng);
    for (std::uint32_t s : order) {
      ref.insert(s);
      acc.insert(s);
    }
    const CompressedStateSet a = CompressedStateSet::from_sparse(acc);
    reused.reuse_from_sparse(acc);
    std::reverse(order.begin(), order.end());
    const CompressedStateSet b = CompressedStateSet::from_states(order);
    std::vector<Pair> loose;
    for (std::uint32_t s : order) loose.push_back(Pair{s / 64, std::uint64_t{1} << (s % 64)});
    loose.push_back(Pair{9, 0});  // a zero word is dropped
    const CompressedStateSet c = CompressedStateSet::from_pairs(loose);
    acc.clear();

    ASSERT_EQ(states(a), std::vector<std::uint32_t>(ref.begin(), ref.end()));
    EXPECT_EQ(a.hash(), reference_hash(ref));
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, c);
    EXPECT_EQ(a, reused);
    for (std::size_t i = 1; i < a.pairs().size(); ++i)
      EXPECT_LT(a.pairs()[i - 1].index, a.pairs()[i].index);
    for (const Pair& p : a.pairs()) EXPECT_NE(p.bits, 0u);
    auto [it, inserted] = table.try_emplace(a, ref);
    EXPECT_EQ(it->second, ref);  // a key hit means the same set
  }
  EXPECT_LT(table.size(), 400u);
}

}  // namespace
}  // namespace kestrum
