// Mask fill time per generation step of the dynamic engine over the Llama 3
// vocabulary (../shared/vocab/llama3/tokenizer.json, 128,256 tokens):
//
//   BM_MaskFill/json/...    the JSON grammar along a 2 KB JSON document
//   BM_MaskFill/c_like/...  the C-like grammar (tests/data/lark) along a
//                           1 KB program
//
// Each document is split greedily into the longest vocabulary tokens and
// committed token by token; the states before every commit are kept. Per
// grammar, three runs:
//   uncached    every fill walks the vocabulary (result cache bypassed);
//   cached      each iteration starts from an empty result cache (a fresh
//               copy of the constraint, the commits replayed untimed) and
//               fills the states in document order, so only situations
//               repeated along the document hit: the gain a generation sees;
//   cached_warm the same states filled again with the cache kept (every
//               keyed state hits): the cost of a hit.
// The per-state cache is emptied before every fill. Counters: steps,
// median_step_us and worst_step_us (per step the median over the
// iterations, then the median and the largest over the steps),
// mean_step_us, observation_rows (terminals with observation classes for
// the result-cache key), and for the cached runs hit_steps (steps whose
// median fill was a hit in the first iteration's order). Skipped with a message
// without the vocabulary file.
//
// The uncached runs go three times, the walker picked per thread
// (dynamic_mask::ScopedFlatWalker): "walker:0" as selection stands (the
// dense walk with its hot lane), "walker:1" the generic walk, "walker:2"
// the dense walk without the hot lane, "walker:3" as selection stands with
// the lazy union walks forced on (lazy_walks counts the walks they took,
// lazy_discarded those discarded as stale; the other runs go without
// them), so the walkers are timed on the same states. lane_completed and lane_resumed count the walks (of all
// iterations) that the hot lane finished, or handed on to the general
// dense walk at a step it could not carry. The counter dense_walker
// is 1 when the lexer is epsilon-free over flat tables with a trie depth
// bound of at most 254, i.e. when "walker:0" really runs the dense walker.
// Lexers with epsilon moves whose start state dispatches to fixed roots
// (the grammars compiled as usual, the lexer in several partitions) take
// the dense walk over the cached subset table of the roots under
// "walker:0" and "walker:2", the configuration walk under "walker:1";
// scalar_dispatch counts the fills (of all iterations) that took the
// subset walk, scope_skips the subtrees those walks skipped because the
// guarded path had already settled their tokens.
// On the configuration walks (json, c_like) "walker:3" closes the generic
// walk's hot-scalar gate (dynamic_mask::ScopedHotScalarGate), so the lane
// is timed against the walk it replaces; hot_scalar_walks counts the
// lane's walks and hot_scalar_list_steps their steps that needed a
// general branch list.
// BM_Forced/json times ConstraintState::forced at the same JSON states: the
// forced tokens come from mask fills, so a call costs a few fills, not a
// commit per vocabulary token.
// The "_flat" grammars keep the lexer in one partition so that it
// determinizes into a flat table and the dense walker is timed;
// BM_MaskFill/long_strings does the same along strings of a few hundred
// characters. Under a master scope the dense walks walk the master trie in
// the dense kernels, or hand it to the generic driver with
// KESTRUM_DISABLE_DENSE_MASTER_KERNELS set (compare two runs).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/compile.h"
#include "constraint/constraint.h"
#include "constraint/constraint_state.h"
#include "dense_walk/dense_output_scope.h"
#include "dense_walk/dense_walk_kernels.h"
#include "dynamic_mask/engine_switches.h"
#include "dynamic_mask/hot_scalar_edges.h"
#include "dense_walk/lazy_union_walk.h"
#include "mask_fill/result_cache_key.h"
#include "dense_walk/subset_walk.h"
#include "shared_vocab.h"
#include "vocab/vocab.h"

