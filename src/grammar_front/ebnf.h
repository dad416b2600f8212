// EBNF importer: a small line-oriented EBNF dialect -> NamedGrammar.
//
//   expr ::= term (("+" | "-") term)*    # one rule per line; `:`, `:=`
//   term :  NUMBER | "(" expr ")"         # or `::=` between name and body
//   NUMBER := [0-9]+
//
// A body is a choice (`|`) of sequences of atoms, each optionally followed
// by one of `*`, `+`, `?`; parentheses group. Atoms: rule names, literals in
// single or double quotes (escapes \" \' \\ \n \r \t \xHH \uHHHH \UHHHHHHHH),
// character classes `[...]` (negated with `^`), `.` for any byte and
// `@token(N)` for a model token. `#` comments run to the end of the line.
// A name of only upper-case ASCII letters, digits and `_` is a terminal
// rule; the first rule is the start rule; repeated names stay separate
// rules (alternatives of the name).
//
// Only the syntax is checked here (references and terminal bodies are the
// lowering's), except that every character class must be a complete class
// of the regular-expression dialect: one that does not parse to its end is
// refused, never read as literal bytes. Parentheses nest at most
// kMaxEbnfNesting deep. Errors are grammar errors with the messages below.
// Pure; the caller's thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "grammar/grammar_expr.h"
#include "grammar_front/front_model.h"

namespace kestrum::grammar_front::ebnf {

inline constexpr size_t kMaxEbnfNesting = 256;

Result<NamedGrammar> parse_ebnf_to_named(std::string_view text);

}  // namespace kestrum::grammar_front::ebnf
