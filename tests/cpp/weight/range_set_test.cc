#include "weight/range_set.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <vector>

namespace kestrum {
namespace {

// Values are drawn from a small window at the bottom and one at the top of the
// u32 domain so that merges, touches and the u32::MAX edge all occur often.
uint32_t draw(std::mt19937& rng) {
  const uint32_t v = rng() % 40;
  return (rng() & 1) ? v : UINT32_MAX - v;
}

std::set<uint32_t> to_set(const RangeSetU32& s) {
  std::set<uint32_t> out;
  for (const U32Range& r : s) {
    for (uint64_t v = r.start; v <= r.end; ++v) out.insert(static_cast<uint32_t>(v));
  }
  return out;
}

// Canonical form: ascending, disjoint, non-touching, exact length.
void expect_canonical(const RangeSetU32& s) {
  uint64_t len = 0;
  for (size_t i = 0; i < s.range_count(); ++i) {
    const U32Range r = s.ranges()[i];
    ASSERT_LE(r.start, r.end);
    if (i > 0) {
      ASSERT_GT(uint64_t{r.start}, uint64_t{s.ranges()[i - 1].end} + 1) << s.debug_string();
    }
    len += r.size();
  }
  EXPECT_EQ(len, s.len());
}

RangeSetU32 random_set(std::mt19937& rng, std::set<uint32_t>* ref) {
  RangeSetU32 s;
  const int n = rng() % 6;
  for (int i = 0; i < n; ++i) {
    uint32_t a = draw(rng), b = draw(rng);
    if (a > b) std::swap(a, b);
    if (uint64_t{b} - a > 50) b = a + static_cast<uint32_t>(rng() % 5);  // keep ranges small
    s.insert(a, b);
    for (uint64_t v = a; v <= b; ++v) ref->insert(static_cast<uint32_t>(v));
  }
  return s;
}

TEST(RangeSetTest, MatchesBruteForceReference) {
  std::mt19937 rng(7);
  for (int iter = 0; iter < 3000; ++iter) {
    std::set<uint32_t> ra, rb;
    const RangeSetU32 a = random_set(rng, &ra);
    const RangeSetU32 b = random_set(rng, &rb);
    expect_canonical(a);
    ASSERT_EQ(to_set(a), ra);

    std::set<uint32_t> u = ra, i, d;
    u.insert(rb.begin(), rb.end());
    for (uint32_t v : ra) (rb.count(v) ? i : d).insert(v);

    const RangeSetU32 su = RangeSetU32::set_union(a, b);
    const RangeSetU32 si = RangeSetU32::set_intersection(a, b);
    const RangeSetU32 sd = RangeSetU32::set_difference(a, b);
    expect_canonical(su);
    expect_canonical(si);
    expect_canonical(sd);
    ASSERT_EQ(to_set(su), u);
    ASSERT_EQ(to_set(si), i);
    ASSERT_EQ(to_set(sd), d) << a.debug_string() << " \\ " << b.debug_string();

    // Lazy answers agree with the built sets.
    const auto fd = RangeSetU32::first_difference_range(a, b);
    ASSERT_EQ(fd.has_value(), !sd.empty());
    if (fd) {
      ASSERT_EQ(*fd, sd.ranges()[0]) << a.debug_string() << " \\ " << b.debug_string();
    }
    const auto fi = RangeSetU32::first_intersection_range(a, b);
    ASSERT_EQ(fi.has_value(), !si.empty());
    if (fi) {
      ASSERT_EQ(*fi, si.ranges()[0]);
    }
    ASSERT_EQ(a.is_subset_of(b), d.empty());
    ASSERT_EQ(a.is_disjoint_from(b), i.empty());

    // Equality is content equality, whatever the insertion order.
    std::vector<uint32_t> values(ra.begin(), ra.end());
    std::shuffle(values.begin(), values.end(), rng);
    ASSERT_EQ(RangeSetU32::from_values(values), a);
    for (uint32_t v : {0u, 5u, 39u, UINT32_MAX, UINT32_MAX - 3}) {
      ASSERT_EQ(a.contains(v), ra.count(v) > 0);
    }
  }
}

TEST(RangeSetTest, ConstructionEdges) {
  EXPECT_TRUE(RangeSetU32(7, 3).empty());
  const RangeSetU32 full(0, UINT32_MAX);
  EXPECT_EQ(full.len(), uint64_t{1} << 32);
  EXPECT_TRUE(RangeSetU32::set_difference(full, full).empty());
  EXPECT_EQ(RangeSetU32::set_difference(full, RangeSetU32(1, UINT32_MAX - 1)).debug_string(),
            "{0..=0, 4294967295..=4294967295}");

  // Touching ranges merge; reversed ranges are dropped.
  const U32Range parts[] = {{5, 9}, {1, 4}, {20, 10}, {UINT32_MAX, UINT32_MAX}};
  const RangeSetU32 s = RangeSetU32::from_ranges(parts);
  EXPECT_EQ(s.debug_string(), "{1..=9, 4294967295..=4294967295}");
  EXPECT_EQ(s.len(), 10u);

  RangeSetU32 t;
  t.insert(10, 20);
  t.insert(30, 40);
  t.insert(21, 29);  // bridges the two
  EXPECT_EQ(t.debug_string(), "{10..=40}");
  t.insert(0, 5);
  EXPECT_EQ(t.debug_string(), "{0..=5, 10..=40}");
}

// Brute-force model of the range map: key -> value for a small window.
TEST(RangeMapTest, InsertMatchesBruteForceAndStaysCanonical) {
  std::mt19937 rng(11);
  for (int iter = 0; iter < 2000; ++iter) {
    RangeMapU32<int> m;
    std::map<uint32_t, int> ref;
    const int n = 1 + rng() % 8;
    for (int k = 0; k < n; ++k) {
      uint32_t a = rng() % 30, b = rng() % 30;
      if (rng() % 5 == 0) {  // exercise the top of the domain
        a = UINT32_MAX - a % 4;
        b = UINT32_MAX - b % 4;
      }
      if (a > b) std::swap(a, b);
      const int v = static_cast<int>(rng() % 3);
      m.insert(a, b, v);
      for (uint64_t t = a; t <= b; ++t) ref[static_cast<uint32_t>(t)] = v;
    }
    // Same function.
    std::map<uint32_t, int> got;
    uint64_t covered = 0;
    for (size_t i = 0; i < m.size(); ++i) {
      const auto& e = m.entries()[i];
      ASSERT_LE(e.start, e.end);
      if (i > 0) {
        const auto& p = m.entries()[i - 1];
        ASSERT_LT(p.end, e.start);
        // Canonical: touching entries carry different values.
        ASSERT_FALSE(p.end + 1 == e.start && p.value == e.value);
      }
      for (uint64_t t = e.start; t <= e.end; ++t) got[static_cast<uint32_t>(t)] = e.value;
      covered += uint64_t{e.end} - e.start + 1;
    }
    ASSERT_EQ(got, ref);
    ASSERT_EQ(m.covered_len(), covered);
    for (uint32_t t : {0u, 7u, 29u, UINT32_MAX, UINT32_MAX - 2}) {
      const auto* e = m.find(t);
      auto it = ref.find(t);
      ASSERT_EQ(e != nullptr, it != ref.end());
      if (e) {
        ASSERT_EQ(e->value, it->second);
      }
    }
  }
}

TEST(RangeMapTest, ReversedRangeIgnoredAndCoverageMergesTouching) {
  RangeMapU32<int> m;
  m.insert(5, 3, 1);
  EXPECT_TRUE(m.empty());
  m.insert(3, 4, 1);
  m.insert(5, 6, 2);
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m.covered_ranges().debug_string(), "{3..=6}");
  m.insert(5, 6, 1);  // same value now: one entry
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(m.covered_len(), 4u);
}

}  // namespace
}  // namespace kestrum
