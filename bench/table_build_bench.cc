// LR(1) (canonical item sets, then the row-bisimulation table) and LALR(1)
// table construction for three grammars built directly as GrammarDef
// values: a token-level JSON grammar, a C-like expression grammar with
// fifteen precedence levels, and a generated statement grammar of a few
// hundred rules. Analysis is done once outside the timed loop.
//
// BM_FinishedTable builds each grammar through the construction policy for
// each requested construction, with and without its finishing passes (row
// merge and pruning), and reports the table's states, action entries and
// bytes of its compact "GTC3" form beside the build time.
//
// BM_NormalizedTable compares the finished default table after each of the
// compile path's two grammar normal forms.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "grammar/grammar_def.h"
#include "grammar_normalize/analysis.h"
#include "grammar_normalize/normal_form.h"
#include "grammar_normalize/normalization.h"
#include "parse_table/core_merged_build.h"
#include "parse_table/glr_table_compact.h"
#include "parse_table/lalr_build.h"
#include "parse_table/lr1_build.h"
#include "parse_table/lr1_items.h"
#include "table_optimize/same_core_merge.h"
#include "table_optimize/table_policy.h"

namespace kestrum::parse_table {
namespace {

using namespace ::kestrum::grammar_normalize;
using namespace ::kestrum::table_optimize;

using grammar::GrammarDef;

struct DefBuilder {
  GrammarDef def;
  std::uint32_t term(const std::string& text) {
    const auto id = static_cast<std::uint32_t>(def.terminals.size());
    def.terminals.push_back(grammar::Terminal::literal(id, text));
    return id;
  }
  void rule(std::uint32_t lhs, std::vector<Symbol> rhs) {
    def.rules.push_back(Rule{lhs, std::move(rhs)});
  }
};
Symbol T(std::uint32_t id) { return Symbol::terminal(id); }
Symbol N(std::uint32_t id) { return Symbol::nonterminal(id); }

GrammarDef json_grammar() {
  DefBuilder b;
  const auto lb = b.term("{"), rb = b.term("}"), ls = b.term("["), rs = b.term("]");
  const auto comma = b.term(","), colon = b.term(":"), str = b.term("STRING"),
             num = b.term("NUMBER"), tru = b.term("true"), fal = b.term("false"),
             nul = b.term("null");
  enum : std::uint32_t { Value, Object, Members, Pair, Array, Elements };
  for (auto t : {str, num, tru, fal, nul}) b.rule(Value, {T(t)});
  b.rule(Value, {N(Object)});
  b.rule(Value, {N(Array)});
  b.rule(Object, {T(lb), T(rb)});
  b.rule(Object, {T(lb), N(Members), T(rb)});
  b.rule(Members, {N(Pair)});
  b.rule(Members, {N(Members), T(comma), N(Pair)});
  b.rule(Pair, {T(str), T(colon), N(Value)});
  b.rule(Array, {T(ls), T(rs)});
  b.rule(Array, {T(ls), N(Elements), T(rs)});
  b.rule(Elements, {N(Value)});
  b.rule(Elements, {N(Elements), T(comma), N(Value)});
  b.def.start = Value;
  return b.def;
}

// expr_0 (assignment, right-assoc) ... binary levels ... unary, postfix,
// primary; the call arguments and the conditional operator add the usual
// nesting.
GrammarDef c_expression_grammar() {
  DefBuilder b;
  const std::vector<std::vector<std::string>> levels = {
      {"||"}, {"&&"}, {"|"}, {"^"}, {"&"}, {"==", "!="}, {"<", ">", "<=", ">="},
      {"<<", ">>"}, {"+", "-"}, {"*", "/", "%"}};
  const auto assign = b.term("="), plus_assign = b.term("+="), q = b.term("?"),
             colon = b.term(":"), lp = b.term("("), rp = b.term(")"), lb = b.term("["),
             rb = b.term("]"), dot = b.term("."), arrow = b.term("->"), inc = b.term("++"),
             dec = b.term("--"), bang = b.term("!"), tilde = b.term("~"), comma = b.term(","),
             id = b.term("IDENT"), num = b.term("NUMBER"), str = b.term("STRING");
  std::uint32_t next = 0;
  const std::uint32_t expr = next++, assignment = next++, conditional = next++;
  std::vector<std::uint32_t> level_nt;
  for (std::size_t i = 0; i < levels.size(); ++i) level_nt.push_back(next++);
  const std::uint32_t unary = next++, postfix = next++, primary = next++, args = next++;
  b.rule(expr, {N(assignment)});
  b.rule(expr, {N(expr), T(comma), N(assignment)});
  b.rule(assignment, {N(conditional)});
  b.rule(assignment, {N(unary), T(assign), N(assignment)});
  b.rule(assignment, {N(unary), T(plus_assign), N(assignment)});
  b.rule(conditional, {N(level_nt[0])});
  b.rule(conditional, {N(level_nt[0]), T(q), N(expr), T(colon), N(conditional)});
  for (std::size_t i = 0; i < levels.size(); ++i) {
    const std::uint32_t below = i + 1 < levels.size() ? level_nt[i + 1] : unary;
    b.rule(level_nt[i], {N(below)});
    for (const std::string& op : levels[i])
      b.rule(level_nt[i], {N(level_nt[i]), T(b.term(op)), N(below)});
  }
  b.rule(unary, {N(postfix)});
  for (auto op : {inc, dec, bang, tilde}) b.rule(unary, {T(op), N(unary)});
  b.rule(unary, {T(b.term("-u")), N(unary)});
  b.rule(postfix, {N(primary)});
  b.rule(postfix, {N(postfix), T(lb), N(expr), T(rb)});
  b.rule(postfix, {N(postfix), T(lp), T(rp)});
  b.rule(postfix, {N(postfix), T(lp), N(args), T(rp)});
  b.rule(postfix, {N(postfix), T(dot), T(id)});
  b.rule(postfix, {N(postfix), T(arrow), T(id)});
  b.rule(postfix, {N(postfix), T(inc)});
  b.rule(postfix, {N(postfix), T(dec)});
  b.rule(args, {N(assignment)});
  b.rule(args, {N(args), T(comma), N(assignment)});
  for (auto t : {id, num, str}) b.rule(primary, {T(t)});
  b.rule(primary, {T(lp), N(expr), T(rp)});
  b.def.start = expr;
  return b.def;
}

// A statement language: `blocks` statement kinds, each a keyword followed by
// a random mix of terminals, expressions and nested statement lists, over
// a small expression core; about 3 rules per statement kind.
GrammarDef generated_grammar(std::uint32_t kinds) {
  DefBuilder b;
  std::mt19937 rng(12345);
  const auto semi = b.term(";"), lbrace = b.term("{"), rbrace = b.term("}"), lp = b.term("("),
             rp = b.term(")"), id = b.term("IDENT"), num = b.term("NUMBER"), plus = b.term("+"),
             star = b.term("*");
  std::vector<std::uint32_t> words;
  for (int i = 0; i < 24; ++i) words.push_back(b.term("w" + std::to_string(i)));
  std::uint32_t next = 0;
  const std::uint32_t program = next++, stmts = next++, stmt = next++, expr = next++,
                      term = next++, factor = next++;
  b.rule(program, {N(stmts)});
  b.rule(stmts, {N(stmt)});
  b.rule(stmts, {N(stmts), N(stmt)});
  b.rule(expr, {N(expr), T(plus), N(term)});
  b.rule(expr, {N(term)});
  b.rule(term, {N(term), T(star), N(factor)});
  b.rule(term, {N(factor)});
  b.rule(factor, {T(id)});
  b.rule(factor, {T(num)});
  b.rule(factor, {T(lp), N(expr), T(rp)});
  for (std::uint32_t k = 0; k < kinds; ++k) {
    const std::uint32_t kw = b.term("kw" + std::to_string(k));
    const std::uint32_t body = next++;
    b.rule(stmt, {T(kw), N(body), T(semi)});
    for (int alt = 0; alt < 2; ++alt) {
      std::vector<Symbol> rhs;
      const int len = 1 + static_cast<int>(rng() % 4);
      for (int i = 0; i < len; ++i) {
        switch (rng() % 4) {
          case 0: rhs.push_back(T(words[rng() % words.size()])); break;
          case 1: rhs.push_back(N(expr)); break;
          case 2:
            rhs.push_back(T(lbrace));
            rhs.push_back(N(stmts));
            rhs.push_back(T(rbrace));
            break;
          default: rhs.push_back(T(words[rng() % words.size()])); rhs.push_back(N(expr));
        }
      }
      b.rule(body, std::move(rhs));
    }
  }
  b.def.start = program;
  return b.def;
}

const AnalyzedGrammar& grammar_for(int which) {
  static const AnalyzedGrammar json = AnalyzedGrammar::from_grammar_def(json_grammar());
  static const AnalyzedGrammar cexpr = AnalyzedGrammar::from_grammar_def(c_expression_grammar());
  static const AnalyzedGrammar gen = AnalyzedGrammar::from_grammar_def(generated_grammar(100));
  return which == 0 ? json : which == 1 ? cexpr : gen;
}
const char* name_of(int which) {
  return which == 0 ? "json" : which == 1 ? "c_expression" : "generated";
}

void BM_Lr1Table(benchmark::State& state) {
  const AnalyzedGrammar& g = grammar_for(static_cast<int>(state.range(0)));
  std::uint32_t states = 0;
  std::size_t canonical = 0;
  for (auto _ : state) {
    Lr1Automaton a = build_lr1_item_sets(g);
    canonical = a.item_sets.size();
    GLRTable t = build_legacy_row_bisim_table(g, a.item_sets, a.transitions);
    states = t.num_states;
    benchmark::DoNotOptimize(t.action.data());
  }
  // Canonical LR(1) states, then after the same-core merge.
  state.SetLabel(std::string(name_of(static_cast<int>(state.range(0)))) + " rules=" +
                 std::to_string(g.rules.size()) + " canonical=" + std::to_string(canonical) +
                 " states=" + std::to_string(states));
}
BENCHMARK(BM_Lr1Table)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void BM_LalrTable(benchmark::State& state) {
  const AnalyzedGrammar& g = grammar_for(static_cast<int>(state.range(0)));
  std::uint32_t states = 0;
  for (auto _ : state) {
    GLRTable t = build_lalr_table_impl(g, true);
    states = t.num_states;
    benchmark::DoNotOptimize(t.action.data());
  }
  state.SetLabel(std::string(name_of(static_cast<int>(state.range(0)))) + " rules=" +
                 std::to_string(g.rules.size()) + " states=" + std::to_string(states));
}
BENCHMARK(BM_LalrTable)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// range(0): grammar; range(1): requested construction (0 LALR, 1 row
// bisimulation, 2 core-merged); range(2): 1 with the finishing passes, 0
// without (the bare construction the policy starts from).
void BM_FinishedTable(benchmark::State& state) {
  const AnalyzedGrammar& g = grammar_for(static_cast<int>(state.range(0)));
  const GlrTableConstruction requested = state.range(1) == 0   ? GlrTableConstruction::Lalr
                                         : state.range(1) == 1 ? GlrTableConstruction::LegacyRowBisim
                                                               : GlrTableConstruction::ExperimentalCoreMerged;
  const bool passes = state.range(2) != 0;
  GLRTable last;
  for (auto _ : state) {
    if (passes) {
      last = build_executable_with_default_construction(g, requested);
    } else if (choose_lr_construction(g, requested) == GlrTableConstruction::Lalr) {
      last = build_lalr_table_impl(g, true);
    } else {
      Lr1Automaton a = build_lr1_item_sets(g);
      std::optional<GLRTable> merged;
      if (choose_lr_construction(g, requested) == GlrTableConstruction::ExperimentalCoreMerged)
        merged = build_experimental_core_merged_table(g, a.item_sets, a.transitions);
      last = merged ? std::move(*merged) : build_legacy_row_bisim_table(g, a.item_sets, a.transitions);
    }
    benchmark::DoNotOptimize(last.action.data());
  }
  std::uint64_t entries = 0;
  for (const ActionRow& row : last.action) entries += row.len();
  state.counters["states"] = last.num_states;
  state.counters["action_entries"] = static_cast<double>(entries);
  state.counters["gtc3_bytes"] = static_cast<double>(to_compact_bytes(last).size());
  state.SetLabel(std::string(name_of(static_cast<int>(state.range(0)))) + " " +
                 std::string(construction_name(last.construction)) + (passes ? " finished" : " bare"));
}
BENCHMARK(BM_FinishedTable)->ArgsProduct({{0, 1, 2}, {0, 1, 2}, {0, 1}})->Unit(benchmark::kMillisecond);

// The finished default table (core-merged request) of each grammar after
// one of the two normal forms of the compile path: range(1) 0 is the
// dynamic GLR form (empty rules inlined), 1 the table-build form (also no
// right recursion and no hidden left recursion). Normalization runs once,
// outside the timed loop; its time is the normalize_ms counter.
void BM_NormalizedTable(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const bool table_build_form = state.range(1) != 0;
  GrammarDef def = which == 0 ? json_grammar() : which == 1 ? c_expression_grammar() : generated_grammar(100);
  const std::size_t rules_in = def.rules.size();
  const auto t0 = std::chrono::steady_clock::now();
  const Result<void> ok = table_build_form ? normalize_grammar(def.rules, def.start)
                                           : normalize_dynamic_glr_grammar(def.rules, def.start);
  const double normalize_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  if (!ok.ok()) {
    state.SkipWithError(ok.error().message().c_str());
    return;
  }
  const AnalyzedGrammar g = AnalyzedGrammar::from_grammar_def(def);
  GLRTable last;
  for (auto _ : state) {
    last = build_executable_with_default_construction(g, GlrTableConstruction::ExperimentalCoreMerged);
    benchmark::DoNotOptimize(last.action.data());
  }
  state.counters["rules_in"] = static_cast<double>(rules_in);
  state.counters["rules"] = static_cast<double>(def.rules.size());
  state.counters["states"] = last.num_states;
  state.counters["gtc3_bytes"] = static_cast<double>(to_compact_bytes(last).size());
  state.counters["normalize_ms"] = normalize_ms;
  state.SetLabel(std::string(name_of(which)) + (table_build_form ? " table-build form" : " dynamic GLR form") +
                 " " + std::string(construction_name(last.construction)));
}
BENCHMARK(BM_NormalizedTable)->ArgsProduct({{0, 1, 2}, {0, 1}})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrum::parse_table
BENCHMARK_MAIN();
