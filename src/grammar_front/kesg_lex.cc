// KESG lexer. Entry: Lexer::tokenize(); token rendering and position text
// for messages.
#include "grammar_front/kesg_lex.h"

#include <cstdio>
#include <string>
#include <utility>

#include "base/utf8.h"

namespace kestrum::grammar_front {
namespace {

bool is_letter(uint8_t b) { return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z'); }
bool is_digit(uint8_t b) { return b >= '0' && b <= '9'; }
bool is_word(uint8_t b) { return is_letter(b) || is_digit(b) || b == '_'; }

}  // namespace

bool operator==(const Tok& a, const Tok& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Tok::Kind::Ident:
    case Tok::Kind::StringLit:
    case Tok::Kind::RegexLit:
      return a.text == b.text;
    case Tok::Kind::CharClass:
      return a.text == b.text && a.utf8 == b.utf8;
    case Tok::Kind::Int:
      return a.value == b.value;
    default:
      return true;
  }
}

std::string_view tok_kind_name(Tok::Kind kind) {
  switch (kind) {
    case Tok::Kind::Ident: return "Ident";
    case Tok::Kind::StringLit: return "StringLit";
    case Tok::Kind::RegexLit: return "RegexLit";
    case Tok::Kind::CharClass: return "CharClass";
    case Tok::Kind::Int: return "Int";
    case Tok::Kind::DeclEq: return "DeclEq";
    case Tok::Kind::Equals: return "Equals";
    case Tok::Kind::Colon: return "Colon";
    case Tok::Kind::Semi: return "Semi";
    case Tok::Kind::LParen: return "LParen";
    case Tok::Kind::RParen: return "RParen";
    case Tok::Kind::LBrace: return "LBrace";
    case Tok::Kind::RBrace: return "RBrace";
    case Tok::Kind::Pipe: return "Pipe";
    case Tok::Kind::Amp: return "Amp";
    case Tok::Kind::Minus: return "Minus";
    case Tok::Kind::Dashes: return "Dashes";
    case Tok::Kind::Arrow: return "Arrow";
    case Tok::Kind::ThinArrow: return "ThinArrow";
    case Tok::Kind::Tilde: return "Tilde";
    case Tok::Kind::Star: return "Star";
    case Tok::Kind::At: return "At";
    case Tok::Kind::Plus: return "Plus";
    case Tok::Kind::Quest: return "Quest";
    case Tok::Kind::Comma: return "Comma";
    case Tok::Kind::Dot: return "Dot";
    case Tok::Kind::Eof: return "Eof";
  }
  return "Eof";
}

std::string Tok::debug_string() const {
  std::string out(tok_kind_name(kind));
  switch (kind) {
    case Kind::Ident:
    case Kind::RegexLit:
      out += "(" + debug_quote(text) + ")";
      break;
    case Kind::StringLit: {
      out += "([";
      for (size_t i = 0; i < text.size(); ++i) {
        if (i > 0) out += ", ";
        out += std::to_string(static_cast<uint8_t>(text[i]));
      }
      out += "])";
      break;
    }
    case Kind::CharClass:
      out += "(" + debug_quote(text) + ", " + (utf8 ? "true" : "false") + ")";
      break;
    case Kind::Int:
      out += "(" + std::to_string(value) + ")";
      break;
    default:
      break;
  }
  return out;
}

Result<uint8_t> hex_digit(uint8_t byte) {
  if (byte >= '0' && byte <= '9') return static_cast<uint8_t>(byte - '0');
  if (byte >= 'a' && byte <= 'f') return static_cast<uint8_t>(byte - 'a' + 10);
  if (byte >= 'A' && byte <= 'F') return static_cast<uint8_t>(byte - 'A' + 10);
  std::string shown;
  append_utf8(byte, shown);
  return Error::grammar_parse("invalid hex digit '" + shown + "'");
}

Error Lexer::error_at(size_t /*offset*/, std::string message) const {
  // Syntax messages are fixed texts without a position.
  return Error::grammar_parse(std::move(message));
}

Result<void> Lexer::push_utf8_char_from(size_t at, std::string& out) {
  if (at >= src_.size()) return error_at(at, "invalid UTF-8 in KESG source");
  const Utf8Probe p = probe_utf8(src_, at);
  if (p.expected == 0 || p.valid != p.expected)
    return error_at(at, "invalid UTF-8 in KESG source");
  out.append(src_.substr(at, p.valid));
  pos_ = at + p.valid;
  return {};
}

void Lexer::skip_blanks_and_comments(size_t& p) const {
  const size_t n = src_.size();
  while (p < n && static_cast<uint8_t>(src_[p]) < 0x30) {
    const char c = src_[p];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++p;
    } else if (c == '/' && p + 1 < n && src_[p + 1] == '*') {
      // Search from the byte after the '*' so that "/*/" does not close.
      const size_t close = src_.find("*/", p + 2);
      p = close == std::string_view::npos ? n : close + 2;
    } else if (c == '/' && p + 1 < n && src_[p + 1] == '/') {
      const size_t nl = src_.find('\n', p + 2);
      p = nl == std::string_view::npos ? n : nl;
    } else {
      break;
    }
  }
}

