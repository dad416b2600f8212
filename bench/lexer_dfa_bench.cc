// Compiling realistic terminals to minimal lexer DFAs: pattern text is
// parsed, turned into a byte NFA (a plain Thompson construction kept here),
// epsilon cycles are condensed, then determinized and minimized.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "lexer/lexer_dfa_minimize.h"
#include "lexer/lexer_nfa.h"
#include "lexer/regex_parse.h"

namespace kestrum::lexer {
namespace {

// Thompson fragment: entry state and exit state (exit has no moves yet).
struct Frag {
  uint32_t in, out;
};

class Builder {
 public:
  explicit Builder(NFA& nfa) : nfa_(nfa) {}

  Frag build(const Expr& e) {
    switch (e.kind()) {
      case Expr::Kind::U8Seq: {
        const auto& bytes = e.get_if<Expr::U8Seq>()->bytes;
        const uint32_t in = nfa_.add_state();
        uint32_t cur = in;
        for (uint8_t b : bytes) {
          const uint32_t next = nfa_.add_state();
          nfa_.states[cur].transitions.emplace_back(U8Set::from_byte(b), next);
          cur = next;
        }
        return {in, cur};
      }
      case Expr::Kind::U8Class: {
        const uint32_t in = nfa_.add_state(), out = nfa_.add_state();
        nfa_.states[in].transitions.emplace_back(e.get_if<Expr::U8Class>()->set, out);
        return {in, out};
      }
      case Expr::Kind::Seq: {
        const auto& items = e.get_if<Expr::Seq>()->items;
        const uint32_t in = nfa_.add_state();
        uint32_t cur = in;
        for (const Expr& item : items) {
          const Frag f = build(item);
          eps(cur, f.in);
          cur = f.out;
        }
        return {in, cur};
      }
      case Expr::Kind::Choice: {
        const uint32_t in = nfa_.add_state(), out = nfa_.add_state();
        for (const Expr& item : e.get_if<Expr::Choice>()->items) {
          const Frag f = build(item);
          eps(in, f.in);
          eps(f.out, out);
        }
        return {in, out};
      }
      case Expr::Kind::Repeat: {
        const auto& r = *e.get_if<Expr::Repeat>();
        const uint32_t in = nfa_.add_state();
        uint32_t cur = in;
        for (uint64_t i = 0; i < r.min; ++i) {
          const Frag f = build(*r.expr);
          eps(cur, f.in);
          cur = f.out;
        }
        if (!r.max) {
          const Frag f = build(*r.expr);
          eps(cur, f.in);
          eps(f.out, cur);
        } else {
          const uint32_t out = nfa_.add_state();
          eps(cur, out);
          for (uint64_t i = r.min; i < *r.max; ++i) {
            const Frag f = build(*r.expr);
            eps(cur, f.in);
            eps(f.out, out);
            cur = f.out;
          }
          cur = out;
        }
        return {in, cur};
      }
      case Expr::Kind::Shared:
        return build(*e.get_if<Expr::Shared>()->inner);
      case Expr::Kind::Epsilon:
      default: {
        const uint32_t s = nfa_.add_state();
        return {s, s};
      }
    }
  }

 private:
  void eps(uint32_t a, uint32_t b) { nfa_.states[a].epsilon_targets.push_back(b); }
  NFA& nfa_;
};

// One NFA: a root with an epsilon edge to each terminal; terminal k accepts
// group k.
NFA terminals_nfa(const std::vector<std::string>& patterns) {
  NFA nfa;
  nfa.add_state();
  Builder b(nfa);
  for (size_t k = 0; k < patterns.size(); ++k) {
    const Frag f = b.build(parse_regex(patterns[k], true));
    nfa.states[0].epsilon_targets.push_back(f.in);
    nfa.states[f.out].finalizers.insert(static_cast<uint32_t>(k));
  }
  nfa.condense_epsilon_sccs();
  return nfa;
}

std::vector<std::string> keywords(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> len(3, 10), ch('a', 'z');
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    std::string w;
    for (int j = len(rng); j > 0; --j) w.push_back(static_cast<char>(ch(rng)));
    out.push_back(w);
  }
  return out;
}

std::string join(const std::vector<std::string>& words) {
  std::string s;
  for (size_t i = 0; i < words.size(); ++i) s += (i ? "|" : "") + words[i];
  return s;
}

const char* kJsonString = R"("([^"\\\x00-\x1F]|\\(["\\/bfnrt]|u[0-9a-fA-F]{4}))*")";
const char* kJsonNumber = R"(-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?)";
const char* kIdentifier = R"([a-zA-Z_][a-zA-Z0-9_]*)";

