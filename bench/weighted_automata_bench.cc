// Weighted automata at compile and load scale: determinization and
// minimisation of a synthetic automaton of 100,000 states, and loading a
// packed form of about 10 MB (the pooled "DWP6" form into a DWA and into the
// run-time layout, and the fast-wire form into the run-time layout).
//
// The synthetic NWA is layered: every state has edges to the next three
// states under four labels, some labels with two edges, a few epsilon edges,
// and weights drawn from a pool of 64 interned weights over 8 TSIDs and a
// 4096-token vocabulary (half of them full, so that paths stay alive).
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

std::vector<Weight> weight_pool(std::mt19937_64& rng, size_t n) {
  std::vector<Weight> out;
  for (size_t i = 0; i < n; ++i) {
    if (i % 2 == 0) {
      out.push_back(Weight::all());
      continue;
    }
    std::vector<TsidTokenSet> items;
    for (uint32_t t = 0; t < 8; ++t) {
      std::vector<U32Range> ranges;
      uint32_t at = uint32_t(rng() % 64);
      for (int r = 0; r < 6; ++r) {
        ranges.push_back({at, at + uint32_t(rng() % 200)});
        at += 400 + uint32_t(rng() % 300);
      }
      items.push_back(TsidTokenSet{t, RangeSetU32::from_ranges(ranges)});
    }
    out.push_back(Weight::from_per_tsid_token_sets(items));
  }
  return out;
}

NWA synthetic_nwa(uint32_t states) {
  std::mt19937_64 rng(2024);
  const std::vector<Weight> pool = weight_pool(rng, 64);
  NWA n;
  for (uint32_t q = 0; q < states; ++q) n.add_state();
  n.set_start_states({0});
  for (uint32_t q = 0; q + 3 < states; ++q) {
    for (int32_t l = 0; l < 4; ++l) {
      if (rng() % 4 != 0) n.add_transition(q, l, q + 1 + uint32_t(rng() % 3), pool[rng() % pool.size()]);
      if (rng() % 6 == 0) n.add_transition(q, l, q + 1 + uint32_t(rng() % 3), pool[rng() % pool.size()]);
    }
    if (rng() % 16 == 0) n.add_epsilon(q, q + 1, pool[rng() % pool.size()]);
    if (rng() % 3 == 0) n.set_final_weight(q, pool[rng() % pool.size()]);
  }
  return n;
}

const NWA& nwa_100k() {
  static const NWA n = synthetic_nwa(100000);
  return n;
}

const DWA& dwa_100k() {
  static const DWA d = determinize(nwa_100k()).value();
  return d;
}

void BM_Determinize100k(benchmark::State& state) {
  const NWA& n = nwa_100k();
  size_t out = 0;
  for (auto _ : state) {
    DWA d = determinize(n).value();
    out = d.states.size();
    benchmark::DoNotOptimize(d);
  }
  state.counters["nwa_states"] = double(n.states.size());
  state.counters["dwa_states"] = double(out);
}
BENCHMARK(BM_Determinize100k)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Minimize100k(benchmark::State& state) {
  const DWA& d = dwa_100k();
  size_t out = 0;
  for (auto _ : state) {
    DWA m = minimize(d);
    out = m.states.size();
    benchmark::DoNotOptimize(m);
  }
  state.counters["input_states"] = double(d.states.size());
  state.counters["output_states"] = double(out);
}
BENCHMARK(BM_Minimize100k)->Unit(benchmark::kMillisecond)->Iterations(3);

// A DWA whose pooled form is about 10 MB: many states with distinct rows
// and many distinct weights.
const DWA& large_dwa() {
  static const DWA d = [] {
    std::mt19937_64 rng(99);
    const uint32_t states = 400000;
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