namespace kestrum {
namespace {

using bench_support::llama3_vocab;
using bench_support::greedy_tokens;

const char* const kJsonGrammar = bench_support::kJsonLarkGrammar;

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

// Forced: ConstraintState::forced at every state, result cache bypassed as
// for Uncached, so it compares with the uncached fill of the same states.
enum class CacheMode { Uncached, Cached, CachedWarm, Forced };

// Microseconds of CPU time this thread has used.
double thread_cpu_us() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

void run_mask_bench(benchmark::State& state, const std::string& grammar, const std::string& doc, CacheMode mode,
                    int walker = 0) {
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
  const constraint::Constraint base = std::move(compiled).value();
  const std::vector<std::uint32_t> ids = greedy_tokens(*vocab, doc);
  // A copy of the constraint with an empty result cache, and the states
  // before every commit of the document on it.
  std::shared_ptr<const constraint::Constraint> c;
  std::vector<constraint::ConstraintState> states;
  auto fresh_states = [&]() -> bool {
    constraint::Constraint copy = base.clone();
    copy.dynamic_mask_vocab.mask_cache = std::make_shared<mask_vocab::DynamicMaskCache>();
    c = std::make_shared<const constraint::Constraint>(std::move(copy));
    states.clear();
    constraint::ConstraintState s = c->start();
    for (std::uint32_t id : ids) {
      states.push_back(s.clone());
      if (!s.commit_token(id).ok()) return false;
    }
    states.push_back(s.clone());
    return true;
  };
  if (!fresh_states()) {
    state.SkipWithError("the document is rejected");
    return;
  }
  std::vector<std::uint32_t> words(c->mask_len(), 0u);
  auto fill_all = [&](std::vector<std::vector<double>>& per_step, std::vector<std::vector<double>>& per_step_cpu) {
    for (std::size_t k = 0; k < states.size(); ++k) {
      states[k].clear_cached_mask();
      const double c0 = thread_cpu_us();
      const auto t0 = std::chrono::steady_clock::now();
      bool ok = true;
      if (mode == CacheMode::Forced) {
        std::vector<std::uint32_t> forced = states[k].forced();
        benchmark::DoNotOptimize(forced.data());
      } else {
        ok = states[k].fill_mask(words).ok();
      }
      const auto t1 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(ok);
      benchmark::DoNotOptimize(words.data());
      per_step[k].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      per_step_cpu[k].push_back(thread_cpu_us() - c0);
    }
  };
  std::vector<std::vector<double>> per_step(states.size());
  std::vector<std::vector<double>> per_step_cpu(states.size());
  std::size_t hit_steps = 0;
  const dynamic_mask::FlatWalker choices[] = {dynamic_mask::FlatWalker::Selected, dynamic_mask::FlatWalker::Generic,
                                              dynamic_mask::FlatWalker::DenseWithoutHotLane,
                                              dynamic_mask::FlatWalker::Selected, dynamic_mask::FlatWalker::Selected};
  dynamic_mask::ScopedFlatWalker choice(choices[std::clamp(walker, 0, 4)]);
  dynamic_mask::ScopedHotScalarGate gate(walker == 3 ? dynamic_mask::HotScalarGate::Off
                                                     : dynamic_mask::HotScalarGate::Selected);
  const dynamic_mask::HotScalarLaneCounts hot_before = dynamic_mask::hot_scalar_lane_counts();
  // "walker:4": the lazy union walks forced on (both roads); the forced
  // walkers 1 and 2 run without them, 0 and 3 as selection stands.
  dynamic_mask::ScopedLazyUnionWalk lazy(walker == 4                   ? dynamic_mask::LazyUnionWalk::On
                                         : walker == 1 || walker == 2 ? dynamic_mask::LazyUnionWalk::Off
                                                                      : dynamic_mask::LazyUnionWalk::Selected);
  const dynamic_mask::LazyUnionWalkCounts lazy_before = dynamic_mask::lazy_union_walk_counts();
  const dynamic_mask::full_walk_dense::DenseFormCounts forms_before = dynamic_mask::full_walk_dense::dense_form_counts();
  const std::uint64_t plans_before = dynamic_mask::scalar_dispatch_plans();
  const std::uint64_t scope_skips_before = dynamic_mask::full_walk_dense::dense_output_scope_skips();
  std::optional<dynamic_mask::ResultCacheBypass> bypass;
  if (mode == CacheMode::Uncached || mode == CacheMode::Forced) bypass.emplace();
  if (mode == CacheMode::CachedWarm) {
    std::vector<std::vector<double>> warmup(states.size()), warmup_cpu(states.size());
    fill_all(warmup, warmup_cpu);
  }
  for (auto _ : state) {
    if (mode == CacheMode::Cached) {
      state.PauseTiming();
      fresh_states();
      state.ResumeTiming();
    }
    if ((mode == CacheMode::Cached || mode == CacheMode::CachedWarm) && per_step[0].empty())
      for (const auto& s : states) hit_steps += dynamic_mask::dynamic_mask_state_has_cached_result(s) ? 1 : 0;
    fill_all(per_step, per_step_cpu);
  }
  if (mode == CacheMode::Cached) {
    // Steps whose state was already cached when its turn came: count along
    // one more pass in document order.
    fresh_states();
    hit_steps = 0;
    for (auto& s : states) {
      hit_steps += dynamic_mask::dynamic_mask_state_has_cached_result(s) ? 1 : 0;
      s.clear_cached_mask();
      (void)s.fill_mask(words);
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
  const auto& dmv = c->dynamic_mask_vocab;
  const bool dense_walker = !c->tokenizer->has_epsilon_transitions() && dmv.mask_tokenizer_fast_transitions &&
                            dmv.trie && dmv.trie->full_walk_max_parent_depth <= 254;
  state.counters["dense_walker"] = dense_walker ? 1 : 0;
  const dynamic_mask::full_walk_dense::DenseFormCounts& forms = dynamic_mask::full_walk_dense::dense_form_counts();
  state.counters["lane_completed"] = static_cast<double>(forms.hot_lane_completed - forms_before.hot_lane_completed);
  state.counters["lane_resumed"] = static_cast<double>(forms.hot_lane_resumed - forms_before.hot_lane_resumed);
  const dynamic_mask::LazyUnionWalkCounts& lazy_after = dynamic_mask::lazy_union_walk_counts();
  state.counters["lazy_walks"] =
      static_cast<double>(lazy_after.flat16 + lazy_after.dispatch - lazy_before.flat16 - lazy_before.dispatch);
  state.counters["lazy_discarded"] = static_cast<double>(lazy_after.discarded - lazy_before.discarded);
  state.counters["scalar_dispatch"] = static_cast<double>(dynamic_mask::scalar_dispatch_plans() - plans_before);
  state.counters["scope_skips"] =
      static_cast<double>(dynamic_mask::full_walk_dense::dense_output_scope_skips() - scope_skips_before);
  const dynamic_mask::HotScalarLaneCounts hot_after = dynamic_mask::hot_scalar_lane_counts();
  state.counters["hot_scalar_walks"] = static_cast<double>(hot_after.walks - hot_before.walks);
  state.counters["hot_scalar_list_steps"] = static_cast<double>(hot_after.list_steps - hot_before.list_steps);
  state.counters["epsilon_free"] = c->tokenizer->has_epsilon_transitions() ? 0 : 1;
  state.counters["flat_tables"] = dmv.mask_tokenizer_fast_transitions ? 1 : 0;
  state.counters["trie_depth"] = dmv.trie ? dmv.trie->full_walk_max_parent_depth : -1;
  state.counters["observation_rows"] = static_cast<double>(dmv.terminal_observation_classes->size());
  state.counters["steps"] = static_cast<double>(states.size());
  state.counters["median_step_us"] = sorted[sorted.size() / 2];
  state.counters["p99_step_us"] = sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)];
  state.counters["worst_step_us"] = sorted.back();
  state.counters["mean_step_us"] = total / static_cast<double>(sorted.size());
  // The same figures in this thread's CPU time: steadier than the wall
  // clock on a loaded machine.
  std::vector<double> cpu;
  for (auto& v : per_step_cpu) {
    std::sort(v.begin(), v.end());
    cpu.push_back(v[v.size() / 2]);
  }
  std::sort(cpu.begin(), cpu.end());
  state.counters["median_step_cpu_us"] = cpu[cpu.size() / 2];
  state.counters["p99_step_cpu_us"] = cpu[std::min(cpu.size() - 1, cpu.size() * 99 / 100)];
  state.counters["worst_step_cpu_us"] = cpu.back();
  if (mode == CacheMode::Cached || mode == CacheMode::CachedWarm)
    state.counters["hit_steps"] = static_cast<double>(hit_steps);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * states.size()));
}

