// Parse-table lookups and the compact "GTC3" form: encode and decode of a
// synthetic table, and `ActionRow::get` in the three row forms.
#include <benchmark/benchmark.h>

#include <random>

#include "parse_table/glr_table_compact.h"

namespace kestrum::parse_table {
namespace {

GLRTable synthetic_table(std::uint32_t states, std::uint32_t terminals) {
  std::mt19937 rng(states);
  GLRTable t;
  t.num_states = states;
  t.num_terminals = terminals;
  t.rules.push_back(grammar::Rule{0, {grammar::Symbol::nonterminal(1)}});
  t.num_rules = 1;
  for (std::uint32_t s = 0; s < states; ++s) {
    std::vector<std::pair<std::uint32_t, Action>> p;
    const std::uint32_t width = 4 + rng() % 24;
    for (std::uint32_t k = 0; k < width; ++k) {
      const std::uint32_t term = rng() % terminals;
      if (rng() % 2) {
        p.emplace_back(term, Action::shift(static_cast<std::uint32_t>(rng() % states), false));
      } else {
        p.emplace_back(term, Action::reduce(rng() % 50, 1 + rng() % 3));
      }
    }
    t.action.push_back(ActionRow::from_pairs(std::move(p)));
    GotoRow g;
    for (std::uint32_t k = 0; k < 3; ++k) g.insert(rng() % 50, GotoEntry{static_cast<std::uint32_t>(rng() % states), false});
    t.goto_.push_back(std::move(g));
  }
  t.rebuild_advance_rows_from_actions();
  return t;
}

void BM_CompactEncode(benchmark::State& state) {
  const GLRTable t = synthetic_table(static_cast<std::uint32_t>(state.range(0)), 300);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto b = to_compact_bytes(t);
    bytes = b.size();
    benchmark::DoNotOptimize(b);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_CompactEncode)->Arg(1000)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_CompactDecode(benchmark::State& state) {
  const auto bytes = to_compact_bytes(synthetic_table(static_cast<std::uint32_t>(state.range(0)), 300));
  for (auto _ : state) {
    auto r = from_compact_bytes_deferred(bytes);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_CompactDecode)->Arg(1000)->Arg(20000)->Unit(benchmark::kMillisecond);

// Lookups over every terminal of a 30-entry row in each form.
void BM_ActionRowGet(benchmark::State& state) {
  std::vector<std::pair<std::uint32_t, Action>> p;
  for (std::uint32_t t = 0; t < 60; t += 2) p.emplace_back(t, Action::shift(t, false));
  ActionRow row;
  switch (state.range(0)) {
    case 0: row = ActionRow::from_pairs(p); break;          // Sparse (hashed)
    case 1: row = ActionRow::from_indexed_entries(p); break;  // Indexed
    default: {  // Default: 40 terminals, mostly one action
      for (std::uint32_t t = 0; t < 40; ++t)
        row.insert(t, t % 7 == 0 ? Action::reduce(t, 1) : Action::shift(1, false));
      row.compress_default(40);
      break;
    }
  }
  for (auto _ : state) {
    std::uint32_t hits = 0;
    for (std::uint32_t t = 0; t < 64; ++t) hits += row.get(t) != nullptr;
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_ActionRowGet)->Arg(0)->Arg(1)->Arg(2);

}  // namespace
}  // namespace kestrum::parse_table

BENCHMARK_MAIN();
