// KESG grammar lowering: the parsed root scope of a KESG text -> one
// NamedGrammar plus the placeholders of its external subgrammars.
//
// A root without subgrammars lowers directly: its rules, then the rules of
// its external terminals, with the declared start, ignore terminal and
// lexer groups and no generated names.
//
// TODO: flatten nested scopes (inline subgrammars and `extern grammar`
// placeholders) into one rule set with generated entry, skip and prefixed
// names, merging the scopes' lexer groups. Until the subgrammar bindings
// land, a grammar that declares any subgrammar is refused with a grammar
// error saying so.
//
// Called by the KESG entry points (grammar/kesg.h). The caller's thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "grammar/grammar_expr.h"
#include "grammar/kesg_parse.h"

namespace kestrum::grammar {

// One external subgrammar occurrence turned into a terminal that matches
// exactly `token_id`.
struct ExternalSubgrammarPlaceholder {
  std::string path;
  uint32_t token_id = 0;

  friend bool operator==(const ExternalSubgrammarPlaceholder&,
                         const ExternalSubgrammarPlaceholder&) = default;
};

struct LoweredKesgGrammar {
  NamedGrammar grammar;
  // In flattening order.
  std::vector<ExternalSubgrammarPlaceholder> placeholders;
};

// Message of the refusal above.
inline constexpr char kKesgSubgrammarsUnsupported[] =
    "KESG subgrammars ('g', 'subgrammar', 'extern grammar') are not supported yet";

// Lowers the root scope. `placeholder_ids` maps the scope path of each
// external subgrammar occurrence to its placeholder token id (empty when
// the caller binds none).
Result<LoweredKesgGrammar> lower_parsed_grammar(
    ParsedKesgScope root, const std::map<std::string, uint32_t>& placeholder_ids);

}  // namespace kestrum::grammar
