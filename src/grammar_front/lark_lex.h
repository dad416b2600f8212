// Lark lexer: Lark grammar text -> the complete token list of the text.
//
// First stage of the Lark importer (grammar_front/lark.h). The Lark parser
// (grammar_front/lark_parse.h) needs two tokens of lookahead, so the whole text
// is cut into tokens first, in one forward pass, and either every token
// comes back or the first lexical error. There is no end-of-input token.
// Quoted literals come back decoded (escapes resolved, always valid UTF-8);
// regex literals come back as written between the slashes.
//
// Grammar text is untrusted: the text is checked to be UTF-8 before
// anything else, the lexer never recurses and never reads past the end.
// Error texts are fixed; a character that starts no token and text that is
// not UTF-8 name their byte offset.
//
// Plain functions over borrowed text; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "grammar_front/front_model.h"

namespace kestrum::grammar_front::lark {

// One Lark token. The kind order is fixed (it is the variant index). Ident,
// Terminal, Literal and Regex carry `text`; SpecialToken and Number carry
// `number`. `offset` is the byte offset of the token's first byte in the
// source; it is not part of equality.
struct Token {
  enum class Kind : uint8_t {
    Ident,          // identifier with a character outside A-Z 0-9 _
    Terminal,       // identifier made only of A-Z 0-9 _
    Literal,        // quoted literal, decoded
    SpecialToken,   // @token(N)
    Regex,          // /.../, the text between the slashes, escapes kept
    LParen,
    RParen,
    LBracket,
    RBracket,
    Pipe,
    Star,
    Plus,
    Question,
    Colon,
    Newline,
    Dot,
    Tilde,
    Number,         // run of decimal digits
    Comma,
    Arrow,          // ->
    Bang,
    PercentIgnore,  // %ignore
    Flags,          // flag letters right after a literal or regex: "a"i, /x/m
    Directive,      // %override, %extend (text: the word); any other
                    // directive with the rest of its line (text: the line
                    // after `%`)
    Minus,          // `-` before a digit (negative priorities)
  };

  Kind kind = Kind::Newline;
  std::string text;
  uint64_t number = 0;
  size_t offset = 0;

  static Token simple(Kind kind, size_t offset = 0) { return {kind, {}, 0, offset}; }
  static Token with_text(Kind kind, std::string text, size_t offset = 0) {
    return {kind, std::move(text), 0, offset};
  }
  static Token with_number(Kind kind, uint64_t number, size_t offset = 0) {
    return {kind, {}, number, offset};
  }

  // Same kind and equal payload; the offset is ignored.
  friend bool operator==(const Token& a, const Token& b);

  // The form used in messages: the kind name, then the payload in
  // parentheses for kinds that carry one: `Colon`, `Number(3)`,
  // `Ident("expr")` (strings quoted and escaped).
  std::string render() const;
};

// "LParen", "Terminal", ... exactly as the kinds are spelled.
std::string_view token_kind_name(Token::Kind kind);

// The rendering of a token read past the end (`None`) or of a token
// (`Some(` rendering `)`).
std::string render_optional_token(const Token* token);

// Offset of the first byte of `text` that is not part of a well-formed
// UTF-8 character (overlong forms, surrogates and values above U+10FFFF
// are malformed); text.size() when the whole text is well formed.
size_t first_invalid_utf8_offset(std::string_view text);

// The scanner. Positions are byte offsets from 0.
class Lexer {
 public:
  explicit Lexer(std::string_view source) : src_(source) {}

  size_t position() const { return pos_; }

  // Every token of the text in order, or the first lexical error.
  Result<std::vector<Token>> tokenize();

  // With the position just after an opening quote (`quote` is `"` or
  // `'`): the decoded literal text, the position then just after the
  // closing quote; or an error.
  Result<std::string> lex_string(char quote);
  // With the position on `@`: the id of `@token(N)`, the position then just
  // after `)`; or an error.
  Result<uint32_t> lex_special_token();
  // Appends the whole UTF-8 character that starts at `at` to `out` and moves
  // the position just past it (never past the end).
  void push_utf8_char_from(size_t at, std::string& out);

 private:
  // A run of `allowed` letters right after a literal or regex (and not
  // followed by a name byte) becomes one Flags token.
  void lex_flags(std::vector<Token>& tokens, std::string_view allowed);
  // With the position just after the opening slash.
  Result<std::string> lex_regex(size_t start);
  Error error_at(std::string message, size_t offset) const;

  std::string_view src_;
  size_t pos_ = 0;
};

// Lexer(source).tokenize(), after checking that the source is UTF-8.
Result<std::vector<Token>> lex_lark(std::string_view source);

}  // namespace kestrum::grammar_front::lark
