// EBNF importer: a lexer over the whole text, then a recursive-descent
// parser over the token list (nesting bounded). Entry: parse_ebnf_to_named.
#include "grammar_front/ebnf.h"

#include <simdjson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "absl/strings/str_cat.h"
#include "base/utf8.h"
#include "lexer/regex_parse.h"
#include "lexer/regex_validate.h"

namespace kestrum::grammar_front::ebnf {
namespace {

enum class Kind : uint8_t {
  Ident,
  Literal,
  SpecialToken,
  CharClass,
  LParen,
  RParen,
  Pipe,
  Star,
  Plus,
  Question,
  Separator,
  Newline,
  Dot,
};

struct Token {
  Kind kind = Kind::Newline;
  std::string text;     // Ident, Literal; CharClass def
  uint32_t id = 0;      // SpecialToken
  bool negate = false;  // CharClass

  friend bool operator==(const Token&, const Token&) = default;
};

Token simple(Kind k) { return Token{k, {}, 0, false}; }

// A byte shown as the character whose code point is the byte's value.
std::string byte_char(uint8_t b) {
  std::string s;
  append_utf8(b, s);
  return s;
}

// A text as a double-quoted string for messages.
std::string quote_text(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<uint8_t>(text[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case 0: out += "\\0"; ++i; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      absl::StrAppend(&out, "\\u{", absl::Hex(c), "}");
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(c));
    ++i;
  }
  return out + "\"";
}

std::string render(const Token& t) {
  switch (t.kind) {
    case Kind::Ident: return absl::StrCat("Ident(", quote_text(t.text), ")");
    case Kind::Literal: return absl::StrCat("Literal(", quote_text(t.text), ")");
    case Kind::SpecialToken: return absl::StrCat("SpecialToken(", t.id, ")");
    case Kind::CharClass:
      return absl::StrCat("CharClass { def: ", quote_text(t.text), ", negate: ", t.negate ? "true" : "false", " }");
    case Kind::LParen: return "LParen";
    case Kind::RParen: return "RParen";
    case Kind::Pipe: return "Pipe";
    case Kind::Star: return "Star";
    case Kind::Plus: return "Plus";
    case Kind::Question: return "Question";
    case Kind::Separator: return "Separator";
    case Kind::Newline: return "Newline";
    case Kind::Dot: return "Dot";
  }
  return "?";
}

Error fail(std::string message) { return Error::grammar_parse(std::move(message)); }

bool is_hex(uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
uint32_t hex_value(uint8_t c) {
  if (c <= '9') return c - '0';
  if (c >= 'a') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Length of the UTF-8 sequence whose lead byte is `b` (the text is valid).
size_t utf8_len(uint8_t b) {
  if (b < 0x80) return 1;
  if (b >= 0xF0) return 4;
  if (b >= 0xE0) return 3;
  return 2;
}

class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  Result<std::vector<Token>> run() {
    std::vector<Token> out;
    while (pos_ < text_.size()) {
      const auto c = static_cast<uint8_t>(text_[pos_]);
      switch (c) {
        case ' ': case '\t': case '\r': ++pos_; continue;
        case '\n': ++pos_; out.push_back(simple(Kind::Newline)); continue;
        case '#':
          while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
          continue;
        case '(': ++pos_; out.push_back(simple(Kind::LParen)); continue;
        case ')': ++pos_; out.push_back(simple(Kind::RParen)); continue;
        case '|': ++pos_; out.push_back(simple(Kind::Pipe)); continue;
        case '*': ++pos_; out.push_back(simple(Kind::Star)); continue;
        case '+': ++pos_; out.push_back(simple(Kind::Plus)); continue;
        case '?': ++pos_; out.push_back(simple(Kind::Question)); continue;
        case '.': ++pos_; out.push_back(simple(Kind::Dot)); continue;
        case ':':
          if (text_.substr(pos_, 3) == "::=") {
            pos_ += 3;
          } else if (text_.substr(pos_, 2) == ":=") {
            pos_ += 2;
          } else {
            ++pos_;
          }
          out.push_back(simple(Kind::Separator));
          continue;
        case '\'': case '"': {
          KESTRUM_TRY(Token t, lex_string());
          out.push_back(std::move(t));
          continue;
        }
        case '[': {
          KESTRUM_TRY(Token t, lex_class());
          out.push_back(std::move(t));
          continue;
        }
        case '@': {
          KESTRUM_TRY(Token t, lex_special_token());
          out.push_back(std::move(t));
          continue;
        }
        default:
          break;
      }
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
        const size_t start = pos_;
        while (pos_ < text_.size()) {
          const auto d = static_cast<uint8_t>(text_[pos_]);
          if (!((d >= 'a' && d <= 'z') || (d >= 'A' && d <= 'Z') || (d >= '0' && d <= '9') || d == '_')) break;
          ++pos_;
        }
        out.push_back(Token{Kind::Ident, std::string(text_.substr(start, pos_ - start)), 0, false});
        continue;
      }
      return fail(absl::StrCat("unexpected character '", byte_char(c), "'"));
    }
    return out;
  }

 private:
  void push_utf8_char_from(size_t at, std::string& out) {
    const size_t n = std::min(utf8_len(static_cast<uint8_t>(text_[at])), text_.size() - at);
    out.append(text_.substr(at, n));
    pos_ = at + n;
  }

  Result<Token> lex_string() {
    const char quote = text_[pos_++];
    std::string out;
    for (;;) {
      if (pos_ >= text_.size()) return fail("unterminated string literal");
      const char c = text_[pos_];
      if (c == quote) {
        ++pos_;
        return Token{Kind::Literal, std::move(out), 0, false};
      }
      if (c != '\\') {
        push_utf8_char_from(pos_, out);
        continue;
      }
      if (auto u = lexer::decode_unicode_escape(text_, pos_)) {
        append_utf8(u->first, out);
        pos_ = u->second;
        continue;
      }
      if (pos_ + 1 >= text_.size()) return fail("unexpected end of input in string escape");
      const char e = text_[pos_ + 1];
      switch (e) {
        case '"': case '\'': case '\\': out.push_back(e); pos_ += 2; continue;
        case 'n': out.push_back('\n'); pos_ += 2; continue;
        case 'r': out.push_back('\r'); pos_ += 2; continue;
        case 't': out.push_back('\t'); pos_ += 2; continue;
        case 'x': {
          if (text_.size() - (pos_ + 2) < 2) return fail("incomplete hex escape");
          const auto h1 = static_cast<uint8_t>(text_[pos_ + 2]);
          const auto h2 = static_cast<uint8_t>(text_[pos_ + 3]);
          if (!is_hex(h1)) return fail(absl::StrCat("invalid hex digit '", byte_char(h1), "'"));
          if (!is_hex(h2)) return fail(absl::StrCat("invalid hex digit '", byte_char(h2), "'"));
          append_utf8(hex_value(h1) * 16 + hex_value(h2), out);
          pos_ += 4;
          continue;
        }
        default:
          out.push_back('\\');
          push_utf8_char_from(pos_ + 1, out);
          continue;
      }
    }
  }

  Result<Token> lex_class() {
    ++pos_;  // [
    bool negate = false;
    if (pos_ < text_.size() && text_[pos_] == '^') {
      negate = true;
      ++pos_;
    }
    std::string def;
    for (;;) {
      if (pos_ >= text_.size()) return fail("unterminated char class");
      const char c = text_[pos_];
      if (c == ']') {
        ++pos_;
        return Token{Kind::CharClass, std::move(def), 0, negate};
      }
      if (c == '\\') {
        if (pos_ + 1 >= text_.size()) return fail("unterminated char class escape");
        def.push_back('\\');
        push_utf8_char_from(pos_ + 1, def);
        continue;
      }
      push_utf8_char_from(pos_, def);
    }
  }

  Result<Token> lex_special_token() {
    const Error malformed = fail("expected @token(<token-id>)");
    if (text_.substr(pos_ + 1, 6) != "token(" || pos_ + 7 >= text_.size()) return malformed;
    pos_ += 7;
    uint64_t v = 0;
    size_t digits = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      v = v * 10 + static_cast<uint64_t>(text_[pos_] - '0');
      if (v > UINT32_MAX) return fail("special LLM token id does not fit in u32");
      ++pos_;
      ++digits;
    }
    if (digits == 0 || pos_ >= text_.size() || text_[pos_] != ')') return malformed;
    ++pos_;
    return Token{Kind::SpecialToken, {}, static_cast<uint32_t>(v), false};
  }

