// Lowering support: automaton DFA precomputation, rule tables, literal
// helpers. Entry points in lowering_support.h.
#include "grammar/lowering_support.h"

#include <optional>

#include "base/env.h"
#include "finite_automata/minimize.h"
#include "grammar/lower_symbols.h"
#include "tbb/blocked_range.h"
#include "tbb/parallel_for.h"
#include "tbb/task_arena.h"

namespace kestrum::grammar {

std::vector<ExprDfaCandidate> collect_expr_dfa_candidates(const NamedGrammar& grammar) {
  std::vector<ExprDfaCandidate> out;
  for (size_t i = 0; i < grammar.rules.size(); ++i) {
    const NamedRule& r = grammar.rules[i];
    if (r.is_terminal) continue;
    const auto* body = r.expr.get_if<GrammarExpr::ExprNFA>();
    if (body == nullptr) continue;
    const ExprNFA& nfa = *body->nfa;
    if (nfa.direct) continue;  // lowered as it stands
    if (nfa.determinized && nfa.minimized_dfa && nfa.minimized_dfa->compute_is_acyclic())
      continue;  // its DFA is only a renumbering away
    out.push_back({i, &nfa});
  }
  return out;
}

uint64_t expr_dfa_work_estimate(std::span<const ExprDfaCandidate> candidates) {
  uint64_t work = 0;
  for (const ExprDfaCandidate& c : candidates) {
    work += c.nfa->nfa.states.size();
    // The transition map is keyed by label: its size is the number of
    // distinct labels of the state.
    for (const fa::NFAState& s : c.nfa->nfa.states) work += s.transitions.size();
  }
  return work;
}

bool expr_dfa_should_run_parallel(size_t pool_threads, size_t candidate_count, uint64_t work,
                                  uint64_t min_candidates, uint64_t min_work) {
  if (pool_threads <= 1 || candidate_count == 0) return false;
  return candidate_count >= min_candidates || work >= min_work;
}

ExprDfaMap precompute_expr_nfa_dfas(std::span<const ExprDfaCandidate> candidates,
                                    bool parallel) {
  ExprDfaMap map;
  map.reserve(candidates.size());
  if (!parallel) {
    for (const ExprDfaCandidate& c : candidates)
      map.insert_or_assign(c.rule_index, c.nfa->determinize_and_minimize());
    return map;
  }
  // Each task owns its slot; the map is filled after all tasks finished.
  std::vector<std::optional<fa::DFA>> slots(candidates.size());
  tbb::parallel_for(tbb::blocked_range<size_t>(0, candidates.size()),
                    [&](const tbb::blocked_range<size_t>& range) {
                      for (size_t i = range.begin(); i != range.end(); ++i)
                        slots[i] = candidates[i].nfa->determinize_and_minimize();
                    });
  for (size_t i = 0; i < candidates.size(); ++i)
    map.insert_or_assign(candidates[i].rule_index, std::move(*slots[i]));
  return map;
}

ExprDfaMap precompute_expr_nfa_dfas(const NamedGrammar& grammar) {
  const std::vector<ExprDfaCandidate> candidates = collect_expr_dfa_candidates(grammar);
  if (candidates.empty()) return {};
  const uint64_t min_candidates =
      env_u64(kExprDfaParallelMinCandidatesVar, kDefaultExprDfaParallelMinCandidates);
  const uint64_t min_work = env_u64(kExprDfaParallelMinWorkVar, kDefaultExprDfaParallelMinWork);
  const auto threads = static_cast<size_t>(tbb::this_task_arena::max_concurrency());
  const bool parallel =
      expr_dfa_should_run_parallel(threads, candidates.size(),
                                   expr_dfa_work_estimate(candidates), min_candidates, min_work);
  return precompute_expr_nfa_dfas(candidates, parallel);
}

RuleTables build_rule_tables(const NamedGrammar& grammar) {
  RuleTables t;
  for (const NamedRule& r : grammar.rules) {
    t.bodies.insert_or_assign(r.name, &r.expr);
    t.terminal_flags.insert_or_assign(r.name, r.is_terminal);
    t.rules_by_name.insert_or_assign(r.name, &r);
    t.nullability_seed.insert_or_assign(r.name, false);
  }
  return t;
}

ResolvedTerminalCache share_resolved_terminal_exprs(std::map<std::string, lexer::Expr> exprs) {
  ResolvedTerminalCache out;
  out.reserve(exprs.size());
  for (auto& [name, expr] : exprs)
    out.insert_or_assign(name, std::make_shared<const lexer::Expr>(std::move(expr)));
  return out;
}

std::string literal_pattern_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) out += regex_escape_byte(static_cast<uint8_t>(c));
  return out;
}

std::vector<uint32_t> literal_terminal_ids(std::span<const Terminal> terminals,
                                           std::string_view bytes) {
  std::vector<uint32_t> out;
  for (const Terminal& t : terminals)
    if (const auto* lit = t.get_if<Terminal::Literal>(); lit != nullptr && lit->bytes == bytes)
      out.push_back(lit->id);
  return out;
}

}  // namespace kestrum::grammar
