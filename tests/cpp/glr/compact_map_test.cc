#include "glr/compact_map.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum::glr {
namespace {

using Pairs = std::vector<std::pair<std::uint32_t, int>>;

template <class M>
Pairs pairs(const M& m) {
  Pairs out;
  for (const auto& [k, v] : m) out.emplace_back(k, v);
  // for_each must visit the same pairs in the same order as the iterator.
  Pairs via_for_each;
  m.for_each([&](std::uint32_t k, const int& v) { via_for_each.emplace_back(k, v); });
  EXPECT_EQ(out, via_for_each);
  EXPECT_EQ(out.size(), m.size());
  return out;
}

template <class M>
Pairs sorted_pairs(const M& m) {
  Pairs p = pairs(m);
  std::sort(p.begin(), p.end());
  return p;
}

TEST(CompactMap, StaysSmallInInsertionOrderUpToFourKeys) {
  CompactMap<int> m;
  EXPECT_FALSE(m.insert(5, 50));
  EXPECT_FALSE(m.insert(1, 10));
  EXPECT_FALSE(m.insert(3, 30));
  EXPECT_EQ(pairs(m), (Pairs{{5, 50}, {1, 10}, {3, 30}}));
  EXPECT_FALSE(m.insert(9, 90));
  EXPECT_TRUE(m.is_small());

  // Replacing in a full inline map keeps the form and the pair's position.
  EXPECT_EQ(m.insert(1, 11), 10);
  EXPECT_TRUE(m.is_small());
  EXPECT_EQ(pairs(m), (Pairs{{5, 50}, {1, 11}, {3, 30}, {9, 90}}));

  // The fifth distinct key switches to the persistent form.
  EXPECT_FALSE(m.insert(2, 20));
  EXPECT_TRUE(m.is_large());
  EXPECT_EQ(sorted_pairs(m), (Pairs{{1, 11}, {2, 20}, {3, 30}, {5, 50}, {9, 90}}));
  std::vector<std::uint32_t> keys(m.keys().begin(), m.keys().end());
  std::vector<int> values(m.values().begin(), m.values().end());
  ASSERT_EQ(keys.size(), 5u);
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(*m.find(keys[i]), values[i]);

  // Never back to Small, even when erasing below the inline room.
  EXPECT_EQ(m.insert(2, 21), 20);
  EXPECT_EQ(m.erase(2), 21);
  EXPECT_EQ(m.erase(9), 90);
  EXPECT_FALSE(m.erase(9));
  EXPECT_TRUE(m.is_large());
  EXPECT_EQ(sorted_pairs(m), (Pairs{{1, 11}, {3, 30}, {5, 50}}));
}

TEST(CompactMap, SmallEraseMovesTheLastPairForward) {
  CompactMap<int> m;
  m.insert(5, 50);
  m.insert(1, 10);
  m.insert(3, 30);
  EXPECT_EQ(m.erase(5), 50);
  EXPECT_EQ(pairs(m), (Pairs{{3, 30}, {1, 10}}));
  EXPECT_EQ(m.erase(1), 10);
  EXPECT_EQ(pairs(m), (Pairs{{3, 30}}));
  EXPECT_FALSE(m.erase(7));
}

TEST(CompactMap, BuiltFromPairsStaysSmallUntilANewKey) {
  CompactMap<int> m = CompactMap<int>::from_pairs({{6, 0}, {5, 1}, {4, 2}, {3, 3}, {2, 4}, {1, 5}});
  EXPECT_TRUE(m.is_small());
  EXPECT_EQ(pairs(m), (Pairs{{6, 0}, {5, 1}, {4, 2}, {3, 3}, {2, 4}, {1, 5}}));
  EXPECT_EQ(m.insert(4, 20), 2);
  EXPECT_TRUE(m.is_small());
  EXPECT_EQ(*m.find(4), 20);
  EXPECT_FALSE(m.insert(7, 6));
  EXPECT_TRUE(m.is_large());
  EXPECT_EQ(m.size(), 7u);
  EXPECT_EQ(sorted_pairs(m), (Pairs{{1, 5}, {2, 4}, {3, 3}, {4, 20}, {5, 1}, {6, 0}, {7, 6}}));
}

TEST(CompactOrdMap, SmallIsUnsortedLargeIsAscending) {
  CompactOrdMap<int> m;
  m.insert(7, 70);
  m.insert(3, 30);
  EXPECT_TRUE(m.is_small());
  EXPECT_EQ(pairs(m), (Pairs{{7, 70}, {3, 30}}));
  EXPECT_EQ(m.insert(3, 31), 30);
  EXPECT_TRUE(m.is_small());
  m.insert(5, 50);
  EXPECT_TRUE(m.is_large());
  EXPECT_EQ(pairs(m), (Pairs{{3, 31}, {5, 50}, {7, 70}}));
  std::vector<int> values(m.values().begin(), m.values().end());
  EXPECT_EQ(values, (std::vector<int>{31, 50, 70}));
}

TEST(CompactMaps, EqualityComparesRepresentations) {
  CompactMap<int> a, b;
  a.insert(1, 1);
  a.insert(2, 2);
  b.insert(2, 2);
  b.insert(1, 1);
  EXPECT_FALSE(a == b) << "same pairs, different insertion order";
  b.erase(2);
  b.insert(2, 2);
  EXPECT_TRUE(a == b);

  // Small vs Large with the same pairs.
  CompactMap<int> large;
  for (std::uint32_t k = 1; k <= 5; ++k) large.insert(k, static_cast<int>(k));
  large.erase(5);
  large.erase(4);
  large.erase(3);
  EXPECT_TRUE(large.is_large());
  EXPECT_EQ(sorted_pairs(large), sorted_pairs(a));
  EXPECT_FALSE(a == large);

  // Two Large hash maps: equal as maps, whatever the order of building.
  CompactMap<int> x, y;
  for (std::uint32_t k = 0; k < 8; ++k) x.insert(k, static_cast<int>(k));
  for (std::uint32_t k = 8; k-- > 0;) y.insert(k, static_cast<int>(k));
  EXPECT_TRUE(x == y);
  y.insert(3, 33);
  EXPECT_FALSE(x == y);

  CompactOrdMap<int> p, q;
  p.insert(1, 1);
  p.insert(2, 2);
  q.insert(2, 2);
  q.insert(1, 1);
  EXPECT_FALSE(p == q);
  p.insert(3, 3);
  q.insert(3, 3);
  EXPECT_TRUE(p == q) << "Large ordered maps compare in key order";
}

// Copies of a Large map share the tree; a change to either side, by insert,
// erase or through find_mut, must never show in the other.
TEST(CompactMaps, LargeCopiesAreIndependent) {
  CompactMap<int> a;
  for (std::uint32_t k = 0; k < 40; ++k) a.insert(k, static_cast<int>(k));
  CompactMap<int> b = a;
  EXPECT_TRUE(a.shares_root_with(b));
  a.insert(100, 100);
  *a.find_mut(7) = -7;
  a.erase(8);
  EXPECT_EQ(b.size(), 40u);
  EXPECT_EQ(*b.find(7), 7);
  EXPECT_EQ(*b.find(8), 8);
  EXPECT_FALSE(b.contains(100));
  *b.find_mut(9) = -9;
  EXPECT_EQ(*a.find(9), 9);

  CompactOrdMap<int> p;
  for (std::uint32_t k = 0; k < 40; ++k) p.insert(k, static_cast<int>(k));
  CompactOrdMap<int> q = p;
  *q.find_mut(3) = -3;
  q.insert(50, 50);
  EXPECT_EQ(*p.find(3), 3);
  EXPECT_FALSE(p.contains(50));
  EXPECT_EQ(p.size(), 40u);
}

TEST(CompactMaps, DrainEmptiesTheMapAndLeavesCopiesAlone) {
  CompactMap<int> small;
  small.insert(4, 40);
  small.insert(2, 20);
  Pairs got;
  small.drain([&](std::uint32_t k, int&& v) { got.emplace_back(k, v); });
  EXPECT_EQ(got, (Pairs{{4, 40}, {2, 20}}));
  EXPECT_TRUE(small.empty());

  // A tree still shared with a copy is released without a visit: the copy
  // keeps its values; draining the last holder then visits every pair.
  CompactMap<int> large;
  for (std::uint32_t k = 0; k < 20; ++k) large.insert(k, static_cast<int>(k));
  CompactMap<int> copy = large;
  got.clear();
  large.drain([&](std::uint32_t k, int&& v) { got.emplace_back(k, v); });
  EXPECT_TRUE(large.empty());
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(copy.size(), 20u);
  EXPECT_EQ(*copy.find(19), 19);
  copy.drain([&](std::uint32_t k, int&& v) { got.emplace_back(k, v); });
  EXPECT_EQ(got.size(), 20u);

  // Partly shared: the changed copy owns only the path to its change.
  CompactOrdMap<int> p;
  for (std::uint32_t k = 0; k < 200; ++k) p.insert(k, static_cast<int>(k));
  CompactOrdMap<int> q = p;
  q.insert(500, 500);
  got.clear();
  q.drain([&](std::uint32_t k, int&& v) { got.emplace_back(k, v); });
  EXPECT_TRUE(std::count(got.begin(), got.end(), std::pair<std::uint32_t, int>(500, 500)) == 1);
  EXPECT_LT(got.size(), 100u);
  EXPECT_EQ(p.size(), 200u);
  for (std::uint32_t k = 0; k < 200; ++k) ASSERT_EQ(*p.find(k), static_cast<int>(k));
  got.clear();
  p.drain([&](std::uint32_t k, int&& v) { got.emplace_back(k, v); });
  std::sort(got.begin(), got.end());
  ASSERT_EQ(got.size(), 200u);
  for (std::uint32_t k = 0; k < 200; ++k) EXPECT_EQ(got[k], std::pair(k, static_cast<int>(k)));
}

// Random operations against std::map, with snapshots copied along the way
// that must keep their contents.
template <class M>
void run_model(std::uint32_t key_range, std::uint32_t seed) {
  std::mt19937 rng(seed);
  M m;
  std::map<std::uint32_t, int> model;
  std::vector<std::pair<M, std::map<std::uint32_t, int>>> snapshots;
  for (int step = 0; step < 4000; ++step) {
    std::uint32_t k = rng() % key_range;
    int v = static_cast<int>(rng() % 1000);
    switch (rng() % 5) {
      case 0:
      case 1: {
        auto old = m.insert(k, v);
        auto it = model.find(k);
        ASSERT_EQ(old.has_value(), it != model.end());
        if (old) ASSERT_EQ(*old, it->second);
        model[k] = v;
        break;
      }
      case 2: {
        int* p = m.find_mut(k);
        ASSERT_EQ(p != nullptr, model.count(k) == 1);
        if (p != nullptr) {
          *p = v;
          model[k] = v;
        }
        break;
      }
      case 3:
        if constexpr (requires { m.erase(k); }) {
          auto old = m.erase(k);
          ASSERT_EQ(old.has_value(), model.erase(k) == 1);
        }
        break;
      case 4:
        if (snapshots.size() < 30) snapshots.emplace_back(m, model);
        break;
    }
    ASSERT_EQ(m.size(), model.size());
    const int* f = m.find(k);
    ASSERT_EQ(f != nullptr, model.count(k) == 1);
    if (f != nullptr) ASSERT_EQ(*f, model[k]);
  }
  for (const auto& [copy, want] : snapshots) {
    EXPECT_EQ(sorted_pairs(copy), Pairs(want.begin(), want.end()));
  }
}

TEST(CompactMaps, AgreeWithAnOrderedMapModel) {
  run_model<CompactMap<int>>(6, 1);    // hovers around the Small/Large switch
  run_model<CompactMap<int>>(300, 2);  // deep hash trie
  run_model<CompactOrdMap<int>>(3, 3);
  run_model<CompactOrdMap<int>>(300, 4);
}

TEST(CompactOrdMap, LargeIterationStaysAscendingUnderRandomInserts) {
  std::mt19937 rng(9);
  CompactOrdMap<int> m;
  for (int i = 0; i < 500; ++i) m.insert(rng() % 10000, i);
  Pairs p = pairs(m);
  EXPECT_TRUE(std::is_sorted(p.begin(), p.end()));
}

}  // namespace
}  // namespace kestrum::glr
