// Automaton rule bodies: a named nonterminal whose whole body is an ExprNFA
// becomes left-linear flat rules (one nonterminal per automaton state,
// deriving the label strings from a start state to that state; one rule per
// edge; one rule per accepting state for the rule's own nonterminal), or,
// when the automaton asks for it, the grammar's direct-regular automaton.
// Entry: Lowerer::emit_expr_nfa; emit_expr_dfa_leftlinear serves DFAs the
// driver computed up front.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "base/diag.h"
#include "base/env.h"
#include "finite_automata/minimize.h"
#include "grammar/lower_symbols.h"

namespace kestrum::grammar {
namespace {

// Automata from this many states flatten sequence labels into the edge
// rule instead of giving each label one symbol (a nonterminal per sequence
// label would double the rule count of large automata).
constexpr size_t kFlattenLabelsMinStates = 512;
// Edge count from which the deterministic emissions print a profile line.
constexpr size_t kProfileMinEdges = 64;

bool profile_switch() {
  return env_present("KESTRUM_PROFILE_COMPILE") ||
         env_present("KESTRUM_PROFILE_COMPILE_SUMMARY");
}

// Per-emission cache: label -> the flat symbols it lowers to. Each distinct
// label is lowered once however many edges carry it.
class LabelSymbols {
 public:
  explicit LabelSymbols(size_t symbol_count) : cache_(symbol_count) {}

  // `flatten`: lower through lower_expr_nfa_transition_symbols, else to one
  // symbol.
  Result<const std::vector<Symbol>*> get(Lowerer& l, const ExprNFA& nfa,
                                         int32_t label, bool flatten) {
    std::optional<std::vector<Symbol>>& slot = cache_[static_cast<size_t>(label)];
    if (slot) {
      ++hits_;
      return &*slot;
    }
    const GrammarExpr& x = nfa.symbols[static_cast<size_t>(label)];
    if (flatten) {
      KESTRUM_TRY(std::vector<Symbol> syms, l.lower_expr_nfa_transition_symbols(x));
      slot = std::move(syms);
    } else {
      KESTRUM_TRY(Symbol s, l.lower_expr_terminalish(x));
      slot = std::vector<Symbol>{s};
    }
    return &*slot;
  }
  size_t hits() const { return hits_; }

