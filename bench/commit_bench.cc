// Commit time per token: a 2 KB JSON document, split greedily into the
// longest vocabulary tokens, committed token by token into a fresh state of
// the JSON grammar's FAST_BUILD constraint (dynamic backend, retained LR
// table, partitioned tokenizer).
//
//   BM_CommitJsonDocument/llama3     the Llama 3 vocabulary from
//                                    ../shared/vocab (skipped, with a
//                                    message, when the file is absent)
//   BM_CommitJsonDocument/synthetic  a synthetic 32k-token vocabulary
//
// Items processed are committed tokens, so items_per_second gives the
// commit rate; the counter ns_per_token is the mean time of one commit.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "api/compile.h"
#include "constraint/constraint.h"
#include "constraint/constraint_state.h"
#include "shared_vocab.h"
#include "vocab/vocab.h"

namespace kestrum {
namespace {

using bench_support::greedy_tokens;
using Bytes = std::vector<std::uint8_t>;

// ---- Vocabularies.

// Every byte, then 32k distinct JSON-ish pieces: words, quoted words,
// punctuation runs and digit runs, with and without a leading space.
std::vector<Vocab::Pair> synthetic_vocab() {
  std::mt19937_64 rng(7);
  const std::string letters = "etaoinshrdlcumwfgypbvk";
  const std::string punct = "{}[],:\" ";
  std::unordered_set<std::string> seen;
  std::vector<Vocab::Pair> pairs;
  auto add = [&](const std::string& s) {
    if (!s.empty() && seen.insert(s).second)
      pairs.push_back({static_cast<std::uint32_t>(pairs.size()), Bytes(s.begin(), s.end())});
  };
  for (int b = 0; b < 256; ++b) add(std::string(1, static_cast<char>(b)));
  while (pairs.size() < 32000) {
    std::string s;
    switch (rng() % 4) {
      case 0:
        for (std::size_t n = 2 + rng() % 6; n > 0; --n) s += letters[rng() % letters.size()];
        break;
      case 1:
        s = "\"";
        for (std::size_t n = 1 + rng() % 5; n > 0; --n) s += letters[rng() % letters.size()];
        if (rng() % 2) s += "\":";
        break;
      case 2:
        for (std::size_t n = 1 + rng() % 3; n > 0; --n) s += punct[rng() % punct.size()];
        break;
      default:
        for (std::size_t n = 1 + rng() % 4; n > 0; --n) s += static_cast<char>('0' + rng() % 10);
    }
    if (rng() % 3 == 0) s = " " + s;
    add(s);
  }
  return pairs;
}

// ---- The constraint: the dynamic JSON record.

std::shared_ptr<const constraint::Constraint> json_constraint(const Vocab& vocab,
                                                             std::string& error) {
  api::BuildOptions options;
  options.optimization = api::Optimization::FastBuild;
  Result<constraint::Constraint> c = api::compile_with(api::Grammar::from_lark(bench_support::kJsonLarkGrammar), vocab, options);
  if (!c.ok()) {
    error = c.error().display();
    return nullptr;
  }
  return std::make_shared<const constraint::Constraint>(std::move(c).value());
}

// ---- The document: about 2 KB of nested JSON.

std::string json_document() {
  std::mt19937 rng(3);
  const char* words[] = {"alpha", "beta", "gamma", "delta", "name", "value", "items", "count",
                         "enabled", "description", "the quick brown fox", "id"};
  std::string out = "{";
  int k = 0;
  while (out.size() < 2000) {
    if (k++ > 0) out += ", ";
    out += "\"" + std::string(words[rng() % 12]) + std::to_string(k) + "\": ";
    switch (rng() % 4) {
      case 0:
        out += std::to_string(rng() % 100000);
        break;
      case 1:
        out += "\"" + std::string(words[rng() % 12]) + "\"";
        break;
      case 2:
        out += "[" + std::to_string(rng() % 100) + ", " + std::to_string(rng() % 1000) + ".5, true, null]";
        break;
      default:
        out += "{\"" + std::string(words[rng() % 12]) + "\": false, \"n\": -" + std::to_string(rng() % 50) + "}";
    }
  }
  return out + "}";
}

void run_commit_bench(benchmark::State& state, const Vocab& vocab) {
  std::string error;
  const auto c = json_constraint(vocab, error);
  if (!c) {
    state.SkipWithError(error.c_str());
    return;
  }
  const std::string doc = json_document();
  const std::vector<std::uint32_t> ids = greedy_tokens(vocab, doc);
  if (ids.empty()) {
    state.SkipWithError("the document cannot be split into vocabulary tokens");
    return;
  }
  {
    constraint::ConstraintState check = c->start();
    for (std::uint32_t id : ids) {
      if (!check.commit_token(id).ok()) {
        state.SkipWithError("the document is rejected");
        return;
      }
    }
    if (!check.is_accepting()) {
      state.SkipWithError("the document is not accepted");
      return;
    }
  }
  for (auto _ : state) {
    constraint::ConstraintState s = c->start();
    for (std::uint32_t id : ids) benchmark::DoNotOptimize(s.commit_token(id).ok());
    benchmark::DoNotOptimize(s.is_accepting());
  }
  const double tokens = static_cast<double>(ids.size());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * ids.size()));
  state.counters["doc_bytes"] = static_cast<double>(doc.size());
  state.counters["tokens"] = tokens;
  state.counters["ns_per_token"] = benchmark::Counter(tokens * static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate |
                                                          benchmark::Counter::kInvert);
}

void BM_CommitJsonDocument_Llama3(benchmark::State& state) {
  static const std::vector<Vocab::Pair> pairs = bench_support::load_shared_tokenizer_json("llama3");
  if (pairs.empty()) {
    state.SkipWithError("llama3 tokenizer.json not found under ../shared/vocab; skipped");
    return;
  }
  static const Vocab vocab = Vocab::create(pairs);
  run_commit_bench(state, vocab);
}

void BM_CommitJsonDocument_Synthetic(benchmark::State& state) {
  static const Vocab vocab = Vocab::create(synthetic_vocab());
  run_commit_bench(state, vocab);
}

BENCHMARK(BM_CommitJsonDocument_Llama3)->Name("BM_CommitJsonDocument/llama3")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommitJsonDocument_Synthetic)->Name("BM_CommitJsonDocument/synthetic")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrum

BENCHMARK_MAIN();
