// Expression-labelled automaton compilation: the direct expression-graph
// route against the byte-NFA route on automata whose edges share a few
// heavy symbols, the case the direct route exists for (the byte route
// copies a symbol's automaton onto every edge). The entry takes the direct
// route from 128 states on.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "lexer/regex_parse.h"
#include "lexer_compiler/expr_graph_direct.h"
#include "lexer_compiler/labeled_nfa.h"

namespace kestrum::lexer_compiler {
namespace {

struct Workload {
  fa::NFA nfa;
  std::vector<lexer::Expr> symbols;
};

// A record of `n` fields: state i reads symbol i % 4 to i + 1, one field in
// sixteen may be skipped (an epsilon edge over it), and the last state
// accepts and may start the next record after a comma. Symbols: a JSON
// string, a number, an identifier and a separator, told apart by their
// first byte, so the DFA stays about as large as the automaton.
Workload records(uint32_t n) {
  Workload w;
  w.symbols = {
      lexer::parse_regex("\"([^\"\\\\]|\\\\[\"\\\\/bfnrt]|\\\\u[0-9a-fA-F]{4})*\"", false),
      lexer::parse_regex("-?(0|[1-9][0-9]*)(\\.[0-9]+)?([eE][+-]?[0-9]+)?", false),
      lexer::parse_regex("[A-Za-z_][A-Za-z0-9_]{0,15}", false),
      lexer::parse_regex("[:;]", false),
      lexer::parse_regex(",", false),
  };
  w.nfa = fa::NFA::empty();
  for (uint32_t i = 0; i <= n; ++i) w.nfa.add_state();
  w.nfa.start_states = {0};
  for (uint32_t i = 0; i < n; ++i) {
    w.nfa.add_transition(i, static_cast<int32_t>(i % 4), i + 1);
    if (i % 16 == 5 && i + 2 <= n) w.nfa.add_epsilon(i, i + 2);
  }
  w.nfa.states[n].is_accepting = true;
  w.nfa.add_transition(n, 4, 0);
  return w;
}

// A chain of `n` fields over two heavy symbols: a choice of 300 keywords
// and a bounded word, alternating, separated by blanks; the last state
// accepts. Each symbol's automaton has hundreds of states, which the byte
// route copies onto every edge.
Workload keyword_fields(uint32_t n) {
  Workload w;
  std::vector<lexer::Expr> words;
  for (int i = 0; i < 300; ++i) {
    std::string kw;
    for (int v = i + 27; v != 0; v /= 26) kw += static_cast<char>('a' + v % 26);
    words.push_back(lexer::Expr::u8seq(kw + "_k"));
  }
  w.symbols = {lexer::Expr::choice(std::move(words)),
               lexer::parse_regex("[a-z]{1,40}", false), lexer::parse_regex(" +", false)};
  w.nfa = fa::NFA::empty();
  for (uint32_t i = 0; i <= 2 * n; ++i) w.nfa.add_state();
  w.nfa.start_states = {0};
  for (uint32_t i = 0; i < n; ++i) {
    w.nfa.add_transition(2 * i, static_cast<int32_t>(i % 2), 2 * i + 1);
    w.nfa.add_transition(2 * i + 1, 2, 2 * i + 2);
  }
  w.nfa.states[2 * n].is_accepting = true;
  return w;
}

template <Workload (*Make)(uint32_t), bool Direct>
void BM_Route(benchmark::State& state) {
  const Workload w = Make(static_cast<uint32_t>(state.range(0)));
  size_t states = 0;
  for (auto _ : state) {
    Result<lexer::DFA> r = Direct ? *try_compile_expression_labeled_nfa_direct(w.nfa, w.symbols)
                                  : compile_expression_labeled_nfa_via_byte_nfa(w.nfa, w.symbols);
    if (!r.ok()) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    states = r->num_states();
    benchmark::DoNotOptimize(r);
  }
  state.counters["nfa_states"] = static_cast<double>(w.nfa.states.size());
  state.counters["dfa_states"] = static_cast<double>(states);
}

BENCHMARK(BM_Route<records, true>)->Arg(16)->Arg(128)->Arg(512)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Route<records, false>)->Arg(16)->Arg(128)->Arg(512)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Route<keyword_fields, true>)->Arg(16)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Route<keyword_fields, false>)->Arg(16)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrum::lexer_compiler
BENCHMARK_MAIN();
