// Mask fill time per generation step of the dynamic engine over the Llama 3
// vocabulary (../shared/vocab/llama3/tokenizer.json, 128,256 tokens):
//
//   BM_MaskFill/json    the JSON grammar along a 2 KB JSON document
//   BM_MaskFill/c_like  the C-like grammar (tests/data/lark) along a 1 KB
//                       program
//
// Each document is split greedily into the longest vocabulary tokens and
// committed token by token; the states before every commit are kept, and
// each benchmark iteration fills the mask of every one of them with the
// per-state cache emptied first, so every fill walks the vocabulary.
// Counters: steps, median_step_us and worst_step_us (per step the median
// over the iterations, then the median and the largest over the steps),
// and mean_step_us. Skipped with a message without the vocabulary file.
//
//   BM_Forced/json      ConstraintState::forced at the states of the JSON
//                       document (same counters): the forced tokens come
//                       from mask fills, so a call costs a few fills, not a
//                       commit per vocabulary token.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/compile.h"
#include "constraint/constraint.h"
#include "constraint/constraint_state.h"
#include "shared_vocab.h"
#include "vocab/vocab.h"

namespace kestrum {
namespace {

const Vocab* llama3_vocab() {
  static const Vocab* vocab = []() -> const Vocab* {
    std::vector<Vocab::Pair> pairs = bench_support::load_shared_tokenizer_json("llama3");
    if (pairs.empty()) return nullptr;
    return new Vocab(Vocab::create(std::move(pairs)));
  }();
  return vocab;
}

const char* kJsonGrammar = R"G(
?start: value
?value: object | array | STRING | NUMBER | "true" | "false" | "null"
object: "{" [pair ("," pair)*] "}"
pair: STRING ":" value
array: "[" [value ("," value)*] "]"
STRING: /"([^"\\]|\\.)*"/
NUMBER: /-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?/
%ignore /[ \t\n\r]+/
)G";

std::string read_file(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return {};
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  std::fclose(f);
  return out;
}

std::string json_document() {
  std::string out = "{";
  const char* words[] = {"alpha", "beta", "gamma", "delta", "name", "value", "items", "count", "enabled", "id"};
  for (int k = 0; out.size() < 2000; ++k) {
    if (k > 0) out += ", ";
    out += "\"" + std::string(words[k % 10]) + std::to_string(k) + "\": ";
    switch (k % 4) {
      case 0:
        out += std::to_string(k * 7919 % 100000);
        break;
      case 1:
        out += "\"the quick brown fox " + std::to_string(k) + "\"";
        break;
      case 2:
        out += "[" + std::to_string(k) + ", " + std::to_string(k * 13) + ".5, true, null]";
        break;
      default:
        out += "{\"" + std::string(words[(k + 3) % 10]) + "\": false, \"n\": -" + std::to_string(k) + "}";
    }
  }
  return out + "}";
}

std::string c_program() {
  std::string out;
  for (int k = 0; out.size() < 1000; ++k) {
    const std::string n = std::to_string(k);
    out += "static int count" + n + " = " + n + ";\n";
    out += "int step" + n + "(int x, char *buf) {\n";
    out += "  int total = 0, i;\n";
    out += "  for (i = 0; i < x; i++) {\n";
    out += "    if (buf[i] == 'a' || buf[i] == \"b\"[0]) total += i * 2;\n";
    out += "    else total -= count" + n + ";\n";
    out += "  }\n";
    out += "  return total >> 1; // done\n";
    out += "}\n";
  }
  return out;
}

std::vector<std::uint32_t> greedy_tokens(const Vocab& vocab, const std::string& text) {
  std::unordered_map<std::string, std::uint32_t> by_bytes;
  std::size_t longest = 1;
  for (const VocabEntry e : vocab.entries()) {
    std::string s(e.bytes.begin(), e.bytes.end());
    if (s.empty()) continue;
    longest = std::max(longest, s.size());
    by_bytes.emplace(std::move(s), e.id);
  }
  std::vector<std::uint32_t> ids;
  for (std::size_t p = 0; p < text.size();) {
    std::size_t len = std::min(longest, text.size() - p);
    for (; len > 0; --len) {
      auto it = by_bytes.find(text.substr(p, len));
      if (it != by_bytes.end()) {
        ids.push_back(it->second);
        break;
      }
    }
    if (len == 0) return {};
    p += len;
  }
  return ids;
}

