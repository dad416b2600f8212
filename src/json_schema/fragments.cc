#include "json_schema/fragments.h"

#include <utility>

#include "absl/container/flat_hash_map.h"
#include "json_schema_doc/json_value.h"
#include "json_schema_doc/text.h"

namespace kestrum::json_schema {

using grammar::GrammarExpr;
using GE = GrammarExpr;

bool expr_contains_raw_regex(const GE& root) {
  std::vector<const GE*> stack{&root};
  while (!stack.empty()) {
    const GE* e = stack.back();
    stack.pop_back();
    bool found = false;
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, GE::Pattern>) {
            found = true;
          } else if constexpr (std::is_same_v<T, GE::Group> || std::is_same_v<T, GE::Repeat>) {
            stack.push_back(v.expr.get());
          } else if constexpr (std::is_same_v<T, GE::Sequence>) {
            for (const GE& x : v.items) stack.push_back(&x);
          } else if constexpr (std::is_same_v<T, GE::Choice>) {
            for (const GE& x : v.alternatives) stack.push_back(&x);
          } else if constexpr (std::is_same_v<T, GE::Exclude>) {
            stack.push_back(v.expr.get());
            stack.push_back(v.exclude.get());
          } else if constexpr (std::is_same_v<T, GE::Intersect>) {
            stack.push_back(v.expr.get());
            stack.push_back(v.intersect.get());
          } else if constexpr (std::is_same_v<T, GE::SeparatedSequence>) {
            for (const auto& item : v.items) stack.push_back(&item.expr);
            stack.push_back(v.separator.get());
          } else if constexpr (std::is_same_v<T, GE::ExprNFA>) {
            for (const GE& x : v.nfa->symbols) stack.push_back(&x);
          }
        },
        e->variant());
    if (found) return true;
  }
  return false;
}

GE hoist_raw_regexes_out_of_expr_nfa_symbol(GE e, absl::FunctionRef<std::string(GE)> add_terminal) {
  // Expressions nest as deep as the schema document, which the JSON reader
  // bounds.
  if (e.kind() == GE::Kind::Pattern) return GE::ref(add_terminal(std::move(e)));
  if (!expr_contains_raw_regex(e)) return e;
  auto rewrite = [&](GE& child) { child = hoist_raw_regexes_out_of_expr_nfa_symbol(std::move(child), add_terminal); };
  std::visit(
      [&](auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, GE::Group> || std::is_same_v<T, GE::Repeat>) {
          rewrite(*v.expr);
        } else if constexpr (std::is_same_v<T, GE::Sequence>) {
          for (GE& x : v.items) rewrite(x);
        } else if constexpr (std::is_same_v<T, GE::Choice>) {
          for (GE& x : v.alternatives) rewrite(x);
        } else if constexpr (std::is_same_v<T, GE::Exclude>) {
          rewrite(*v.expr);
          rewrite(*v.exclude);
        } else if constexpr (std::is_same_v<T, GE::Intersect>) {
          rewrite(*v.expr);
          rewrite(*v.intersect);
        } else if constexpr (std::is_same_v<T, GE::SeparatedSequence>) {
          for (auto& item : v.items) rewrite(item.expr);
          rewrite(*v.separator);
        } else if constexpr (std::is_same_v<T, GE::ExprNFA>) {
          hoist_raw_regexes_out_of_expr_nfa_symbols(*v.nfa, add_terminal);
        }
      },
      e.variant_mut());
  return e;
}

void hoist_raw_regexes_out_of_expr_nfa_symbols(grammar::ExprNFA& nfa, absl::FunctionRef<std::string(GE)> add_terminal) {
  bool any = false;
  for (const GE& s : nfa.symbols) any = any || expr_contains_raw_regex(s);
  if (!any) return;
  for (GE& s : nfa.symbols) s = hoist_raw_regexes_out_of_expr_nfa_symbol(std::move(s), add_terminal);
  // The symbols changed: a precomputed automaton over them is not reused.
  nfa.minimized_dfa.reset();
  nfa.determinized = false;
}

Result<void> append_isolated_rules(std::vector<grammar::NamedRule>& rules, std::vector<grammar::NamedRule> incoming) {
  absl::flat_hash_map<std::string, size_t> index;
  for (size_t i = 0; i < rules.size(); ++i) index[rules[i].name] = i;
  for (grammar::NamedRule& r : incoming) {
    auto it = index.find(r.name);
    if (it != index.end()) {
      const grammar::NamedRule& have = rules[it->second];
      if (have.is_terminal == r.is_terminal && have.is_internal == r.is_internal && have.expr == r.expr) continue;
      return Error::grammar_parse(cat("isolated JSON Schema lowering produced conflicting rule ", quoted_debug(r.name)));
    }
    index[r.name] = rules.size();
    rules.push_back(std::move(r));
  }
  return {};
}

}  // namespace kestrum::json_schema
