#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "glr/persistent_hash_map.h"
#include "glr/persistent_ord_map.h"

namespace kestrum::glr {
namespace {

using Ref = std::map<std::uint32_t, std::string>;

// Everything observable about a map, compared with a reference: size, every
// lookup, and iteration (sorted first for the unordered map).
template <class M>
void expect_matches(const M& m, const Ref& ref, bool ordered) {
  ASSERT_EQ(m.size(), ref.size());
  EXPECT_EQ(m.empty(), ref.empty());
  std::vector<std::pair<std::uint32_t, std::string>> seen;
  for (const auto& e : m) seen.emplace_back(e.first, e.second);
  std::vector<std::pair<std::uint32_t, std::string>> via_for_each;
  m.for_each([&](std::uint32_t k, const std::string& v) { via_for_each.emplace_back(k, v); });
  EXPECT_EQ(seen, via_for_each);
  if (!ordered) std::sort(seen.begin(), seen.end());
  std::vector<std::pair<std::uint32_t, std::string>> want(ref.begin(), ref.end());
  EXPECT_EQ(seen, want);
  for (const auto& [k, v] : ref) {
    const std::string* got = m.find(k);
    ASSERT_NE(got, nullptr) << k;
    EXPECT_EQ(*got, v);
  }
}

template <class M>
struct MapTraits;
template <>
struct MapTraits<PersistentHashMap<std::string>> {
  static constexpr bool kOrdered = false;
};
template <>
struct MapTraits<PersistentOrdMap<std::string>> {
  static constexpr bool kOrdered = true;
};

template <class M>
class PersistentMapTest : public ::testing::Test {};
using MapTypes = ::testing::Types<PersistentHashMap<std::string>, PersistentOrdMap<std::string>>;
TYPED_TEST_SUITE(PersistentMapTest, MapTypes);

// Random inserts, replacements, erases and in-place edits over key ranges from
// dense to sparse, checked against std::map; every so often a copy is taken,
// and at the end every copy must still hold what the reference held then.
TYPED_TEST(PersistentMapTest, RandomOperationsMatchReferenceAndCopiesStayIntact) {
  constexpr bool kOrdered = MapTraits<TypeParam>::kOrdered;
  struct Case {
    std::uint32_t key_range;  // 0 means the full u32 range
    int ops;
  };
  for (Case c : {Case{8, 400}, Case{300, 6000}, Case{5000, 20000}, Case{0, 4000}}) {
    SCOPED_TRACE(c.key_range);
    std::mt19937 rng(c.key_range + 17);
    auto key = [&] {
      return c.key_range == 0 ? static_cast<std::uint32_t>(rng()) : rng() % c.key_range;
    };
    std::vector<std::uint32_t> used;
    TypeParam m;
    Ref ref;
    std::vector<std::pair<TypeParam, Ref>> snapshots;
    for (int i = 0; i < c.ops; ++i) {
      int op = static_cast<int>(rng() % 10);
      // Half of the erases and edits aim at keys known to be present.
      std::uint32_t k = (op >= 6 && !used.empty() && rng() % 2) ? used[rng() % used.size()] : key();
      if (op < 6) {
        std::string v = std::to_string(i);
        auto old = m.insert(k, v);
        auto it = ref.find(k);
        ASSERT_EQ(old.has_value(), it != ref.end());
        if (old) {
          EXPECT_EQ(*old, it->second);
        }
        ref[k] = v;
        used.push_back(k);
      } else if (op < 9) {
        auto old = m.erase(k);
        auto it = ref.find(k);
        ASSERT_EQ(old.has_value(), it != ref.end());
        if (old) {
          EXPECT_EQ(*old, it->second);
          ref.erase(it);
        }
      } else {
        std::string* v = m.find_mut(k);
        ASSERT_EQ(v != nullptr, ref.count(k) == 1);
        if (v) {
          *v += "!";
          ref[k] += "!";
        }
      }
      ASSERT_EQ(m.size(), ref.size());
      EXPECT_EQ(m.contains(k), ref.count(k) == 1);
      if (i % 97 == 0) snapshots.emplace_back(m, ref);
      if (i % 1000 == 999) expect_matches(m, ref, kOrdered);
    }
    expect_matches(m, ref, kOrdered);
    for (const auto& [snap, snap_ref] : snapshots) expect_matches(snap, snap_ref, kOrdered);
    // Erasing everything leaves an empty map that works again.
    for (const auto& [k, v] : Ref(ref)) ASSERT_EQ(m.erase(k), v);
    expect_matches(m, {}, kOrdered);
    m.insert(5, "x");
    expect_matches(m, {{5, "x"}}, kOrdered);
  }
}

// A change to either side of a copy never shows in the other; this covers
// insert, replace, erase and find_mut on a structure deep enough to share
// inner nodes.
TYPED_TEST(PersistentMapTest, CopiesAreIndependentBothWays) {
  constexpr bool kOrdered = MapTraits<TypeParam>::kOrdered;
  TypeParam a;
  Ref ra;
  for (std::uint32_t k = 0; k < 2000; ++k) {
    a.insert(k * 7, std::to_string(k));
    ra[k * 7] = std::to_string(k);
  }
  TypeParam b = a;
  EXPECT_TRUE(a.shares_root_with(b));
  Ref rb = ra;

  b.insert(7, "changed");
  rb[7] = "changed";
  b.insert(3, "new");
  rb[3] = "new";
  b.erase(14);
  rb.erase(14);
  *b.find_mut(700) = "edited";
  rb[700] = "edited";

  a.erase(21);
  ra.erase(21);
  *a.find_mut(1400) = "a-edit";
  ra[1400] = "a-edit";
  a.insert(1, "a-new");
  ra[1] = "a-new";

  expect_matches(a, ra, kOrdered);
  expect_matches(b, rb, kOrdered);

  // Moved-from maps are empty and reusable; the moved-to map keeps the entries.
  TypeParam c = std::move(b);
  expect_matches(c, rb, kOrdered);
  expect_matches(b, {}, kOrdered);  // NOLINT(bugprone-use-after-move)
}

TYPED_TEST(PersistentMapTest, AbsentKeysAndEmptyMap) {
  TypeParam m;
  EXPECT_EQ(m.find(0), nullptr);
  EXPECT_EQ(m.find_mut(0), nullptr);
  EXPECT_FALSE(m.erase(0).has_value());
  EXPECT_TRUE(m.begin() == m.end());
  m.insert(0xffffffffu, "max");
  m.insert(0, "zero");
  EXPECT_EQ(m.find(1), nullptr);
  EXPECT_FALSE(m.erase(1).has_value());
  EXPECT_EQ(m.size(), 2u);
  // A failed erase or lookup on a copy does not unshare anything.
  TypeParam copy = m;
  EXPECT_FALSE(copy.erase(1).has_value());
  EXPECT_EQ(copy.find_mut(1), nullptr);
  EXPECT_TRUE(copy.shares_root_with(m));
}

TYPED_TEST(PersistentMapTest, EqualityIgnoresHistory) {
  TypeParam a, b;
  for (std::uint32_t k = 0; k < 300; ++k) a.insert(k, std::to_string(k));
  for (std::uint32_t k = 600; k-- > 0;) b.insert(k, std::to_string(k));
  for (std::uint32_t k = 300; k < 600; ++k) b.erase(k);
  EXPECT_TRUE(a == b);
  b.insert(5, "other");
  EXPECT_FALSE(a == b);
  b.insert(5, "5");
  EXPECT_TRUE(a == b);
  b.erase(299);
  EXPECT_FALSE(a == b);
}

TEST(PersistentOrdMapTest, IteratesAscendingWithFirstAndLast) {
  PersistentOrdMap<int> m;
  EXPECT_EQ(m.first(), nullptr);
  EXPECT_EQ(m.last(), nullptr);
  for (std::uint32_t k : {7u, 3u, 5u}) m.insert(k, static_cast<int>(k) * 10);
  std::vector<std::uint32_t> keys;
  for (const auto& [k, v] : m) {
    keys.push_back(k);
    EXPECT_EQ(v, static_cast<int>(k) * 10);
  }
  EXPECT_EQ(keys, (std::vector<std::uint32_t>{3, 5, 7}));
  EXPECT_EQ(m.first()->first, 3u);
  EXPECT_EQ(m.last()->first, 7u);

  // Across many leaves, after erasing the extremes.
  PersistentOrdMap<int> big;
  std::mt19937 rng(3);
  std::map<std::uint32_t, int> ref;
  for (int i = 0; i < 5000; ++i) {
    std::uint32_t k = rng();
    big.insert(k, i);
    ref[k] = i;
  }
  for (int i = 0; i < 100; ++i) {
    big.erase(ref.begin()->first);
    ref.erase(ref.begin());
    big.erase(ref.rbegin()->first);
    ref.erase(std::prev(ref.end()));
  }
  EXPECT_EQ(big.first()->first, ref.begin()->first);
  EXPECT_EQ(big.last()->first, ref.rbegin()->first);
  EXPECT_TRUE(std::is_sorted(big.begin(), big.end(),
                             [](const auto& x, const auto& y) { return x.first < y.first; }));
}

// The walk that skips shared tree parts must still visit every entry that
// differs from the other map (missing there, or another value object), and
// may skip only entries the other map holds as the very same object.
TEST(PersistentOrdMapTest, WalkOutsideSharedPartsFindsEveryDifference) {
  std::mt19937 rng(2208);
  for (int iter = 0; iter < 300; ++iter) {
    PersistentOrdMap<std::string> base;
    const int n = std::uniform_int_distribution<int>(0, 400)(rng);
    for (int i = 0; i < n; ++i) base.insert(std::uniform_int_distribution<std::uint32_t>(0, 999)(rng), "v");
    PersistentOrdMap<std::string> a = base;
    PersistentOrdMap<std::string> b = iter % 5 == 0 ? PersistentOrdMap<std::string>() : base;
    const int changes = std::uniform_int_distribution<int>(0, 12)(rng);
    for (int i = 0; i < changes; ++i) {
      const std::uint32_t k = std::uniform_int_distribution<std::uint32_t>(0, 999)(rng);
      switch (std::uniform_int_distribution<int>(0, 3)(rng)) {
        case 0: a.insert(k, "a"); break;
        case 1: b.insert(k, "b"); break;
        case 2: a.erase(k); break;
        default: b.erase(k); break;
      }
    }
    std::map<std::uint32_t, const std::string*> visited;
    std::uint32_t last = 0;
    bool first = true;
    a.for_each_not_shared_with(b, [&](std::uint32_t k, const std::string& v) {
      EXPECT_TRUE(first || k > last) << "ascending order";
      first = false;
      last = k;
      visited.emplace(k, &v);
    });
    std::size_t skipped = 0;
    a.for_each([&](std::uint32_t k, const std::string& v) {
      if (visited.count(k) != 0) return;
      ++skipped;
      const std::string* other = b.find(k);
      ASSERT_NE(other, nullptr) << "skipped an entry the other map lacks: " << k;
      EXPECT_EQ(other, &v) << "skipped an entry the other map holds as another object: " << k;
    });
    if (changes <= 2 && iter % 5 != 0 && n > 100) EXPECT_GT(skipped, 0u) << "shared parts were walked";
  }
}

TEST(PersistentHashMapTest, FreshMapsHashDifferently) {
  // The hasher key is random per map: two maps with the same keys almost
  // surely iterate in different orders, while a copy keeps the order.
  std::vector<std::uint32_t> keys;
  for (std::uint32_t k = 0; k < 64; ++k) keys.push_back(k);
  auto order = [](const PersistentHashMap<int>& m) {
    std::vector<std::uint32_t> out;
    for (const auto& e : m) out.push_back(e.first);
    return out;
  };
  PersistentHashMap<int> a, b;
  for (auto k : keys) {
    a.insert(k, 0);
    b.insert(k, 0);
  }
  EXPECT_NE(order(a), order(b));
  PersistentHashMap<int> c = a;
  c.insert(1000, 1);
  c.erase(1000);
  EXPECT_EQ(order(a), order(c));
}

// Copies taken from one shared map are read, changed and dropped on several
// threads at once; each thread must see exactly the original plus its own
// changes. Run under the sanitizer build to catch reference-count races.
TYPED_TEST(PersistentMapTest, ConcurrentCopiesReadAndChangeIndependently) {
  constexpr bool kOrdered = MapTraits<TypeParam>::kOrdered;
  TypeParam base;
  Ref ref;
  for (std::uint32_t k = 0; k < 3000; ++k) {
    base.insert(k * 3, std::to_string(k));
    ref[k * 3] = std::to_string(k);
  }
  const TypeParam& shared = base;
  constexpr int kThreads = 6;
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        TypeParam mine = shared;
        std::uint32_t k = static_cast<std::uint32_t>((t * 20 + round) * 3);
        mine.insert(k, "t");
        mine.erase(k + 3);
        if (*mine.find(k) != "t" || mine.contains(k + 3)) ++failures[t];
        std::size_t n = 0;
        for (const auto& e : shared) n += e.second.empty() ? 0 : 1;
        if (n != ref.size()) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << t;
  expect_matches(base, ref, kOrdered);
}

// Values with reference counts of their own are released exactly once, through
// copies, replacements, erases and node splits and merges.
TYPED_TEST(PersistentMapTest, ValuesAreReleasedExactlyOnce) {
  using Value = std::shared_ptr<int>;
  auto probe = std::make_shared<int>(1);
  {
    using Map = std::conditional_t<MapTraits<TypeParam>::kOrdered, PersistentOrdMap<Value>,
                                   PersistentHashMap<Value>>;
    Map m;
    for (std::uint32_t k = 0; k < 500; ++k) m.insert(k, probe);
    Map copy = m;
    for (std::uint32_t k = 0; k < 500; k += 2) copy.erase(k);
    for (std::uint32_t k = 1; k < 500; k += 4) m.insert(k, nullptr);
    // 375 entries of `m` and 250 of `copy` hold the value; shared nodes hold
    // it once for both maps, so the count lies between.
    EXPECT_LE(probe.use_count(), 1 + 375 + 250);
    EXPECT_GE(probe.use_count(), 1 + 375);
    m.clear();
    EXPECT_EQ(probe.use_count(), 1 + 250);
  }
  EXPECT_EQ(probe.use_count(), 1);
}

}  // namespace
}  // namespace kestrum::glr