Result<Tok> Lexer::read_string(uint8_t quote, size_t start) {
  Tok tok = Tok::of(Tok::Kind::StringLit);
  const size_t n = src_.size();
  size_t p = pos_;
  while (true) {
    if (p >= n) return error_at(start, "unterminated string literal");
    const auto b = static_cast<uint8_t>(src_[p]);
    if (b == quote) {
      ++p;
      break;
    }
    if (b != '\\') {
      tok.text.push_back(static_cast<char>(b));
      ++p;
      continue;
    }
    const size_t escape_at = p;
    ++p;
    if (p >= n) return error_at(escape_at, "unexpected EOF in string escape");
    const auto e = static_cast<uint8_t>(src_[p]);
    ++p;
    switch (e) {
      case '\\': tok.text.push_back('\\'); break;
      case 'n': tok.text.push_back('\n'); break;
      case 'r': tok.text.push_back('\r'); break;
      case 't': tok.text.push_back('\t'); break;
      case 'x': {
        if (n - p < 2) return error_at(escape_at, "incomplete hex escape in string");
        // Both digits are consumed before the first bad one is reported.
        Result<uint8_t> hi = hex_digit(static_cast<uint8_t>(src_[p]));
        Result<uint8_t> lo = hex_digit(static_cast<uint8_t>(src_[p + 1]));
        p += 2;
        if (!hi.ok()) return error_at(p - 2, hi.error().message());
        if (!lo.ok()) return error_at(p - 1, lo.error().message());
        tok.text.push_back(static_cast<char>((*hi << 4) | *lo));
        break;
      }
      default:
        if (e == quote) {
          tok.text.push_back(static_cast<char>(quote));
        } else {
          // Unknown escapes (also the other quote) keep both bytes.
          tok.text.push_back('\\');
          tok.text.push_back(static_cast<char>(e));
        }
    }
  }
  pos_ = p;
  return tok;
}

Result<Tok> Lexer::read_regex(size_t start) {
  Tok tok = Tok::of(Tok::Kind::RegexLit);
  const size_t n = src_.size();
  while (true) {
    if (pos_ >= n) return error_at(start, "unterminated regex literal");
    const auto b = static_cast<uint8_t>(src_[pos_]);
    if (b == '/') {
      ++pos_;
      break;
    }
    if (b == '\\') {
      if (pos_ + 1 >= n) return error_at(pos_, "unexpected EOF in regex escape");
      if (src_[pos_ + 1] == '/') {
        tok.text.push_back('/');
        pos_ += 2;
        continue;
      }
      tok.text.push_back('\\');
      KESTRUM_TRY_VOID(push_utf8_char_from(pos_ + 1, tok.text));
      continue;
    }
    KESTRUM_TRY_VOID(push_utf8_char_from(pos_, tok.text));
  }
  return tok;
}

Result<Tok> Lexer::read_char_class(size_t start) {
  Tok tok = Tok::of(Tok::Kind::CharClass);
  const size_t n = src_.size();
  if (pos_ < n && src_[pos_] == '^') {
    tok.text.push_back('^');
    ++pos_;
  }
  while (true) {
    if (pos_ >= n) return error_at(start, "unterminated char class");
    const auto b = static_cast<uint8_t>(src_[pos_]);
    if (b == ']') {
      ++pos_;
      break;
    }
    if (b == '\\') {
      if (pos_ + 1 >= n) return error_at(pos_, "unterminated char class escape");
      tok.text.push_back('\\');
      KESTRUM_TRY_VOID(push_utf8_char_from(pos_ + 1, tok.text));
      continue;
    }
    KESTRUM_TRY_VOID(push_utf8_char_from(pos_, tok.text));
  }
  // Optional "/utf8" suffix, possibly after blanks and comments; anything
  // else leaves the position right behind the ']'.
  size_t q = pos_;
  skip_blanks_and_comments(q);
  if (q < n && src_[q] == '/') {
    size_t r = q + 1;
    while (r < n && is_word(static_cast<uint8_t>(src_[r]))) ++r;
    if (src_.substr(q + 1, r - q - 1) == "utf8") {
      tok.utf8 = true;
      pos_ = r;
    }
  }
  return tok;
}

