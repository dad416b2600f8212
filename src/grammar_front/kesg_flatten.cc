// KESG subgrammar flattening and lexer-group merging; see
// grammar_front/kesg_flatten.h.
#include "grammar_front/kesg_flatten.h"

#include <algorithm>
#include <utility>

#include "absl/strings/str_cat.h"
#include "base/invariant.h"
#include "grammar_front/kesg_ignore.h"
#include "grammar/terminal_resolve.h"

namespace kestrum::grammar_front {
namespace {

NamedRule rule(std::string name, GrammarExpr expr, bool terminal) {
  return NamedRule{std::move(name), std::move(expr), terminal, false};
}

// `wanted`, else the first free "{wanted}_{n}"; recorded in `taken`.
template <class Set>
std::string unique_name(Set& taken, const std::string& wanted) {
  std::string name = wanted;
  for (uint64_t n = 1; taken.contains(name); ++n) name = absl::StrCat(wanted, "_", n);
  taken.insert(name);
  return name;
}

}  // namespace

// ---- Atom promotion.

bool DefaultPartitionAtomPromoter::contains_nonterminal_ref(const GrammarExpr& expr) const {
  bool found = false;
  for_each_grammar_expr_node(expr, [&](const GrammarExpr& e) {
    if (const auto* r = e.get_if<GrammarExpr::Ref>()) {
      found = found || !scope_terminals_.contains(r->name);
    }
  });
  return found;
}

GrammarExpr DefaultPartitionAtomPromoter::promote_atom(GrammarExpr atom) {
  if (auto it = atom_names_.find(atom); it != atom_names_.end()) return GrammarExpr::ref(it->second);
  std::string group = default_group_;
  if (const auto* lit = atom.get_if<GrammarExpr::Literal>()) {
    if (auto g = literal_groups_.find(lit->bytes); g != literal_groups_.end()) group = g->second;
  }
  std::string name = fresh_local_name(taken_names_, "__kesg_lexer_atom");
  new_rules_.push_back(rule(name, atom.clone(), true));
  atom_groups_.emplace(name, std::move(group));
  atom_names_.emplace(std::move(atom), name);
  return GrammarExpr::ref(std::move(name));
}

Result<GrammarExpr> DefaultPartitionAtomPromoter::rewrite_expr(const GrammarExpr& x) {
  using K = GrammarExpr::Kind;
  switch (x.kind()) {
    case K::Ref:
    case K::Eps:
    case K::SpecialToken:
      return x.clone();
    case K::Literal:
    case K::CharClass:
    case K::Pattern:
    case K::LexerDfa:
    case K::AnyByte:
      return promote_atom(x.clone());
    case K::Exclude: {
      if (!contains_nonterminal_ref(x)) return promote_atom(x.clone());
      const auto* e = x.get_if<GrammarExpr::Exclude>();
      KESTRUM_TRY(GrammarExpr a, rewrite_expr(*e->expr));
      KESTRUM_TRY(GrammarExpr b, rewrite_expr(*e->exclude));
      return GrammarExpr::exclude(std::move(a), std::move(b));
    }
    case K::Intersect: {
      if (!contains_nonterminal_ref(x)) return promote_atom(x.clone());
      const auto* e = x.get_if<GrammarExpr::Intersect>();
      KESTRUM_TRY(GrammarExpr a, rewrite_expr(*e->expr));
      KESTRUM_TRY(GrammarExpr b, rewrite_expr(*e->intersect));
      return GrammarExpr::intersect(std::move(a), std::move(b));
    }
    case K::Group: {
      KESTRUM_TRY(GrammarExpr c, rewrite_expr(*x.get_if<GrammarExpr::Group>()->expr));
      return GrammarExpr::group(std::move(c));
    }
    case K::Repeat: {
      const auto* r = x.get_if<GrammarExpr::Repeat>();
      KESTRUM_TRY(GrammarExpr c, rewrite_expr(*r->expr));
      return GrammarExpr::repeat(std::move(c), r->quantifier);
    }
    case K::Sequence:
    case K::Choice: {
      const bool seq = x.kind() == K::Sequence;
      const auto& xs = seq ? x.get_if<GrammarExpr::Sequence>()->items
                           : x.get_if<GrammarExpr::Choice>()->alternatives;
      std::vector<GrammarExpr> out;
      for (const GrammarExpr& e : xs) {
        KESTRUM_TRY(GrammarExpr c, rewrite_expr(e));
        out.push_back(std::move(c));
      }
      return seq ? GrammarExpr::sequence(std::move(out)) : GrammarExpr::choice(std::move(out));
    }
    case K::SeparatedSequence: {
      const auto* s = x.get_if<GrammarExpr::SeparatedSequence>();
      std::vector<GrammarExpr::SeparatedItem> items;
      for (const auto& item : s->items) {
        KESTRUM_TRY(GrammarExpr c, rewrite_expr(item.expr));
        items.push_back({std::move(c), item.quantifier});
      }
      KESTRUM_TRY(GrammarExpr sep, rewrite_expr(*s->separator));
      return GrammarExpr::separated_sequence(std::move(items), std::move(sep), s->allow_empty);
    }
    case K::ExprNFA: {
      const ExprNFA& src = *x.get_if<GrammarExpr::ExprNFA>()->nfa;
      ExprNFA out;
      out.nfa = src.nfa;
      for (const GrammarExpr& s : src.symbols) {
        KESTRUM_TRY(GrammarExpr c, rewrite_expr(s));
        out.symbols.push_back(std::move(c));
      }
      return GrammarExpr::expr_nfa(std::move(out));
    }
  }
  fail_internal_invariant("unknown GrammarExpr variant");
}

// ---- Lexer groups.

Result<void> merge_scope_lexer_config(const ParsedKesgScope& scope, const NamedGrammar& grammar,
                                      const ScopeSymbolTable& symbols,
                                      const std::set<std::string>& plain_non_token_terminals,
                                      const std::map<std::string, std::string>& atom_groups,
                                      const absl::flat_hash_map<std::string, std::string>& renames,
                                      bool is_root, uint64_t scope_number, std::string_view label,
                                      FlattenState& state) {
  std::set<std::string> groups;
  for (const auto& [t, g] : grammar.terminal_lexer_partitions) groups.insert(g);
  for (const auto& [l, g] : grammar.literal_lexer_partitions) groups.insert(g);
  for (const auto& [a, g] : atom_groups) groups.insert(g);
  if (scope.catch_all_lexer_group) groups.insert(*scope.catch_all_lexer_group);
  std::map<std::string, std::string> partition_of;
  for (const std::string& g : groups) {
    const std::string wanted = is_root ? g : absl::StrCat("__kesg_subgrammar_", scope_number, "_lexer_", g);
    partition_of.emplace(g, unique_name(state.partition_names, wanted));
  }
  auto partition = [&](const std::string& group) -> const std::string& {
    auto it = partition_of.find(group);
    if (it == partition_of.end()) fail_internal_invariant("scope-local partition must be allocated");
    return it->second;
  };
  for (const std::string& name : plain_non_token_terminals) {
    const std::string* group = nullptr;
    if (auto it = grammar.terminal_lexer_partitions.find(name); it != grammar.terminal_lexer_partitions.end()) {
      group = &it->second;
    } else if (auto a = atom_groups.find(name); a != atom_groups.end()) {
      group = &a->second;
    } else if (scope.catch_all_lexer_group) {
      group = &*scope.catch_all_lexer_group;
    }
    if (group == nullptr) continue;
    auto global = renames.find(name);
    if (global == renames.end()) fail_internal_invariant("local emitting terminal must be mapped");
    state.terminal_partitions.insert_or_assign(global->second, partition(*group));
  }
  for (const auto& [name, group] : grammar.terminal_lexer_partitions) {
    auto kind = symbols.find(name);
    if (kind == symbols.end() || kind->second != ScopedSymbolKind::Terminal) {
      return Error::grammar_parse(absl::StrCat("lexer group in ", std::string(label),
                                               " references non-local or non-emitting terminal '",
                                               name, "'"));
    }
  }
  if (!scope.catch_all_lexer_group) {
    for (const auto& [literal, group] : grammar.literal_lexer_partitions) {
      state.literal_partitions.emplace_back(literal, partition(group));
    }
  }
  return {};
}

std::pair<std::map<std::string, std::string>, std::map<std::string, std::string>>
canonicalize_flattened_lexer_partitions(
    const std::map<std::string, std::string>& terminal_partitions,
    const std::vector<std::pair<std::string, std::string>>& literal_partitions,
    const std::map<std::string, lexer::Expr>& resolved) {
  std::map<std::string, std::set<std::string>> graph;
  auto link = [&](const std::string& a, const std::string& b) {
    graph[a].insert(b);
    graph[b].insert(a);
  };
  absl::flat_hash_map<lexer::Expr, std::string, lexer::ExprHash> by_expr;
  std::map<std::string, std::string> by_literal;
  for (const auto& [terminal, partition] : terminal_partitions) {
    link(partition, partition);
    auto e = resolved.find(terminal);
    if (e == resolved.end()) continue;
    auto [it, fresh] = by_expr.try_emplace(e->second, partition);
    if (!fresh) {
      const std::string previous = it->second;
      it->second = partition;
      link(previous, partition);
    }
  }
  for (const auto& [literal, partition] : literal_partitions) {
    link(partition, partition);
    auto [it, fresh] = by_literal.try_emplace(literal, partition);
    if (!fresh) {
      const std::string previous = it->second;
      it->second = partition;
      link(previous, partition);
    }
  }
  std::map<std::string, std::string> component_name;
  for (const auto& [node, links] : graph) {
    if (component_name.contains(node)) continue;
    std::vector<std::string> component;
    std::set<std::string> seen{node};
    std::vector<std::string> stack{node};
    while (!stack.empty()) {
      std::string n = std::move(stack.back());
      stack.pop_back();
      component.push_back(n);
      for (const std::string& m : graph[n]) {
        if (seen.insert(m).second) stack.push_back(m);
      }
    }
    if (component.empty()) fail_internal_invariant("partition component must be non-empty");
    std::sort(component.begin(), component.end());
    for (const std::string& m : component) component_name[m] = component.front();
  }
  std::pair<std::map<std::string, std::string>, std::map<std::string, std::string>> out;
  for (const auto& [terminal, partition] : terminal_partitions) {
    out.first.emplace(terminal, component_name.at(partition));
  }
  for (const auto& [literal, partition] : literal_partitions) {
    out.second.insert_or_assign(literal, component_name.at(partition));
  }
  return out;
}

// ---- Flattening.

Result<std::string> flatten_scope(const ParsedKesgScope& scope, bool is_root,
                                  const std::string& label, const std::string& path,
                                  bool root_ignore_covers_all,
                                  const std::map<std::string, uint32_t>& placeholder_ids,
                                  FlattenState& state) {
  KESTRUM_TRY(ScopeSymbolTable symbols, scope_symbol_kinds(scope, label));
  const NamedGrammar grammar = named_grammar_for_scope(scope);
  KESTRUM_TRY_VOID(validate_ignore_terminal(grammar, label));
  absl::flat_hash_set<std::string> scope_terminals;
  absl::flat_hash_set<std::string> subgrammar_names;
  absl::flat_hash_set<std::string> taken;
  for (const auto& [name, kind] : symbols) {
    if (kind == ScopedSymbolKind::Terminal) scope_terminals.insert(name);
    if (kind == ScopedSymbolKind::Subgrammar) subgrammar_names.insert(name);
    taken.insert(name);
  }
  const uint64_t number = state.scope_counter++;
  std::vector<NamedRule> working = grammar.rules;
  const std::string entry = fresh_local_name(taken, "__kesg_scope_entry");

  std::map<std::string, std::string> atom_groups;
  if (scope.catch_all_lexer_group) {
    DefaultPartitionAtomPromoter promoter(*scope.catch_all_lexer_group, grammar.literal_lexer_partitions,
                                          scope_terminals, taken);
    for (NamedRule& r : working) {
      if (r.is_terminal) continue;
      KESTRUM_TRY(r.expr, promoter.rewrite_expr(r.expr));
    }
    for (NamedRule& r : promoter.new_rules()) working.push_back(std::move(r));
    atom_groups = promoter.atom_groups();
  }

  absl::flat_hash_set<std::string> plain_terminals;
  std::set<std::string> plain_non_token;
  for (const NamedRule& r : working) {
    if (!r.is_terminal || r.is_internal) continue;
    plain_terminals.insert(r.name);
    if (r.expr.kind() != GrammarExpr::Kind::SpecialToken) plain_non_token.insert(r.name);
  }

  if (root_ignore_covers_all || !grammar.ignore) {
    working.push_back(rule(entry, GrammarExpr::ref(scope.start), false));
  } else {
    const std::string skip = fresh_local_name(taken, "__kesg_ignore_skip");
    std::vector<GrammarExpr> more;
    more.push_back(GrammarExpr::ref(skip));
    more.push_back(GrammarExpr::ref(*grammar.ignore));
    std::vector<GrammarExpr> alts;
    alts.push_back(GrammarExpr::eps());
    alts.push_back(GrammarExpr::sequence(std::move(more)));
    const size_t skip_index = working.size();
    working.push_back(rule(skip, GrammarExpr::choice(std::move(alts)), false));
    IgnoreScopeRewriter rewriter(skip, plain_terminals, subgrammar_names, taken);
    for (size_t i = 0; i < working.size(); ++i) {
      if (i == skip_index || working[i].is_terminal) continue;
      KESTRUM_TRY(working[i].expr, rewriter.rewrite_expr(working[i].expr));
    }
    KESTRUM_TRY(GrammarExpr start, rewriter.rewrite_expr(GrammarExpr::ref(scope.start)));
    if (auto* s = start.get_if<GrammarExpr::Sequence>()) {
      s->items.push_back(GrammarExpr::ref(skip));
    } else if (start.kind() == GrammarExpr::Kind::Eps) {
      start = GrammarExpr::ref(skip);
    } else {
      std::vector<GrammarExpr> items;
      items.push_back(std::move(start));
      items.push_back(GrammarExpr::ref(skip));
      start = GrammarExpr::sequence(std::move(items));
    }
    for (NamedRule& r : rewriter.new_rules()) working.push_back(std::move(r));
    working.push_back(rule(entry, std::move(start), false));
  }

  std::vector<std::string> names;
  for (const NamedRule& r : working) names.push_back(r.name);
  for (const std::string& s : subgrammar_names) names.push_back(s);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  absl::flat_hash_map<std::string, std::string> renames;
  for (const std::string& name : names) {
    if (is_root && symbols.contains(name)) {
      if (!state.global_names.insert(name).second) {
        return Error::grammar_parse(absl::StrCat("duplicate top-level definition '", name, "'"));
      }
      renames.emplace(name, name);
      continue;
    }
    const std::string wanted = is_root ? name : absl::StrCat("__kesg_subgrammar_", number, "_", name);
    renames.emplace(name, unique_name(state.global_names, wanted));
  }

  KESTRUM_TRY_VOID(merge_scope_lexer_config(scope, grammar, symbols, plain_non_token, atom_groups,
                                            renames, is_root, number, label, state));

  for (const ParsedSubgrammar& sub : scope.subgrammars) {
    const std::string child_label = absl::StrCat(label, "::", sub.name);
    const std::string child_path = path.empty() ? sub.name : absl::StrCat(path, "::", sub.name);
    auto global = renames.find(sub.name);
    if (global == renames.end()) fail_internal_invariant("subgrammar name must be allocated");
    if (sub.scope) {
      if (state.depth >= kMaxKesgSubgrammarDepth) {
        return Error::grammar_parse(absl::StrCat("subgrammar nesting in ", label,
                                                 " exceeded the maximum supported depth of ",
                                                 kMaxKesgSubgrammarDepth));
      }
      ++state.depth;
      Result<std::string> child = flatten_scope(*sub.scope, false, child_label, child_path,
                                                root_ignore_covers_all, placeholder_ids, state);
      --state.depth;
      KESTRUM_TRY(std::string child_entry, std::move(child));
      state.rules.push_back(rule(global->second, GrammarExpr::ref(std::move(child_entry)), false));
      continue;
    }
    auto id = placeholder_ids.find(child_path);
    if (id == placeholder_ids.end()) {
      return Error::grammar_parse(absl::StrCat("external subgrammar '", child_path,
                                               "' has no allocated placeholder token"));
    }
    state.rules.push_back(rule(global->second, GrammarExpr::special_token(id->second), true));
    state.placeholders.push_back({child_path, id->second});
  }

  for (NamedRule& r : working) {
    auto global = renames.find(r.name);
    if (global == renames.end()) fail_internal_invariant("working rule name must be allocated");
    KESTRUM_TRY(GrammarExpr body, rewrite_scope_refs(r.expr, renames, label));
    state.rules.push_back(NamedRule{global->second, std::move(body), r.is_terminal, r.is_internal});
  }
  auto global_entry = renames.find(entry);
  if (global_entry == renames.end()) fail_internal_invariant("scope entry must be allocated");
  return global_entry->second;
}

}  // namespace kestrum::grammar_front
