// FAST_BUILD compile time: a Lark grammar and the Llama 3 vocabulary
// (128,256 tokens) compiled into a Constraint through the library entry,
// for the JSON grammar and a C-like grammar (tests/data/lark).
//
// Needs ../shared/vocab/llama3/tokenizer.json; without it every benchmark
// skips with a message. The vocabulary is loaded once; its derived values
// are then cached by the first compile, as in a process that compiles many
// grammars for one model.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "api/compile.h"
#include "api/grammar.h"
#include "shared_vocab.h"
#include "vocab/vocab.h"

namespace kestrum {
namespace {

using bench_support::llama3_vocab;
using bench_support::read_grammar;

void BM_FastBuildCompile(benchmark::State& state, const char* grammar_name) {
  const Vocab* vocab = llama3_vocab();
  if (vocab == nullptr) {
    state.SkipWithError("llama3 tokenizer.json not found under ../shared/vocab; skipped");
    return;
  }
  const api::Grammar grammar = api::Grammar::from_lark(read_grammar(grammar_name));
  api::BuildOptions options;
  options.optimization = api::Optimization::FastBuild;
  options.end_tokens = {128001};
  size_t terminals = 0, lexer_states = 0, table_states = 0;
  for (auto _ : state) {
    Result<constraint::Constraint> c = api::compile_with(grammar, *vocab, options);
    if (!c.ok()) {
      state.SkipWithError(c.error().display().c_str());
      return;
    }
    terminals = c->terminal_display_names.size();
    lexer_states = c->tokenizer->num_states();
    table_states = c->table.table->num_states;
    benchmark::DoNotOptimize(c);
  }
  state.counters["terminals"] = static_cast<double>(terminals);
  state.counters["lexer_states"] = static_cast<double>(lexer_states);
  state.counters["table_states"] = static_cast<double>(table_states);
  state.counters["vocab_tokens"] = static_cast<double>(vocab->size());
}
BENCHMARK_CAPTURE(BM_FastBuildCompile, json, "json")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FastBuildCompile, c_like, "c_like")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrum

BENCHMARK_MAIN();
