// Grammar-definition JSON: the text form of a GrammarDef, input only.
//
// Every record is a JSON object keyed by field name, or a JSON array of its
// fields in declaration order; an enumeration value is an object with
// exactly one key, the variant name. The top level is the GrammarDef: only
// "rules", "start" and "terminals" are required (in the array form, the
// first three elements); unknown keys are skipped; at most 127 arrays and
// objects nest. Terminal expressions use the lexer-expression JSON form.
//
// Example: {"rules": [{"lhs": 0, "rhs": [{"Terminal": 0}, {"Nonterminal": 0}]},
//                     {"lhs": 0, "rhs": []}],
//           "start": 0,
//           "terminals": [{"Literal": {"id": 0, "bytes": [97]}}],
//           "nonterminal_names": {"0": "start"}}
//
// After the shape, every id is checked against the list it names, so no
// dangling or sparse id reaches the table builders: terminal i must carry id
// i; every terminal id (symbols, ignore, map keys, automaton labels) must
// name a terminal; every nonterminal id from 0 to the largest one used must
// have a rule, and `start` must be one of them (a grammar without rules may
// keep start 0); automaton states and start states must exist.
//
// Errors are grammar errors "invalid GrammarDef JSON: {message}"; reading
// errors end with " at line {} column {}" (1-based), the position in the
// text where reading stopped. Pure; any thread.
#pragma once

#include <string_view>

#include "base/error.h"
#include "grammar/grammar_def.h"

namespace kestrum::grammar {

Result<GrammarDef> grammar_def_from_json(std::string_view text);

}  // namespace kestrum::grammar
