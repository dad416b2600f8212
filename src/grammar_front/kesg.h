// KESG entry points: KESG grammar text -> NamedGrammar, plus the queries
// the library interface asks of a text (its external declarations, its
// special token ids) and the binder of external terminals.
//
// A text that begins with `kesg 1;` is KESG v1, any other text the legacy
// form. Each entry tokenizes, parses (grammar_front/kesg_parse.h), binds the
// caller's exact tokens to the `extern token` declarations, and lowers the
// parsed scopes (grammar_front/kesg_lower.h). Scope paths name declarations from
// outside: a root declaration by its bare name, a nested one as
// "outer::inner::name".
//
// External subgrammars (`extern grammar`) are bound either inline, to a
// caller's NamedGrammar, or to placeholder token ids that the linker later
// connects to compiled child constraints.
//
// Every failure is a grammar error (display "Grammar parse error: ...");
// inputs are never changed. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "grammar/grammar_expr.h"
#include "grammar_front/kesg_lower.h"
#include "grammar_front/kesg_parse.h"
#include "grammar_front/front_model.h"

namespace kestrum::grammar_front {

// Exact model token ids bound to the external terminal at `path`.
struct KesgTokenBinding {
  std::string path;
  std::vector<uint32_t> token_ids;
};

// Scope paths of the external declarations of a text, in collection order
// (a scope's own external terminals, then its subgrammars in declaration
// order, descending into inline ones), repetitions kept.
struct KesgExternalDeclarations {
  std::vector<std::string> terminals;
  std::vector<std::string> subgrammars;
};

// A text with no external declarations (an `extern token` fails for want of
// a binding, an `extern grammar` at any depth is refused).
Result<NamedGrammar> from_kesg(std::string_view source);

// As from_kesg, binding the external terminals from `bindings`.
Result<NamedGrammar> from_kesg_with_external_terminals(
    std::string_view source, const std::vector<KesgTokenBinding>& bindings);

// An external subgrammar bound inline: the grammar takes the place of the
// `extern grammar` occurrence at `path`.
struct KesgInlineSubgrammarBinding {
  std::string path;
  NamedGrammar grammar;
};

// Every `extern grammar` occurrence bound inline, external terminals bound
// from `bindings`; the result holds no placeholder terminal.
Result<NamedGrammar> from_kesg_with_named_subgrammars_and_external_terminals(
    std::string_view source, const std::vector<KesgInlineSubgrammarBinding>& inline_bindings,
    const std::vector<KesgTokenBinding>& bindings);

// The grammar with every `extern grammar` occurrence turned into a terminal
// that matches exactly its placeholder token, and the placeholders.
struct KesgWithExternalSubgrammars {
  NamedGrammar grammar;
  std::vector<ExternalSubgrammarPlaceholder> placeholders;
};

// External terminals bound from `bindings`; each `extern grammar`
// occurrence, in collection order, gets the smallest free id from
// `first_candidate` upwards, avoiding `reserved`, every `@token` id of the
// text, every id bound to an external terminal and the other placeholders.
Result<KesgWithExternalSubgrammars> from_kesg_with_bindings_and_external_subgrammars(
    std::string_view source, uint32_t first_candidate, std::span<const uint32_t> reserved,
    const std::vector<KesgTokenBinding>& bindings);

// Replaces every `extern grammar` occurrence below `scope` by a scope built
// from its inline binding (bindings by path), recording the paths bound in
// `used`. Fails past kMaxKesgSubgrammarDepth levels; the recursion is
// bounded by that limit.
Result<void> bind_inline_subgrammars(ParsedKesgScope& scope, const std::string& prefix,
                                     const std::map<std::string, NamedGrammar>& bindings,
                                     std::set<std::string>& used, uint32_t depth);

// The smallest id >= `candidate` not in `reserved`.
Result<uint32_t> next_free_token_id(const std::set<uint32_t>& reserved, uint32_t candidate);

// Declarations only, after the scope-local definition checks of every
// scope; nothing is bound or lowered.
Result<KesgExternalDeclarations> external_declarations(std::string_view source);

// Every `@token(N)` id of the text, ascending, once each (never checked or
// lowered; KESG v1 texts have none).
Result<std::vector<uint32_t>> special_token_ids(std::string_view source);

// Binds `bindings` to the external terminal declarations of the scope tree
// (in place). Checks, in order: a path declared twice; a binding supplied
// twice, empty, or with a repeated id; a binding for an undeclared path
// (ascending paths); a declaration without binding (ascending paths).
Result<void> bind_external_terminals(ParsedKesgScope& root,
                                     const std::vector<KesgTokenBinding>& bindings);

// The collection-order walks.
std::vector<std::string> collect_external_terminal_names(const ParsedKesgScope& root);
std::vector<std::string> collect_external_subgrammar_names(const ParsedKesgScope& root);
// Whether the declaration is an `extern grammar` or holds one at any depth.
bool contains_external_subgrammar(const ParsedSubgrammar& sub);

}  // namespace kestrum::grammar_front
