// Lark parser; see lark_parse.h.
#include "grammar/lark_parse.h"

#include <utility>

namespace kestrum::grammar::lark {
namespace {

using K = Token::Kind;

bool starts_atom(const Token* t) {
  if (t == nullptr) return false;
  switch (t->kind) {
    case K::Ident:
    case K::Terminal:
    case K::Literal:
    case K::SpecialToken:
    case K::Regex:
    case K::LParen:
    case K::LBracket:
    case K::Dot:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool is_lark_terminal_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

std::string escape_char_class_byte(uint8_t byte) {
  switch (byte) {
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '-':
    case '\\':
    case ']':
    case '^':
      return std::string{'\\', static_cast<char>(byte)};
    default:
      break;
  }
  if (byte >= 0x20 && byte <= 0x7E) return std::string(1, static_cast<char>(byte));
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string{'\\', 'x', kHex[byte >> 4], kHex[byte & 0xF]};
}

std::vector<std::string_view> lark_ref_names(const GrammarExpr& expr) {
  std::vector<std::string_view> names;
  std::vector<const GrammarExpr*> stack{&expr};
  while (!stack.empty()) {
    const GrammarExpr* e = stack.back();
    stack.pop_back();
    std::visit(
        [&](const auto& node) {
          using T = std::decay_t<decltype(node)>;
          if constexpr (std::is_same_v<T, GrammarExpr::Ref>) {
            names.push_back(node.name);
          } else if constexpr (std::is_same_v<T, GrammarExpr::Group>) {
            stack.push_back(node.expr.get());
          } else if constexpr (std::is_same_v<T, GrammarExpr::Repeat>) {
            stack.push_back(node.expr.get());
          } else if constexpr (std::is_same_v<T, GrammarExpr::Sequence>) {
            for (const GrammarExpr& c : node.items) stack.push_back(&c);
          } else if constexpr (std::is_same_v<T, GrammarExpr::Choice>) {
            for (const GrammarExpr& c : node.alternatives) stack.push_back(&c);
          } else if constexpr (std::is_same_v<T, GrammarExpr::Exclude>) {
            stack.push_back(node.expr.get());
            stack.push_back(node.exclude.get());
          } else if constexpr (std::is_same_v<T, GrammarExpr::Intersect>) {
            stack.push_back(node.expr.get());
            stack.push_back(node.intersect.get());
          } else if constexpr (std::is_same_v<T, GrammarExpr::SeparatedSequence>) {
            for (const auto& item : node.items) stack.push_back(&item.expr);
            stack.push_back(node.separator.get());
          } else if constexpr (std::is_same_v<T, GrammarExpr::ExprNFA>) {
            for (const GrammarExpr& s : node.nfa->symbols) stack.push_back(&s);
          }
        },
        e->variant());
  }
  return names;
}

Error Parser::error_at(std::string message, const Token* /*token*/) const {
  // Messages are fixed texts without a position.
  return Error::grammar_parse(std::move(message));
}

std::optional<Token> Parser::advance() {
  if (index_ >= tokens_.size()) return std::nullopt;
  return tokens_[index_++];
}

Result<void> Parser::expect_token(const Token& expected) {
  const Token* t = peek();
  if (t == nullptr) {
    return error_at("expected " + expected.render() + ", got end of input", nullptr);
  }
  ++index_;
  if (!(*t == expected)) {
    return error_at("expected " + expected.render() + ", got " + t->render(), t);
  }
  return {};
}

Result<void> Parser::consume_alias_if_present() {
  if (!next_is(K::Arrow)) return {};
  ++index_;
  const Token* t = peek();
  if (t == nullptr) return error_at("expected alias name after ->, got end of input", nullptr);
  if (t->kind != K::Ident && t->kind != K::Terminal) {
    return error_at("expected alias name after ->, got " + t->render(), t);
  }
  ++index_;
  return {};
}

Result<GrammarExpr> Parser::parse_alternatives() {
  std::vector<GrammarExpr> alternatives;
  while (true) {
    KESTRUM_TRY(GrammarExpr seq, parse_sequence());
    KESTRUM_TRY_VOID(consume_alias_if_present());
    alternatives.push_back(std::move(seq));
    // A `|` continues the rule, also at the start of a following line;
    // newlines not followed by `|` end it.
    size_t look = 0;
    while (next_is(K::Newline, look)) ++look;
    if (!next_is(K::Pipe, look)) break;
    index_ += look + 1;
  }
  if (alternatives.size() == 1) return std::move(alternatives.front());
  return GrammarExpr::choice(std::move(alternatives));
}

Result<GrammarExpr> Parser::parse_sequence() {
  std::vector<GrammarExpr> items;
  while (starts_atom(peek())) {
    KESTRUM_TRY(GrammarExpr atom, parse_atom());
    KESTRUM_TRY(GrammarExpr item, parse_postfix(std::move(atom)));
    items.push_back(std::move(item));
  }
  if (items.size() == 1) return std::move(items.front());
  return GrammarExpr::sequence(std::move(items));
}

Result<GrammarExpr> Parser::parse_postfix(GrammarExpr atom) {
  const Token* t = peek();
  if (t == nullptr) return atom;
  switch (t->kind) {
    case K::Star:
      ++index_;
      return GrammarExpr::repeat(std::move(atom), Quantifier::zero_or_more());
    case K::Plus:
      ++index_;
      return GrammarExpr::repeat(std::move(atom), Quantifier::one_or_more());
    case K::Question:
      ++index_;
      return GrammarExpr::repeat(std::move(atom), Quantifier::optional());
    case K::Tilde:
      break;
    default:
      return atom;
  }
  const Token* tilde = t;
  ++index_;
  if (!next_is(K::Number)) return error_at("expected number after ~", peek());
  const uint64_t min = peek()->number;
  ++index_;
  uint64_t max = min;
  // `~ n..m`; a single dot after `~ n` is left for the sequence (any byte).
  if (next_is(K::Dot) && next_is(K::Dot, 1)) {
    index_ += 2;
    if (!next_is(K::Number)) return error_at("expected number after ..", peek());
    max = peek()->number;
    ++index_;
    if (max < min) return error_at("tilde max must be >= min", tilde);
  }
  return GrammarExpr::repeat(std::move(atom), Quantifier::range(min, max));
}

Result<GrammarExpr> Parser::parse_literal_range(const Token& first) {
  const Token* second = peek();
  if (second == nullptr) {
    return error_at("expected literal after .. in Lark literal range, got end of input", nullptr);
  }
  if (second->kind != K::Literal) {
    return error_at("expected literal after .. in Lark literal range, got " + second->render(),
                    second);
  }
  ++index_;
  if (first.text.size() != 1 || second->text.size() != 1) {
    return error_at("Lark literal ranges currently require single-byte endpoints", &first);
  }
  const uint8_t lo = static_cast<uint8_t>(first.text[0]);
  const uint8_t hi = static_cast<uint8_t>(second->text[0]);
  if (lo > hi) {
    return error_at("invalid Lark literal range " + debug_quote(first.text) + ".." +
                        debug_quote(second->text),
                    &first);
  }
  return GrammarExpr::char_class(escape_char_class_byte(lo) + "-" + escape_char_class_byte(hi),
                                 /*negated=*/false, /*utf8=*/true);
}

Result<GrammarExpr> Parser::parse_atom() {
  const Token* t = peek();
  if (t == nullptr) return error_at("expected atom, got None", nullptr);
  ++index_;
  switch (t->kind) {
    case K::Ident:
    case K::Terminal:
      return GrammarExpr::ref(t->text);
    case K::SpecialToken:
      return GrammarExpr::special_token(static_cast<uint32_t>(t->number));
    case K::Regex:
      return GrammarExpr::pattern(t->text);
    case K::Dot:
      return GrammarExpr::any_byte();
    case K::LParen:
    case K::LBracket: {
      if (nesting_ >= kMaxLarkNesting) {
        return error_at("brackets nested deeper than " + std::to_string(kMaxLarkNesting) +
                            " levels",
                        t);
      }
      const bool optional = t->kind == K::LBracket;
      ++nesting_;
      auto inner = parse_alternatives();
      if (inner.ok()) {
        auto closed = expect_token(Token::simple(optional ? K::RBracket : K::RParen));
        if (!closed.ok()) inner = std::move(closed).error();
      }
      --nesting_;
      if (!inner.ok()) return std::move(inner).error();
      if (!optional) return std::move(inner).value();
      return GrammarExpr::repeat(std::move(inner).value(), Quantifier::optional());
    }
    case K::Literal: {
      if (next_is(K::Dot) && next_is(K::Dot, 1)) {
        index_ += 2;
        return parse_literal_range(*t);
      }
      if (t->text.empty()) return GrammarExpr::sequence({});
      return GrammarExpr::literal(t->text);
    }
    default:
      return error_at("expected atom, got " + render_optional_token(t), t);
  }
}

Result<NamedGrammar> Parser::parse_grammar() {
  auto skip_newlines = [&] {
    while (next_is(K::Newline)) ++index_;
  };
  skip_newlines();
  if (peek() == nullptr) return Error::grammar_parse("empty grammar");

  std::vector<NamedRule> rules;
  std::vector<GrammarExpr> ignored;
  while (peek() != nullptr) {
    if (next_is(K::PercentIgnore)) {
      ++index_;
      KESTRUM_TRY(GrammarExpr atom, parse_atom());
      ignored.push_back(std::move(atom));
      skip_newlines();
      continue;
    }
    // `?rule` and `!rule` prefixes change nothing here.
    while (next_is(K::Question) || next_is(K::Bang)) ++index_;
    const Token* name = peek();
    if (name == nullptr) return error_at("expected rule name, got end of input", nullptr);
    if (name->kind != K::Ident && name->kind != K::Terminal) {
      return error_at("expected rule name, got " + name->render(), name);
    }
    ++index_;
    // A priority `name.N` is dropped.
    if (next_is(K::Dot) && next_is(K::Number, 1)) index_ += 2;
    KESTRUM_TRY_VOID(expect_token(Token::simple(K::Colon)));
    KESTRUM_TRY(GrammarExpr body, parse_alternatives());
    NamedRule rule;
    rule.name = name->text;
    rule.expr = std::move(body);
    rule.is_terminal = is_lark_terminal_name(rule.name);
    rules.push_back(std::move(rule));
    skip_newlines();
  }
  if (rules.empty()) return Error::grammar_parse("empty grammar");

  NamedGrammar g;
  g.start = rules.front().name;
  for (const NamedRule& r : rules) {
    if (r.name == "start") {
      g.start = "start";
      break;
    }
  }
  g.rules = std::move(rules);
  if (!ignored.empty()) {
    NamedRule ignore;
    ignore.name = std::string(kLarkIgnoreRule);
    ignore.expr = ignored.size() == 1 ? std::move(ignored.front())
                                      : GrammarExpr::choice(std::move(ignored));
    ignore.is_terminal = true;
    g.rules.push_back(std::move(ignore));
    g.ignore = std::string(kLarkIgnoreRule);
  }
  return g;
}

Result<NamedGrammar> parse_lark_raw(std::string_view source) {
  KESTRUM_TRY(std::vector<Token> tokens, lex_lark(source));
  return Parser(std::move(tokens), source).parse_grammar();
}

}  // namespace kestrum::grammar::lark
