// Supporting steps of the lowering of a NamedGrammar to a GrammarDef: the
// up-front minimal DFAs of expression-automaton rule bodies (in parallel on
// the task pool when the work is worth it), lookup tables over the rule
// list, element-wise conversions that stop at the first error, the pattern
// text and lookup of literal terminals, and the nonterminal display names.
//
// Used by the lowering driver (grammar/lower.h). Everything here reads its
// inputs only; the DFA precomputation may run tasks on the calling thread's
// oneTBB arena and returns once all of them are done.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "base/error.h"
#include "finite_automata/dfa.h"
#include "grammar/grammar_def.h"
#include "grammar/grammar_expr.h"
#include "grammar/terminal_resolve.h"
#include "lexer/expr.h"

namespace kestrum::grammar {

// ---- DFA precomputation.

inline constexpr const char* kExprDfaParallelMinCandidatesVar =
    "KESTRUM_AST_LOWER_EXPR_DFA_PARALLEL_MIN_CANDIDATES";
inline constexpr const char* kExprDfaParallelMinWorkVar =
    "KESTRUM_AST_LOWER_EXPR_DFA_PARALLEL_MIN_WORK";
inline constexpr uint64_t kDefaultExprDfaParallelMinCandidates = 4;
inline constexpr uint64_t kDefaultExprDfaParallelMinWork = 512;

// A nonterminal rule whose whole body is an automaton to determinize.
struct ExprDfaCandidate {
  size_t rule_index = 0;
  const ExprNFA* nfa = nullptr;  // borrowed from the grammar
};

// Rule index -> minimal DFA of that rule's automaton body.
using ExprDfaMap = absl::flat_hash_map<size_t, fa::DFA>;

// The candidates in rule order: nonterminal rules whose body is an ExprNFA,
// except automata lowered as they stand (`direct`) and automata that are
// already minimal acyclic DFAs (their DFA costs nothing later).
std::vector<ExprDfaCandidate> collect_expr_dfa_candidates(const NamedGrammar& grammar);

// States plus, per state, the number of distinct labels on its labelled
// edges (epsilon edges not counted), summed over the candidates.
uint64_t expr_dfa_work_estimate(std::span<const ExprDfaCandidate> candidates);

// Whether the precomputation runs in parallel: a pool of more than one
// thread and either enough candidates or enough work.
bool expr_dfa_should_run_parallel(size_t pool_threads, size_t candidate_count, uint64_t work,
                                  uint64_t min_candidates, uint64_t min_work);

// One entry per candidate: determinize_and_minimize of its automaton. The
// thresholds are read from the environment at every call (trimmed unsigned
// decimal, optional "+"; anything else gives the default). The map is the
// same on the sequential and the parallel path.
ExprDfaMap precompute_expr_nfa_dfas(const NamedGrammar& grammar);
// The given candidates, in parallel on the task pool or one after another
// (tests and benchmarks compare the two).
ExprDfaMap precompute_expr_nfa_dfas(std::span<const ExprDfaCandidate> candidates,
                                    bool parallel);

// ---- Rule tables. One entry per name; when a name has several rules, the
// last one supplies the value. Pointers borrow from the grammar.

struct RuleTables {
  absl::flat_hash_map<std::string, const GrammarExpr*> bodies;
  absl::flat_hash_map<std::string, bool> terminal_flags;
  absl::flat_hash_map<std::string, const NamedRule*> rules_by_name;
  // false for every name: the starting table of rule nullability.
  absl::flat_hash_map<std::string, bool> nullability_seed;
};
RuleTables build_rule_tables(const NamedGrammar& grammar);

// Moves resolved terminal expressions behind shared pointers, so several
// users can hold one expression without copying it.
ResolvedTerminalCache share_resolved_terminal_exprs(std::map<std::string, lexer::Expr> exprs);

// ---- List conversions.

// Converts each element in order; the first failing element's error is the
// result (results already produced are dropped). `convert` maps a
// `const In&` to a `Result<Out>`.
template <class Out, class In, class F>
Result<std::vector<Out>> convert_all(std::span<const In> items, F&& convert) {
  std::vector<Out> out;
  out.reserve(items.size());
  for (const In& item : items) {
    Result<Out> r = convert(item);
    if (!r.ok()) return std::move(r).error();
    out.push_back(std::move(r).value());
  }
  return out;
}

// ---- Literals and names.

// The pattern text of a literal: regex_escape_byte of every byte, in order.
std::string literal_pattern_text(std::string_view bytes);

// Ids of the Literal terminals whose bytes equal `bytes`, in list order.
std::vector<uint32_t> literal_terminal_ids(std::span<const Terminal> terminals,
                                           std::string_view bytes);

// Id -> name for every nonterminal whose name does not begin with "__"
// (generated helper rules carry no display name). `ids` is any range of
// (name, id) pairs.
template <class NameToId>
std::map<uint32_t, std::string> nonterminal_display_names(const NameToId& ids) {
  std::map<uint32_t, std::string> out;
  for (const auto& [name, id] : ids) {
    if (std::string_view(name).starts_with("__")) continue;
    out.insert_or_assign(static_cast<uint32_t>(id), std::string(name));
  }
  return out;
}

}  // namespace kestrum::grammar
