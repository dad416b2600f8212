// KESG subgrammar flattening: the scope tree of a KESG grammar with
// subgrammars -> one flat rule list with globally unique names, plus the
// lexer groups of all scopes made to fit together.
//
// Every scope gets a generated entry rule deriving its start; the root keeps
// its declared names, nested scopes' names get the prefix of their scope
// number ("__kesg_subgrammar_{n}_{name}"; scopes numbered depth first,
// root 0); an inline subgrammar's name becomes a nonterminal deriving the
// child's entry rule, an external one a terminal matching its placeholder
// token. A scope with its own ignore terminal, when the root's does not
// cover every scope, gets an explicit skip rule (grammar_front/kesg_ignore.h).
// Lexer groups: a scope with a catch-all group has its lexical atoms
// promoted to generated terminals; each scope's groups get unique partition
// names; partitions that share a terminal language or a literal are merged
// at the end, named after their smallest member.
//
// Names and rule order follow from the parsed scopes alone. Scope nesting is
// bounded by the parser (kMaxKesgNestingDepth), which bounds the recursion
// here. Used by grammar_front/kesg_lower.cc; the caller's thread.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "base/error.h"
#include "grammar/grammar_expr.h"
#include "grammar_front/kesg_lower.h"
#include "grammar_front/kesg_parse.h"
#include "grammar_front/kesg_scope.h"
#include "lexer/expr.h"
#include "grammar_front/front_model.h"

namespace kestrum::grammar_front {

// What all flatten_scope calls of one lowering share.
struct FlattenState {
  std::vector<NamedRule> rules;
  std::vector<std::pair<std::string, std::string>> literal_partitions;  // in order added
  std::set<std::string> partition_names;
  std::map<std::string, std::string> terminal_partitions;  // global terminal -> partition
  std::vector<ExternalSubgrammarPlaceholder> placeholders;
  absl::flat_hash_set<std::string> global_names;
  uint64_t scope_counter = 0;
  // Nesting depth of the scope being flattened (root 0).
  uint32_t depth = 0;
};

// Flattens `scope` and its subgrammars into `state`; the global name of
// the scope's entry rule.
Result<std::string> flatten_scope(const ParsedKesgScope& scope, bool is_root,
                                  const std::string& label, const std::string& path,
                                  bool root_ignore_covers_all,
                                  const std::map<std::string, uint32_t>& placeholder_ids,
                                  FlattenState& state);

// In a scope with a catch-all lexer group, turns every lexical atom of the
// nonterminal rules into a generated terminal rule ("__kesg_lexer_atom",
// _1, ...), so it can join a partition; equal atoms share one terminal.
class DefaultPartitionAtomPromoter {
 public:
  DefaultPartitionAtomPromoter(const std::string& default_group,
                               const std::map<std::string, std::string>& literal_groups,
                               const absl::flat_hash_set<std::string>& scope_terminals,
                               absl::flat_hash_set<std::string>& taken_names)
      : default_group_(default_group),
        literal_groups_(literal_groups),
        scope_terminals_(scope_terminals),
        taken_names_(taken_names) {}

  Result<GrammarExpr> rewrite_expr(const GrammarExpr& expr);
  GrammarExpr promote_atom(GrammarExpr atom);
  bool contains_nonterminal_ref(const GrammarExpr& expr) const;

  std::vector<NamedRule>& new_rules() { return new_rules_; }
  // Generated terminal name -> its group.
  const std::map<std::string, std::string>& atom_groups() const { return atom_groups_; }

 private:
  const std::string& default_group_;
  const std::map<std::string, std::string>& literal_groups_;
  const absl::flat_hash_set<std::string>& scope_terminals_;
  absl::flat_hash_set<std::string>& taken_names_;
  std::vector<NamedRule> new_rules_;
  absl::flat_hash_map<GrammarExpr, std::string, GrammarExprHash> atom_names_;
  std::map<std::string, std::string> atom_groups_;
};

// Gives each lexer group of one scope a unique partition name and records
// the partitions of its terminals (global names) and grouped literals.
Result<void> merge_scope_lexer_config(const ParsedKesgScope& scope, const NamedGrammar& grammar,
                                      const ScopeSymbolTable& symbols,
                                      const std::set<std::string>& plain_non_token_terminals,
                                      const std::map<std::string, std::string>& atom_groups,
                                      const absl::flat_hash_map<std::string, std::string>& renames,
                                      bool is_root, uint64_t scope_number, std::string_view label,
                                      FlattenState& state);

// Merges partitions that share a terminal expression or a literal (named
// after the smallest member); the terminal and literal partition maps of
// the flattened grammar.
std::pair<std::map<std::string, std::string>, std::map<std::string, std::string>>
canonicalize_flattened_lexer_partitions(
    const std::map<std::string, std::string>& terminal_partitions,
    const std::vector<std::pair<std::string, std::string>>& literal_partitions,
    const std::map<std::string, lexer::Expr>& resolved);

}  // namespace kestrum::grammar_front
