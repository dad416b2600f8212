// Weight set operations on weights of realistic shape: a few hundred TSID
// runs each, token sets over a 128k-token vocabulary drawn from a shared pool
// (runs of real weights share interned sets), operands overlapping in part.
//
// The *Uncached cases measure the merges themselves (token-set unions and
// intersections still use their per-thread memo, as in real use); the
// memoised entry points are measured on repeated pairs. Memos hold results
// weakly, so each case keeps its latest results alive, as callers that store
// weights in automata do; otherwise every memo entry would be dead.
#include <random>
#include <vector>

#include "benchmark/benchmark.h"
#include "weight/token_union.h"
#include "weight/weight.h"
#include "weight/weight_builder.h"
#include "weight/weight_intern.h"
#include "weight/weight_intersection.h"
#include "weight/weight_multiway.h"

namespace kestrum {
namespace {

constexpr uint32_t kTokens = 128 * 1024;

struct Fixture {
  std::vector<SharedTokenSet> pool;
  std::vector<Weight> weights;

  explicit Fixture(int runs_per_weight, int count = 64, uint64_t seed = 7) {
    std::mt19937_64 rng(seed);
    auto uni = [&](uint32_t lo, uint32_t hi) {
      return std::uniform_int_distribution<uint32_t>(lo, hi)(rng);
    };
    for (int i = 0; i < 48; ++i) {
      RangeSetU32 s;
      const int n = 4 + static_cast<int>(uni(0, 60));
      for (int k = 0; k < n; ++k) {
        const uint32_t a = uni(0, kTokens - 1);
        s.insert(a, std::min(kTokens - 1, a + uni(0, 2000)));
      }
      pool.push_back(shared_rangeset(std::move(s)));
    }
    for (int w = 0; w < count; ++w) {
      CompactRangeBuilder b;
      uint32_t t = uni(0, 50);
      for (int r = 0; r < runs_per_weight; ++r) {
        const uint32_t end = t + uni(0, 12);
        b.push(t, end, pool[uni(0, static_cast<uint32_t>(pool.size()) - 1)]);
        t = end + 1 + uni(0, 8);
      }
      weights.push_back(b.finish());
    }
  }
};

const Fixture& fixture() {
  static const Fixture* f = new Fixture(300);
  return *f;
}
size_t ws_count() { return fixture().weights.size(); }

void BM_UnionUncached(benchmark::State& state) {
  const auto& ws = fixture().weights;
  size_t i = 0;
  std::vector<Weight> keep(ws_count());
  for (auto _ : state) {
    const Weight& a = ws[i % ws.size()];
    const Weight& b = ws[(i * 7 + 1) % ws.size()];
    keep[i % keep.size()] = Weight::union_uncached(a, b);
    ++i;
  }
}
BENCHMARK(BM_UnionUncached);

void BM_UnionMemoised(benchmark::State& state) {
  const auto& ws = fixture().weights;
  size_t i = 0;
  std::vector<Weight> keep(ws_count());
  for (auto _ : state) {
    keep[i % 8] = ws[i % 8].union_(ws[(i + 3) % 8]);
    ++i;
  }
}
BENCHMARK(BM_UnionMemoised);

void BM_DifferenceUncached(benchmark::State& state) {
  const auto& ws = fixture().weights;
  size_t i = 0;
  std::vector<Weight> keep(ws_count());
  for (auto _ : state) {
    keep[i % keep.size()] = Weight::difference_uncached(ws[i % ws.size()], ws[(i * 5 + 2) % ws.size()]);
    ++i;
  }
}
BENCHMARK(BM_DifferenceUncached);

void BM_IntersectionUncached(benchmark::State& state) {
  const auto& ws = fixture().weights;
  size_t i = 0;
  std::vector<Weight> keep(ws_count());
  for (auto _ : state) {
    const Weight& a = ws[i % ws.size()];
    const Weight& b = ws[(i * 7 + 1) % ws.size()];
    keep[i % keep.size()] = Weight::intersection_uncached_impl(a, b);
    ++i;
  }
}
BENCHMARK(BM_IntersectionUncached);

void BM_IntersectionMemoised(benchmark::State& state) {
  const auto& ws = fixture().weights;
  size_t i = 0;
  std::vector<Weight> keep(ws_count());
  for (auto _ : state) {
    keep[i % 8] = ws[i % 8].intersection(ws[(i + 3) % 8]);
    ++i;
  }
}
BENCHMARK(BM_IntersectionMemoised);

void BM_IntersectionWithIndexUncached(benchmark::State& state) {
  const auto& ws = fixture().weights;
  std::vector<WeightIntersectionIndex> idx;
  for (const Weight& w : ws) idx.push_back(w.intersection_index());
  size_t i = 0;
  std::vector<Weight> keep(ws_count());
  for (auto _ : state) {
    keep[i % keep.size()] = intersect_weight_with_index(ws[i % ws.size()], idx[(i * 7 + 1) % ws.size()].entries);
    ++i;
  }
}
BENCHMARK(BM_IntersectionWithIndexUncached);

// A single-run weight against a multi-run one (path weights in evaluation).
void BM_IntersectSingleRun(benchmark::State& state) {
  const auto& f = fixture();
  size_t i = 0;
  std::vector<Weight> keep(ws_count());
  for (auto _ : state) {
    const Weight& w = f.weights[i % f.weights.size()];
    keep[i % keep.size()] = w.intersect_single_parts(100, 2000, f.pool[i % f.pool.size()]);
    ++i;
  }
}
BENCHMARK(BM_IntersectSingleRun);

// Multiway union of n distinct operands (n >= 5 takes the multiway merge).
void BM_UnionAll(benchmark::State& state) {
  const auto& ws = fixture().weights;
  const size_t n = static_cast<size_t>(state.range(0));
  size_t i = 0;
  std::vector<Weight> ops(n);
  std::vector<Weight> keep(ws_count());
  for (auto _ : state) {
    for (size_t k = 0; k < n; ++k) ops[k] = ws[(i + k * 3) % ws.size()];
    keep[i % keep.size()] = Weight::union_all_direct(ops);
    ++i;
  }
  state.counters["entries"] = static_cast<double>(n * 300);
}
BENCHMARK(BM_UnionAll)->Arg(2)->Arg(8)->Arg(32)->Arg(64);

void BM_UnionAllReconstruction(benchmark::State& state) {
  const auto& ws = fixture().weights;
  size_t i = 0;
  std::vector<Weight> ops(32);
  std::vector<Weight> keep(ws_count());
  for (auto _ : state) {
    for (size_t k = 0; k < ops.size(); ++k) ops[k] = ws[(i + k * 3) % ws.size()];
    keep[i % keep.size()] = Weight::union_all_reconstruction(ops);
    ++i;
  }
}
BENCHMARK(BM_UnionAllReconstruction);

void BM_TokenIntersectionModes(benchmark::State& state) {
  const auto& pool = fixture().pool;
  const auto mode = static_cast<TokenIntersectionMode>(state.range(0));
  size_t i = 0;
  std::vector<std::optional<SharedTokenSet>> keep(pool.size());
  for (auto _ : state) {
    keep[i % pool.size()] =
        shared_token_intersection_in_mode(pool[i % pool.size()], pool[(i * 5 + 1) % pool.size()], mode);
    ++i;
  }
}
BENCHMARK(BM_TokenIntersectionModes)->Arg(0)->Arg(1)->Arg(2);

}  // namespace
}  // namespace kestrum

BENCHMARK_MAIN();
