// Terminal-set compilation cost: the terminals of a JSON grammar, of a
// 200-keyword programming-language lexer and of a bounded-repeat-heavy set,
// compiled through the plain build (one product over all terminals) and the
// partitioned build (adaptive merging off and on).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "lexer/regex_parse.h"
#include "lexer_compiler/partitioned_build.h"
#include "lexer_compiler/regex_build.h"

namespace kestrum::lexer_compiler {
namespace {

struct Workload {
  std::vector<lexer::Expr> exprs;
  std::vector<uint32_t> partitions;
};

lexer::Expr re(const std::string& p) { return lexer::parse_regex(p, false); }

Workload json_terminals() {
  Workload w;
  const char* patterns[] = {"\"([^\"\\\\]|\\\\[\"\\\\/bfnrt]|\\\\u[0-9a-fA-F]{4})*\"",
                            "-?(0|[1-9][0-9]*)(\\.[0-9]+)?([eE][+-]?[0-9]+)?",
                            "true", "false", "null", "\\{", "\\}", "\\[", "\\]", ",", ":",
                            "[ \\t\\n\\r]+"};
  uint32_t i = 0;
  for (const char* p : patterns) {
    w.exprs.push_back(re(p));
    w.partitions.push_back(i++ < 2 ? i : 0);  // string, number apart; literals together
  }
  return w;
}

// 200 keywords "kw<i>" spelled with letters, an identifier, numbers,
// strings and operators; keywords and identifier share one partition (they
// overlap), the rest get their own.
Workload language_terminals() {
  Workload w;
  for (int i = 0; i < 200; ++i) {
    std::string kw;
    int v = i;
    do {
      kw += static_cast<char>('a' + v % 26);
      v /= 26;
    } while (v);
    w.exprs.push_back(lexer::Expr::u8seq("k" + kw + "w"));
    w.partitions.push_back(0);
  }
  w.exprs.push_back(re("[A-Za-z_][A-Za-z0-9_]*"));
  w.partitions.push_back(0);
  const char* rest[] = {"[0-9]+", "0x[0-9a-fA-F]+", "[0-9]+\\.[0-9]+([eE][+-]?[0-9]+)?",
                        "\"([^\"\\\\\\n]|\\\\.)*\"", "'([^'\\\\\\n]|\\\\.)'",
                        "==|!=|<=|>=|&&|\\|\\||<<|>>|->|\\+\\+|--",
                        "[-+*/%<>=!&|^~?:;,.(){}\\[\\]]", "[ \\t\\r\\n]+",
                        "//[^\\n]*", "/\\*([^*]|\\*+[^*/])*\\*+/"};
  uint32_t p = 1;
  for (const char* r : rest) {
    w.exprs.push_back(re(r));
    w.partitions.push_back(p++);
  }
  return w;
}

Workload bounded_repeat_terminals() {
  Workload w;
  const char* patterns[] = {"[0-9]{4}-[0-9]{2}-[0-9]{2}", "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}",
                            "a{1,40}", "[ab]{10,20}", "(ab|c){2,12}d", "x{0,30}y",
                            "[A-Z]{2,3}[0-9]{1,6}", "[a-z]{3,16}", "(0|1){16}",
                            "[^\\n]{0,64}\\n"};
  uint32_t i = 0;
  for (const char* p : patterns) {
    w.exprs.push_back(re(p));
    w.partitions.push_back(i++);
  }
  return w;
}

template <Workload (*Make)()>
void BM_PlainBuild(benchmark::State& state) {
  const Workload w = Make();
  size_t states = 0, transitions = 0;
  for (auto _ : state) {
    Regex r = build_regex(w.exprs);
    states = r.dfa().num_states();
    transitions = r.num_transitions();
    benchmark::DoNotOptimize(r);
  }
  state.counters["terminals"] = static_cast<double>(w.exprs.size());
  state.counters["states"] = static_cast<double>(states);
  state.counters["transitions"] = static_cast<double>(transitions);
}

template <Workload (*Make)(), bool Adaptive>
void BM_PartitionedBuild(benchmark::State& state) {
  const Workload w = Make();
  size_t states = 0, transitions = 0;
  for (auto _ : state) {
    Regex r = build_regex_partitioned_with_adaptive(w.exprs, w.partitions, Adaptive);
    states = r.dfa().num_states();
    transitions = r.num_transitions();
    benchmark::DoNotOptimize(r);
  }
  state.counters["terminals"] = static_cast<double>(w.exprs.size());
  state.counters["states"] = static_cast<double>(states);
  state.counters["transitions"] = static_cast<double>(transitions);
}

BENCHMARK(BM_PlainBuild<json_terminals>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PartitionedBuild<json_terminals, false>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PartitionedBuild<json_terminals, true>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainBuild<language_terminals>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PartitionedBuild<language_terminals, false>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PartitionedBuild<language_terminals, true>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainBuild<bounded_repeat_terminals>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PartitionedBuild<bounded_repeat_terminals, false>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PartitionedBuild<bounded_repeat_terminals, true>)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrum::lexer_compiler
BENCHMARK_MAIN();
