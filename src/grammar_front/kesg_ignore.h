// KESG ignore scopes: the check of a scope's `ignore` declaration, the
// test whether the root's ignore terminal covers every scope of a grammar
// with subgrammars, and IgnoreScopeRewriter, which makes a scope's own
// ignore terminal explicit by putting the scope's skip rule in front of
// every lexical atom of its nonterminal rules.
//
// The ignore terminal is implicit at grammar boundaries and between lexical
// atoms; a parser rule may not name it. A grammar without subgrammars only
// runs the check and keeps its ignore terminal.
//
// Used by the KESG lowering (grammar_front/kesg_lower.h). Plain values, the
// caller's thread; expression and scope trees are walked with explicit
// stacks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "base/error.h"
#include "grammar/grammar_expr.h"
#include "grammar_front/kesg_parse.h"
#include "lexer/expr.h"
#include "grammar_front/front_model.h"

namespace kestrum::grammar_front {

// Checks the ignore terminal of one scope's grammar (no ignore: success):
// defined in the scope, a local emitting terminal, not a special token,
// resolvable, consuming at least one byte, and named by no nonterminal
// rule. The first failing check's error.
Result<void> validate_ignore_terminal(const NamedGrammar& grammar, std::string_view label);

// True when `scope` and every inline scope below it declare an ignore
// terminal whose resolved lexer expression equals `reference` (the same
// tree, not merely the same language; names may differ). External
// subgrammars are skipped. Each visited scope's ignore declaration is
// checked on the way (validate_ignore_terminal), depth first, stopping at
// the first scope that does not match.
Result<bool> scopes_match_ignore_language(const ParsedKesgScope& scope,
                                          const lexer::Expr& reference,
                                          std::string_view label);

// Rewrites the nonterminal rule bodies of one scope so that every lexical
// atom (literal, class, pattern, special token, automaton, any byte, a
// reference to a plain terminal or subgrammar of the scope, and a set
// operation over terminals only) becomes a reference to a wrapper rule
// `skip atom`. Equal atoms share one wrapper; wrapper names
// ("__kesg_ignored_atom", then _1, _2, ...) follow first appearance.
class IgnoreScopeRewriter {
 public:
  // All sets are borrowed and must outlive the rewriter; `taken_names`
  // receives the wrapper names.
  IgnoreScopeRewriter(std::string_view skip_name,
                      const absl::flat_hash_set<std::string>& plain_terminals,
                      const absl::flat_hash_set<std::string>& scope_subgrammars,
                      absl::flat_hash_set<std::string>& taken_names)
      : skip_name_(skip_name),
        plain_terminals_(plain_terminals),
        scope_subgrammars_(scope_subgrammars),
        taken_names_(taken_names) {}

  // The rewritten copy of `expr`. Copied automaton bodies lose their state
  // names and cached DFA and have all three flags clear.
  Result<GrammarExpr> rewrite_expr(const GrammarExpr& expr);
  // `Ref` of the atom's wrapper rule (created on first use).
  GrammarExpr wrap_atom(GrammarExpr atom);
  // Whether `expr` holds a Ref to anything but a plain terminal.
  bool contains_nonterminalish_ref(const GrammarExpr& expr) const;

  // The generated wrapper rules, in creation order.
  std::vector<NamedRule>& new_rules() { return new_rules_; }

 private:
  bool is_atom(const GrammarExpr& expr) const;

  std::string skip_name_;
  const absl::flat_hash_set<std::string>& plain_terminals_;
  const absl::flat_hash_set<std::string>& scope_subgrammars_;
  absl::flat_hash_set<std::string>& taken_names_;
  std::vector<NamedRule> new_rules_;
  absl::flat_hash_map<GrammarExpr, std::string, GrammarExprHash> atom_names_;
};

}  // namespace kestrum::grammar_front
