// Lowering: NamedGrammar (rule bodies as GrammarExpr trees) -> GrammarDef
// (numbered productions over numbered terminals).
//
// Entry points for the library interface: `lower` and
// `lower_with_resolved_terminal_exprs`. One call runs four phases on the
// calling thread: validation (automaton bodies only as whole rule bodies;
// expression nesting bounded), setup (rule tables, rule nullability, ids of
// the named nonterminals), rule lowering (terminal rules, then the top level
// of each nonterminal body, nested expressions through the Lowerer of
// grammar/lower_symbols.h), and finishing (grammar/lower_finish.h).
//
// Numbering, visible in the result: every named rule except internal
// terminal rules takes a nonterminal id in rule order (a repeated name keeps
// its first id); anonymous nonterminals follow in creation order; terminal
// ids are given in order of first registration; duplicate productions are
// removed keeping the first.
//
// Every failure is a grammar error ("Grammar parse error: ...") and no
// partial result is returned. With KESTRUM_PROFILE_COMPILE or
// KESTRUM_PROFILE_COMPILE_SUMMARY present, one
// "[kestrum/profile][grammar_ast_lower]" line is written to standard error
// (plus a "..._detail" line with KESTRUM_PROFILE_AST_LOWER_DETAIL).
//
// Threading: reentrant; the grammar is only read.
#pragma once

#include <map>
#include <string>

#include "base/error.h"
#include "grammar/grammar_def.h"
#include "grammar/grammar_expr.h"
#include "lexer/expr.h"

namespace kestrum::grammar {

// Lowers `grammar`; terminal bodies are converted as they are met.
Result<GrammarDef> lower(const NamedGrammar& grammar);

// As `lower`, with terminal rule bodies already converted (typically the
// result of resolved_named_terminal_exprs, computed once for several
// lowerings of one grammar); those bodies are not converted again.
Result<GrammarDef> lower_with_resolved_terminal_exprs(
    const NamedGrammar& grammar, std::map<std::string, lexer::Expr> resolved);

}  // namespace kestrum::grammar
