// Terminal bodies of lowered schema grammars: simplification before they
// are resolved, three small analyses of resolved lexer expressions, and the
// audit of terminals repeated one byte at a time.
//
// A nonterminal that repeats a terminal which matches some single byte but
// no run of that byte lexes a run of such bytes inside one model token as
// many one-byte terminals in a row, a costly path for the mask engine. The
// audit finds these repeats; it changes nothing and reports only when
// compile profiling is on (KESTRUM_PROFILE_COMPILE).
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "grammar/grammar_expr.h"
#include "lexer/expr.h"

namespace kestrum::json_schema {

// Adjacent literals in a sequence become one literal, empty parts go,
// nested sequences flatten (a grouping blocks merging), and a regex of one
// plain character (or an escaped punctuation character) becomes a literal.
grammar::GrammarExpr simplify_terminal_expr(grammar::GrammarExpr expr);

// Least number of bytes of a match (saturating).
uint64_t expr_min_byte_len(const lexer::Expr& e);
// Greatest number of bytes of a match; none when unbounded or unknown.
std::optional<uint64_t> expr_max_byte_len(const lexer::Expr& e);
// The ends e such that the expression matches bytes[start, e), ascending;
// none when the expression holds a part this does not evaluate (automata,
// unbounded repeats of bodies that can be empty). For short inputs.
std::optional<std::vector<uint64_t>> expr_match_ends_small(const lexer::Expr& e, const std::vector<uint8_t>& bytes,
                                                           uint64_t start);

struct RepeatedSingleByteTerminalHazard {
  grammar::Quantifier quantifier;
  std::string nonterminal;
  std::string terminal;
  std::vector<uint8_t> alphanumeric_bytes;
  std::vector<uint8_t> problematic_bytes;
};

// Repeats (*, +, {n,} or a maximum of 10 or more) of a reference to an
// emitting terminal, in nonterminal rules, whose terminal matches one of
// the bytes space, tab, CR, LF or ASCII punctuation alone but no run of it,
// or ten or more letters and digits that way. In rule order.
std::vector<RepeatedSingleByteTerminalHazard> find_repeated_single_byte_terminal_hazards(
    const grammar::NamedGrammar& g, const std::map<std::string, lexer::Expr>& resolved);

// Backslash forms for tab, LF, CR; \xHH for other controls and bytes from
// 0x7F; the rest as is.
std::string format_warning_bytes(const std::vector<uint8_t>& bytes);

// The warning line of one hazard (no line feed).
std::string hazard_warning_line(const RepeatedSingleByteTerminalHazard& h);

// Prints the hazards of a finished grammar to standard error when compile
// profiling is on.
void report_repeated_single_byte_terminal_hazards(const grammar::NamedGrammar& g,
                                                  const std::map<std::string, lexer::Expr>& resolved);

}  // namespace kestrum::json_schema
