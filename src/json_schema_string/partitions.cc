// Lexer partition finalisation of lowered schema grammars.
#include <map>
#include <string>

#include "absl/container/flat_hash_map.h"
#include "grammar/terminal_resolve.h"
#include "json_schema_doc/config.h"
#include "json_schema_string/partitions.h"
#include "json_schema_string/terminal_analysis.h"
#include "json_schema_doc/text.h"
#include "lexer/expr.h"

namespace kestrum::json_schema {
namespace {

// Ordered: a pattern class wins over a literal one, a literal over other.
enum class PartitionClass : uint8_t { Other = 0, Literal = 1, Pattern = 2 };

PartitionClass class_of(const std::string* previous) {
  if (previous == nullptr) return PartitionClass::Other;
  if (*previous == "json_literals") return PartitionClass::Literal;
  if (*previous == "json_patterns" || (previous->size() >= 13 && previous->starts_with("json_pattern_")))
    return PartitionClass::Pattern;
  return PartitionClass::Other;
}

bool is_family(const std::string* previous) {
  return previous != nullptr && previous->size() >= 20 && previous->starts_with("json_pattern_family_");
}

}  // namespace

Result<std::map<std::string, lexer::Expr>> finalize_lexer_partitions_with_options(
    grammar::NamedGrammar& g, bool pattern_singletons) {
  std::map<std::string, std::string> previous = std::move(g.terminal_lexer_partitions);
  g.terminal_lexer_partitions.clear();
  KESTRUM_TRY(auto resolved, grammar::resolved_named_terminal_exprs(g));
  absl::flat_hash_map<lexer::Expr, PartitionClass, lexer::ExprHash> classes;
  absl::flat_hash_map<lexer::Expr, std::string, lexer::ExprHash> families;
  absl::flat_hash_map<lexer::Expr, std::string, lexer::ExprHash> singletons;
  auto previous_of = [&](const std::string& name) -> const std::string* {
    auto it = previous.find(name);
    return it == previous.end() ? nullptr : &it->second;
  };
  auto expr_of = [&](const std::string& name) -> const lexer::Expr* {
    auto it = resolved.find(name);
    return it == resolved.end() ? nullptr : &it->second;
  };
  for (const grammar::NamedRule& r : g.rules) {
    if (!r.is_terminal || r.is_internal) continue;
    const lexer::Expr* e = expr_of(r.name);
    if (e == nullptr) continue;  // special-token bodies have no lexer expression
    const std::string* prev = previous_of(r.name);
    const PartitionClass c = class_of(prev);
    auto [it, fresh] = classes.try_emplace(*e, c);
    if (!fresh && c > it->second) it->second = c;
    if (is_family(prev)) {
      auto [f, new_family] = families.try_emplace(*e, *prev);
      if (!new_family && *prev < f->second) f->second = *prev;
    }
  }
  g.catch_all_lexer_partition.reset();
  for (const grammar::NamedRule& r : g.rules) {
    if (!r.is_terminal || r.is_internal) continue;
    const lexer::Expr* e = expr_of(r.name);
    if (e == nullptr) continue;
    std::string partition;
    switch (classes.at(*e)) {
      case PartitionClass::Other:
        partition = "json_other";
        break;
      case PartitionClass::Literal:
        partition = "json_literals";
        break;
      case PartitionClass::Pattern:
        if (!pattern_singletons) {
          partition = "json_patterns";
        } else if (auto f = families.find(*e); f != families.end()) {
          partition = f->second;
        } else {
          partition = singletons.try_emplace(*e, cat("json_pattern_", r.name)).first->second;
        }
        break;
    }
    g.terminal_lexer_partitions[r.name] = std::move(partition);
  }
  g.set_literal_lexer_partition("json_literals", g.emitted_anonymous_literals());
  return resolved;
}

void PatternPartitionKeys::assign(std::map<std::string, std::string>& partitions) const {
  std::map<JsonPatternPartitionKey, std::string> families;
  for (const auto& [terminal, keys] : keys_)
    for (const JsonPatternPartitionKey& k : keys) families.emplace(k, "");
  size_t i = 0;
  for (auto& [k, name] : families) name = cat("json_pattern_family_", i++);
  for (const auto& [terminal, keys] : keys_) {
    auto it = partitions.find(terminal);
    if (it == partitions.end()) continue;
    std::string best;
    for (const JsonPatternPartitionKey& k : keys) {
      const std::string& f = families.at(k);
      if (best.empty() || f < best) best = f;
    }
    it->second = best;
  }
}

Result<void> prepare_json_schema_named(grammar::NamedGrammar& g) {
  for (grammar::NamedRule& rule : g.rules)
    if (rule.is_terminal) rule.expr = simplify_terminal_expr(std::move(rule.expr));
  Result<std::map<std::string, lexer::Expr>> r =
      finalize_lexer_partitions_with_options(g, json_pattern_singletons_enabled());
  if (!r.ok()) return r.error();
  report_repeated_single_byte_terminal_hazards(g, *r);
  return {};
}

}  // namespace kestrum::json_schema
