// KESG grammar lowering: the parsed root scope of a KESG text -> one
// NamedGrammar plus the placeholders of its external subgrammars.
//
// A root without subgrammars lowers directly: its rules, then the rules of
// its external terminals, with the declared start, ignore terminal and
// lexer groups and no generated names.
//
// A root with subgrammars is flattened (grammar_front/kesg_flatten.h) into one
// rule set with generated entry, skip and prefixed names, its scopes'
// lexer groups merged; `extern grammar` declarations become terminals
// matching their placeholder tokens.
//
// Called by the KESG entry points (grammar_front/kesg.h). The caller's thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "grammar/grammar_expr.h"
#include "grammar_front/kesg_parse.h"
#include "grammar_front/front_model.h"

namespace kestrum::grammar_front {

// One external subgrammar occurrence turned into a terminal that matches
// exactly `token_id`.
struct ExternalSubgrammarPlaceholder {
  std::string path;
  uint32_t token_id = 0;

  friend bool operator==(const ExternalSubgrammarPlaceholder&,
                         const ExternalSubgrammarPlaceholder&) = default;
};

// Subgrammars nest at most this many levels below the root (binding and
// flattening both recurse once per level).
inline constexpr uint32_t kMaxKesgSubgrammarDepth = 64;

struct LoweredKesgGrammar {
  NamedGrammar grammar;
  // In flattening order.
  std::vector<ExternalSubgrammarPlaceholder> placeholders;
};

// Lowers the root scope. `placeholder_ids` maps the scope path of each
// external subgrammar occurrence to its placeholder token id (empty when
// the caller binds none).
Result<LoweredKesgGrammar> lower_parsed_grammar(
    ParsedKesgScope root, const std::map<std::string, uint32_t>& placeholder_ids);

}  // namespace kestrum::grammar_front
