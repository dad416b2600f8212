// KESG lexer: grammar text -> the complete token list of the text.
//
// The KESG parser (grammar_front/kesg_parse.h) walks the list with unbounded
// lookahead, so the whole text is tokenized first, in one forward pass, and
// either every token comes back (closed by exactly one Eof) or the first
// lexical error. The lexer knows no keywords: every word is an Ident and the
// parser decides where a word is a keyword. String literals give raw byte
// strings; regular-expression literals and character classes give text in
// which every non-ASCII character is copied whole.
//
// Grammar text is untrusted: the lexer never recurses, never reads past the
// end, and reports malformed UTF-8 inside regex literals and classes as a
// grammar error. Error texts are fixed and carry no position.
//
// Plain functions over borrowed text; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/utf8.h"
#include "grammar_front/front_model.h"

namespace kestrum::grammar_front {

// One KESG token. Only the first five kinds carry a payload: Ident and
// RegexLit in `text`, StringLit its raw bytes in `text`, CharClass its text
// in `text` and its `/utf8` suffix in `utf8`, Int its value in `value`.
struct Tok {
  enum class Kind : uint8_t {
    Ident,
    StringLit,
    RegexLit,
    CharClass,
    Int,
    DeclEq,     // ::=
    Equals,     // =
    Colon,      // :
    Semi,       // ;
    LParen,     // (
    RParen,     // )
    LBrace,     // {
    RBrace,     // }
    Pipe,       // |
    Amp,        // &
    Minus,      // -
    Dashes,     // --
    Arrow,      // -->
    ThinArrow,  // ->
    Tilde,      // ~
    Star,       // *
    At,         // @
    Plus,       // +
    Quest,      // ?
    Comma,      // ,
    Dot,        // .
    Eof,
  };

  Kind kind = Kind::Eof;
  std::string text;
  bool utf8 = false;
  uint64_t value = 0;
  // Byte offset of the token's first byte in the source (messages only; not
  // part of token equality).
  size_t offset = 0;

  static Tok of(Kind kind) { return Tok{kind, {}, false, 0, 0}; }
  static Tok ident(std::string name) { return Tok{Kind::Ident, std::move(name), false, 0, 0}; }

  // Same kind and equal payload (text bytewise, CharClass flag, Int value).
  friend bool operator==(const Tok& a, const Tok& b);

  // The fixed rendering used inside messages: `Semi`, `Ident("foo")`,
  // `StringLit([104, 105])`, `CharClass("a-z", true)`, `Int(5)`.
  std::string debug_string() const;
};

// Variant name of a token kind ("Ident", "Semi", ...).
std::string_view tok_kind_name(Tok::Kind kind);

// The value of a hexadecimal digit (either case), else the error
// "invalid hex digit '{}'" with the byte shown as the character of that code
// point.
Result<uint8_t> hex_digit(uint8_t byte);

// The lexing state of one text; used once by tokenize() and dropped.
class Lexer {
 public:
  explicit Lexer(std::string_view src) : src_(src) {}

  // Every token of the text, ending with Eof, or the first lexical error.
  Result<std::vector<Tok>> tokenize();

  // Appends the whole UTF-8 character starting at `at` to `out` and moves
  // the read position behind it. A malformed or truncated character is the
  // grammar error "invalid UTF-8 in KESG source".
  Result<void> push_utf8_char_from(size_t at, std::string& out);

 private:
  void skip_blanks_and_comments(size_t& p) const;
  Result<Tok> read_string(uint8_t quote, size_t start);
  Result<Tok> read_regex(size_t start);
  Result<Tok> read_char_class(size_t start);
  Error error_at(size_t offset, std::string message) const;

  std::string_view src_;
  size_t pos_ = 0;
};


}  // namespace kestrum::grammar_front
