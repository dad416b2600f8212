// Advancing the parse stacks terminal by terminal over long terminal
// sequences: a JSON document under an LALR table of a token-level JSON
// grammar (deterministic, one stack), and a list of sums and products under
// the ambiguous expression grammar S -> S;E | E, E -> E+E | E*E | (E) | i
// (several stacks sharing one graph). Reports terminals per second
// (items_per_second) and heap allocations per terminal (allocs_per_terminal).
// Table construction and sequence generation are outside the timed loop.
//
// Each sequence runs three ways: `fast` is the owned step a commit takes
// (the graph passed on is held by the step alone, so a deterministic step
// is done in place); `borrowed` keeps the input alive, as a mask look-ahead
// does; `general` calls the nondeterministic wave advance directly for
// every terminal, the route every step took before the fast paths.
//
// The list separator keeps the ambiguity of each expression local: one long
// ambiguous operator chain holds exponentially many distinct stacks (every
// way of reducing its prefix), and the graph then grows with them.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "glr/leveled_gss.h"
#include "glr/parser.h"
#include "glr/parser_admissible.h"
#include "glr/parser_nondet.h"
#include "grammar_normalize/analysis.h"
#include "parse_table/lalr_build.h"
#include "table_optimize/table_policy.h"
#include "support/alloc_counter.h"

namespace kestrum::glr {
namespace {

using grammar::Rule;
using grammar::Symbol;
using grammar_normalize::AnalyzedGrammar;
using parse_table::GLRTable;

Symbol T(std::uint32_t id) { return Symbol::terminal(id); }
Symbol N(std::uint32_t id) { return Symbol::nonterminal(id); }

// Terminals of the JSON grammar.
enum : std::uint32_t { LB, RB, LS, RS, COMMA, COLON, STR, NUM, TRU, FAL, NUL, kJsonTerminals };

AnalyzedGrammar json_grammar() {
  enum : std::uint32_t { Start, Value, Object, Members, Pair, Array, Elements, kNts };
  std::vector<Rule> r;
  auto rule = [&](std::uint32_t lhs, std::vector<Symbol> rhs) { r.push_back(Rule{lhs, std::move(rhs)}); };
  rule(Start, {N(Value)});
  for (std::uint32_t t : {STR, NUM, TRU, FAL, NUL}) rule(Value, {T(t)});
  rule(Value, {N(Object)});
  rule(Value, {N(Array)});
  rule(Object, {T(LB), T(RB)});
  rule(Object, {T(LB), N(Members), T(RB)});
  rule(Members, {N(Pair)});
  rule(Members, {N(Members), T(COMMA), N(Pair)});
  rule(Pair, {T(STR), T(COLON), N(Value)});
  rule(Array, {T(LS), T(RS)});
  rule(Array, {T(LS), N(Elements), T(RS)});
  rule(Elements, {N(Value)});
  rule(Elements, {N(Elements), T(COMMA), N(Value)});
  std::vector<std::string> tn(kJsonTerminals, "t"), nn(kNts, "n");
  return AnalyzedGrammar::from_composed_rules(std::move(r), kJsonTerminals, tn, nn, Start);
}

// A random JSON value of about `budget` terminals, nesting at most `depth`.
void json_value(std::mt19937& rng, int depth, int& budget, std::vector<std::uint32_t>& out) {
  const int pick = std::uniform_int_distribution<int>(0, depth > 0 && budget > 0 ? 6 : 4)(rng);
  if (pick < 5) {
    out.push_back(std::vector<std::uint32_t>{STR, NUM, TRU, FAL, NUL}[pick]);
    --budget;
    return;
  }
  const bool object = pick == 5;
  out.push_back(object ? LB : LS);
  const int n = std::uniform_int_distribution<int>(0, 6)(rng);
  for (int i = 0; i < n && budget > 0; ++i) {
    if (i) out.push_back(COMMA);
    if (object) {
      out.push_back(STR);
      out.push_back(COLON);
    }
    json_value(rng, depth - 1, budget, out);
  }
  out.push_back(object ? RB : RS);
}

std::vector<std::uint32_t> json_document(std::size_t min_terminals) {
  std::mt19937 rng(7);
  std::vector<std::uint32_t> out{LS};
  while (out.size() < min_terminals) {
    if (out.size() > 1) out.push_back(COMMA);
    int budget = 200;
    json_value(rng, 6, budget, out);
  }
  out.push_back(RS);
  return out;
}

// Terminals of the expression grammar.
enum : std::uint32_t { PLUS, TIMES, LP, RP, ID, SEMI, kExprTerminals };

AnalyzedGrammar ambiguous_expression_grammar() {
  enum : std::uint32_t { Start, S, E, kNts };
  std::vector<Rule> r = {Rule{Start, {N(S)}}, Rule{S, {N(S), T(SEMI), N(E)}}, Rule{S, {N(E)}},
                         Rule{E, {N(E), T(PLUS), N(E)}},
                         Rule{E, {N(E), T(TIMES), N(E)}}, Rule{E, {T(LP), N(E), T(RP)}},
                         Rule{E, {T(ID)}}};
  std::vector<std::string> tn(kExprTerminals, "t"), nn(kNts, "n");
  return AnalyzedGrammar::from_composed_rules(std::move(r), kExprTerminals, tn, nn, Start);
}

// `items` expressions separated by ';', each "i*i+i*(i+i*i)+..." with
// `width` operands (every third one a parenthesised sum of products).
std::vector<std::uint32_t> expression(std::size_t items, std::size_t width) {
  std::vector<std::uint32_t> out;
  for (std::size_t e = 0; e < items; ++e) {
    if (e) out.push_back(SEMI);
    for (std::size_t i = 0; i < width; ++i) {
      if (i) out.push_back(i % 2 ? TIMES : PLUS);
      if (i % 3 == 2) {
        out.insert(out.end(), {LP, ID, PLUS, ID, TIMES, ID, RP});
      } else {
        out.push_back(ID);
      }
    }
  }
  return out;
}

// "(i+i*(i+i*(...(i)...)))": `depth` nested levels, each ambiguous between
// (i+i)*X and i+(i*X), so the live stacks branch while the stack deepens.
std::vector<std::uint32_t> nested_expression(std::size_t depth) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < depth; ++i) out.insert(out.end(), {LP, ID, PLUS, ID, TIMES});
  out.push_back(ID);
  out.insert(out.end(), depth, RP);
  return out;
}