std::vector<std::string> case_patterns(int which) {
  switch (which) {
    case 0:
      return {kJsonString};
    case 1:
      return {kJsonNumber};
    case 2:
      return {kIdentifier};
    case 3: {  // a small programming-language lexer
      std::vector<std::string> p = {kJsonString, kJsonNumber, kIdentifier, R"([ \t\r\n]+)",
                                    R"(//[^\n]*)", R"(/\*([^*]|\*+[^*/])*\*+/)"};
      for (const char* kw : {"if", "else", "while", "for", "return", "fn", "let", "const",
                             "struct", "enum", "match", "true", "false", "null"}) {
        p.push_back(kw);
      }
      for (const char* op : {"\\+", "-", "\\*", "/", "==", "!=", "<=", ">=", "&&", "\\|\\|",
                             "\\(", "\\)", "\\{", "\\}", ";", ","}) {
        p.push_back(op);
      }
      return p;
    }
    case 4:
      return {join(keywords(1000, 1))};
    case 5:
      return keywords(1000, 2);  // 1,000 terminals
    default:
      return {"(a|b)*a(a|b){12}"};  // 2^13 subset states
  }
}

const char* kCaseNames[] = {"json_string",     "json_number",        "identifier",
                            "lexer_30_terms",  "keywords_1000_alt",  "keywords_1000_terms",
                            "subset_blowup_13"};

void BM_CompileTerminals(benchmark::State& state) {
  const NFA nfa = terminals_nfa(case_patterns(static_cast<int>(state.range(0))));
  size_t states = 0, transitions = 0;
  for (auto _ : state) {
    DFA dfa = nfa.to_minimized_dfa();
    states = dfa.num_states();
    transitions = dfa.transition_count();
    benchmark::DoNotOptimize(dfa);
  }
  state.SetLabel(kCaseNames[state.range(0)]);
  state.counters["nfa_states"] = static_cast<double>(nfa.states.size());
  state.counters["dfa_states"] = static_cast<double>(states);
  state.counters["dfa_transitions"] = static_cast<double>(transitions);
}
BENCHMARK(BM_CompileTerminals)->DenseRange(0, 6)->Unit(benchmark::kMicrosecond);

// Determinization alone and minimization alone, on the larger cases.
void BM_DeterminizeOnly(benchmark::State& state) {
  const NFA nfa = terminals_nfa(case_patterns(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    auto det = nfa.determinize_impl();
    benchmark::DoNotOptimize(det);
  }
  state.SetLabel(kCaseNames[state.range(0)]);
}
BENCHMARK(BM_DeterminizeOnly)->Arg(3)->Arg(4)->Arg(5)->Arg(6)->Unit(benchmark::kMicrosecond);

void BM_MinimizeOnly(benchmark::State& state) {
  const NFA nfa = terminals_nfa(case_patterns(static_cast<int>(state.range(0))));
  const DFA det = nfa.determinize_impl().first;
  for (auto _ : state) {
    DFA min = det.minimize();
    benchmark::DoNotOptimize(min);
  }
  state.SetLabel(kCaseNames[state.range(0)]);
  state.counters["det_states"] = static_cast<double>(det.num_states());
}
BENCHMARK(BM_MinimizeOnly)->Arg(3)->Arg(4)->Arg(5)->Arg(6)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kestrum::lexer

BENCHMARK_MAIN();
