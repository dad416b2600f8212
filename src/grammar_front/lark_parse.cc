// Lark parser; see lark_parse.h.
#include "grammar_front/lark_parse.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "grammar/lower_symbols.h"
#include "lexer/regex_validate.h"

namespace kestrum::grammar_front::lark {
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

// `"text"i`: one pattern terminal in which every ASCII letter matches both
// cases ("[sS][eE][lL]..."); other characters stand for themselves.
GrammarExpr case_insensitive_literal(const std::string& text) {
  std::string p;
  for (char c : text) {
    const auto b = static_cast<uint8_t>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z')) {
      const char lower = static_cast<char>(b | 0x20);
      const char upper = static_cast<char>(b & ~0x20);
      p += '[';
      p += lower;
      p += upper;
      p += ']';
    } else if (b >= 0x80) {
      p += c;  // part of a UTF-8 character: literal in a UTF-8 pattern
    } else {
      p += regex_escape_byte(b);
    }
  }
  return GrammarExpr::pattern(std::move(p));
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
    case K::Regex: {
      // Syntax outside the regex dialect would otherwise be read as literal
      // bytes (a lookbehind `(?<!\\)` as the bytes `?<!\`).
      if (std::optional<std::string> problem = lexer::validate_regular_regex(t->text)) {
        return error_at("invalid regular expression /" + t->text + "/ in " + rule_name_ + ": " +
                            *problem,
                        t);
      }
      if (next_is(K::Flags)) {
        return error_at("regular expression flags `" + peek()->text + "` of /" + t->text + "/ in " +
                            rule_name_ + " are not supported",
                        peek());
      }
      return GrammarExpr::pattern(t->text);
    }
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
        KESTRUM_TRY(GrammarExpr range, parse_literal_range(*t));
        if (next_is(K::Flags)) {
          return error_at("flags on the literal range in " + rule_name_ + " are not supported",
                          peek());
        }
        return range;
      }
      if (next_is(K::Flags)) {
        ++index_;  // only `i` is lexed after a literal
        if (t->text.empty()) return GrammarExpr::sequence({});
        return case_insensitive_literal(t->text);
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
  absl::flat_hash_map<std::string, size_t> rule_index;
  std::vector<GrammarExpr> ignored;
  // Names an unsupported `%import` or `%declare` would define -> the
  // directive, for the message when the grammar uses them.
  std::vector<std::pair<std::string, std::string>> undefined_by;
  while (peek() != nullptr) {
    if (next_is(K::PercentIgnore)) {
      ++index_;
      rule_name_ = "%ignore";
      KESTRUM_TRY(GrammarExpr atom, parse_atom());
      ignored.push_back(std::move(atom));
      skip_newlines();
      continue;
    }
    std::string directive;
    if (next_is(K::Directive)) {
      const Token* d = peek();
      ++index_;
      if (d->text != "override" && d->text != "extend") {
        note_unsupported_directive(d->text, undefined_by);
        skip_newlines();
        continue;
      }
      directive = d->text;
    }
    // `?rule` and `!rule` prefixes change nothing here.
    while (next_is(K::Question) || next_is(K::Bang)) ++index_;
    const Token* name = peek();
    if (name == nullptr) return error_at("expected rule name, got end of input", nullptr);
    if (name->kind != K::Ident && name->kind != K::Terminal) {
      return error_at("expected rule name, got " + name->render(), name);
    }
    ++index_;
    // A priority `name.N` or `name.-N` is dropped.
    if (next_is(K::Dot) && next_is(K::Number, 1)) {
      index_ += 2;
    } else if (next_is(K::Dot) && next_is(K::Minus, 1) && next_is(K::Number, 2)) {
      index_ += 3;
    }
    KESTRUM_TRY_VOID(expect_token(Token::simple(K::Colon)));
    rule_name_ = name->text;
    KESTRUM_TRY(GrammarExpr body, parse_alternatives());
    const bool terminal = is_lark_terminal_name(name->text);
    auto found = rule_index.find(name->text);
    const std::string what = terminal ? "Terminal " : "Rule ";
    if (directive.empty()) {
      if (found != rule_index.end()) {
        return error_at(what + name->text + " defined more than once", name);
      }
      rule_index.emplace(name->text, rules.size());
      NamedRule rule;
      rule.name = name->text;
      rule.expr = std::move(body);
      rule.is_terminal = terminal;
      rules.push_back(std::move(rule));
      skip_newlines();
      continue;
    }
    if (found == rule_index.end()) {
      return error_at("cannot %" + directive + " " + name->text + ": it is not defined before", name);
    }
    NamedRule* existing = &rules[found->second];
    if (directive == "override") {
      existing->expr = std::move(body);
    } else {
      // %extend adds alternatives.
      std::vector<GrammarExpr> alts;
      if (auto* c = existing->expr.get_if<GrammarExpr::Choice>()) {
        alts = std::move(c->alternatives);
      } else {
        alts.push_back(std::move(existing->expr));
      }
      if (auto* c = body.get_if<GrammarExpr::Choice>()) {
        for (GrammarExpr& a : c->alternatives) alts.push_back(std::move(a));
      } else {
        alts.push_back(std::move(body));
      }
      existing->expr = GrammarExpr::choice(std::move(alts));
    }
    skip_newlines();
  }
  if (rules.empty()) return Error::grammar_parse("empty grammar");

  // A name that only an unsupported directive would define: say so instead
  // of reporting an undefined reference later.
  if (!undefined_by.empty()) {
    absl::flat_hash_set<std::string_view> defined;
    for (const NamedRule& r : rules) defined.insert(r.name);
    absl::flat_hash_set<std::string_view> used;
    for (const NamedRule& r : rules) {
      for (std::string_view n : lark_ref_names(r.expr)) used.insert(n);
    }
    for (const GrammarExpr& e : ignored) {
      for (std::string_view n : lark_ref_names(e)) used.insert(n);
    }
    for (const auto& [name, line] : undefined_by) {
      if (defined.contains(name)) continue;
      if (!used.contains(name)) continue;
      return Error::grammar_parse("`%" + line + "` is not supported: it leaves " + name +
                                  " undefined");
    }
  }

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

void Parser::note_unsupported_directive(
    const std::string& line, std::vector<std::pair<std::string, std::string>>& undefined_by) {
  // `import a.b.NAME`, `import a.b.NAME -> ALIAS`, `import a.b (X, Y)`,
  // `declare X Y`: the names each would define. Other directives define
  // nothing and are skipped.
  std::string_view rest(line);
  auto word = [&]() {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    size_t n = 0;
    while (n < rest.size() && rest[n] != ' ' && rest[n] != '\t' && rest[n] != '(' &&
           rest[n] != ')' && rest[n] != ',') {
      ++n;
    }
    std::string_view w = rest.substr(0, n);
    rest.remove_prefix(n);
    return w;
  };
  const std::string_view kind = word();
  if (kind == "declare") {
    for (std::string_view w = word(); !w.empty(); w = word()) undefined_by.emplace_back(w, line);
    return;
  }
  if (kind != "import") return;
  const std::string_view path = word();
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  if (!rest.empty() && rest.front() == '(') {
    rest.remove_prefix(1);
    for (;;) {
      while (!rest.empty() && (rest.front() == ',' || rest.front() == ' ')) rest.remove_prefix(1);
      std::string_view w = word();
      if (w.empty()) break;
      undefined_by.emplace_back(w, line);
    }
    return;
  }
  if (rest.starts_with("->")) {
    rest.remove_prefix(2);
    const std::string_view alias = word();
    if (!alias.empty()) undefined_by.emplace_back(alias, line);
    return;
  }
  const size_t dot = path.rfind('.');
  undefined_by.emplace_back(dot == std::string_view::npos ? path : path.substr(dot + 1), line);
}

Result<NamedGrammar> parse_lark_raw(std::string_view source) {
  KESTRUM_TRY(std::vector<Token> tokens, lex_lark(source));
  return Parser(std::move(tokens), source).parse_grammar();
}

}  // namespace kestrum::grammar_front::lark
