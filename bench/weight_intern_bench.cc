// Interning, builder, structural-hash and memo costs of the weight core.
#include <benchmark/benchmark.h>

#include <vector>

#include "weight/weight_builder.h"
#include "weight/weight_intern.h"
#include "weight/weight_memo.h"

namespace kestrum {
namespace {

// Interning a token set that is already stored (the common case).
void BM_SharedRangesetHit(benchmark::State& state) {
  const SharedTokenSet keep = shared_rangeset(RangeSetU32(100, 200));
  for (auto _ : state) {
    benchmark::DoNotOptimize(shared_rangeset(RangeSetU32(100, 200)));
  }
}
BENCHMARK(BM_SharedRangesetHit)->ThreadRange(1, 4);

// Storing a new token set that dies at once (store + weak-reference upkeep).
void BM_SharedRangesetStore(benchmark::State& state) {
  uint32_t i = static_cast<uint32_t>(state.thread_index()) << 24;
  for (auto _ : state) {
    benchmark::DoNotOptimize(shared_rangeset(RangeSetU32(i, i + 3)));
    ++i;
  }
}
BENCHMARK(BM_SharedRangesetStore)->ThreadRange(1, 4);

// Building and interning a weight of `n` runs that already exists.
void BM_BuilderFinishHit(benchmark::State& state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  std::vector<SharedTokenSet> sets;
  for (uint32_t i = 0; i < 8; ++i) sets.push_back(shared_rangeset(RangeSetU32(i * 10, i * 10 + 4)));
  auto build = [&] {
    CompactRangeBuilder b;
    for (uint32_t i = 0; i < n; ++i) b.push(i * 3, i * 3 + 1, sets[i % 8]);
    return b.finish();
  };
  const Weight keep = build();
  for (auto _ : state) benchmark::DoNotOptimize(build());
}
BENCHMARK(BM_BuilderFinishHit)->Arg(1)->Arg(16)->Arg(256);

void BM_StructuralHashCached(benchmark::State& state) {
  CompactRangeBuilder b;
  for (uint32_t i = 0; i < 64; ++i) b.push(i * 3, i * 3 + 1, shared_rangeset(RangeSetU32(i, i + 5)));
  const Weight w = b.finish();
  for (auto _ : state) benchmark::DoNotOptimize(w.structural_hash_cached());
}
BENCHMARK(BM_StructuralHashCached);

void BM_WeightOpMemoLookupHit(benchmark::State& state) {
  const Weight a = Weight::from_uniform(1, 5, RangeSetU32(1, 2));
  const Weight b = Weight::from_uniform(3, 9, RangeSetU32(2, 3));
  const Weight r = Weight::from_uniform(1, 9, RangeSetU32(1, 3));
  store_memoized_weight_op(WeightOpKind::Union, a, b, r);
  for (auto _ : state) benchmark::DoNotOptimize(lookup_memoized_weight_op(WeightOpKind::Union, b, a));
}
BENCHMARK(BM_WeightOpMemoLookupHit);

}  // namespace
}  // namespace kestrum

BENCHMARK_MAIN();