  std::string_view text_;
  size_t pos_ = 0;
};

class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  Result<NamedGrammar> run() {
    while (peek_is(Kind::Newline)) ++next_;
    if (next_ >= tokens_.size()) return fail("empty grammar");
    NamedGrammar g;
    for (;;) {
      std::optional<Token> name = advance();
      if (!name || name->kind != Kind::Ident) {
        return fail(absl::StrCat("expected rule name, found ",
                                 name ? render(*name) : std::string("end of input")));
      }
      KESTRUM_TRY_VOID(expect(simple(Kind::Separator)));
      KESTRUM_TRY(GrammarExpr body, parse_alternatives(0));
      bool terminal = true;
      for (char c : name->text) {
        terminal &= (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      }
      if (g.rules.empty()) g.start = name->text;
      g.rules.push_back(NamedRule{std::move(name->text), std::move(body), terminal, false});
      if (next_ >= tokens_.size()) break;
      if (peek_is(Kind::Newline)) {
        while (peek_is(Kind::Newline)) ++next_;
        if (next_ >= tokens_.size()) break;
      }
    }
    return g;
  }

 private:
  bool peek_is(Kind k) const { return next_ < tokens_.size() && tokens_[next_].kind == k; }

  std::optional<Token> advance() {
    if (next_ >= tokens_.size()) return std::nullopt;
    return tokens_[next_++];
  }

