// Test support for the weight set operations: a brute-force model of a weight
// as an explicit set of (TSID, token) pairs, conversions both ways, small
// constructors for literal weights, and a generator of random weights whose
// runs share interned token sets (as real weights do).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "weight/weight.h"
#include "weight/weight_builder.h"
#include "weight/weight_intern.h"

namespace kestrum::weight_test {

using Pair = std::pair<uint32_t, uint32_t>;  // (TSID, token)
using Pairs = std::set<Pair>;

inline constexpr uint32_t M = UINT32_MAX;

// Interned token set of the given ranges.
inline SharedTokenSet ranges(std::initializer_list<U32Range> rs) {
  return shared_rangeset(RangeSetU32::from_ranges(std::vector<U32Range>(rs)));
}
// Interned token set of the given values.
inline SharedTokenSet toks(std::initializer_list<uint32_t> values) {
  return shared_rangeset(RangeSetU32::from_values(std::vector<uint32_t>(values)));
}

struct Run {
  uint32_t start;
  uint32_t end;
  SharedTokenSet tokens;
};
// A weight from runs (ascending, disjoint), built like the operations build.
inline Weight runs(std::initializer_list<Run> rs) {
  CompactRangeBuilder b;
  for (const Run& r : rs) b.push(r.start, r.end, r.tokens);
  return b.finish();
}

// The pairs of a non-full weight. Only for weights over small domains.
inline Pairs pairs_of(const Weight& w) {
  EXPECT_FALSE(w.is_full()) << "the full weight has no explicit pair set";
  Pairs out;
  for (const WeightMapEntry& e : w.range_entries()) {
    for (uint64_t t = e.start; t <= e.end; ++t) {
      for (const U32Range& r : e.value->ranges()) {
        for (uint64_t k = r.start; k <= r.end; ++k) {
          out.emplace(static_cast<uint32_t>(t), static_cast<uint32_t>(k));
        }
      }
    }
  }
  return out;
}

// The canonical interned weight of a pair set.
inline Weight weight_of(const Pairs& pairs) {
  std::map<uint32_t, std::vector<uint32_t>> per_tsid;
  for (const auto& [t, k] : pairs) per_tsid[t].push_back(k);
  std::vector<TsidTokenSet> items;
  for (auto& [t, ks] : per_tsid) items.push_back(TsidTokenSet{t, RangeSetU32::from_values(ks)});
  return Weight::from_per_tsid_token_sets(items);
}

inline Pairs set_union(const Pairs& a, const Pairs& b) {
  Pairs out = a;
  out.insert(b.begin(), b.end());
  return out;
}
inline Pairs set_intersection(const Pairs& a, const Pairs& b) {
  Pairs out;
  for (const Pair& p : a) {
    if (b.count(p)) out.insert(p);
  }
  return out;
}
inline Pairs set_difference(const Pairs& a, const Pairs& b) {
  Pairs out;
  for (const Pair& p : a) {
    if (!b.count(p)) out.insert(p);
  }
  return out;
}

// Checks the representation invariants: ascending, disjoint, no touching
// runs with equal sets, no empty sets, TSID u32::MAX unused.
inline void expect_canonical(const Weight& w) {
  const auto es = w.range_entries();
  for (size_t i = 0; i < es.size(); ++i) {
    ASSERT_LE(es[i].start, es[i].end);
    ASSERT_TRUE(es[i].value && !es[i].value->empty()) << w.debug_string();
    if (!w.is_full()) {
      ASSERT_NE(es[i].end, M) << w.debug_string();
    }
    if (i > 0) {
      ASSERT_LT(es[i - 1].end, es[i].start) << w.debug_string();
      if (es[i - 1].end + 1 == es[i].start) {
        ASSERT_FALSE(same_shared_token_set(es[i - 1].value, es[i].value))
            << "touching runs with equal sets in " << w.debug_string();
      }
    }
  }
}

// `got` is the canonical, interned weight of `want`: equal in content and the
// very stored map the interner hands out for that content.
inline void expect_weight_is(const Weight& got, const Pairs& want, const std::string& what) {
  expect_canonical(got);
  const Weight ref = weight_of(want);
  EXPECT_EQ(got, ref) << what << "\n got  " << got.debug_string() << "\n want "
                      << ref.debug_string();
  EXPECT_TRUE(got.same_stored(ref)) << what << ": equal result not interned to one map";
}

// Random weights over TSIDs [0, tsid_domain) and tokens [0, token_domain),
// drawing most runs' sets from a small pool of interned sets so that runs and
// weights share identities.
class RandomWeights {
 public:
  explicit RandomWeights(uint64_t seed, uint32_t tsid_domain = 48, uint32_t token_domain = 16)
      : rng_(seed), tsids_(tsid_domain), tokens_(token_domain) {
    for (int i = 0; i < 8; ++i) pool_.push_back(random_set());
  }

  SharedTokenSet random_set() {
    RangeSetU32 s;
    const int n = 1 + uniform(0, 3);
    for (int i = 0; i < n; ++i) {
      const uint32_t a = uniform(0, tokens_ - 1);
      const uint32_t len = uniform(0, 5);
      s.insert(a, std::min(tokens_ - 1, a + len));
    }
    return shared_rangeset(std::move(s));
  }

  SharedTokenSet pooled_or_fresh() {
    if (uniform(0, 4) == 0) return random_set();
    return pool_[uniform(0, static_cast<uint32_t>(pool_.size()) - 1)];
  }

  // A weight with up to `max_runs` runs; may be empty.
  Weight weight(int max_runs = 6) {
    CompactRangeBuilder b;
    const int n = uniform(0, static_cast<uint32_t>(max_runs));
    uint32_t t = uniform(0, 6);
    for (int i = 0; i < n && t < tsids_; ++i) {
      const uint32_t len = uniform(0, 7);
      const uint32_t end = std::min(tsids_ - 1, t + len);
      b.push(t, end, pooled_or_fresh());
      t = end + 1 + uniform(0, 3);
    }
    return b.finish();
  }

  // A weight with one run covering a single TSID.
  Weight point() {
    const uint32_t t = uniform(0, tsids_ - 1);
    CompactRangeBuilder b;
    b.push(t, t, pooled_or_fresh());
    return b.finish();
  }

  uint32_t uniform(uint32_t lo, uint32_t hi) {
    return std::uniform_int_distribution<uint32_t>(lo, hi)(rng_);
  }
  std::mt19937_64& rng() { return rng_; }

 private:
  std::mt19937_64 rng_;
  uint32_t tsids_;
  uint32_t tokens_;
  std::vector<SharedTokenSet> pool_;
};

}  // namespace kestrum::weight_test
