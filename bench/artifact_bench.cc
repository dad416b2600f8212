// Saving and loading a compiled constraint: the JSON grammar
// (tests/data/lark) over the Llama 3 vocabulary (128,256 tokens), compiled
// once with FAST_BUILD.
//
//   save_encode     the whole body encoded afresh (no cached body)
//   save_cached     a save that returns the constraint's cached body
//   load_embedded   the body with its own token bytes, up to a finished
//                   constraint (runtime caches rebuilt)
//   save_external / load_external
//                   the body without the token bytes, loaded against the
//                   caller's vocabulary (its vocabulary index prepared once
//                   per vocabulary and shared afterwards)
//
// Counter `bytes` is the saved length. Needs
// ../shared/vocab/llama3/tokenizer.json; without it every benchmark skips
// with a message.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "api/compile.h"
#include "api/constraint_io.h"
#include "api/grammar.h"
#include "shared_vocab.h"
#include "vocab/vocab.h"

namespace kestrum {
namespace {

using bench_support::llama3_vocab;
using bench_support::read_grammar;
using constraint::Constraint;

// The compiled JSON constraint without a cached body, or null (with the
// reason in `why`).
const Constraint* json_constraint(std::string& why) {
  static std::string error;
  static const Constraint* c = []() -> const Constraint* {
    const Vocab* vocab = llama3_vocab();
    if (vocab == nullptr) {
      error = "llama3 tokenizer.json not found under ../shared/vocab; skipped";
      return nullptr;
    }
    api::BuildOptions options;
    options.optimization = api::Optimization::FastBuild;
    options.end_tokens = {128001};
    Result<Constraint> r = api::compile_with(api::Grammar::from_lark(read_grammar("json")), *vocab, options);
    if (!r.ok()) {
      error = r.error().display();
      return nullptr;
    }
    auto* out = new Constraint(std::move(r).value());
    out->serialized_artifact_cache.reset();
    return out;
  }();
  why = error;
  return c;
}

std::vector<std::uint8_t> save_or_skip(benchmark::State& state, const Constraint& c, bool external) {
  Result<std::vector<std::uint8_t>> bytes = api::save_constraint(c, external);
  if (!bytes.ok()) {
    state.SkipWithError(bytes.error().display().c_str());
    return {};
  }
  return std::move(bytes).value();
}

void BM_Save(benchmark::State& state, bool external, bool cached) {
  std::string why;
  const Constraint* base = json_constraint(why);
  if (base == nullptr) {
    state.SkipWithError(why.c_str());
    return;
  }
  Constraint c = base->clone();
  if (cached) {
    Result<Constraint> loaded = api::load_constraint(save_or_skip(state, c, false));
    if (!loaded.ok()) {
      state.SkipWithError(loaded.error().display().c_str());
      return;
    }
    c = std::move(loaded).value();
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::vector<std::uint8_t> out = save_or_skip(state, c, external);
    if (out.empty()) return;
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK_CAPTURE(BM_Save, save_encode, false, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Save, save_cached, false, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Save, save_external, true, false)->Unit(benchmark::kMillisecond);

void BM_Load(benchmark::State& state, bool external) {
  std::string why;
  const Constraint* base = json_constraint(why);
  if (base == nullptr) {
    state.SkipWithError(why.c_str());
    return;
  }
  const std::vector<std::uint8_t> bytes = save_or_skip(state, *base, external);
  if (bytes.empty()) return;
  const Vocab* vocab = external ? llama3_vocab() : nullptr;
  for (auto _ : state) {
    Result<Constraint> c = api::load_constraint(bytes, vocab);
    if (!c.ok()) {
      state.SkipWithError(c.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(c);
  }
  state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK_CAPTURE(BM_Load, load_embedded, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Load, load_external, true)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrum

BENCHMARK_MAIN();
