// KESG grammar lowering. Entry: lower_parsed_grammar().
#include "grammar_front/kesg_lower.h"

#include <utility>

#include "absl/strings/str_cat.h"
#include "grammar_front/kesg_flatten.h"
#include "grammar_front/kesg_ignore.h"
#include "grammar_front/kesg_scope.h"
#include "grammar/terminal_resolve.h"

namespace kestrum::grammar_front {

Result<LoweredKesgGrammar> lower_parsed_grammar(
    ParsedKesgScope root, const std::map<std::string, uint32_t>& placeholder_ids) {
  KESTRUM_TRY_VOID(scope_symbol_kinds(root, "grammar"));
  LoweredKesgGrammar out;
  if (root.subgrammars.empty()) {
    out.grammar = named_grammar_for_scope(root);
    KESTRUM_TRY_VOID(validate_ignore_terminal(out.grammar, "grammar"));
    return out;
  }
  // Whether the root's ignore terminal covers every scope: then it stays
  // the one ignore terminal, else each scope skips its own explicitly.
  bool covers = false;
  std::optional<std::string> ignore;
  {
    const NamedGrammar root_grammar = named_grammar_for_scope(root);
    KESTRUM_TRY_VOID(validate_ignore_terminal(root_grammar, "grammar"));
    if (root_grammar.ignore) {
      KESTRUM_TRY(auto resolved, resolved_named_terminal_exprs(root_grammar));
      auto it = resolved.find(*root_grammar.ignore);
      if (it == resolved.end()) {
        return Error::grammar_parse(absl::StrCat("ignore terminal '", *root_grammar.ignore,
                                                 "' could not be resolved in grammar"));
      }
      KESTRUM_TRY(covers, scopes_match_ignore_language(root, it->second, "grammar"));
      if (covers) ignore = root_grammar.ignore;
    }
  }
  FlattenState state;
  KESTRUM_TRY(std::string entry, flatten_scope(root, true, "grammar", "", covers, placeholder_ids, state));
  NamedGrammar provisional;
  provisional.rules = state.rules;
  provisional.start = entry;
  KESTRUM_TRY(auto resolved, resolved_named_terminal_exprs(provisional));
  auto [terminals, literals] =
      canonicalize_flattened_lexer_partitions(state.terminal_partitions, state.literal_partitions, resolved);
  out.grammar.rules = std::move(state.rules);
  out.grammar.start = std::move(entry);
  out.grammar.ignore = std::move(ignore);
  out.grammar.terminal_lexer_partitions = std::move(terminals);
  out.grammar.literal_lexer_partitions = std::move(literals);
  out.placeholders = std::move(state.placeholders);
  return out;
}

}  // namespace kestrum::grammar_front
