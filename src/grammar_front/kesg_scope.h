// KESG scope lowering: per-scope symbol tables with the definition checks,
// the NamedGrammar of one scope, reference rewriting through a rename map,
// fresh local names, and the check-only pass over a scope tree.
//
// Definitions are scope-local: a rule, terminal, external terminal or
// subgrammar declared in one scope is visible only inside that scope. The
// whole-grammar lowering (grammar_front/kesg_lower.h) and the entry points
// (grammar_front/kesg.h) are built on these operations.
//
// Plain functions over owned or borrowed values, on the caller's thread.
// Expression trees and scope trees are walked with explicit stacks, so
// deep input cannot exhaust the native stack. Hash maps serve lookups only;
// no output depends on their iteration order.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "base/error.h"
#include "grammar/grammar_expr.h"
#include "grammar_front/kesg_parse.h"
#include "grammar_front/front_model.h"

namespace kestrum::grammar_front {

// The kind of one scope-local definition.
enum class ScopedSymbolKind : uint8_t {
  Nonterminal,       // nt
  Terminal,          // t
  InternalTerminal,  // internal t
  ExternalTerminal,  // extern token
  Subgrammar,        // g / subgrammar / extern grammar
};

// Definition name -> kind, one entry per distinct name.
using ScopeSymbolTable = std::map<std::string, ScopedSymbolKind>;

// The symbol table of one scope (children not included), after the
// definition checks, in this order: conflicting rule kinds, duplicate
// external terminals, subgrammar name conflicts, external terminals used in
// terminal bodies, an undefined or internal start. `label` names the scope
// in messages ("grammar", "grammar::sub", ...).
Result<ScopeSymbolTable> scope_symbol_kinds(const ParsedKesgScope& scope,
                                            std::string_view label);

// The rules of a scope's external terminal declarations: one nonterminal
// rule per declaration, named like it, whose body is SpecialToken of the
// bound id, or a Choice of one SpecialToken per id in ascending order.
std::vector<NamedRule> external_terminal_rules(
    const std::vector<ParsedExternalTerminal>& externals);

// The NamedGrammar of one scope alone, with its own names: its rules, then
// its external-terminal rules; start, ignore terminal, catch-all group and
// group maps as declared. An `@literals` group is given to every anonymous
// literal of the nonterminal rules that has no explicit group.
NamedGrammar named_grammar_for_scope(const ParsedKesgScope& scope);

// A copy of `expr` with every Ref renamed through `renames`; a name without
// an entry fails with "definition '{}' is not visible in {}; definitions are
// scope-local" (the first such Ref, depth first, left to right). Copied
// automaton bodies lose their state names and cached DFA and are no longer
// direct-regular.
Result<GrammarExpr> rewrite_scope_refs(
    const GrammarExpr& expr, const absl::flat_hash_map<std::string, std::string>& renames,
    std::string_view label);

// The definition checks of scope_symbol_kinds on `scope` and then on every
// inline subgrammar scope, depth first in declaration order (labels
// "{label}::{name}"); the first failure. Nothing else is checked.
Result<void> validate_scope_for_v1_format(const ParsedKesgScope& scope,
                                          std::string_view label);

// Whether `expr` holds a Ref to `name` anywhere: under Group, Repeat,
// Exclude, Intersect, Sequence, Choice, separated-sequence items and
// separator, and automaton symbols.
bool grammar_expr_contains_ref(const GrammarExpr& expr, std::string_view name);

// `base` when it is free, else the first free "{base}_{n}" for n = 1, 2,
// ...; the returned name is added to `taken`.
std::string fresh_local_name(absl::flat_hash_set<std::string>& taken, std::string_view base);

// Calls `visit` on every node of `expr` in pre-order, children left to
// right (separated-sequence items before the separator, automaton symbols
// in label order). Explicit stack.
void for_each_grammar_expr_node(const GrammarExpr& expr,
                                absl::FunctionRef<void(const GrammarExpr&)> visit);

// The children of one node in the order above (mutable and borrowed).
void grammar_expr_children(GrammarExpr& node, std::vector<GrammarExpr*>& out);
void grammar_expr_children(const GrammarExpr& node, std::vector<const GrammarExpr*>& out);

}  // namespace kestrum::grammar_front
