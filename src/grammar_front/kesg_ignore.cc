// KESG ignore scopes: validate_ignore_terminal, scopes_match_ignore_language
// and IgnoreScopeRewriter.
#include "grammar_front/kesg_ignore.h"

#include <utility>

#include "grammar_front/kesg_scope.h"
#include "grammar/terminal_resolve.h"

namespace kestrum::grammar_front {

Result<void> validate_ignore_terminal(const NamedGrammar& grammar, std::string_view label) {
  if (!grammar.ignore) return {};
  const std::string& name = *grammar.ignore;
  const std::string lab(label);
  const NamedRule* rule = nullptr;
  for (const NamedRule& r : grammar.rules) {
    if (r.name == name) {
      rule = &r;
      break;
    }
  }
  if (rule == nullptr)
    return Error::grammar_parse("ignore terminal '" + name + "' is not defined in " + lab +
                                "; definitions are scope-local");
  if (!rule->is_terminal || rule->is_internal)
    return Error::grammar_parse("ignore '" + name + "' in " + lab +
                                " must name a local emitting terminal");
  if (rule->expr.kind() == GrammarExpr::Kind::SpecialToken)
    return Error::grammar_parse("a special LLM token terminal cannot be the ignore terminal");
  KESTRUM_TRY(auto resolved, resolved_named_terminal_exprs(grammar));
  const auto it = resolved.find(name);
  if (it == resolved.end())
    return Error::grammar_parse("ignore terminal '" + name + "' could not be resolved in " + lab);
  if (it->second.is_nullable())
    return Error::grammar_parse("ignore terminal '" + name + "' in " + lab +
                                " must consume at least one byte");
  for (const NamedRule& r : grammar.rules) {
    if (!r.is_terminal && grammar_expr_contains_ref(r.expr, name))
      return Error::grammar_parse(
          "ignore terminal '" + name + "' is referenced explicitly by parser rule '" + r.name +
          "' in " + lab +
          "; ignored terminals are implicit at grammar boundaries and between lexical atoms");
  }
  return {};
}

Result<bool> scopes_match_ignore_language(const ParsedKesgScope& scope,
                                          const lexer::Expr& reference,
                                          std::string_view label) {
  struct Frame {
    const ParsedKesgScope* scope;
    std::string label;
  };
  std::vector<Frame> stack{{&scope, std::string(label)}};
  while (!stack.empty()) {
    Frame f = std::move(stack.back());
    stack.pop_back();
    const NamedGrammar g = named_grammar_for_scope(*f.scope);
    KESTRUM_TRY_VOID(validate_ignore_terminal(g, f.label));
    if (!g.ignore) return false;
    KESTRUM_TRY(auto resolved, resolved_named_terminal_exprs(g));
    const auto it = resolved.find(*g.ignore);
    if (it == resolved.end())
      return Error::grammar_parse("ignore terminal '" + *g.ignore +
                                  "' could not be resolved in " + f.label);
    if (!(it->second == reference)) return false;
    // Depth first, children in declaration order.
    for (auto sub = f.scope->subgrammars.rbegin(); sub != f.scope->subgrammars.rend(); ++sub)
      if (sub->scope) stack.push_back({sub->scope.get(), f.label + "::" + sub->name});
  }
  return true;
}

bool IgnoreScopeRewriter::contains_nonterminalish_ref(const GrammarExpr& expr) const {
  std::vector<const GrammarExpr*> stack{&expr};
  while (!stack.empty()) {
    const GrammarExpr* node = stack.back();
    stack.pop_back();
    if (const auto* r = node->get_if<GrammarExpr::Ref>()) {
      if (!plain_terminals_.contains(r->name)) return true;
      continue;
    }
    grammar_expr_children(*node, stack);
  }
  return false;
}

bool IgnoreScopeRewriter::is_atom(const GrammarExpr& expr) const {
  switch (expr.kind()) {
    case GrammarExpr::Kind::Ref: {
      const std::string& name = expr.get_if<GrammarExpr::Ref>()->name;
      return plain_terminals_.contains(name) || scope_subgrammars_.contains(name);
    }
    case GrammarExpr::Kind::Literal:
    case GrammarExpr::Kind::SpecialToken:
    case GrammarExpr::Kind::CharClass:
    case GrammarExpr::Kind::Pattern:
    case GrammarExpr::Kind::LexerDfa:
    case GrammarExpr::Kind::AnyByte:
      return true;
    case GrammarExpr::Kind::Exclude:
    case GrammarExpr::Kind::Intersect:
      // A set operation over terminals only is one lexical atom.
      return !contains_nonterminalish_ref(expr);
    default:
      return false;
  }
}

GrammarExpr IgnoreScopeRewriter::wrap_atom(GrammarExpr atom) {
  if (const auto it = atom_names_.find(atom); it != atom_names_.end())
    return GrammarExpr::ref(it->second);
  std::string name = fresh_local_name(taken_names_, "__kesg_ignored_atom");
  std::vector<GrammarExpr> items;
  items.push_back(GrammarExpr::ref(skip_name_));
  items.push_back(atom);
  new_rules_.push_back(NamedRule{name, GrammarExpr::sequence(std::move(items)), false, false});
  atom_names_.emplace(std::move(atom), name);
  return GrammarExpr::ref(std::move(name));
}

Result<GrammarExpr> IgnoreScopeRewriter::rewrite_expr(const GrammarExpr& expr) {
  // Rewrite a copy in place, pre-order and left to right, so wrappers are
  // numbered in order of first appearance.
  GrammarExpr out = expr;
  std::vector<GrammarExpr*> stack{&out};
  std::vector<GrammarExpr*> children;
  while (!stack.empty()) {
    GrammarExpr* node = stack.back();
    stack.pop_back();
    if (is_atom(*node)) {
      GrammarExpr atom = std::move(*node);
      *node = wrap_atom(std::move(atom));
      continue;
    }
    if (auto* n = node->get_if<GrammarExpr::ExprNFA>()) {
      n->nfa->state_names.reset();
      n->nfa->minimized_dfa.reset();
      n->nfa->determinized = false;
      n->nfa->direct = false;
      n->nfa->direct_regular = false;
    }
    children.clear();
    grammar_expr_children(*node, children);
    stack.insert(stack.end(), children.rbegin(), children.rend());
  }
  return out;
}

}  // namespace kestrum::grammar_front
