// Lark lexer; see lark_lex.h.
#include "grammar_front/lark_lex.h"

#include <optional>
#include <utility>

#include "lexer/regex_parse.h"
#include "lexer/utf8_ranges.h"

namespace kestrum::grammar_front::lark {
namespace {

bool is_ascii_letter(uint8_t b) { return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z'); }
bool is_digit(uint8_t b) { return b >= '0' && b <= '9'; }
bool is_ident_byte(uint8_t b) { return is_ascii_letter(b) || is_digit(b) || b == '_'; }
bool is_terminal_byte(uint8_t b) { return (b >= 'A' && b <= 'Z') || is_digit(b) || b == '_'; }

void append_code_point(std::string& out, uint32_t cp) {
  uint8_t buf[4];
  size_t n = lexer::encode_utf8(cp, buf);
  out.append(reinterpret_cast<const char*>(buf), n);
}

// Length of the UTF-8 character whose lead byte is `b` (1 for a stray
// continuation byte; the text is validated before scanning, so that only
// guards against misuse).
size_t utf8_len_from_lead(uint8_t b) {
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  if ((b & 0xF8) == 0xF0) return 4;
  return 1;
}

// The standard unsigned base-16 parse of a short text: one optional leading
// '+', then at least one hex digit of either case.
std::optional<uint32_t> parse_hex_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    uint32_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    value = value * 16 + d;  // at most two digits here: no overflow
  }
  return value;
}

}  // namespace

bool operator==(const Token& a, const Token& b) {
  return a.kind == b.kind && a.text == b.text && a.number == b.number;
}

std::string_view token_kind_name(Token::Kind kind) {
  switch (kind) {
    case Token::Kind::Ident: return "Ident";
    case Token::Kind::Terminal: return "Terminal";
    case Token::Kind::Literal: return "Literal";
    case Token::Kind::SpecialToken: return "SpecialToken";
    case Token::Kind::Regex: return "Regex";
    case Token::Kind::LParen: return "LParen";
    case Token::Kind::RParen: return "RParen";
    case Token::Kind::LBracket: return "LBracket";
    case Token::Kind::RBracket: return "RBracket";
    case Token::Kind::Pipe: return "Pipe";
    case Token::Kind::Star: return "Star";
    case Token::Kind::Plus: return "Plus";
    case Token::Kind::Question: return "Question";
    case Token::Kind::Colon: return "Colon";
    case Token::Kind::Newline: return "Newline";
    case Token::Kind::Dot: return "Dot";
    case Token::Kind::Tilde: return "Tilde";
    case Token::Kind::Number: return "Number";
    case Token::Kind::Comma: return "Comma";
    case Token::Kind::Arrow: return "Arrow";
    case Token::Kind::Bang: return "Bang";
    case Token::Kind::PercentIgnore: return "PercentIgnore";
    case Token::Kind::Flags: return "Flags";
    case Token::Kind::Directive: return "Directive";
    case Token::Kind::Minus: return "Minus";
  }
  return "?";
}

std::string Token::render() const {
  std::string out(token_kind_name(kind));
  switch (kind) {
    case Kind::Ident:
    case Kind::Terminal:
    case Kind::Literal:
    case Kind::Regex:
    case Kind::Flags:
    case Kind::Directive:
      out += '(';
      out += debug_quote(text);
      out += ')';
      break;
    case Kind::SpecialToken:
    case Kind::Number:
      out += '(';
      out += std::to_string(number);
      out += ')';
      break;
    default:
      break;
  }
  return out;
}

std::string render_optional_token(const Token* token) {
  if (token == nullptr) return "None";
  return "Some(" + token->render() + ")";
}

