// Lowerer: the state of one lowering of a NamedGrammar into a GrammarDef,
// with its symbol tables.
//
// Created by the lowering driver (grammar/lower.h), used only inside one call
// of `lower`, then dropped; on success its output lists move into the
// GrammarDef. The methods are spread over the lowering stages:
//   lower_symbols.cc   ids of named and anonymous nonterminals, terminal
//                      registration with sharing of equal terminals,
//                      terminal-body conversion, `lower_expr_terminalish`
//   lower_expr.cc      nested expressions (`lower_expr`, `emit`)
//   lower_repeat.cc    counted repetitions (memoized trees)
//   lower_nonempty.cc  non-empty lowering and separated sequences
//   lower_finish.cc    start, names, ignore terminal, lexer partitions, dedup
//
// Numbering is observable in the flat grammar: terminal ids are given in
// order of first registration, anonymous nonterminals take the ids after the
// named rules in creation order, and the productions of an anonymous
// nonterminal are appended when it is created (before the rule using it).
//
// Input is untrusted: every recursive step goes through a depth guard, and
// long repetition chains are built with explicit stacks; the total number of
// flat rules is capped. Running out of either budget ends the lowering with
// a grammar error.
//
// Threading: one thread; the borrowed rule bodies point into the
// NamedGrammar, which must outlive the Lowerer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "base/error.h"
#include "finite_automata/dfa.h"
#include "grammar/grammar_def.h"
#include "grammar/grammar_expr.h"
#include "grammar/lower_repeat.h"
#include "grammar/terminal_resolve.h"
#include "lexer/expr.h"

namespace kestrum::grammar {

// Recursion budget of one lowering: the recursive lowering steps may use at
// most kMaxLoweringStackBytes of stack below the first of them (measured,
// so the bound holds whatever the frame sizes of the build) and nest at
// most kMaxLoweringDepth deep. Expression trees are also checked against
// kMaxLoweringExprDepth before anything is lowered.
inline constexpr size_t kMaxLoweringStackBytes = size_t{1} << 20;
inline constexpr uint32_t kMaxLoweringDepth = 4000;
inline constexpr uint32_t kMaxLoweringExprDepth = 512;
// Flat rules one lowering may produce (repetition counts under the linear
// tree shapes grow the grammar linearly).
inline constexpr size_t kMaxLoweredRules = size_t{1} << 22;

// The answer of the exact-subtraction step for an expression.
struct SubtractionAnswer {
  enum class Kind : uint8_t { NotApplicable, Rewritten };
  Kind kind = Kind::NotApplicable;
  GrammarExpr rewritten;  // Rewritten only
};

class Lowerer {
 public:
  // Prepares empty tables; the driver fills the named-rule tables.
  Lowerer() = default;
  Lowerer(const Lowerer&) = delete;
  Lowerer& operator=(const Lowerer&) = delete;

  // ---- Output parts (move into the GrammarDef).
  std::vector<Rule> rules;
  // Terminal i stands at position i.
  std::vector<Terminal> terminals;
  std::optional<DirectRegularAutomaton> direct_regular_automaton;

  // ---- Terminal symbol tables.
  // "{pattern}:{true|false}" -> terminal id.
  absl::flat_hash_map<std::string, uint32_t> pattern_terminal_ids;
  // Literal bytes -> (terminal id, terminal name).
  absl::flat_hash_map<std::string, std::pair<uint32_t, std::string>>
      literal_terminal_ids;
  // Hash of a lexer Expr -> ids of the Expr terminals with that hash, in
  // registration order.
  absl::flat_hash_map<uint64_t, std::vector<uint32_t>> expr_terminal_ids;
  // Special model token id -> terminal id.
  absl::flat_hash_map<uint32_t, uint32_t> special_terminal_ids;
  // Every name a terminal was registered or reused under -> terminal id (the
  // latest binding wins; serves the ignore and lexer-group lookups).
  absl::flat_hash_map<std::string, uint32_t> terminal_name_ids;
  // Terminal id -> the name given at creation.
  std::map<uint32_t, std::string> terminal_names;

  // ---- Named-rule tables (filled by the driver's setup).
  absl::flat_hash_map<std::string, uint32_t> nonterminal_ids;
  // Body of every named rule (for a repeated name, the later rule's).
  absl::flat_hash_map<std::string, const GrammarExpr*> rule_exprs;
  // Bodies of every rule of each name, in rule order (the alternatives of
  // a repeated name).
  absl::flat_hash_map<std::string, std::vector<const GrammarExpr*>> rule_bodies;
  absl::flat_hash_map<std::string, bool> rule_is_terminal;
  absl::flat_hash_map<std::string, bool> rule_nullable;
  // Terminal rules that are internal (no nonterminal, no terminal of their
  // own).
  absl::flat_hash_set<std::string> internal_terminals;
  // Bodies of all terminal rules, internal and special ones included.
  TerminalRuleTable terminal_rule_exprs;
  // Converted terminal bodies, shared by every body that references them.
  ResolvedTerminalCache resolved_terminal_exprs;

