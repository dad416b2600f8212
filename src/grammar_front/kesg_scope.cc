// KESG scope lowering: symbol tables, one scope's NamedGrammar, reference
// rewriting and local names.
#include "grammar_front/kesg_scope.h"

#include <algorithm>
#include <set>
#include <utility>

namespace kestrum::grammar_front {
namespace {

template <class Ptr, class Node>
void push_children(Node& node, std::vector<Ptr>& out) {
  std::visit(
      [&](auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, GrammarExpr::Group> ||
                      std::is_same_v<V, GrammarExpr::Repeat>) {
          out.push_back(v.expr.get());
        } else if constexpr (std::is_same_v<V, GrammarExpr::Exclude>) {
          out.push_back(v.expr.get());
          out.push_back(v.exclude.get());
        } else if constexpr (std::is_same_v<V, GrammarExpr::Intersect>) {
          out.push_back(v.expr.get());
          out.push_back(v.intersect.get());
        } else if constexpr (std::is_same_v<V, GrammarExpr::Sequence>) {
          for (auto& item : v.items) out.push_back(&item);
        } else if constexpr (std::is_same_v<V, GrammarExpr::Choice>) {
          for (auto& alt : v.alternatives) out.push_back(&alt);
        } else if constexpr (std::is_same_v<V, GrammarExpr::SeparatedSequence>) {
          for (auto& item : v.items) out.push_back(&item.expr);
          out.push_back(v.separator.get());
        } else if constexpr (std::is_same_v<V, GrammarExpr::ExprNFA>) {
          for (auto& sym : v.nfa->symbols) out.push_back(&sym);
        }
      },
      node);
}

ScopedSymbolKind rule_kind(const NamedRule& rule) {
  if (!rule.is_terminal) return ScopedSymbolKind::Nonterminal;
  return rule.is_internal ? ScopedSymbolKind::InternalTerminal : ScopedSymbolKind::Terminal;
}

}  // namespace

void grammar_expr_children(GrammarExpr& node, std::vector<GrammarExpr*>& out) {
  push_children(node.variant_mut(), out);
}
void grammar_expr_children(const GrammarExpr& node, std::vector<const GrammarExpr*>& out) {
  push_children(node.variant(), out);
}

void for_each_grammar_expr_node(const GrammarExpr& expr,
                                absl::FunctionRef<void(const GrammarExpr&)> visit) {
  std::vector<const GrammarExpr*> stack{&expr};
  std::vector<const GrammarExpr*> children;
  while (!stack.empty()) {
    const GrammarExpr* node = stack.back();
    stack.pop_back();
    visit(*node);
    children.clear();
    grammar_expr_children(*node, children);
    stack.insert(stack.end(), children.rbegin(), children.rend());
  }
}

bool grammar_expr_contains_ref(const GrammarExpr& expr, std::string_view name) {
  std::vector<const GrammarExpr*> stack{&expr};
  while (!stack.empty()) {
    const GrammarExpr* node = stack.back();
    stack.pop_back();
    if (const auto* r = node->get_if<GrammarExpr::Ref>(); r && r->name == name) return true;
    grammar_expr_children(*node, stack);
  }
  return false;
}

std::string fresh_local_name(absl::flat_hash_set<std::string>& taken, std::string_view base) {
  std::string name(base);
  for (uint64_t n = 1; taken.contains(name); ++n) name = std::string(base) + "_" + std::to_string(n);
  taken.insert(name);
  return name;
}

Result<ScopeSymbolTable> scope_symbol_kinds(const ParsedKesgScope& scope,
                                            std::string_view label) {
  const std::string lab(label);
  ScopeSymbolTable table;
  for (const NamedRule& rule : scope.rules) {
    const ScopedSymbolKind kind = rule_kind(rule);
    auto [it, inserted] = table.emplace(rule.name, kind);
    if (!inserted && it->second != kind)
      return Error::grammar_parse("definition '" + rule.name + "' has conflicting kinds in " +
                                  lab);
  }
  for (const ParsedExternalTerminal& ext : scope.external_terminals) {
    if (!table.emplace(ext.name, ScopedSymbolKind::ExternalTerminal).second)
      return Error::grammar_parse("duplicate definition '" + ext.name + "' in " + lab);
  }
  for (const ParsedSubgrammar& sub : scope.subgrammars) {
    if (!table.emplace(sub.name, ScopedSymbolKind::Subgrammar).second)
      return Error::grammar_parse("subgrammar '" + sub.name +
                                  "' conflicts with another definition in " + lab);
  }
  for (const NamedRule& rule : scope.rules) {
    if (!rule.is_terminal) continue;
    for (const ParsedExternalTerminal& ext : scope.external_terminals) {
      if (grammar_expr_contains_ref(rule.expr, ext.name))
        return Error::grammar_parse("external terminal '" + ext.name +
                                    "' cannot be referenced from terminal body '" + rule.name +
                                    "' in " + lab);
    }
  }
  const auto start = table.find(scope.start);
  if (start == table.end())
    return Error::grammar_parse("start '" + scope.start + "' is not defined in " + lab +
                                "; definitions are scope-local");
  if (start->second == ScopedSymbolKind::InternalTerminal)
    return Error::grammar_parse("start '" + scope.start + "' in " + lab +
                                " is an internal terminal");
  return table;
}

