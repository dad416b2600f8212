// Byte stepping of a constraint's lexer: the fast transition table against
// the tokenizer's own step, over a JSON lexer walked along a JSON text
// (restarting at state 0 where the walk dies). Reported as bytes per
// second; table builds are measured separately.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "constraint/fast_tokenizer_transitions.h"
#include "lexer/regex_parse.h"
#include "lexer_compiler/regex_build.h"

namespace kestrum::constraint {
namespace {

const tokenizer::Tokenizer& json_tokenizer() {
  static const tokenizer::Tokenizer tok = [] {
    const std::vector<std::string> patterns = {
        "\\{", "\\}", "\\[", "\\]", ":", ",", "true", "false", "null",
        "\"([^\"\\\\\\x00-\\x1f]|\\\\([\"\\\\/bfnrt]|u[0-9a-fA-F]{4}))*\"",
        "-?(0|[1-9][0-9]*)(\\.[0-9]+)?([eE][+-]?[0-9]+)?", "[ \\t\\n\\r]+"};
    std::vector<lexer::Expr> exprs;
    for (const auto& p : patterns) exprs.push_back(lexer::parse_regex(p, false));
    return lexer_compiler::build_regex(exprs).into_tokenizer(static_cast<std::uint32_t>(exprs.size()),
                                                             nullptr);
  }();
  return tok;
}

const std::string& json_text() {
  static const std::string text = [] {
    std::mt19937 rng(1);
    std::string s = "[";
    while (s.size() < (1 << 16)) {
      s += "{\"key" + std::to_string(rng() % 1000) + "\": " + std::to_string(rng() % 100000) +
           ", \"flag\": " + (rng() % 2 ? "true" : "false") + ", \"name\": \"abc def\"}, ";
    }
    return s + "null]";
  }();
  return text;
}

template <class Step>
void walk(benchmark::State& state, Step step) {
  const std::string& text = json_text();
  for (auto _ : state) {
    std::uint32_t s = 0;
    for (char ch : text) {
      std::uint32_t next = step(s, static_cast<std::uint8_t>(ch));
      if (next == kDeadTransition) next = step(0, static_cast<std::uint8_t>(ch));
      s = next == kDeadTransition ? 0 : next;
    }
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}

void BM_TokenizerStep(benchmark::State& state) {
  const tokenizer::Tokenizer& tok = json_tokenizer();
  walk(state, [&](std::uint32_t s, std::uint8_t b) { return tok.get_transition(s, b); });
}
BENCHMARK(BM_TokenizerStep);

void BM_FastTableStep(benchmark::State& state) {
  const tokenizer::Tokenizer& tok = json_tokenizer();
  const FastTokenizerTransitions table = compute_tokenizer_fast_transitions_for(tok);
  walk(state, [&](std::uint32_t s, std::uint8_t b) { return table.transition(tok, s, b); });
}
BENCHMARK(BM_FastTableStep);

void BM_BuildFlat16(benchmark::State& state) {
  const tokenizer::Tokenizer& tok = json_tokenizer();
  for (auto _ : state) benchmark::DoNotOptimize(FastTokenizerTransitions::flat16_for(tok));
}
BENCHMARK(BM_BuildFlat16);

}  // namespace
}  // namespace kestrum::constraint

BENCHMARK_MAIN();