// The constraint and the states before every token of `doc`, or a skip.
struct Walk {
  std::shared_ptr<const constraint::Constraint> c;
  std::vector<constraint::ConstraintState> states;
};

std::optional<Walk> walk_document(benchmark::State& state, const std::string& grammar, const std::string& doc) {
  const Vocab* vocab = llama3_vocab();
  if (vocab == nullptr) {
    state.SkipWithError("llama3 tokenizer.json not found under ../shared/vocab; skipped");
    return std::nullopt;
  }
  if (grammar.empty()) {
    state.SkipWithError("grammar file not found");
    return std::nullopt;
  }
  api::BuildOptions options;
  options.optimization = api::Optimization::FastBuild;
  Result<constraint::Constraint> compiled = api::compile_with(api::Grammar::from_lark(grammar), *vocab, options);
  if (!compiled.ok()) {
    state.SkipWithError(compiled.error().display().c_str());
    return std::nullopt;
  }
  Walk w;
  w.c = std::make_shared<const constraint::Constraint>(std::move(compiled).value());
  const std::vector<std::uint32_t> ids = greedy_tokens(*vocab, doc);
  constraint::ConstraintState s = w.c->start();
  for (std::uint32_t id : ids) {
    w.states.push_back(s.clone());
    if (!s.commit_token(id).ok()) {
      const std::string at = "the document is rejected at token " + std::to_string(w.states.size() - 1);
      state.SkipWithError(at.c_str());
      return std::nullopt;
    }
  }
  w.states.push_back(s.clone());
  return w;
}

// Times `step(k)` for every state k per iteration; sets the counters.
template <class Step>
void time_steps(benchmark::State& state, std::size_t n, Step step) {
  std::vector<std::vector<double>> per_step(n);
  for (auto _ : state) {
    for (std::size_t k = 0; k < n; ++k) {
      const auto t0 = std::chrono::steady_clock::now();
      step(k);
      const auto t1 = std::chrono::steady_clock::now();
      per_step[k].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
  }
  std::vector<double> medians;
  double total = 0;
  for (auto& v : per_step) {
    std::sort(v.begin(), v.end());
    medians.push_back(v[v.size() / 2]);
    total += medians.back();
  }
  std::vector<double> sorted = medians;
  std::sort(sorted.begin(), sorted.end());
  state.counters["steps"] = static_cast<double>(n);
  state.counters["median_step_us"] = sorted[sorted.size() / 2];
  state.counters["worst_step_us"] = sorted.back();
  state.counters["mean_step_us"] = total / static_cast<double>(sorted.size());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void run_mask_bench(benchmark::State& state, const std::string& grammar, const std::string& doc) {
  std::optional<Walk> w = walk_document(state, grammar, doc);
  if (!w) return;
  std::vector<std::uint32_t> words(w->c->mask_len(), 0u);
  time_steps(state, w->states.size(), [&](std::size_t k) {
    w->states[k].clear_cached_mask();
    const bool ok = w->states[k].fill_mask(words).ok();
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(words.data());
  });
}

void run_forced_bench(benchmark::State& state, const std::string& grammar, const std::string& doc) {
  std::optional<Walk> w = walk_document(state, grammar, doc);
  if (!w) return;
  time_steps(state, w->states.size(), [&](std::size_t k) {
    std::vector<std::uint32_t> forced = w->states[k].forced();
    benchmark::DoNotOptimize(forced.data());
  });
}

void BM_MaskFillJson(benchmark::State& state) { run_mask_bench(state, kJsonGrammar, json_document()); }

void BM_MaskFillCLike(benchmark::State& state) {
  run_mask_bench(state, read_file(std::string(KESTRUM_SOURCE_DIR) + "/tests/data/lark/c_like.lark"), c_program());
}

void BM_ForcedJson(benchmark::State& state) { run_forced_bench(state, kJsonGrammar, json_document()); }

BENCHMARK(BM_MaskFillJson)->Name("BM_MaskFill/json")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_MaskFillCLike)->Name("BM_MaskFill/c_like")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ForcedJson)->Name("BM_Forced/json")->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace kestrum

BENCHMARK_MAIN();