std::string c_like_grammar() { return read_file(std::string(KESTRUM_SOURCE_DIR) + "/tests/data/lark/c_like.lark"); }

void BM_JsonUncached(benchmark::State& s) {
  run_mask_bench(s, kJsonGrammar, json_document(), CacheMode::Uncached, s.range(0));
}
void BM_JsonCached(benchmark::State& s) { run_mask_bench(s, kJsonGrammar, json_document(), CacheMode::Cached); }
void BM_JsonWarm(benchmark::State& s) { run_mask_bench(s, kJsonGrammar, json_document(), CacheMode::CachedWarm); }
void BM_ForcedJson(benchmark::State& s) { run_mask_bench(s, kJsonGrammar, json_document(), CacheMode::Forced); }
void BM_CLikeUncached(benchmark::State& s) {
  run_mask_bench(s, c_like_grammar(), c_program(), CacheMode::Uncached, s.range(0));
}
void BM_CLikeCached(benchmark::State& s) { run_mask_bench(s, c_like_grammar(), c_program(), CacheMode::Cached); }
void BM_CLikeWarm(benchmark::State& s) { run_mask_bench(s, c_like_grammar(), c_program(), CacheMode::CachedWarm); }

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

// The dynamic compile gives every non-literal terminal its own lexer
// partition (joined by epsilon moves) unless told otherwise; one partition
// determinizes into a flat table.
void BM_JsonFlatUncached(benchmark::State& s) {
  setenv("KESTRUM_DYNAMIC_NONLITERAL_SINGLETONS", "0", 1);
  run_mask_bench(s, kJsonFlatGrammar, without_spaces(json_document()), CacheMode::Uncached, s.range(0));
  unsetenv("KESTRUM_DYNAMIC_NONLITERAL_SINGLETONS");
}
void BM_CLikeFlatUncached(benchmark::State& s) {
  setenv("KESTRUM_DYNAMIC_NONLITERAL_SINGLETONS", "0", 1);
  run_mask_bench(s, c_like_grammar(), c_program(), CacheMode::Uncached, s.range(0));
  unsetenv("KESTRUM_DYNAMIC_NONLITERAL_SINGLETONS");
}

