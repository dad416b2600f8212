// Many threads combine weights at once. Each thread builds the same operand
// weights from the same seed (so interning races on equal contents) and runs
// every operation in its own order, with its own per-thread memos and a
// scoped cache; one thread keeps raising the memo generation. All threads'
// results must equal a single-threaded brute-force reference and, while they
// are all alive, be one stored value per task.
#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include "gtest/gtest.h"
#include "weight/scoped_weight_op_cache.h"
#include "weight/weight_intersection.h"
#include "weight/weight_memo.h"
#include "weight/weight_multiway.h"
#include "weight/token_union.h"
#include "weight_ops_reference.h"

namespace kestrum {
namespace {

using namespace weight_test;

constexpr int kThreads = 8;
constexpr int kCases = 120;
constexpr int kOpsPerCase = 7;

struct Operands {
  Weight a;
  Weight b;
  std::vector<Weight> many;
  std::vector<WeightRangeEntry> overrides;
};

// The same operands on every thread for a given seed.
std::vector<Operands> make_operands(uint64_t seed) {
  RandomWeights gen(seed);
  std::vector<Operands> out;
  for (int i = 0; i < kCases; ++i) {
    Operands o;
    o.a = gen.weight(7);
    o.b = gen.weight(7);
    for (int k = 0; k < 9; ++k) o.many.push_back(gen.weight(5));
    uint32_t t = gen.uniform(0, 10);
    for (int k = 0; k < 3 && t < 48; ++k) {
      const uint32_t end = std::min<uint32_t>(47, t + gen.uniform(0, 5));
      o.overrides.push_back(WeightRangeEntry{t, end, gen.pooled_or_fresh()});
      t = end + 2 + gen.uniform(0, 5);
    }
    out.push_back(std::move(o));
  }
  return out;
}

Weight run_op(const Operands& o, int op, ScopedWeightOpCache& scoped) {
  switch (op) {
    case 0: return o.a.union_(o.b);
    case 1: return o.a.intersection(o.b);
    case 2: return o.a.difference(o.b);
    case 3: return Weight::union_all(o.many);
    case 4: return scoped.union_all(o.many);
    case 5: return o.a.with_sparse_tsid_range_overrides_intersection(o.overrides, o.b);
    default: return scoped.intersection(o.a.union_(o.b), o.b.intersection_with_index(o.a.intersection_index()));
  }
}

Pairs reference(const Operands& o, int op) {
  const Pairs pa = pairs_of(o.a);
  const Pairs pb = pairs_of(o.b);
  switch (op) {
    case 0: return set_union(pa, pb);
    case 1: return set_intersection(pa, pb);
    case 2: return set_difference(pa, pb);
    case 3:
    case 4: {
      Pairs u;
      for (const Weight& w : o.many) u = set_union(u, pairs_of(w));
      return u;
    }
    case 5: {
      if (o.a.is_empty()) return {};
      Pairs p;
      for (const Pair& x : pa) {
        bool replaced = false;
        for (const WeightRangeEntry& r : o.overrides) replaced |= r.start <= x.first && x.first <= r.end;
        if (!replaced) p.insert(x);
      }
      for (const WeightRangeEntry& r : o.overrides) {
        for (uint32_t t = r.start; t <= r.end; ++t) {
          for (const U32Range& g : r.tokens->ranges()) {
            for (uint32_t k = g.start; k <= g.end; ++k) p.emplace(t, k);
          }
        }
      }
      return set_intersection(p, pb);
    }
    default: return set_intersection(set_union(pa, pb), set_intersection(pa, pb));
  }
}

TEST(WeightConcurrencyTest, ThreadsAgreeWithReferenceAndShareStoredResults) {
  for (uint64_t seed : {101u, 202u}) {
    std::vector<std::vector<Weight>> results(kThreads);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int th = 0; th < kThreads; ++th) {
      threads.emplace_back([&, th] {
        while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
        const std::vector<Operands> ops = make_operands(seed);
        ScopedWeightOpCache scoped;
        std::vector<Weight> out(kCases * kOpsPerCase);
        std::vector<int> order(kCases * kOpsPerCase);
        for (size_t k = 0; k < order.size(); ++k) order[k] = static_cast<int>(k);
        std::mt19937 shuffle_rng(static_cast<uint32_t>(th));
        std::shuffle(order.begin(), order.end(), shuffle_rng);
        // Each thread visits the cases in its own order, twice (the second
        // pass hits memos and the scoped cache).
        for (int pass = 0; pass < 2; ++pass) {
          for (int n = 0; n < kCases * kOpsPerCase; ++n) {
            const int idx = order[n];
            const Weight w = run_op(ops[idx / kOpsPerCase], idx % kOpsPerCase, scoped);
            if (pass == 0) {
              out[idx] = w;
            } else if (!w.same_stored(out[idx])) {
              ADD_FAILURE() << "thread " << th << " task " << idx << ": repeat gave another value";
            }
            if (th == 0 && n % 97 == 0) clear_weight_op_caches();
          }
        }
        results[th] = std::move(out);
      });
    }
    go.store(true, std::memory_order_release);
    for (std::thread& t : threads) t.join();

    const std::vector<Operands> ops = make_operands(seed);
    for (int idx = 0; idx < kCases * kOpsPerCase; ++idx) {
      const Pairs want = reference(ops[idx / kOpsPerCase], idx % kOpsPerCase);
      expect_weight_is(results[0][idx], want, "task " + std::to_string(idx));
      for (int th = 1; th < kThreads; ++th) {
        EXPECT_TRUE(results[th][idx].same_stored(results[0][idx]))
            << "task " << idx << ": thread " << th << " holds another stored value";
      }
    }
  }
}

// Token-set operations race on equal inputs: one interned result per pair.
TEST(WeightConcurrencyTest, TokenSetResultsAreInternedOnce) {
  constexpr int kSets = 40;
  std::vector<std::vector<SharedTokenSet>> unions(kThreads), meets(kThreads);
  std::vector<std::thread> threads;
  for (int th = 0; th < kThreads; ++th) {
    threads.emplace_back([&, th] {
      RandomWeights gen(303, 8, 64);
      std::vector<SharedTokenSet> sets;
      for (int i = 0; i < kSets; ++i) sets.push_back(gen.random_set());
      for (int i = 0; i < kSets; ++i) {
        const SharedTokenSet& s = sets[i];
        const SharedTokenSet& t = sets[(i * 7 + 3) % kSets];
        unions[th].push_back(shared_token_union(s, t));
        auto m = shared_token_intersection(s, t);
        meets[th].push_back(m ? *m : EMPTY_RANGESET());
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int th = 1; th < kThreads; ++th) {
    for (int i = 0; i < kSets; ++i) {
      EXPECT_EQ(unions[th][i], unions[0][i]) << i;
      EXPECT_EQ(meets[th][i], meets[0][i]) << i;
    }
  }
}

}  // namespace
}  // namespace kestrum
