// Terminal expression resolution: turns terminal-context GrammarExpr trees
// into lexer expressions (lexer::Expr) over bytes.
//
// References between terminal rules are resolved through a cache of shared
// converted bodies (one body referenced many times is one shared
// sub-expression), reference cycles are detected, classes and patterns go
// through the regex parser and automaton bodies are compiled into byte
// DFAs by the lexer compiler (lexer_compiler/labeled_nfa.h). Also the two
// tree analyses the lowering needs: nullability and node count.
//
// Callers: the lowering (grammar/lower*.h keeps its own rule table and
// cache), the KESG and Lark front ends and the JSON Schema front end. All
// functions are pure apart from the tables passed in; one call uses its
// tables from one thread. Trees are walked with explicit stacks.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "base/error.h"
#include "grammar/grammar_expr.h"
#include "lexer/expr.h"

namespace kestrum::grammar {

// Rule name -> body of that terminal rule, borrowed from the NamedGrammar
// (which must outlive the table). Internal rules and special-token bodies
// included; a later rule of the same name replaces an earlier one.
using TerminalRuleTable = absl::flat_hash_map<std::string, const GrammarExpr*>;
// Rule name -> converted body, shared. Grows during conversion; may be
// shared across conversions.
using ResolvedTerminalCache =
    absl::flat_hash_map<std::string, std::shared_ptr<const lexer::Expr>>;
// Rule names whose bodies are being converted on the current reference
// path.
using TerminalVisitingSet = absl::flat_hash_set<std::string>;
// Rule name -> whether the rule derives the empty string.
using RuleNullability = absl::flat_hash_map<std::string, bool>;

// The table of every rule of `grammar` with `is_terminal` set.
TerminalRuleTable build_terminal_rule_table(const NamedGrammar& grammar);

// The lexer expression of a terminal-context expression. A Ref becomes a
// Shared node holding the referenced terminal rule's converted body (from
// `cache`, else converted now and stored there). Errors (grammar parse
// errors): "@token({}) cannot be composed inside a byte terminal
// expression", "GrammarExpr::SeparatedSequence cannot appear inside a
// terminal rule", "cycle detected in terminal rule references: {}",
// "unresolved Ref({}) in terminal body — not found in terminal rules", and
// the errors of compile_expression_labeled_nfa (lexer_compiler/labeled_nfa.h)
// for an automaton body. Cache entries made before a failure stay.
Result<lexer::Expr> grammar_expr_to_expr(const GrammarExpr& expr,
                                         const TerminalRuleTable& rules,
                                         ResolvedTerminalCache& cache,
                                         TerminalVisitingSet& visiting);

// Terminal rule name -> lexer expression, for every terminal rule that is
// not internal and whose body is not a SpecialToken; or the first error.
Result<std::map<std::string, lexer::Expr>> resolved_named_terminal_exprs(
    const NamedGrammar& grammar);

// The lexer expressions of `exprs` (terminal-context, may reference the
// grammar's terminal rules), same length and order; or the first error.
Result<std::vector<lexer::Expr>> resolve_terminal_subexpressions(
    const NamedGrammar& grammar, std::span<const GrammarExpr> exprs);

// Whether `expr` matches the empty string; a Ref takes its value from
// `rule_nullable` (missing names: not nullable).
bool grammar_expr_is_nullable(const GrammarExpr& expr, const RuleNullability& rule_nullable);

// Number of nodes of the tree (GrammarExpr::node_count).
size_t grammar_expr_node_count(const GrammarExpr& expr);

}  // namespace kestrum::grammar