// Long strings: a JSON document (flat table, as json_flat) whose values are
// strings of a few hundred characters, where the walks sit inside a string
// most of the time and a master scope can allow the safe-string tokens
// without walking them.
std::string long_strings_document() {
  const std::string prose =
      "the quick brown fox jumps over the lazy dog while the committee reviews its minutes, "
      "notes a 12.5% rise in costs (see appendix B) and agrees to meet again on Tuesday; "
      "caf\u00e9 owners, r\u00e9sum\u00e9 writers and na\u00efve readers alike ask why";
  std::string out = "{";
  for (int k = 0; out.size() < 2000; ++k) {
    if (k > 0) out += ",";
    out += "\"field" + std::to_string(k) + "\":\"" + prose.substr(0, 120 + (k * 97) % (prose.size() - 120)) + "\"";
  }
  return out + "}";
}
void BM_LongStringsUncached(benchmark::State& s) {
  setenv("KESTRUM_DYNAMIC_NONLITERAL_SINGLETONS", "0", 1);
  run_mask_bench(s, kJsonFlatGrammar, long_strings_document(), CacheMode::Uncached, s.range(0));
  unsetenv("KESTRUM_DYNAMIC_NONLITERAL_SINGLETONS");
}

BENCHMARK(BM_JsonUncached)->Name("BM_MaskFill/json/uncached")->ArgName("walker")->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_JsonCached)->Name("BM_MaskFill/json/cached")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_JsonWarm)->Name("BM_MaskFill/json/cached_warm")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_JsonFlatUncached)->Name("BM_MaskFill/json_flat/uncached")->ArgName("walker")->Arg(0)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CLikeUncached)->Name("BM_MaskFill/c_like/uncached")->ArgName("walker")->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CLikeCached)->Name("BM_MaskFill/c_like/cached")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CLikeWarm)->Name("BM_MaskFill/c_like/cached_warm")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ForcedJson)->Name("BM_Forced/json")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_CLikeFlatUncached)->Name("BM_MaskFill/c_like_flat/uncached")->ArgName("walker")->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LongStringsUncached)->Name("BM_MaskFill/long_strings/uncached")->ArgName("walker")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace kestrum

BENCHMARK_MAIN();
