// Lark importer entry points: Lark grammar text -> NamedGrammar.
//
// The library's Lark entry (Grammar.from_lark and friends) calls
// parse_lark_to_named only. The import runs the lexer and parser
// (grammar_front/lark_lex.h, grammar_front/lark_parse.h), normalization with the
// terminal graph step (grammar_front/lark_normalize.h, grammar_front/lark_compress.h)
// and then, unless KESTRUM_ENABLE_RIGHT_LINEAR_COMPRESSION switches it off,
// right-linear compression of the whole grammar.
//
// Every failure is a grammar parse error ("Grammar parse error: ..."); no
// partial grammar is returned. Grammar text is untrusted: it must be UTF-8,
// nesting is bounded and every walk over it is iterative or depth-bounded.
// Syntax errors name the line and column of the offending token.
//
// Example:
//   auto g = parse_lark_to_named("start: NUMBER\nNUMBER: /[0-9]+/\n");
//   // g->start == "start"; NUMBER is a terminal rule, a graph root.
//
// Pure functions apart from reading the environment (on every call) and an
// optional profile line; any number of imports may run at once.
#pragma once

#include <string_view>

#include "base/error.h"
#include "grammar/grammar_expr.h"
#include "grammar_front/front_model.h"

namespace kestrum::grammar_front::lark {

// The raw parse followed by normalize_lark_named.
Result<NamedGrammar> parse_lark_to_named_uncompressed(std::string_view text);

// parse_lark_to_named_uncompressed, then whole-grammar right-linear
// compression when KESTRUM_ENABLE_RIGHT_LINEAR_COMPRESSION is unset or set
// to anything but an empty value, 0, no, off or false (trimmed, any case).
Result<NamedGrammar> parse_lark_to_named(std::string_view text);

// Whether the whole-grammar compression step of parse_lark_to_named runs
// (the environment rule above, read now).
bool lark_right_linear_compression_enabled();

}  // namespace kestrum::grammar_front::lark
