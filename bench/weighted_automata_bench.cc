// Weighted automata at compile and load scale: determinization and
// minimisation of a synthetic automaton of 100,000 states, and loading a
// packed form of about 10 MB (the pooled "DWP6" form into a DWA and into the
// run-time layout, and the fast-wire form into the run-time layout).
//
// The synthetic NWA is layered (see synthetic_nwa) with 100,000 states;
// wide_dwa gives height buckets of 5,000 states for the class colourings.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <vector>

#include "benchmark/benchmark.h"
#include "weight/weight.h"
#include "weighted_automata/determinize.h"
#include "weighted_automata/dwa.h"
#include "weighted_automata/minimize.h"
#include "weighted_automata/nwa.h"
#include "weighted_automata/packed_runtime_dwa.h"

namespace kestrum::weighted_automata {
namespace {

// Weights all of whose TSIDs carry the same tokens: their intersections stay
// in a small lattice, as the weights of real terminal automata mostly do.
std::vector<Weight> weight_pool() {
  const RangeSetU32 toks(0, 4095);
  return {Weight::all(), Weight::from_uniform(0, 3, toks), Weight::from_uniform(2, 5, toks),
          Weight::from_uniform(4, 7, toks), Weight::all(), Weight::from_uniform(0, 7, RangeSetU32(0, 2047))};
}

// Layers of three states: a main state m with direct edges to the next main
// state, and a diamond (two edges under one label to a and b, both rejoining
// the next main state), with a few epsilon edges inside diamonds.
NWA synthetic_nwa(uint32_t states) {
  std::mt19937_64 rng(2024);
  const std::vector<Weight> pool = weight_pool();
  auto pick = [&] { return pool[rng() % pool.size()]; };
  NWA n;
  const uint32_t layers = states / 3;
  for (uint32_t q = 0; q < 3 * layers + 1; ++q) n.add_state();
  n.set_start_states({0});
  for (uint32_t k = 0; k < layers; ++k) {
    const uint32_t m = 3 * k, a = m + 1, b = m + 2, next = m + 3;
    n.add_transition(m, 0, next, pick());
    if (rng() % 2) n.add_transition(m, 1, next, pick());
    n.add_transition(m, 2, a, pick());
    n.add_transition(m, 2, b, pick());
    n.add_transition(a, 0, next, pick());
    n.add_transition(b, 0, next, pick());
    if (rng() % 2) n.add_transition(b, 1, next, pick());
    if (rng() % 8 == 0) n.add_epsilon(a, b, pick());
    if (rng() % 3 == 0) n.set_final_weight(m, pick());
  }
  n.set_final_weight(3 * layers, Weight::all());
  return n;
}

const NWA& nwa_of(uint32_t states) {
  static std::map<uint32_t, NWA> cache;
  auto it = cache.find(states);
  if (it == cache.end()) it = cache.emplace(states, synthetic_nwa(states)).first;
  return it->second;
}

const DWA& dwa_of(uint32_t states) {
  static std::map<uint32_t, DWA> cache;
  auto it = cache.find(states);
  if (it == cache.end()) it = cache.emplace(states, determinize(nwa_of(states)).value()).first;
  return it->second;
}

void BM_Determinize(benchmark::State& state) {
  const NWA& n = nwa_of(uint32_t(state.range(0)));
  size_t out = 0;
  for (auto _ : state) {
    DWA d = determinize(n).value();
    out = d.states.size();
    benchmark::DoNotOptimize(d);
  }
  state.counters["nwa_states"] = double(n.states.size());
  state.counters["dwa_states"] = double(out);
}
BENCHMARK(BM_Determinize)->Unit(benchmark::kMillisecond)->Iterations(3)->Arg(1000)->Arg(10000)->Arg(100000);

void BM_Minimize(benchmark::State& state) {
  const DWA& d = dwa_of(uint32_t(state.range(0)));
  size_t out = 0;
  for (auto _ : state) {
    DWA m = minimize(d);
    out = m.states.size();
    benchmark::DoNotOptimize(m);
  }
  state.counters["input_states"] = double(d.states.size());
  state.counters["output_states"] = double(out);
}
BENCHMARK(BM_Minimize)->Unit(benchmark::kMillisecond)->Iterations(3)->Arg(1000)->Arg(10000)->Arg(100000);

// Wide height buckets, where the class-based colourings run: layers of
// 5,000 states, two edges per state into the next layer under labels 0 and
// 1; most edge weights are full, the rest and the final weights of the last
// layer cover overlapping TSID runs, so domains partly overlap. Arg 0 is the
// state count; arg 1 the strategy: 0 the default choice, 1 forced
// overlap-indexed, 2 TSID-range pointwise.
const DWA& wide_dwa(uint32_t states) {
  static std::map<uint32_t, DWA> cache;
  auto it = cache.find(states);
  if (it != cache.end()) return it->second;
  std::mt19937_64 rng(4242);
  std::vector<Weight> pool;
  for (uint32_t i = 0; i < 32; ++i) pool.push_back(Weight::from_uniform(i * 8, i * 8 + 63, RangeSetU32(0, 2 + i % 5)));
  auto edge_weight = [&] { return rng() % 4 ? Weight::all() : pool[rng() % pool.size()]; };
  const uint32_t width = 5000, layers = std::max<uint32_t>(1, states / width);
  DWA d;
  for (uint32_t s = 0; s < layers * width; ++s) d.add_state();
  for (uint32_t k = 0; k < width; ++k) d.add_transition(0, int32_t(k), 1 + k, Weight::all());
  for (uint32_t layer = 0; layer < layers; ++layer)
    for (uint32_t k = 0; k < width; ++k) {
      const uint32_t s = 1 + layer * width + k;
      if (layer + 1 == layers) {
        d.set_final_weight(s, pool[rng() % pool.size()]);
        continue;
      }
      for (int32_t l = 0; l < 2; ++l)
        d.add_transition(s, l, 1 + (layer + 1) * width + uint32_t(rng() % width), edge_weight());
    }
  return cache.emplace(states, std::move(d)).first->second;
}

void BM_MinimizeWideBuckets(benchmark::State& state) {
  const DWA& d = wide_dwa(uint32_t(state.range(0)));
  const int64_t strategy = state.range(1);
  if (strategy == 1) setenv("KESTRUM_WEIGHTED_MINIMIZE_FORCE_OVERLAP_INDEXED", "1", 1);
  if (strategy == 2) setenv("KESTRUM_POINTWISE_TSID_RANGES", "1", 1);
  size_t out = 0;
  for (auto _ : state) {
    DWA m = minimize(d);
    out = m.states.size();
    benchmark::DoNotOptimize(m);
  }
  unsetenv("KESTRUM_WEIGHTED_MINIMIZE_FORCE_OVERLAP_INDEXED");
  unsetenv("KESTRUM_POINTWISE_TSID_RANGES");
  state.counters["input_states"] = double(d.states.size());
  state.counters["output_states"] = double(out);
}
BENCHMARK(BM_MinimizeWideBuckets)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Args({10000, 2})
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->Args({100000, 2});

// A DWA whose pooled form is about 10 MB (300,000 states, distinct rows
// and 20,000 distinct weights).
const DWA& large_dwa() {
  static const DWA d = [] {
    std::mt19937_64 rng(99);
    const uint32_t states = 300000;
    std::vector<Weight> pool;
    for (uint32_t i = 0; i < 20000; ++i)
      pool.push_back(Weight::from_uniform(i % 64, i % 64 + uint32_t(rng() % 4), RangeSetU32(i, i + uint32_t(rng() % 50))));
    DWA out;
    for (uint32_t s = 1; s < states; ++s) out.add_state();
    for (uint32_t s = 0; s + 1 < states; ++s) {
      const int k = 1 + int(rng() % 4);
      for (int j = 0; j < k; ++j)
        out.add_transition(s, int32_t(rng() % 1000), s + 1 + uint32_t(rng() % std::min<uint32_t>(states - s - 1, 1000)),
                           pool[rng() % pool.size()]);
      if (rng() % 4 == 0) out.set_final_weight(s, pool[rng() % pool.size()]);
    }
    return out;
  }();
  return d;
}

const std::vector<uint8_t>& large_pooled_bytes() {
  static const std::vector<uint8_t> b = large_dwa().to_packed_bytes();
  return b;
}

const std::vector<uint8_t>& large_fast_wire_bytes() {
  static const std::vector<uint8_t> b = PackedRuntimeDwa::from_dwa(large_dwa()).value().fast_wire_bytes();
  return b;
}

void BM_LoadPooledIntoDwa(benchmark::State& state) {
  const auto& b = large_pooled_bytes();
  for (auto _ : state) {
    auto d = DWA::from_packed_bytes(b);
    benchmark::DoNotOptimize(d);
  }
  state.counters["bytes"] = double(b.size());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(b.size()));
}
BENCHMARK(BM_LoadPooledIntoDwa)->Unit(benchmark::kMillisecond);

void BM_LoadPooledIntoRuntime(benchmark::State& state) {
  const auto& b = large_pooled_bytes();
  for (auto _ : state) {
    auto d = PackedRuntimeDwa::from_packed_bytes(b);
    benchmark::DoNotOptimize(d);
  }
  state.counters["bytes"] = double(b.size());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(b.size()));
}
BENCHMARK(BM_LoadPooledIntoRuntime)->Unit(benchmark::kMillisecond);

void BM_LoadFastWire(benchmark::State& state) {
  const auto& b = large_fast_wire_bytes();
  for (auto _ : state) {
    auto d = PackedRuntimeDwa::from_fast_wire_bytes(b);
    benchmark::DoNotOptimize(d);
  }
  state.counters["bytes"] = double(b.size());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(b.size()));
}
BENCHMARK(BM_LoadFastWire)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrum::weighted_automata

BENCHMARK_MAIN();
