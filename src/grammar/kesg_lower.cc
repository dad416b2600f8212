// KESG grammar lowering. Entry: lower_parsed_grammar().
#include "grammar/kesg_lower.h"

#include <utility>

#include "grammar/kesg_ignore.h"
#include "grammar/kesg_scope.h"

namespace kestrum::grammar {

Result<LoweredKesgGrammar> lower_parsed_grammar(
    ParsedKesgScope root, const std::map<std::string, uint32_t>& placeholder_ids) {
  (void)placeholder_ids;  // used only by subgrammar flattening
  KESTRUM_TRY_VOID(scope_symbol_kinds(root, "grammar"));
  if (!root.subgrammars.empty()) {
    // TODO: subgrammar flattening (see the header); refused until then.
    return Error::grammar_parse(kKesgSubgrammarsUnsupported);
  }
  LoweredKesgGrammar out;
  out.grammar = named_grammar_for_scope(root);
  KESTRUM_TRY_VOID(validate_ignore_terminal(out.grammar, "grammar"));
  return out;
}

}  // namespace kestrum::grammar
