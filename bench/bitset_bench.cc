// BitSet unions at a 128k-bit domain (2048 words), the size of token sets
// over a large vocabulary.
//
// Operands are sparse (about 1 in 1000 bits) or dense (about 1 in 2 bits).
// "steady": self already holds the operand, as in the last rounds of a
// fixpoint loop (nothing changes). "fresh": self is reset from a copy of a
// base set every iteration (the copy is included; BM_BitSetCopy measures it
// alone), so every call adds elements.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>

#include "vocab/bitset.h"

namespace kestrum {
namespace {

constexpr std::uint64_t kDomain = 128 * 1024;

BitSet random_set(std::uint64_t seed, double density) {
  std::mt19937_64 rng(seed);
  std::bernoulli_distribution pick(density);
  BitSet s(kDomain);
  for (std::uint64_t i = 0; i < kDomain; ++i)
    if (pick(rng)) s.set(i);
  return s;
}

double density_of(const benchmark::State& state) { return state.range(0) == 0 ? 0.001 : 0.5; }
const char* label_of(const benchmark::State& state) {
  return state.range(0) == 0 ? "sparse" : "dense";
}

void BM_BitSetCopy(benchmark::State& state) {
  const BitSet base = random_set(1, density_of(state));
  BitSet self(kDomain);
  for (auto _ : state) {
    self = base;
    benchmark::DoNotOptimize(self.words().data());
  }
  state.SetLabel(label_of(state));
}

template <int kOp>
void run_union(benchmark::State& state, bool fresh) {
  const double d = density_of(state);
  const BitSet base = random_set(1, d);
  const BitSet other = random_set(2, d);
  BitSet self = fresh ? base : base.union_(other);
  std::uint64_t sink = 0;
  for (auto _ : state) {
    if (fresh) self = base;
    if constexpr (kOp == 0) {
      self.union_with(other);
    } else if constexpr (kOp == 1) {
      sink += self.union_with_changed(other) ? 1 : 0;
    } else {
      BitSet delta = self.union_with_delta(other);
      sink += delta.words()[0];
    }
    benchmark::DoNotOptimize(self.words().data());
  }
  benchmark::DoNotOptimize(sink);
  state.SetLabel(label_of(state));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * (kDomain / 8));
}

void BM_UnionWith_Steady(benchmark::State& s) { run_union<0>(s, false); }
void BM_UnionWithChanged_Steady(benchmark::State& s) { run_union<1>(s, false); }
void BM_UnionWithDelta_Steady(benchmark::State& s) { run_union<2>(s, false); }
void BM_UnionWith_Fresh(benchmark::State& s) { run_union<0>(s, true); }
void BM_UnionWithChanged_Fresh(benchmark::State& s) { run_union<1>(s, true); }
void BM_UnionWithDelta_Fresh(benchmark::State& s) { run_union<2>(s, true); }

BENCHMARK(BM_BitSetCopy)->Arg(0)->Arg(1);
BENCHMARK(BM_UnionWith_Steady)->Arg(0)->Arg(1);
BENCHMARK(BM_UnionWithChanged_Steady)->Arg(0)->Arg(1);
BENCHMARK(BM_UnionWithDelta_Steady)->Arg(0)->Arg(1);
BENCHMARK(BM_UnionWith_Fresh)->Arg(0)->Arg(1);
BENCHMARK(BM_UnionWithChanged_Fresh)->Arg(0)->Arg(1);
BENCHMARK(BM_UnionWithDelta_Fresh)->Arg(0)->Arg(1);

}  // namespace
}  // namespace kestrum

BENCHMARK_MAIN();