  // ---- Caches of the expression emitter.
  // Literal alternatives of a choice (in order) -> the shared nonterminal.
  absl::flat_hash_map<std::vector<std::string>, uint32_t> shared_literal_choices;
  // Hash of a structural GrammarExpr -> (expression, symbol) already
  // lowered; only filled in large grammars.
  absl::flat_hash_map<uint64_t, std::vector<std::pair<GrammarExpr, Symbol>>>
      expr_symbols;

  // ---- Memo tables of counted repetitions.
  std::map<std::pair<Symbol, uint64_t>, uint32_t> repeat_exact_memo;
  std::map<std::pair<Symbol, uint64_t>, uint32_t> repeat_max_memo;
  std::map<std::tuple<Symbol, uint64_t, uint64_t>, uint32_t> repeat_range_memo;
  // Rule name -> nonterminal deriving the rule's non-empty strings.
  absl::flat_hash_map<std::string, uint32_t> nonempty_rule_memo;

  uint32_t next_nonterminal_id = 0;
  uint32_t anonymous_nonterminal_count = 0;
  // At least 2048 body nodes over all rules: equal nested expressions are
  // lowered once.
  bool large_grammar = false;

  // ---- Symbol tables (lower_symbols.cc).

  // The id of a named nonterminal, allocating the next id on first use.
  uint32_t nonterminal_id(const std::string& name);
  // A new nameless nonterminal (advances both counters). Throws
  // LoweringBudgetExceeded past the budget.
  uint32_t new_anonymous_nonterminal();
  // Appends `lhs -> rhs`. Throws LoweringBudgetExceeded past the budget.
  void push_rule(uint32_t lhs, std::vector<Symbol> rhs);

  // Terminal for a pattern text (a Literal when `utf8` is false and the
  // pattern is exactly the escaped bytes of `name`).
  uint32_t terminal_id(const std::string& name, const std::string& pattern,
                       bool utf8);
  // Terminal for anonymous literal bytes.
  uint32_t literal_terminal_id(const std::string& bytes);
  // Terminal for a special model token.
  uint32_t special_terminal_id(const std::string& name, uint32_t token_id);
  // Terminal for a lexer expression; equal expressions share one terminal.
  uint32_t register_terminal_expr(const std::string& name, lexer::Expr expr);
  // Converts a terminal-context expression with the Lowerer's terminal
  // tables; `rule_name`, when given, seeds the cycle check.
  Result<lexer::Expr> resolve_terminal_expr(const std::string* rule_name,
                                            const GrammarExpr& x);
  // One flat symbol for an expression met in a nonterminal rule: a terminal
  // for terminal-like expressions, else a nonterminal.
  Result<Symbol> lower_expr_terminalish(const GrammarExpr& x);

  // Whether `x` matches the empty string under `rule_nullable`.
  bool expr_is_nullable(const GrammarExpr& x) const;

  // ---- Expression emitter (lower_expr.cc).

  // A new anonymous nonterminal deriving `x` (shared in large grammars).
  Result<Symbol> lower_expr(const GrammarExpr& x);
  // Appends the productions of `x` under `lhs`.
  Result<void> emit(uint32_t lhs, const GrammarExpr& x);
  // The exact-subtraction step: rewrites `A - B` where A names a
  // nonterminal rule; anything else is not applicable.
  Result<SubtractionAnswer> exact_nonterminal_subtraction_expr(
      const GrammarExpr& x);
  // The alternatives the subtracted side `x` names (`site`, the left rule's
  // name, only for messages): a reference to a nonterminal rule gives that
  // rule's alternatives, a Group the alternatives of its content, a Choice
  // the alternatives of each alternative, anything else itself.
  Result<std::vector<GrammarExpr>> exact_subtraction_alternatives(const std::string& site,
                                                                  const GrammarExpr& x);

  // ---- Counted repetitions (lower_repeat.cc).

  // Nonterminal for `x` exactly n times.
  uint32_t repeat_exact_nonterminal(Symbol x, uint64_t n, RepeatTreeShape shape);
  // Nonterminal for `x` 0..m times (powers-of-two decomposition).
  uint32_t repeat_max_nonterminal(Symbol x, uint64_t m);
  // Nonterminal for `x` lo..hi times; requires lo <= hi.
  uint32_t repeat_range_nonterminal(Symbol x, uint64_t lo, uint64_t hi,
                                    RepeatTreeShape shape);
  // `lhs` derives `item` repeated min..max times (unbounded without max).
  Result<void> emit_repeat_range(uint32_t lhs, const GrammarExpr& item,
                                 uint64_t min, std::optional<uint64_t> max);
  // The recursive right-hand side `n x` of a left-recursive repetition.
  static std::vector<Symbol> repeat_rhs(uint32_t n, Symbol x) {
    return {Symbol::nonterminal(n), x};
  }