Result<std::vector<Tok>> Lexer::tokenize() {
  std::vector<Tok> tokens;
  const size_t n = src_.size();
  while (true) {
    skip_blanks_and_comments(pos_);
    if (pos_ >= n) break;
    const size_t start = pos_;
    const auto b = static_cast<uint8_t>(src_[pos_++]);
    Tok tok;
    auto single = [&](Tok::Kind k) { tok = Tok::of(k); };
    switch (b) {
      case '"':
      case '\'': {
        KESTRUM_TRY(tok, read_string(b, start));
        break;
      }
      case '/': {
        KESTRUM_TRY(tok, read_regex(start));
        break;
      }
      case '[': {
        KESTRUM_TRY(tok, read_char_class(start));
        break;
      }
      case '-':
        if (pos_ + 1 < n && src_[pos_] == '-' && src_[pos_ + 1] == '>') {
          single(Tok::Kind::Arrow);
          pos_ += 2;
        } else if (pos_ < n && src_[pos_] == '-') {
          single(Tok::Kind::Dashes);
          pos_ += 1;
        } else if (pos_ < n && src_[pos_] == '>') {
          single(Tok::Kind::ThinArrow);
          pos_ += 1;
        } else {
          single(Tok::Kind::Minus);
        }
        break;
      case ':':
        if (pos_ + 1 < n && src_[pos_] == ':' && src_[pos_ + 1] == '=') {
          single(Tok::Kind::DeclEq);
          pos_ += 2;
        } else {
          single(Tok::Kind::Colon);
        }
        break;
      case '=': single(Tok::Kind::Equals); break;
      case ';': single(Tok::Kind::Semi); break;
      case '(': single(Tok::Kind::LParen); break;
      case ')': single(Tok::Kind::RParen); break;
      case '{': single(Tok::Kind::LBrace); break;
      case '}': single(Tok::Kind::RBrace); break;
      case '|': single(Tok::Kind::Pipe); break;
      case '&': single(Tok::Kind::Amp); break;
      case '~': single(Tok::Kind::Tilde); break;
      case '*': single(Tok::Kind::Star); break;
      case '@': single(Tok::Kind::At); break;
      case '+': single(Tok::Kind::Plus); break;
      case '?': single(Tok::Kind::Quest); break;
      case ',': single(Tok::Kind::Comma); break;
      case '.': single(Tok::Kind::Dot); break;
      default:
        if (is_letter(b) || b == '_') {
          while (pos_ < n && is_word(static_cast<uint8_t>(src_[pos_]))) ++pos_;
          tok = Tok::ident(std::string(src_.substr(start, pos_ - start)));
        } else if (is_digit(b)) {
          uint64_t value = b - '0';
          bool overflow = false;
          while (pos_ < n && is_digit(static_cast<uint8_t>(src_[pos_]))) {
            const uint64_t d = static_cast<uint8_t>(src_[pos_]) - '0';
            // Wrapping values would silently change repetition bounds and
            // token ids, so an integer beyond 64 bits is refused.
            if (value > (UINT64_MAX - d) / 10) overflow = true;
            value = value * 10 + d;
            ++pos_;
          }
          if (overflow)
            return error_at(start, "integer literal " +
                                       std::string(src_.substr(start, pos_ - start)) +
                                       " does not fit in 64 bits");
          tok = Tok::of(Tok::Kind::Int);
          tok.value = value;
        } else {
          std::string shown;
          append_utf8(b, shown);
          char hex[8];
          std::snprintf(hex, sizeof hex, "%02X", b);
          return error_at(start, "unexpected character '" + shown + "' (0x" + hex + ")");
        }
    }
    tok.offset = start;
    tokens.push_back(std::move(tok));
  }
  Tok eof = Tok::of(Tok::Kind::Eof);
  eof.offset = n;
  tokens.push_back(std::move(eof));
  return tokens;
}

}  // namespace kestrum::grammar_front
