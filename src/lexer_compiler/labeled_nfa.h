// Expression-labelled NFA compilation: the byte DFA of an automaton whose
// edges read strings of sub-expressions instead of single bytes.
//
// Grammar front ends describe some terminals that way (automaton bodies of
// rules, regular regions folded out of a grammar, integer-modulo languages):
// an `fa::NFA` whose label l stands for `symbols[l]`. A labelled edge reads
// any string of its symbol, an epsilon edge reads nothing, and the automaton
// accepts a byte string when some path from a start state to an accepting
// state spells it. The result is one lexer DFA with a single group, group 0,
// which callers embed as a Dfa expression.
//
// Entry: `compile_expression_labeled_nfa`. Large automata (at least 128
// states and 64 label entries) first try the direct expression-graph
// construction (expr_graph_direct.h), which compiles each symbol once; the
// rest, and whatever the direct construction declines, go through one byte
// NFA that inlines a copy of a symbol's fragment per edge. Both routes accept
// symbols with intersections and exclusions anywhere in them and give the
// same language.
//
// Failures are errors, never unwinding: malformed automata are grammar
// errors with the texts listed below, an automaton too large for the byte
// NFA is the grammar error "automaton body is too large to compile into a
// byte automaton (more than 4194304 states)", and a broken invariant of the
// lexer compiler is an internal-invariant error.
//
// Threading: no shared state. The direct route compiles symbols on the
// process task pool; the byte-NFA route runs on the calling thread.
#pragma once

#include <cstddef>
#include <span>

#include "base/error.h"
#include "finite_automata/nfa.h"
#include "lexer/expr.h"
#include "lexer/lexer_dfa.h"

namespace kestrum::lexer_compiler {

// States the byte NFA of one automaton may hold. Bounded repeats are
// unrolled into copies, so a large count must fail instead of exhausting
// memory; four times the single-expression budget (expr_dfa.h) since one
// automaton inlines many fragments.
inline constexpr size_t kMaxLabeledByteNfaStates = size_t{1} << 22;
// The direct route is tried from this many states and label entries on
// (one entry per distinct label of a state).
inline constexpr size_t kDirectRouteMinStates = 128;
inline constexpr size_t kDirectRouteMinLabelEntries = 64;

// The DFA of `nfa` with label l read as `symbols[l]`; group 0 accepts.
// Grammar errors, the first problem met:
//   "expression-labelled NFA has no start state"
//   "NFA start state {} is out of range"
//   "NFA epsilon target {} is out of range"
//   "NFA has invalid negative symbol label {}"
//   "NFA symbol label {} is out of range for {} symbols"
//   "NFA target state {} is out of range"
//   "direct expression graph configuration overflow" / "... edge overflow"
// and the too-large texts above.
Result<lexer::DFA> compile_expression_labeled_nfa(const fa::NFA& nfa,
                                                  std::span<const lexer::Expr> symbols);

// The byte-NFA route alone: state 0 a fresh start, input state i at byte
// state i + 1, one fragment per (edge, target) built with
// `append_compiled_expr`; a symbol with intersections or exclusions is
// compiled once with `compile_terminal_expr_dfa` and its DFA embedded per
// edge. Same errors as `compile_expression_labeled_nfa` apart from the
// start-state check, which is the entry's.
Result<lexer::DFA> compile_expression_labeled_nfa_via_byte_nfa(
    const fa::NFA& nfa, std::span<const lexer::Expr> symbols);

namespace labeled_nfa_internal {
// Whether some bounded repeat in `expr` asks for more copies than
// kMaxLabeledByteNfaStates (the maximum count of a bounded repeat, the
// minimum of an unbounded one): each copy is at least one byte-NFA state.
bool has_repeat_over_byte_nfa_budget(const lexer::Expr& expr);
// The grammar error of a byte NFA over kMaxLabeledByteNfaStates.
Error byte_nfa_too_large();
}  // namespace labeled_nfa_internal

}  // namespace kestrum::lexer_compiler
