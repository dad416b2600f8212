// Scanning throughput of the tokenizer on a long JSON text with a JSON
// tokenizer built from the JSON terminals' patterns (regex parser, Thompson
// construction, determinization). Two shapes of the same lexer: one merged
// DFA without epsilon edges, and a dispatch DFA whose start state splits by
// epsilon edges into one component per terminal (the shape joined lexers
// have), and the dispatch shape with every component's transitions held in
// class-compressed segments instead of DFA rows. Reported as bytes per
// second of scanned text.
//
//   Lex*:    maximal-munch lexing of the whole text, one scan per token.
//   Commit*: the commit path's shape: the text cut into 4-byte pieces, each
//            scanned from the live states left by the previous piece
//            (restarting at state 0 after a completed token when dead).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "../tests/cpp/tokenizer/tokenizer_test_support.h"
#include "tokenizer/compressed_segment.h"
#include "tokenizer/tokenizer.h"

namespace kestrum::tokenizer {
namespace {

const std::vector<std::string>& json_patterns() {
  static const std::vector<std::string> p = {
      "\\{", "\\}", "\\[", "\\]", ":", ",", "true", "false", "null",
      "\"([^\"\\\\\\x00-\\x1f]|\\\\([\"\\\\/bfnrt]|u[0-9a-fA-F]{4}))*\"",
      "-?(0|[1-9][0-9]*)(\\.[0-9]+)?([eE][+-]?[0-9]+)?",
      "[ \\t\\n\\r]+",
  };
  return p;
}

std::vector<lexer::Expr> json_terms() {
  std::vector<lexer::Expr> out;
  for (const std::string& s : json_patterns()) out.push_back(testing::regex(s));
  return out;
}

// About 1 MiB of pretty-printed JSON records.
const std::string& json_text() {
  static const std::string text = [] {
    std::mt19937 rng(1);
    std::string s = "[\n";
    int i = 0;
    while (s.size() < (1u << 20)) {
      if (i++) s += ",\n";
      s += "  {\"id\": " + std::to_string(rng() % 100000) + ", \"name\": \"user_" +
           std::to_string(rng()) + "\", \"score\": " + std::to_string(rng() % 1000) + "." +
           std::to_string(rng() % 100) + "e-3, \"active\": " + (rng() % 2 ? "true" : "false") +
           ", \"tags\": [\"a\\n\", \"b\\u00e9\", null], \"nested\": {\"k\": [1, 2, 3]}}";
    }
    s += "\n]\n";
    return s;
  }();
  return text;
}

const Tokenizer& merged() {
  static const Tokenizer t = [] {
    const std::vector<lexer::Expr> terms = json_terms();
    return testing::tokenizer_of(testing::merged_dfa(terms), terms);
  }();
  return t;
}

const Tokenizer& dispatch() {
  static const Tokenizer t = [] {
    const std::vector<lexer::Expr> terms = json_terms();
    return testing::tokenizer_of(testing::dispatch_dfa(terms), terms);
  }();
  return t;
}

// The dispatch tokenizer with each component (closed under transitions,
// started by an epsilon target of state 0) in a compressed segment and no
// DFA rows left.
const Tokenizer& segmented() {
  static const Tokenizer t = [] {
    const Tokenizer& plain = dispatch();
    std::vector<uint32_t> bounds = plain.dfa.states()[0].epsilon_targets;
    std::sort(bounds.begin(), bounds.end());
    bounds.push_back(static_cast<uint32_t>(plain.dfa.num_states()));
    lexer::DFA dfa = plain.dfa;
    std::vector<CompressedTransitionSegment> segs;
    for (size_t i = 0; i + 1 < bounds.size(); ++i) {
      segs.push_back(*compress_dfa_range(plain.dfa, bounds[i], bounds[i + 1] - bounds[i]));
      for (uint32_t s = bounds[i]; s < bounds[i + 1]; ++s)
        dfa.set_transitions_from_sorted_entries(s, std::vector<lexer::ByteTarget>{});
    }
    return Tokenizer::from_parts_with_compressed_transitions(std::move(dfa), plain.num_terminals,
                                                             plain.exprs, std::move(segs));
  }();
  return t;
}

void lex(benchmark::State& state, const Tokenizer& tok) {
  const std::string& text = json_text();
  const std::span<const uint8_t> all = testing::as_bytes(text);
  size_t tokens = 0;
  for (auto _ : state) {
    size_t pos = 0;
    while (pos < all.size()) {
      const TokenizerExecResult r = tok.execute_from_state(all.subspan(pos), 0);
      size_t best = 0;
      for (const TokenizerMatch& m : r.matches) best = std::max(best, m.width);
      if (best == 0) state.SkipWithError("JSON text did not lex");
      if (best == 0) break;
      pos += best;
      ++tokens;
    }
    benchmark::DoNotOptimize(pos);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * text.size());
  state.counters["tokens"] = static_cast<double>(tokens) / state.iterations();
}

void commit(benchmark::State& state, const Tokenizer& tok) {
  const std::string& text = json_text();
  const std::span<const uint8_t> all = testing::as_bytes(text);
  for (auto _ : state) {
    std::vector<uint32_t> live{0};
    std::vector<uint32_t> next;
    for (size_t pos = 0; pos < all.size(); pos += 4) {
      const std::span<const uint8_t> piece = all.subspan(pos, std::min<size_t>(4, all.size() - pos));
      next.clear();
      for (uint32_t s : live) {
        const TokenizerExecResult r = tok.execute_from_state(piece, s);
        next.insert(next.end(), r.end_states.begin(), r.end_states.end());
        if (!r.matches.empty()) next.push_back(0);
      }
      std::sort(next.begin(), next.end());
      next.erase(std::unique(next.begin(), next.end()), next.end());
      if (next.empty()) next.push_back(0);
      live.swap(next);
    }
    benchmark::DoNotOptimize(live);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * text.size());
}

void BM_LexMerged(benchmark::State& s) { lex(s, merged()); }
void BM_LexDispatch(benchmark::State& s) { lex(s, dispatch()); }
void BM_LexSegmented(benchmark::State& s) { lex(s, segmented()); }
void BM_CommitMerged(benchmark::State& s) { commit(s, merged()); }
void BM_CommitDispatch(benchmark::State& s) { commit(s, dispatch()); }
BENCHMARK(BM_LexMerged)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LexDispatch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LexSegmented)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommitMerged)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommitDispatch)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrum::tokenizer

BENCHMARK_MAIN();