std::vector<NamedRule> external_terminal_rules(
    const std::vector<ParsedExternalTerminal>& externals) {
  std::vector<NamedRule> rules;
  rules.reserve(externals.size());
  for (const ParsedExternalTerminal& ext : externals) {
    std::vector<uint32_t> ids = ext.token_ids;
    std::sort(ids.begin(), ids.end());
    GrammarExpr body;
    if (ids.size() == 1) {
      body = GrammarExpr::special_token(ids.front());
    } else {
      std::vector<GrammarExpr> alternatives;
      alternatives.reserve(ids.size());
      for (uint32_t id : ids) alternatives.push_back(GrammarExpr::special_token(id));
      body = GrammarExpr::choice(std::move(alternatives));
    }
    rules.push_back(NamedRule{ext.name, std::move(body), false, false});
  }
  return rules;
}

NamedGrammar named_grammar_for_scope(const ParsedKesgScope& scope) {
  NamedGrammar g;
  g.rules = scope.rules;
  for (NamedRule& rule : external_terminal_rules(scope.external_terminals))
    g.rules.push_back(std::move(rule));
  g.start = scope.start;
  g.ignore = scope.ignore;
  g.catch_all_lexer_partition = scope.catch_all_lexer_group;
  g.terminal_lexer_partitions = scope.terminal_lexer_groups;
  g.literal_lexer_partitions = scope.literal_lexer_groups;
  if (scope.literals_lexer_group) {
    std::set<std::string> literals;
    for (const NamedRule& rule : g.rules)
      if (!rule.is_terminal) collect_emitted_anonymous_literals(rule.expr, literals);
    // Explicit literal assignments win over `@literals`.
    for (const std::string& lit : literals)
      g.literal_lexer_partitions.emplace(lit, *scope.literals_lexer_group);
  }
  return g;
}

Result<GrammarExpr> rewrite_scope_refs(
    const GrammarExpr& expr, const absl::flat_hash_map<std::string, std::string>& renames,
    std::string_view label) {
  GrammarExpr out = expr;  // deep copy without native recursion
  std::vector<GrammarExpr*> stack{&out};
  std::vector<GrammarExpr*> children;
  while (!stack.empty()) {
    GrammarExpr* node = stack.back();
    stack.pop_back();
    if (auto* r = node->get_if<GrammarExpr::Ref>()) {
      const auto it = renames.find(r->name);
      if (it == renames.end())
        return Error::grammar_parse("definition '" + r->name + "' is not visible in " +
                                    std::string(label) + "; definitions are scope-local");
      r->name = it->second;
      continue;
    }
    if (auto* n = node->get_if<GrammarExpr::ExprNFA>()) {
      n->nfa->state_names.reset();
      n->nfa->minimized_dfa.reset();
      n->nfa->direct_regular = false;
    }
    children.clear();
    grammar_expr_children(*node, children);
    stack.insert(stack.end(), children.rbegin(), children.rend());
  }
  return out;
}

Result<void> validate_scope_for_v1_format(const ParsedKesgScope& scope,
                                          std::string_view label) {
  struct Frame {
    const ParsedKesgScope* scope;
    std::string label;
  };
  std::vector<Frame> stack{{&scope, std::string(label)}};
  while (!stack.empty()) {
    Frame f = std::move(stack.back());
    stack.pop_back();
    KESTRUM_TRY_VOID(scope_symbol_kinds(*f.scope, f.label));
    for (auto it = f.scope->subgrammars.rbegin(); it != f.scope->subgrammars.rend(); ++it)
      if (it->scope) stack.push_back({it->scope.get(), f.label + "::" + it->name});
  }
  return {};
}

}  // namespace kestrum::grammar_front