  // ---- Non-empty lowering and separated sequences (lower_nonempty.cc).

  // Symbol for the non-empty matches of an item slice, and whether every
  // item of the slice can be absent.
  Result<std::pair<Symbol, bool>> lower_separated_sequence_inner(
      std::span<const GrammarExpr::SeparatedItem> items, const GrammarExpr& sep,
      SeparatedSequenceShape shape);
  Result<std::optional<Symbol>> lower_sepseq_repetition_item_nonempty_symbol(
      const GrammarExpr& x, const GrammarExpr& sep, uint64_t lo,
      std::optional<uint64_t> max);
  Result<std::optional<Symbol>> lower_nonnullable_expr_symbol(
      const GrammarExpr& e);
  Result<Symbol> lower_nonnullable_named_rule(const std::string& name);
  Result<std::optional<Symbol>> nonnullable_terminal_symbol(
      const GrammarExpr& e);
  Result<void> emit_nonnullable_expr(uint32_t lhs, const GrammarExpr& e);
  // As emit_nonnullable_expr for one of several alternatives of `lhs`
  // (`shared_lhs`): a repetition then gets a nonterminal of its own.
  Result<void> emit_nonnullable_alternative(uint32_t lhs, const GrammarExpr& a,
                                            bool shared_lhs);
  // `count` consecutive fresh nonterminal ids for automaton states; the
  // anonymous count is not advanced.
  std::vector<uint32_t> expr_nfa_state_nonterminals(size_t count);
  // The same, refusing (and allocating nothing) when `start` is not below
  // `count`.
  Result<std::vector<uint32_t>> expr_nfa_state_nonterminals(size_t count,
                                                            size_t start);

  // ---- Automaton rule bodies (lower_automaton.cc).

  // Emits the automaton under `lhs`: left-linear rules over its minimal DFA
  // (or over the cached acyclic minimal form), the automaton as it stands
  // (`direct`), or the grammar's direct-regular automaton
  // (`direct_regular`).
  Result<void> emit_expr_nfa(uint32_t lhs, const ExprNFA& nfa);
  // Left-linear rules for `dfa`, whose labels index `nfa.symbols`.
  Result<void> emit_expr_dfa_leftlinear(uint32_t lhs, const ExprNFA& nfa,
                                        const fa::DFA& dfa);
  // The flat symbols of an edge label: Groups removed, Sequences flattened
  // (an empty Sequence gives no symbol), anything else one symbol.
  Result<std::vector<Symbol>> lower_expr_nfa_transition_symbols(
      const GrammarExpr& x);

  // ---- Direct-regular edges (lower_direct_regular.cc).

  // Adds states and edges to `states` so that the paths from p to q read
  // exactly the terminal sequences of `x`.
  Result<void> emit_direct_regular_expr(std::vector<DirectRegularState>& states,
                                        const GrammarExpr& x, uint32_t p,
                                        uint32_t q);

  // ---- Recursion budget. Throws LoweringBudgetExceeded past
  // kMaxLoweringDepth nested guards or kMaxLoweringStackBytes of stack.
  class DepthGuard {
   public:
    explicit DepthGuard(Lowerer& l);
    ~DepthGuard() { --l_.depth_; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;

   private:
    Lowerer& l_;
  };

 private:
  // Out-of-line parts of emit_nonnullable_expr.
  [[gnu::noinline]] Result<void> emit_nonnullable_sequence(uint32_t lhs, const GrammarExpr& e);
  [[gnu::noinline]] Result<void> emit_nonnullable_repeat(uint32_t lhs, const GrammarExpr& e);
  [[gnu::noinline]] Result<void> emit_nonnullable_expr_nfa(uint32_t lhs, const GrammarExpr& e);
  [[gnu::noinline]] Result<void> emit_nonnullable_leaf(uint32_t lhs, const GrammarExpr& e);
  [[gnu::noinline]] Result<void> emit_nonnullable_terminal_rule(uint32_t n,
                                                               const std::string& name,
                                                               const GrammarExpr& body);

  uint32_t depth_ = 0;
  uintptr_t stack_base_ = 0;  // frame address of the outermost guard
};

// Thrown when the recursion or size budget of a lowering runs out; the
// driver turns it into the grammar error carrying `message`.
struct LoweringBudgetExceeded {
  std::string message;
};

// `b` as it stands in a regular expression of the lexer dialect: the
// metacharacters $()*+.?[\]^{|} and the double quote behind a backslash,
// \t \n \r, "\x{:02x}" for other bytes outside 32..126, the byte itself
// otherwise.
std::string regex_escape_byte(uint8_t b);


// The grammar error of a lowering.
inline Error lowering_error(std::string message) {
  return Error::grammar_parse(std::move(message));
}

}  // namespace kestrum::grammar