enum Route : std::int64_t { kFast = 0, kBorrowed = 1, kGeneral = 2 };

const char* route_name(std::int64_t r) { return r == kFast ? "fast" : r == kBorrowed ? "borrowed" : "general"; }

void run_advance(benchmark::State& state, const GLRTable& table, const std::vector<std::uint32_t>& seq,
                 std::int64_t route) {
  state.SetLabel(route_name(route));
  const ParseGss start = from_single_stack<TerminalsDisallowed>({0}, TerminalsDisallowed());
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    ParseGss g = start;
    const std::uint64_t a0 = bench::allocation_count();
    for (std::uint32_t t : seq) {
      switch (route) {
        case kFast:
          g = advance_stacks_owned(table, std::move(g), t);
          break;
        case kBorrowed:
          g = advance_stacks(table, g, t);
          break;
        default:
          g = advance_nondeterministically(table, std::move(g), t);
          break;
      }
    }
    allocations += bench::allocation_count() - a0;
    if (!stacks_finished(table, g)) state.SkipWithError("sequence rejected");
    benchmark::DoNotOptimize(g);
  }
  const double terminals = static_cast<double>(state.iterations()) * static_cast<double>(seq.size());
  state.SetItemsProcessed(static_cast<std::int64_t>(terminals));
  state.counters["allocs_per_terminal"] = static_cast<double>(allocations) / terminals;
}

void BM_AdvanceJson(benchmark::State& state) {
  static const GLRTable table = parse_table::build_lalr_table_impl(json_grammar(), true);
  const std::vector<std::uint32_t> seq = json_document(static_cast<std::size_t>(state.range(0)));
  run_advance(state, table, seq, state.range(1));
}
BENCHMARK(BM_AdvanceJson)
    ->ArgsProduct({{1000, 10000}, {kFast, kBorrowed, kGeneral}})
    ->Unit(benchmark::kMillisecond);

// The finished tables of the construction policy: range(1) 0 LALR, 1
// core-merged with unit-reduction inlining (the compile default), 2
// core-merged without it, 3 row bisimulation with inlining.
const GLRTable& finished_json_table(std::int64_t which) {
  auto build = [](parse_table::GlrTableConstruction c, bool inline_units) {
    const char* name = "KESTRUM_DISABLE_UNIT_REDUCTION_INLINING";
    if (!inline_units) setenv(name, "1", 1);
    GLRTable t = table_optimize::build_executable_with_default_construction(json_grammar(), c);
    unsetenv(name);
    return t;
  };
  using C = parse_table::GlrTableConstruction;
  static const GLRTable tables[] = {build(C::Lalr, true), build(C::ExperimentalCoreMerged, true),
                                    build(C::ExperimentalCoreMerged, false), build(C::LegacyRowBisim, true)};
  return tables[which];
}

void BM_AdvanceJsonFinished(benchmark::State& state) {
  const GLRTable& table = finished_json_table(state.range(0));
  const std::vector<std::uint32_t> seq = json_document(10000);
  run_advance(state, table, seq, state.range(1));
  static const char* names[] = {"lalr", "core-merged+inlining", "core-merged", "row-bisim+inlining"};
  state.SetLabel(std::string(names[state.range(0)]) + " " + route_name(state.range(1)) +
                 " states=" + std::to_string(table.num_states));
}
BENCHMARK(BM_AdvanceJsonFinished)
    ->ArgsProduct({{0, 1, 2, 3}, {kFast, kGeneral}})
    ->Unit(benchmark::kMillisecond);

void BM_AdvanceAmbiguousExpression(benchmark::State& state) {
  static const GLRTable table = parse_table::build_lalr_table_impl(ambiguous_expression_grammar(), true);
  const std::vector<std::uint32_t> seq =
      expression(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  run_advance(state, table, seq, state.range(2));
}
BENCHMARK(BM_AdvanceAmbiguousExpression)
    ->Args({100, 4, kFast})
    ->Args({100, 4, kGeneral})
    ->Args({100, 8, kFast})
    ->Args({100, 8, kGeneral})
    ->Args({10, 32, kFast})
    ->Args({10, 32, kGeneral})
    ->Args({1, 128, kFast})
    ->Args({1, 128, kGeneral})
    ->Unit(benchmark::kMillisecond);

void BM_AdvanceNestedAmbiguousExpression(benchmark::State& state) {
  static const GLRTable table = parse_table::build_lalr_table_impl(ambiguous_expression_grammar(), true);
  run_advance(state, table, nested_expression(static_cast<std::size_t>(state.range(0))), state.range(1));
}
BENCHMARK(BM_AdvanceNestedAmbiguousExpression)
    ->ArgsProduct({{100, 1000}, {kFast, kGeneral}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrum::glr

BENCHMARK_MAIN();
