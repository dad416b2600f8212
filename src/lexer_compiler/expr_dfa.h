// Single-expression DFA compilation and the Thompson-style byte-NFA fragment
// builders every NFA-based compile of the lexer compiler uses.
//
// Entry points: `compile_single_expr_dfa` (driver of a one-group plan: tries
// the direct component construction first, then the NFA route) and
// `compile_expr_to_dfa` (always the NFA route; used by repeats and other
// planners). The fragment builders `append_compiled_expr` and
// `append_dfa_expr` add an expression's automaton between two existing NFA
// states; they only append states and edges and never mark acceptance.
//
// Group operations (Exclude, Intersect) never reach the fragment builder:
// top-level ones become plan groups (exclusion_plan.h), nested ones are
// materialised into embedded DFAs first (nested_group_op.h). Meeting one
// here is an internal invariant failure.
//
// Threading: single-threaded on caller-owned data; many compilations may run
// at once on different threads.
#pragma once

#include <cstdint>

#include "lexer/expr.h"
#include "lexer/lexer_dfa.h"
#include "lexer/lexer_nfa.h"

namespace kestrum::lexer_compiler {

// The DFA of one expression without group operations; group 0 accepts.
// Direct result: group 0's byte set is the expression's alphabet. NFA
// result: minimised, group byte set left empty for the caller.
// KESTRUM_PROFILE_TOKENIZER_TIMING (set means on) prints one
// single_expr_path line per call.
lexer::DFA compile_single_expr_dfa(const lexer::Expr& expr);

// The minimised DFA of the expression through the byte NFA; no direct
// attempt, no group byte set, no profile output.
lexer::DFA compile_expr_to_dfa(const lexer::Expr& expr);

// Largest byte NFA the compiler builds for one compile; past it the compile
// stops with a resource limit instead of exhausting memory (a repeat count
// in the millions, say).
inline constexpr size_t kMaxLexerNfaStates = size_t{1} << 20;

// Adds the fragment of `expr` from state `from` to state `to` (both must
// exist). Fails on nested Exclude / Intersect and on nesting deeper than
// kMaxCompileExprDepth (expr_inspect.h). The whole NFA may grow to
// `max_states` states; past that the build stops with a resource limit
// (builders that inline many fragments into one NFA pass a larger budget).
void append_compiled_expr(const lexer::Expr& expr, lexer::NFA& nfa, uint32_t from, uint32_t to,
                          size_t max_states = kMaxLexerNfaStates);

// Embeds a copy of `dfa`: one NFA state per DFA state, an epsilon edge from
// `from` to the image of state 0, one single-byte edge per transition, the
// DFA's own epsilon edges between the images, and an epsilon edge to `to`
// from the image of every accepting state. A DFA
// without states or with an out-of-range target is an internal invariant
// failure; an NFA that would pass `max_states` states, a resource limit.
void append_dfa_expr(const lexer::DFA& dfa, lexer::NFA& nfa, uint32_t from, uint32_t to,
                     size_t max_states = kMaxLexerNfaStates);

namespace expr_dfa_internal {
// `append_compiled_expr` without the depth check, for builders that checked
// the whole tree once and add many copies of one body.
void append_compiled_expr_unchecked(const lexer::Expr& expr, lexer::NFA& nfa, uint32_t from,
                                    uint32_t to, size_t max_states = kMaxLexerNfaStates);
// Resource limit once the NFA holds more than `max_states` states.
void charge_nfa_states(const lexer::NFA& nfa, size_t max_states = kMaxLexerNfaStates);
// Minimum from which a repeat without maximum is checked against the
// layered repeat limit. The check compiles the body once more; shorter
// chains are left to the NFA state limit.
inline constexpr uint64_t kMinRepeatCheck = 32;
// Resource limit when body{min,} would need more than
// kMaxLayeredRepeatStates states: (min + 1) x the body's DFA states.
void check_min_only_repeat(const lexer::Expr& body, uint64_t min);
}  // namespace expr_dfa_internal

}  // namespace kestrum::lexer_compiler
