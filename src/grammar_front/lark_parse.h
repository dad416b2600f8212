// Lark parser: the token list of grammar_front/lark_lex.h -> the raw named
// grammar (rules in source order, start rule, ignore terminal).
//
// Second stage of the Lark importer (grammar_front/lark.h). Recursive descent
// over the accepted subset of the Lark grammar language: rules
// `name: alternatives` (continuation lines begin with `|`), quoted
// literals (with the case-insensitive flag `"select"i`), single-byte
// literal ranges `'a'..'z'`, `/regex/`, `@token(N)`, the any-byte atom `.`,
// `( )`, `[ ]`, postfix `*` `+` `?` `~ n` `~ n..m`, `%ignore` lines, and
// `%override` / `%extend` of a rule defined earlier. Rule prefixes `?` and
// `!`, priorities `name.N` and `name.-N`, and aliases `-> name` are read
// and dropped.
//
// Refused, each with a message naming the rule: a name defined twice (as
// Lark does), a regular expression outside the regex dialect (it would
// otherwise be read as literal bytes), regex flags, flags on literal ranges,
// and a name that only an `%import` or `%declare` line would define (those
// directives are not supported; unused ones are harmless).
//
// The raw grammar is not checked further: references may be undefined and
// terminals may form cycles; grammar_front/lark_normalize.h checks both. Names
// made only of A-Z, 0-9 and `_` are terminal rules. `%ignore` atoms become
// one terminal rule "__IGNORE" appended after the others.
//
// Grammar text is untrusted: bracket nesting is bounded (kMaxLarkNesting),
// so the recursion depth and the depth of the built trees stay small.
// Plain functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "grammar/grammar_expr.h"
#include "grammar_front/lark_lex.h"
#include "grammar_front/front_model.h"

namespace kestrum::grammar_front::lark {

// Deepest nesting of `( )` and `[ ]` accepted. Each level adds at most four
// expression levels, which keeps every tree well inside the lowering's
// depth limit.
inline constexpr uint32_t kMaxLarkNesting = 200;

// Name of the terminal rule that collects the `%ignore` atoms.
inline constexpr std::string_view kLarkIgnoreRule = "__IGNORE";

// True when `name` is non-empty and made only of A-Z, 0-9 and `_` (so `_X`
// and `_` are terminal names, `_x` is not).
bool is_lark_terminal_name(std::string_view name);

// The text of one byte inside a character class: \t \n \r for tab, line
// feed and carriage return; a backslash before - \ ] ^; other printable
// ASCII as itself; every other byte as \x and two lower-case hex digits.
std::string escape_char_class_byte(uint8_t byte);

// The names of the rule references of `expr`, duplicates kept, in the
// order of a last-in-first-out walk: for a Lark-built expression the last
// reference in the text comes first. The views point into `expr`.
// Explicit stack: safe on deep trees.
std::vector<std::string_view> lark_ref_names(const GrammarExpr& expr);

// The parser over a complete token list. `source` is the text the tokens
// came from, used only to show positions in messages.
class Parser {
 public:
  Parser(std::vector<Token> tokens, std::string_view source)
      : tokens_(std::move(tokens)), src_(source) {}

  // The next token (a copy), or none at the end; moves past it.
  std::optional<Token> advance();
  // Reads one token; an error when it is missing or differs from `expected`
  // (compared as tokens: kind and payload).
  Result<void> expect_token(const Token& expected);

  Result<GrammarExpr> parse_atom();
  Result<GrammarExpr> parse_sequence();
  Result<GrammarExpr> parse_alternatives();
  // `-> name` when the next token is an arrow; the name is dropped.
  Result<void> consume_alias_if_present();

  // The whole token list: the raw grammar, or the first error.
  Result<NamedGrammar> parse_grammar();

 private:
  const Token* peek(size_t ahead = 0) const {
    return index_ + ahead < tokens_.size() ? &tokens_[index_ + ahead] : nullptr;
  }
  bool next_is(Token::Kind kind, size_t ahead = 0) const {
    const Token* t = peek(ahead);
    return t != nullptr && t->kind == kind;
  }
  // `message` with the position of `token`, or of the end of the text.
  Error error_at(std::string message, const Token* token) const;
  Result<GrammarExpr> parse_postfix(GrammarExpr atom);
  // Records the names an unsupported `%import` / `%declare` line would
  // define, with the line.
  static void note_unsupported_directive(
      const std::string& line, std::vector<std::pair<std::string, std::string>>& undefined_by);
  Result<GrammarExpr> parse_literal_range(const Token& first);

  std::vector<Token> tokens_;
  std::string_view src_;
  size_t index_ = 0;
  uint32_t nesting_ = 0;
  // The rule being read, for messages ("%ignore" for ignore lines).
  std::string rule_name_;
};

// lex_lark, then Parser::parse_grammar.
Result<NamedGrammar> parse_lark_raw(std::string_view source);

}  // namespace kestrum::grammar_front::lark
