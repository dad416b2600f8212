// KESG entry points and the external-terminal binder.
#include "grammar_front/kesg.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <variant>

#include "absl/container/flat_hash_set.h"
#include "base/error.h"
#include "grammar_front/kesg_lower.h"
#include "grammar_front/kesg_scope.h"

namespace kestrum::grammar_front {
namespace {

std::string scope_path(const std::string& prefix, const std::string& name) {
  return prefix.empty() ? name : prefix + "::" + name;
}

// Walks a scope tree in collection order without native recursion. `Scope`
// is ParsedKesgScope or its const form. Calls on_scope(scope, prefix) when
// a scope is entered, on_terminal(path, declaration) for each external
// terminal and on_extern_subgrammar(path) for each `extern grammar`.
template <class Scope, class OnScope, class OnTerminal, class OnExtern>
void walk_collection_order(Scope& root, OnScope&& on_scope, OnTerminal&& on_terminal,
                           OnExtern&& on_extern_subgrammar) {
  struct Visit {
    Scope* scope;
    std::string prefix;
  };
  struct Emit {
    std::string path;
  };
  std::vector<std::variant<Visit, Emit>> stack;
  stack.push_back(Visit{&root, ""});
  while (!stack.empty()) {
    auto frame = std::move(stack.back());
    stack.pop_back();
    if (auto* e = std::get_if<Emit>(&frame)) {
      on_extern_subgrammar(e->path);
      continue;
    }
    Visit& v = std::get<Visit>(frame);
    on_scope(*v.scope, v.prefix);
    for (auto& ext : v.scope->external_terminals) on_terminal(scope_path(v.prefix, ext.name), ext);
    auto& subs = v.scope->subgrammars;
    for (auto it = subs.rbegin(); it != subs.rend(); ++it) {
      std::string path = scope_path(v.prefix, it->name);
      if (it->scope) {
        stack.push_back(Visit{it->scope.get(), std::move(path)});
      } else {
        stack.push_back(Emit{std::move(path)});
      }
    }
  }
}

void collect_expr_special_token_ids(const GrammarExpr& expr, std::set<uint32_t>& out) {
  for_each_grammar_expr_node(expr, [&](const GrammarExpr& node) {
    if (const auto* s = node.get_if<GrammarExpr::SpecialToken>()) out.insert(s->token_id);
  });
}

void collect_scope_special_token_ids(const ParsedKesgScope& root, std::set<uint32_t>& out) {
  walk_collection_order(
      root,
      [&](const ParsedKesgScope& scope, const std::string&) {
        for (const NamedRule& rule : scope.rules) collect_expr_special_token_ids(rule.expr, out);
      },
      [&](const std::string&, const ParsedExternalTerminal& ext) {
        out.insert(ext.token_ids.begin(), ext.token_ids.end());
      },
      [](const std::string&) {});
}

Result<void> refuse_external_subgrammars(const ParsedKesgScope& root) {
  for (const ParsedSubgrammar& sub : root.subgrammars) {
    if (contains_external_subgrammar(sub))
      return Error::grammar_parse(
          "external subgrammars require from_kesg_with_bindings_and_external_subgrammars and "
          "explicit bindings");
  }
  return {};
}

}  // namespace

std::vector<std::string> collect_external_terminal_names(const ParsedKesgScope& root) {
  std::vector<std::string> out;
  walk_collection_order(
      root, [](const ParsedKesgScope&, const std::string&) {},
      [&](const std::string& path, const ParsedExternalTerminal&) { out.push_back(path); },
      [](const std::string&) {});
  return out;
}

std::vector<std::string> collect_external_subgrammar_names(const ParsedKesgScope& root) {
  std::vector<std::string> out;
  walk_collection_order(
      root, [](const ParsedKesgScope&, const std::string&) {},
      [](const std::string&, const ParsedExternalTerminal&) {},
      [&](const std::string& path) { out.push_back(path); });
  return out;
}

bool contains_external_subgrammar(const ParsedSubgrammar& sub) {
  std::vector<const ParsedSubgrammar*> stack{&sub};
  while (!stack.empty()) {
    const ParsedSubgrammar* s = stack.back();
    stack.pop_back();
    if (!s->scope) return true;
    for (const ParsedSubgrammar& child : s->scope->subgrammars) stack.push_back(&child);
  }
  return false;
}

Result<void> bind_external_terminals(ParsedKesgScope& root,
                                     const std::vector<KesgTokenBinding>& bindings) {
  const std::vector<std::string> declared = collect_external_terminal_names(root);
  absl::flat_hash_set<std::string> seen;
  for (const std::string& path : declared) {
    if (!seen.insert(path).second)
      return Error::grammar_parse("external terminal " + debug_quote(path) +
                                  " is declared more than once");
  }
  std::map<std::string, std::vector<uint32_t>> recorded;
  for (const KesgTokenBinding& b : bindings) {
    const std::string shown = debug_quote(b.path);
    if (recorded.contains(b.path))
      return Error::grammar_parse("external terminal binding " + shown +
                                  " was supplied more than once");
    if (b.token_ids.empty())
      return Error::grammar_parse("external terminal binding " + shown +
                                  " must contain at least one token ID");
    std::vector<uint32_t> ids = b.token_ids;
    std::sort(ids.begin(), ids.end());
    if (std::adjacent_find(ids.begin(), ids.end()) != ids.end())
      return Error::grammar_parse("external terminal binding " + shown +
                                  " contains a duplicate token ID");
    recorded.emplace(b.path, std::move(ids));
  }
  for (const auto& [path, ids] : recorded) {
    if (!seen.contains(path))
      return Error::grammar_parse("exact-token binding was supplied for unknown external terminal " +
                                  debug_quote(path));
  }
  const std::set<std::string> declared_sorted(declared.begin(), declared.end());
  for (const std::string& path : declared_sorted) {
    if (!recorded.contains(path))
      return Error::grammar_parse("KESG declares external terminal " + debug_quote(path) +
                                  ", but no exact-token binding was supplied");
  }
  walk_collection_order(
      root, [](ParsedKesgScope&, const std::string&) {},
      [&](const std::string& path, ParsedExternalTerminal& ext) {
        ext.token_ids = recorded.at(path);
      },
      [](const std::string&) {});
  return {};
}

Result<NamedGrammar> from_kesg(std::string_view source) {
  return from_kesg_with_external_terminals(source, {});
}

Result<NamedGrammar> from_kesg_with_external_terminals(
    std::string_view source, const std::vector<KesgTokenBinding>& bindings) {
  KESTRUM_TRY(ParsedKesgScope root, parse_kesg_scope(source));
  KESTRUM_TRY_VOID(refuse_external_subgrammars(root));
  KESTRUM_TRY_VOID(bind_external_terminals(root, bindings));
  KESTRUM_TRY(LoweredKesgGrammar lowered, lower_parsed_grammar(std::move(root), {}));
  return std::move(lowered.grammar);
}

Result<void> bind_inline_subgrammars(ParsedKesgScope& scope, const std::string& prefix,
                                     const std::map<std::string, NamedGrammar>& bindings,
                                     std::set<std::string>& used, uint32_t depth) {
  if (depth > kMaxKesgSubgrammarDepth) {
    return Error::grammar_parse("inline subgrammar nesting exceeded the maximum supported depth");
  }
  for (ParsedSubgrammar& sub : scope.subgrammars) {
    const std::string path = scope_path(prefix, sub.name);
    if (!sub.scope) {
      auto it = bindings.find(path);
      if (it == bindings.end()) {
        return Error::grammar_parse("external subgrammar " + debug_quote(path) +
                                    " has no inline binding");
      }
      const NamedGrammar& g = it->second;
      auto replacement = std::make_unique<ParsedKesgScope>();
      replacement->rules = g.rules;
      replacement->start = g.start;
      replacement->ignore = g.ignore;
      replacement->catch_all_lexer_group = g.catch_all_lexer_partition;
      replacement->terminal_lexer_groups = g.terminal_lexer_partitions;
      replacement->literal_lexer_groups = g.literal_lexer_partitions;
      used.insert(path);
      KESTRUM_TRY_VOID(bind_inline_subgrammars(*replacement, path, bindings, used, depth + 1));
      sub.scope = std::move(replacement);
      continue;
    }
    KESTRUM_TRY_VOID(bind_inline_subgrammars(*sub.scope, path, bindings, used, depth + 1));
  }
  return {};
}

Result<uint32_t> next_free_token_id(const std::set<uint32_t>& reserved, uint32_t candidate) {
  for (auto it = reserved.lower_bound(candidate); it != reserved.end(); ++it) {
    if (*it != candidate) break;
    if (candidate == UINT32_MAX) {
      return Error::grammar_parse("no token ID is available for an external subgrammar placeholder");
    }
    ++candidate;
  }
  return candidate;
}

Result<NamedGrammar> from_kesg_with_named_subgrammars_and_external_terminals(
    std::string_view source, const std::vector<KesgInlineSubgrammarBinding>& inline_bindings,
    const std::vector<KesgTokenBinding>& bindings) {
  std::map<std::string, NamedGrammar> by_path;
  for (const KesgInlineSubgrammarBinding& b : inline_bindings) {
    if (!by_path.emplace(b.path, b.grammar).second) {
      return Error::grammar_parse("inline subgrammar binding " + debug_quote(b.path) +
                                  " was supplied more than once");
    }
  }
  KESTRUM_TRY(ParsedKesgScope root, parse_kesg_scope(source));
  std::set<std::string> used;
  KESTRUM_TRY_VOID(bind_inline_subgrammars(root, "", by_path, used, 0));
  for (const auto& [path, grammar] : by_path) {
    if (!used.contains(path)) {
      return Error::grammar_parse("inline subgrammar binding " + debug_quote(path) +
                                  " did not match any external grammar occurrence");
    }
  }
  KESTRUM_TRY_VOID(bind_external_terminals(root, bindings));
  KESTRUM_TRY(LoweredKesgGrammar lowered, lower_parsed_grammar(std::move(root), {}));
  if (!lowered.placeholders.empty()) {
    return Error::grammar_parse("typed inline replacement left an unbound external placeholder");
  }
  return std::move(lowered.grammar);
}

Result<KesgWithExternalSubgrammars> from_kesg_with_bindings_and_external_subgrammars(
    std::string_view source, uint32_t first_candidate, std::span<const uint32_t> reserved_ids,
    const std::vector<KesgTokenBinding>& bindings) {
  KESTRUM_TRY(ParsedKesgScope root, parse_kesg_scope(source));
  KESTRUM_TRY_VOID(bind_external_terminals(root, bindings));
  std::set<uint32_t> reserved(reserved_ids.begin(), reserved_ids.end());
  collect_scope_special_token_ids(root, reserved);
  const std::vector<std::string> paths = collect_external_subgrammar_names(root);
  std::map<std::string, uint32_t> ids;
  uint32_t candidate = first_candidate;
  for (size_t i = 0; i < paths.size(); ++i) {
    KESTRUM_TRY(uint32_t id, next_free_token_id(reserved, candidate));
    reserved.insert(id);
    ids[paths[i]] = id;
    if (i + 1 < paths.size()) {
      if (id == UINT32_MAX) {
        return Error::grammar_parse(
            "no token ID is available for another external subgrammar placeholder");
      }
      candidate = id + 1;
    }
  }
  KESTRUM_TRY(LoweredKesgGrammar lowered, lower_parsed_grammar(std::move(root), ids));
  return KesgWithExternalSubgrammars{std::move(lowered.grammar), std::move(lowered.placeholders)};
}

Result<KesgExternalDeclarations> external_declarations(std::string_view source) {
  KESTRUM_TRY(ParsedKesgScope root, parse_kesg_scope(source));
  KESTRUM_TRY_VOID(validate_scope_for_v1_format(root, "grammar"));
  KesgExternalDeclarations out;
  out.terminals = collect_external_terminal_names(root);
  out.subgrammars = collect_external_subgrammar_names(root);
  return out;
}

Result<std::vector<uint32_t>> special_token_ids(std::string_view source) {
  KESTRUM_TRY(ParsedKesgScope root, parse_kesg_scope(source));
  std::set<uint32_t> ids;
  collect_scope_special_token_ids(root, ids);
  return std::vector<uint32_t>(ids.begin(), ids.end());
}

}  // namespace kestrum::grammar_front