 private:
  std::vector<std::optional<std::vector<Symbol>>> cache_;
  size_t hits_ = 0;
};

std::vector<Symbol> edge_rhs(uint32_t from, const std::vector<Symbol>& label) {
  std::vector<Symbol> rhs;
  rhs.reserve(label.size() + 1);
  rhs.push_back(Symbol::nonterminal(from));
  rhs.insert(rhs.end(), label.begin(), label.end());
  return rhs;
}

Error bad_label(int32_t label) {
  return lowering_error(
      absl::StrCat("ExprNFA transition label ", label, " is not a valid symbol index"));
}

Error bad_target(size_t from, uint32_t to) {
  return lowering_error(absl::StrCat("ExprNFA transition from state ", from,
                                     " targets out-of-range state ", to));
}

void emit_profile(size_t states, size_t edges, size_t symbols, size_t hits,
                  size_t rules) {
  DiagLine(Channel::Profile, "expr_nfa_emit")
      .kv("dfa_states", states)
      .kv("transitions", edges)
      .kv("symbols", symbols)
      .kv("reusable_cache_hits", hits)
      .kv("emitted_rules", rules)
      .emit();
}

}  // namespace

Result<std::vector<uint32_t>> Lowerer::expr_nfa_state_nonterminals(size_t count,
                                                                   size_t start) {
  if (start >= count) {
    return lowering_error(absl::StrCat("ExprNFA start state ", start,
                                       " is out of range for ", count, " states"));
  }
  return expr_nfa_state_nonterminals(count);
}

Result<std::vector<Symbol>> Lowerer::lower_expr_nfa_transition_symbols(
    const GrammarExpr& x0) {
  // Explicit stack over Groups and Sequences, items in order.
  std::vector<Symbol> out;
  std::vector<const GrammarExpr*> stack{&x0};
  while (!stack.empty()) {
    const GrammarExpr* x = stack.back();
    stack.pop_back();
    while (const auto* g = x->get_if<GrammarExpr::Group>()) x = g->expr.get();
    if (const auto* seq = x->get_if<GrammarExpr::Sequence>()) {
      for (auto it = seq->items.rbegin(); it != seq->items.rend(); ++it) {
        stack.push_back(&*it);
      }
      continue;
    }
    KESTRUM_TRY(Symbol s, lower_expr_terminalish(*x));
    out.push_back(s);
  }
  return out;
}

Result<void> Lowerer::emit_expr_dfa_leftlinear(uint32_t lhs, const ExprNFA& nfa,
                                               const fa::DFA& dfa) {
  const bool profile = profile_switch();
  const size_t rules_before = rules.size();
  const size_t n = dfa.states.size();
  KESTRUM_TRY(std::vector<uint32_t> p, expr_nfa_state_nonterminals(n, dfa.start_state));
  push_rule(p[dfa.start_state], {});
  LabelSymbols cache(nfa.symbols.size());
  const bool flatten = n >= kFlattenLabelsMinStates;
  size_t edges = 0;
  for (size_t q = 0; q < n; ++q) {
    for (const auto& [label, t] : dfa.states[q].transitions) {
      if (t >= n) return bad_target(q, t);
      if (label < 0 || static_cast<size_t>(label) >= nfa.symbols.size()) {
        return bad_label(label);
      }
      ++edges;
      KESTRUM_TRY(const std::vector<Symbol>* syms, cache.get(*this, nfa, label, flatten));
      push_rule(p[t], edge_rhs(p[q], *syms));
    }
  }
  for (size_t q = 0; q < n; ++q) {
    if (dfa.states[q].is_accepting) push_rule(lhs, {Symbol::nonterminal(p[q])});
  }
  if (profile && edges >= kProfileMinEdges) {
    emit_profile(n, edges, nfa.symbols.size(), cache.hits(), rules.size() - rules_before);
  }
  return {};
}

namespace {

// The acyclic emission over the cached minimal form: state nonterminals
// numbered by position in a reverse topological order; edges into states
// the order leaves out (unreachable) are dropped.
Result<void> emit_acyclic(Lowerer& l, uint32_t lhs, const ExprNFA& nfa,
                          const fa::DFA& dfa) {
  const bool profile = profile_switch();
  const size_t rules_before = l.rules.size();
  const fa::AcyclicDfaReindex r = fa::reindex_minimized_acyclic_order(dfa);
  const size_t m = r.order.size();
  KESTRUM_TRY(std::vector<uint32_t> p, l.expr_nfa_state_nonterminals(m, r.new_start));
  l.push_rule(p[r.new_start], {});
  LabelSymbols cache(nfa.symbols.size());
  const bool flatten = m >= kFlattenLabelsMinStates;
  size_t edges = 0;
  for (size_t i = 0; i < m; ++i) {
    for (const auto& [label, t] : dfa.states[r.order[i]].transitions) {
      if (t >= r.new_index.size() || r.new_index[t] == fa::kNoState) continue;
      ++edges;
      if (label < 0 || static_cast<size_t>(label) >= nfa.symbols.size()) {
        return bad_label(label);
      }
      KESTRUM_TRY(const std::vector<Symbol>* syms, cache.get(l, nfa, label, flatten));
      l.push_rule(p[r.new_index[t]], edge_rhs(p[i], *syms));
    }
  }
  for (size_t i = 0; i < m; ++i) {
    if (dfa.states[r.order[i]].is_accepting) l.push_rule(lhs, {Symbol::nonterminal(p[i])});
  }
  if (profile && edges >= kProfileMinEdges) {
    emit_profile(m, edges, nfa.symbols.size(), cache.hits(), l.rules.size() - rules_before);
  }
  return {};
}

Error negative_or_bad_label(int32_t label) {
  if (label < 0) {
    return lowering_error(absl::StrCat("ExprNFA transition label ", label, " is negative"));
  }
  return bad_label(label);
}

// The automaton as it stands: epsilon edges become unit rules.
Result<void> emit_direct(Lowerer& l, uint32_t lhs, const ExprNFA& nfa) {
  const fa::NFA& a = nfa.nfa;
  const size_t n = a.states.size();
  if (n == 0 || a.start_states.empty()) {
    return lowering_error("ExprNFA direct emission requires at least one start state");
  }
  const size_t rules_before = l.rules.size();
  KESTRUM_TRY(std::vector<uint32_t> p, l.expr_nfa_state_nonterminals(n, a.start_states[0]));
  for (uint32_t s : a.start_states) {
    if (s >= n) {
      return lowering_error(absl::StrCat("ExprNFA start state ", s,
                                         " is out of range for ", n, " states"));
    }
    l.push_rule(p[s], {});
  }
  LabelSymbols cache(nfa.symbols.size());
  size_t labeled = 0;
  size_t epsilon = 0;
  for (size_t q = 0; q < n; ++q) {
    for (uint32_t t : a.states[q].epsilons) {
      if (t >= n) {
        return lowering_error(absl::StrCat("ExprNFA epsilon transition from state ", q,
                                           " targets out-of-range state ", t));
      }
      ++epsilon;
      l.push_rule(p[t], {Symbol::nonterminal(p[q])});
    }
    for (const auto& [label, targets] : a.states[q].transitions) {
      if (label < 0 || static_cast<size_t>(label) >= nfa.symbols.size()) {
        return negative_or_bad_label(label);
      }
      KESTRUM_TRY(const std::vector<Symbol>* syms, cache.get(l, nfa, label, true));
      for (uint32_t t : targets) {
        if (t >= n) return bad_target(q, t);
        ++labeled;
        l.push_rule(p[t], edge_rhs(p[q], *syms));
      }
    }
  }
  for (size_t q = 0; q < n; ++q) {
    if (a.states[q].is_accepting) l.push_rule(lhs, {Symbol::nonterminal(p[q])});
  }
  if (profile_switch()) {
    DiagLine(Channel::Profile, "expr_nfa_direct_emit")
        .kv("states", n)
        .kv("labeled_edges", labeled)
        .kv("epsilon_edges", epsilon)
        .kv("symbols", nfa.symbols.size())
        .kv("emitted_rules", l.rules.size() - rules_before)
        .emit();
  }
  return {};
}

void sort_unique(std::vector<uint32_t>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// The automaton over terminals that the direct-regular parse table reads.
Result<void> emit_direct_regular(Lowerer& l, const ExprNFA& nfa) {
  const fa::NFA& a = nfa.nfa;
  const size_t n = a.states.size();
  DirectRegularAutomaton out;
  out.states.resize(n);
  for (uint32_t s : a.start_states) {
    if (s >= n) {
      return lowering_error(absl::StrCat("ExprNFA start state ", s,
                                         " is out of range for ", n, " states"));
    }
  }
  out.start_states = a.start_states;
  for (size_t i = 0; i < n; ++i) {
    out.states[i].is_accepting = a.states[i].is_accepting;
    // Targets are checked as in the direct emission: an automaton read
    // from outside may name states it does not have.
    for (uint32_t t : a.states[i].epsilons) {
      if (t >= n) {
        return lowering_error(absl::StrCat("ExprNFA epsilon transition from state ", i,
                                           " targets out-of-range state ", t));
      }
    }
    out.states[i].epsilons = a.states[i].epsilons;
    for (const auto& [label, targets] : a.states[i].transitions) {
      if (label < 0 || static_cast<size_t>(label) >= nfa.symbols.size()) {
        return negative_or_bad_label(label);
      }
      for (uint32_t t : targets) {
        if (t >= n) return bad_target(i, t);
        KESTRUM_TRY_VOID(l.emit_direct_regular_expr(
            out.states, nfa.symbols[static_cast<size_t>(label)],
            static_cast<uint32_t>(i), t));
      }
    }
  }
  for (DirectRegularState& s : out.states) {
    sort_unique(s.epsilons);
    for (auto& [terminal, targets] : s.transitions) sort_unique(targets);
  }
  const bool had_one = l.direct_regular_automaton.has_value();
  l.direct_regular_automaton = std::move(out);
  if (had_one) {
    return lowering_error("multiple direct regular parser automata in one grammar");
  }
  return {};
}

}  // namespace

Result<void> Lowerer::emit_expr_nfa(uint32_t lhs, const ExprNFA& nfa) {
  if (!nfa.direct) {
    if (nfa.determinized && nfa.minimized_dfa && nfa.minimized_dfa->compute_is_acyclic()) {
      return emit_acyclic(*this, lhs, nfa, *nfa.minimized_dfa);
    }
    const fa::DFA dfa = nfa.determinize_and_minimize();
    return emit_expr_dfa_leftlinear(lhs, nfa, dfa);
  }
  if (!nfa.direct_regular) return emit_direct(*this, lhs, nfa);
  return emit_direct_regular(*this, nfa);
}

}  // namespace kestrum::grammar
