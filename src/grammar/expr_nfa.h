// ExprNfaBuilder: builds an ExprNFA (grammar/grammar_expr.h) edge by edge,
// interning each edge's GrammarExpr symbol so that equal symbols share one
// label; plus the determinization of expression automata.
//
// Used by the KESG automaton bodies, right-linear compression and the
// front ends that build automata programmatically. A builder belongs to one
// thread and is consumed by build() or into_nfa_and_symbols(). The
// determinization reads its automaton only and may run on many automata at
// once.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "finite_automata/dfa.h"
#include "finite_automata/nfa.h"
#include "grammar/grammar_expr.h"

namespace kestrum::grammar {

class ExprNfaBuilder {
 public:
  // One state (0, the only start state, not accepting), no symbols.
  ExprNfaBuilder() = default;

  // The automaton under construction: owners set accepting flags on it
  // directly and read the state count.
  fa::NFA& nfa() { return nfa_; }
  const fa::NFA& nfa() const { return nfa_; }
  const std::vector<GrammarExpr>& symbols() const { return symbols_; }

  // Appends a non-accepting state without edges; returns its id.
  uint32_t add_state() { return nfa_.add_state(); }
  // The label of `expr`: an equal interned symbol's label, else the next
  // label (symbol count). Beyond the i32 range: internal invariant
  // "ExprNFA symbol table exceeded i32 labels".
  int32_t add_symbol(GrammarExpr expr);
  // add_symbol, then an edge from -> to under the label (an edge already
  // present is added again). Unknown `from`: internal invariant failure.
  int32_t add_transition(uint32_t from, GrammarExpr expr, uint32_t to);
  // An edge under a label obtained earlier; the label is not checked.
  void add_labeled_transition(uint32_t from, int32_t label, uint32_t to) {
    nfa_.add_transition(from, label, to);
  }
  void add_epsilon(uint32_t from, uint32_t to) { nfa_.add_epsilon(from, to); }

  // The automaton and symbols, no state names, no cached DFA, all flags
  // false.
  ExprNFA build() &&;
  // The raw parts, for callers that post-process the automaton.
  std::pair<fa::NFA, std::vector<GrammarExpr>> into_nfa_and_symbols() &&;

 private:
  fa::NFA nfa_;
  std::vector<GrammarExpr> symbols_;
  absl::flat_hash_map<GrammarExpr, int32_t, GrammarExprHash> symbol_labels_;
};

// Subset construction over i32 labels, cycles allowed: DFA states in
// breadth-first discovery order (start subset 0, successors in ascending
// label order). No states or no start states: DFA() (accepts nothing).
// Labelled targets outside the state range contribute nothing; an epsilon
// target outside it is an internal invariant failure.
fa::DFA determinize_general_nfa(const fa::NFA& nfa);

// determinize_general_nfa, or, for an automaton that is deterministic
// already (one start state, no epsilon edges, at most one target per
// label), a breadth-first copy of its reachable part with the same state
// numbering.
fa::DFA determinize_nfa(const fa::NFA& nfa);

}  // namespace kestrum::grammar