  Result<void> expect(const Token& want) {
    std::optional<Token> t = advance();
    if (!t) return fail("unexpected end of input");
    if (!(*t == want)) return fail(absl::StrCat("expected ", render(want), ", found ", render(*t)));
    return {};
  }

  Result<GrammarExpr> parse_alternatives(size_t depth) {
    if (depth >= kMaxEbnfNesting) {
      return fail(absl::StrCat("EBNF parentheses nest deeper than ", kMaxEbnfNesting));
    }
    std::vector<GrammarExpr> alts;
    KESTRUM_TRY(GrammarExpr first, parse_sequence(depth));
    alts.push_back(std::move(first));
    while (peek_is(Kind::Pipe)) {
      ++next_;
      KESTRUM_TRY(GrammarExpr more, parse_sequence(depth));
      alts.push_back(std::move(more));
    }
    if (alts.size() == 1) return std::move(alts[0]);
    return GrammarExpr::choice(std::move(alts));
  }

  Result<GrammarExpr> parse_sequence(size_t depth) {
    std::vector<GrammarExpr> items;
    while (next_ < tokens_.size()) {
      const Token& t = tokens_[next_];
      GrammarExpr atom;
      switch (t.kind) {
        case Kind::Ident: atom = GrammarExpr::ref(t.text); break;
        case Kind::Literal: atom = GrammarExpr::literal(t.text); break;
        case Kind::SpecialToken: atom = GrammarExpr::special_token(t.id); break;
        case Kind::CharClass: {
          // The class must be complete in the regex dialect, or its text
          // would be read as literal bytes further on.
          const std::string cls = absl::StrCat("[", t.negate ? "^" : "", t.text, "]");
          if (std::optional<std::string> problem = lexer::validate_regular_regex(cls)) {
            return fail(absl::StrCat("invalid character class ", cls, ": ", *problem));
          }
          atom = GrammarExpr::char_class(t.text, t.negate, true);
          break;
        }
        case Kind::Dot: atom = GrammarExpr::any_byte(); break;
        case Kind::LParen: {
          ++next_;
          KESTRUM_TRY(atom, parse_alternatives(depth + 1));
          KESTRUM_TRY_VOID(expect(simple(Kind::RParen)));
          --next_;  // the shared step below takes one token
          break;
        }
        default:
          goto done;
      }
      ++next_;
      if (peek_is(Kind::Star)) {
        atom = GrammarExpr::repeat(std::move(atom), Quantifier::zero_or_more());
        ++next_;
      } else if (peek_is(Kind::Plus)) {
        atom = GrammarExpr::repeat(std::move(atom), Quantifier::one_or_more());
        ++next_;
      } else if (peek_is(Kind::Question)) {
        atom = GrammarExpr::repeat(std::move(atom), Quantifier::optional());
        ++next_;
      }
      items.push_back(std::move(atom));
    }
  done:
    if (items.size() == 1) return std::move(items[0]);
    return GrammarExpr::sequence(std::move(items));
  }

  std::vector<Token> tokens_;
  size_t next_ = 0;
};

}  // namespace

Result<NamedGrammar> parse_ebnf_to_named(std::string_view text) {
  if (!simdjson::validate_utf8(text.data(), text.size())) {
    return fail("EBNF source is not valid UTF-8");
  }
  KESTRUM_TRY(std::vector<Token> tokens, Lexer(text).run());
  return Parser(std::move(tokens)).run();
}

}  // namespace kestrum::grammar_front::ebnf