size_t first_invalid_utf8_offset(std::string_view text) {
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    uint8_t b = static_cast<uint8_t>(text[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    uint32_t min_cp;
    if ((b & 0xE0) == 0xC0) {
      len = 2, cp = b & 0x1F, min_cp = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, cp = b & 0x0F, min_cp = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, cp = b & 0x07, min_cp = 0x10000;
    } else {
      return i;
    }
    if (len > n - i) return i;
    for (size_t k = 1; k < len; ++k) {
      uint8_t c = static_cast<uint8_t>(text[i + k]);
      if ((c & 0xC0) != 0x80) return i;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < min_cp || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
    i += len;
  }
  return n;
}

Error Lexer::error_at(std::string message, size_t /*offset*/) const {
  // Messages are fixed texts; only those that name a position carry one.
  return Error::grammar_parse(std::move(message));
}

void Lexer::push_utf8_char_from(size_t at, std::string& out) {
  if (at >= src_.size()) {
    pos_ = src_.size();
    return;
  }
  size_t len = utf8_len_from_lead(static_cast<uint8_t>(src_[at]));
  if (len > src_.size() - at) len = src_.size() - at;
  out.append(src_.substr(at, len));
  pos_ = at + len;
}

Result<std::string> Lexer::lex_string(char quote) {
  const size_t open = pos_ - 1;  // the opening quote, for messages
  std::string out;
  while (true) {
    if (pos_ >= src_.size()) return error_at("unterminated string", open);
    const char c = src_[pos_];
    if (c == quote) {
      ++pos_;
      return out;
    }
    if (c != '\\') {
      push_utf8_char_from(pos_, out);
      continue;
    }
    const size_t backslash = pos_;
    if (auto decoded = lexer::decode_unicode_escape(src_, backslash)) {
      append_code_point(out, decoded->first);
      pos_ = decoded->second;
      continue;
    }
    if (backslash + 1 >= src_.size()) return error_at("unterminated escape", backslash);
    const char e = src_[backslash + 1];
    switch (e) {
      case '\\': out += '\\'; pos_ = backslash + 2; continue;
      case 'n': out += '\n'; pos_ = backslash + 2; continue;
      case 'r': out += '\r'; pos_ = backslash + 2; continue;
      case 't': out += '\t'; pos_ = backslash + 2; continue;
      case '"':
      case '\'':
        out += e;
        pos_ = backslash + 2;
        continue;
      case 'x': {
        if (src_.size() - backslash < 4) return error_at("unterminated \\x escape", backslash);
        // Each of the two bytes is read as the character of that code.
        std::string shown;
        append_code_point(shown, static_cast<uint8_t>(src_[backslash + 2]));
        append_code_point(shown, static_cast<uint8_t>(src_[backslash + 3]));
        auto value = parse_hex_u32(shown);
        if (!value || *value > 255) {
          return error_at("invalid \\x escape: \\x" + shown, backslash);
        }
        append_code_point(out, *value);
        pos_ = backslash + 4;
        continue;
      }
      default:
        // Unknown escapes stay as written: the backslash and the character.
        out += '\\';
        push_utf8_char_from(backslash + 1, out);
        continue;
    }
  }
}

Result<uint32_t> Lexer::lex_special_token() {
  const size_t at = pos_;
  constexpr std::string_view kHead = "@token(";
  auto malformed = [&] { return error_at("expected @token(<token-id>)", at); };
  if (src_.substr(at, kHead.size()) != kHead) return malformed();
  size_t i = at + kHead.size();
  uint64_t value = 0;
  size_t digits = 0;
  while (i < src_.size() && is_digit(static_cast<uint8_t>(src_[i]))) {
    value = value * 10 + static_cast<uint64_t>(src_[i] - '0');
    if (value > UINT32_MAX) return error_at("special LLM token id does not fit in u32", at);
    ++digits;
    ++i;
  }
  if (digits == 0 || i >= src_.size() || src_[i] != ')') return malformed();
  pos_ = i + 1;
  return static_cast<uint32_t>(value);
}

Result<std::string> Lexer::lex_regex(size_t start) {
  std::string out;
  while (pos_ < src_.size()) {
    const char c = src_[pos_];
    if (c == '/') {
      ++pos_;
      return out;
    }
    if (c == '\\') {
      out += '\\';
      ++pos_;
      if (pos_ < src_.size()) push_utf8_char_from(pos_, out);
      continue;
    }
    push_utf8_char_from(pos_, out);
  }
  return error_at("unterminated regex", start);
}

void Lexer::lex_flags(std::vector<Token>& tokens, std::string_view allowed) {
  // Flag letters glued to the closing quote or slash ("a"i, /x/im) are
  // flags, never a rule reference; a longer name there stays a name.
  size_t end = pos_;
  while (end < src_.size() && allowed.find(src_[end]) != std::string_view::npos) ++end;
  if (end == pos_) return;
  if (end < src_.size() && is_ident_byte(static_cast<uint8_t>(src_[end]))) return;
  tokens.push_back(Token::with_text(Token::Kind::Flags, std::string(src_.substr(pos_, end - pos_)), pos_));
  pos_ = end;
}

Result<std::vector<Token>> Lexer::tokenize() {
  using K = Token::Kind;
  std::vector<Token> tokens;
  const size_t n = src_.size();
  while (pos_ < n) {
    const size_t at = pos_;
    const uint8_t b = static_cast<uint8_t>(src_[at]);
    switch (b) {
      case ' ':
      case '\t':
      case '\r':
        ++pos_;
        continue;
      case '\n':
        tokens.push_back(Token::simple(K::Newline, at));
        ++pos_;
        continue;
      case '#': {
        size_t eol = src_.find('\n', at);
        pos_ = eol == std::string_view::npos ? n : eol;
        continue;
      }
      case '/': {
        if (at + 1 < n && src_[at + 1] == '/') {
          size_t eol = src_.find('\n', at);
          pos_ = eol == std::string_view::npos ? n : eol;
          continue;
        }
        if (at + 1 >= n) return error_at("unterminated regex", at);
        pos_ = at + 1;
        auto re = lex_regex(at);
        if (!re.ok()) return std::move(re).error();
        tokens.push_back(Token::with_text(K::Regex, std::move(re).value(), at));
        lex_flags(tokens, "imslux");
        continue;
      }
      case '%': {
        constexpr std::string_view kIgnore = "ignore";
        if (src_.substr(at + 1, kIgnore.size()) == kIgnore) {
          const size_t after = at + 1 + kIgnore.size();
          if (after >= n || !is_ident_byte(static_cast<uint8_t>(src_[after]))) {
            tokens.push_back(Token::simple(K::PercentIgnore, at));
            pos_ = after;
            continue;
          }
        }
        size_t word_end = at + 1;
        while (word_end < n && is_ident_byte(static_cast<uint8_t>(src_[word_end]))) ++word_end;
        const std::string_view word = src_.substr(at + 1, word_end - at - 1);
        if (word == "override" || word == "extend") {
          // The rule definition that follows is lexed as usual.
          tokens.push_back(Token::with_text(K::Directive, std::string(word), at));
          pos_ = word_end;
          continue;
        }
        // Every other directive (%import, %declare, ...) is kept whole, for
        // the parser to name in its message.
        size_t eol = src_.find('\n', at);
        if (eol == std::string_view::npos) eol = n;
        std::string_view line = src_.substr(at + 1, eol - at - 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
          line.remove_suffix(1);
        }
        tokens.push_back(Token::with_text(K::Directive, std::string(line), at));
        pos_ = eol;
        continue;
      }
      case '"':
      case '\'': {
        pos_ = at + 1;
        auto s = lex_string(static_cast<char>(b));
        if (!s.ok()) return std::move(s).error();
        tokens.push_back(Token::with_text(K::Literal, std::move(s).value(), at));
        lex_flags(tokens, "i");
        continue;
      }
      case '@': {
        auto id = lex_special_token();
        if (!id.ok()) return std::move(id).error();
        tokens.push_back(Token::with_number(K::SpecialToken, id.value(), at));
        continue;
      }
      case '-':
        if (at + 1 < n && src_[at + 1] == '>') {
          tokens.push_back(Token::simple(K::Arrow, at));
          pos_ = at + 2;
          continue;
        }
        if (at + 1 < n && is_digit(static_cast<uint8_t>(src_[at + 1]))) {
          tokens.push_back(Token::simple(K::Minus, at));
          ++pos_;
          continue;
        }
        return error_at("unexpected '-'", at);
      case '(': tokens.push_back(Token::simple(K::LParen, at)); ++pos_; continue;
      case ')': tokens.push_back(Token::simple(K::RParen, at)); ++pos_; continue;
      case '[': tokens.push_back(Token::simple(K::LBracket, at)); ++pos_; continue;
      case ']': tokens.push_back(Token::simple(K::RBracket, at)); ++pos_; continue;
      case '|': tokens.push_back(Token::simple(K::Pipe, at)); ++pos_; continue;
      case '*': tokens.push_back(Token::simple(K::Star, at)); ++pos_; continue;
      case '+': tokens.push_back(Token::simple(K::Plus, at)); ++pos_; continue;
      case '?': tokens.push_back(Token::simple(K::Question, at)); ++pos_; continue;
      case ':': tokens.push_back(Token::simple(K::Colon, at)); ++pos_; continue;
      case '.': tokens.push_back(Token::simple(K::Dot, at)); ++pos_; continue;
      case '~': tokens.push_back(Token::simple(K::Tilde, at)); ++pos_; continue;
      case ',': tokens.push_back(Token::simple(K::Comma, at)); ++pos_; continue;
      case '!': tokens.push_back(Token::simple(K::Bang, at)); ++pos_; continue;
      default:
        break;
    }
    if (is_ascii_letter(b) || b == '_') {
      size_t end = at + 1;
      while (end < n && is_ident_byte(static_cast<uint8_t>(src_[end]))) ++end;
      std::string name(src_.substr(at, end - at));
      bool terminal = true;
      for (char c : name) terminal = terminal && is_terminal_byte(static_cast<uint8_t>(c));
      tokens.push_back(Token::with_text(terminal ? K::Terminal : K::Ident, std::move(name), at));
      pos_ = end;
      continue;
    }
    if (is_digit(b)) {
      size_t end = at;
      uint64_t value = 0;
      while (end < n && is_digit(static_cast<uint8_t>(src_[end]))) {
        const uint64_t d = static_cast<uint64_t>(src_[end] - '0');
        if (value > (UINT64_MAX - d) / 10) {
          return error_at("number does not fit in 64 bits", at);
        }
        value = value * 10 + d;
        ++end;
      }
      tokens.push_back(Token::with_number(K::Number, value, at));
      pos_ = end;
      continue;
    }
    // The byte shown as the character of the same code (Latin-1 reading).
    std::string shown;
    append_code_point(shown, b);
    return Error::grammar_parse("unexpected character '" + shown + "' at position " +
                                std::to_string(at));
  }
  return tokens;
}

Result<std::vector<Token>> lex_lark(std::string_view source) {
  const size_t bad = first_invalid_utf8_offset(source);
  if (bad != source.size()) {
    return Error::grammar_parse("grammar text is not valid UTF-8 at byte offset " +
                                std::to_string(bad));
  }
  return Lexer(source).tokenize();
}

}  // namespace kestrum::grammar_front::lark
