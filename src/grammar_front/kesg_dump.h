// KESG dumper: any NamedGrammar as KESG text in the legacy form (no
// version header, `::=` declarations), for inspection and storage.
//
//   start s;
//   ignore ws;
//   lexer group kw ::= "if", "while";
//
//   nt s ::= "if" expr | expr;
//   t ws ::= [ \t]+;
//   fa digits ::= {
//     start 0;
//     accept 1;
//
//     0 -- [0-9] --> 1;
//     1 -- [0-9] --> 1;
//   };
//
// from_kesg reads the text back to an equal grammar, except for what has
// no textual form: lexer DFAs, automaton bodies nested inside larger
// expressions, empty sequences and choices, automaton edges with invalid
// labels. Those are written as placeholders preceded by a
// `/* does not read back: ... */` comment. Names are written as they are.
//
// Pure; cannot fail; any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "grammar/grammar_expr.h"
#include "grammar_front/front_model.h"

namespace kestrum::grammar_front {

std::string to_kesg(const NamedGrammar& grammar);

// (group, members) in ascending group order, members sorted: terminal
// names, quoted literals, "*" for the catch-all group and "@literals" for
// the group of the emitted literals when all of them are grouped.
std::vector<std::pair<std::string, std::vector<std::string>>> lexer_groups_for_dump(
    const NamedGrammar& grammar);

// One expression as a rule body.
std::string dump_nt_expr(const GrammarExpr& expr);

// `bytes` between double quotes, escaped.
std::string format_literal(std::string_view bytes);

}  // namespace kestrum::grammar_front
