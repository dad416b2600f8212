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
// Every case runs twice: "/dense" with walker selection as it stands and
// "/generic" with KESTRUM_DISABLE_DENSE_FULL_WALK set (read per fill), so
// the two walkers are timed on the same states. The counter dense_walker
// is 1 when the lexer is epsilon-free over flat tables with a trie depth
// bound of at most 254, i.e. when "/dense" really runs the dense walker.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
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

void run_mask_bench(benchmark::State& state, const std::string& grammar, const std::string& doc, bool dense) {
  const Vocab* vocab = llama3_vocab();
  if (vocab == nullptr) {
    state.SkipWithError("llama3 tokenizer.json not found under ../shared/vocab; skipped");
    return;
  }
  if (grammar.empty()) {
    state.SkipWithError("grammar file not found");
    return;
  }
  api::BuildOptions options;
  options.optimization = api::Optimization::FastBuild;
  Result<constraint::Constraint> compiled = api::compile_with(api::Grammar::from_lark(grammar), *vocab, options);
  if (!compiled.ok()) {
    state.SkipWithError(compiled.error().display().c_str());
    return;
  }
  const auto c = std::make_shared<const constraint::Constraint>(std::move(compiled).value());
  const std::vector<std::uint32_t> ids = greedy_tokens(*vocab, doc);
  std::vector<constraint::ConstraintState> states;
  {
    constraint::ConstraintState s = c->start();
    for (std::uint32_t id : ids) {
      states.push_back(s.clone());
      if (!s.commit_token(id).ok()) {
        const std::string at = "the document is rejected at token " + std::to_string(states.size() - 1);
        state.SkipWithError(at.c_str());
        return;
      }
    }
    states.push_back(s.clone());
  }
  std::vector<std::uint32_t> words(c->mask_len(), 0u);
  std::vector<std::vector<double>> per_step(states.size());
  if (dense) {
    unsetenv("KESTRUM_DISABLE_DENSE_FULL_WALK");
  } else {
    setenv("KESTRUM_DISABLE_DENSE_FULL_WALK", "1", 1);
  }
  for (auto _ : state) {
    for (std::size_t k = 0; k < states.size(); ++k) {
      states[k].clear_cached_mask();
      const auto t0 = std::chrono::steady_clock::now();
      const bool ok = states[k].fill_mask(words).ok();
      const auto t1 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(ok);
      benchmark::DoNotOptimize(words.data());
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
  unsetenv("KESTRUM_DISABLE_DENSE_FULL_WALK");
  const auto& dmv = c->dynamic_mask_vocab;
  const bool dense_walker = !c->tokenizer->has_epsilon_transitions() && dmv.mask_tokenizer_fast_transitions &&
                            dmv.trie && dmv.trie->full_walk_max_parent_depth <= 254;
  state.counters["dense_walker"] = dense_walker ? 1 : 0;
  state.counters["epsilon_free"] = c->tokenizer->has_epsilon_transitions() ? 0 : 1;
  state.counters["flat_tables"] = dmv.mask_tokenizer_fast_transitions ? 1 : 0;
  state.counters["trie_depth"] = dmv.trie ? dmv.trie->full_walk_max_parent_depth : -1;
  state.counters["steps"] = static_cast<double>(states.size());
  state.counters["median_step_us"] = sorted[sorted.size() / 2];
  state.counters["worst_step_us"] = sorted.back();
  state.counters["mean_step_us"] = total / static_cast<double>(sorted.size());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * states.size()));
}

// A JSON grammar for the dense walker: no ignore terminal (the document is
// written without white space outside strings) and simple terminals, so
// that the lexer compiles into one flat table (see BM_MaskFillJsonFlat).
const char* kJsonFlatGrammar = R"G(
?start: value
?value: object | array | STRING | NUMBER | "true" | "false" | "null"
object: "{" [pair ("," pair)*] "}"
pair: STRING ":" value
array: "[" [value ("," value)*] "]"
STRING: /"[^"\\]*"/
NUMBER: /-?[0-9]+(\.[0-9]+)?/
)G";

std::string without_spaces(const std::string& doc) {
  std::string out;
  bool in_string = false;
  for (char ch : doc) {
    if (ch == '"') in_string = !in_string;
    if (!in_string && ch == ' ') continue;
    out += ch;
  }
  return out;
}

void BM_MaskFillJson(benchmark::State& state) { run_mask_bench(state, kJsonGrammar, json_document(), state.range(0)); }

// The dynamic compile gives every non-literal terminal its own lexer
// partition (joined by epsilon moves) unless told otherwise; one partition
// determinizes into a flat table.
void BM_MaskFillJsonFlat(benchmark::State& state) {
  setenv("KESTRUM_DYNAMIC_NONLITERAL_SINGLETONS", "0", 1);
  run_mask_bench(state, kJsonFlatGrammar, without_spaces(json_document()), state.range(0));
  unsetenv("KESTRUM_DYNAMIC_NONLITERAL_SINGLETONS");
}

void BM_MaskFillCLike(benchmark::State& state) {
  run_mask_bench(state, read_file(std::string(KESTRUM_SOURCE_DIR) + "/tests/data/lark/c_like.lark"), c_program(),
                 state.range(0));
}

// The C-like grammar with its lexer in one partition (see
// BM_MaskFillJsonFlat): a flat table when it determinizes.
void BM_MaskFillCLikeFlat(benchmark::State& state) {
  setenv("KESTRUM_DYNAMIC_NONLITERAL_SINGLETONS", "0", 1);
  run_mask_bench(state, read_file(std::string(KESTRUM_SOURCE_DIR) + "/tests/data/lark/c_like.lark"), c_program(),
                 state.range(0));
  unsetenv("KESTRUM_DYNAMIC_NONLITERAL_SINGLETONS");
}

BENCHMARK(BM_MaskFillJson)->Name("BM_MaskFill/json")->ArgName("dense")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_MaskFillJsonFlat)->Name("BM_MaskFill/json_flat")->ArgName("dense")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_MaskFillCLike)->Name("BM_MaskFill/c_like")->ArgName("dense")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_MaskFillCLikeFlat)->Name("BM_MaskFill/c_like_flat")->ArgName("dense")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace kestrum

BENCHMARK_MAIN();
