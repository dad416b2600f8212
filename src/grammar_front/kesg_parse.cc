// KESG declaration parser and token cursor. Entry: parse_kesg_scope();
// expressions and automaton bodies are in kesg_expr.cc.
#include "grammar_front/kesg_parse.h"

#include <utility>

namespace kestrum::grammar_front {

ParsedSubgrammar::ParsedSubgrammar(std::string n, std::unique_ptr<ParsedKesgScope> s)
    : name(std::move(n)), scope(std::move(s)) {}
ParsedSubgrammar::ParsedSubgrammar(const ParsedSubgrammar& o)
    : name(o.name),
      scope(o.scope ? std::make_unique<ParsedKesgScope>(*o.scope) : nullptr) {}
ParsedSubgrammar& ParsedSubgrammar::operator=(const ParsedSubgrammar& o) {
  if (this != &o) {
    name = o.name;
    scope = o.scope ? std::make_unique<ParsedKesgScope>(*o.scope) : nullptr;
  }
  return *this;
}
ParsedSubgrammar::~ParsedSubgrammar() = default;

bool is_atom_start(Tok::Kind kind) {
  switch (kind) {
    case Tok::Kind::Ident:
    case Tok::Kind::StringLit:
    case Tok::Kind::RegexLit:
    case Tok::Kind::CharClass:
    case Tok::Kind::LParen:
    case Tok::Kind::At:
    case Tok::Kind::Dot:
      return true;
    default:
      return false;
  }
}

// ---- Token cursor.

Result<KesgParser> KesgParser::create(std::vector<Tok> tokens,
                                      std::optional<std::string_view> src) {
  KesgParser parser(std::move(tokens), src, false);
  const Tok& t0 = parser.peek(0);
  const Tok& t1 = parser.peek(1);
  const Tok& t2 = parser.peek(2);
  const bool kesg_int = t0.kind == Tok::Kind::Ident && t0.text == "kesg" &&
                        t1.kind == Tok::Kind::Int;
  if (kesg_int && t2.kind == Tok::Kind::Semi && t1.value == 1) {
    parser.is_v1_ = true;
  } else if (kesg_int) {
    return parser.error_at_token("unsupported or malformed KESG version header: kesg " +
                                 std::to_string(t1.value) +
                                 "; only kesg 1; is supported");
  }
  return parser;
}

const Tok& KesgParser::peek(size_t ahead) const {
  if (tokens_.empty()) return eof_;
  if (ahead >= tokens_.size() || pos_ >= tokens_.size() - ahead) return tokens_.back();
  return tokens_[pos_ + ahead];
}

Tok KesgParser::take() {
  Tok t = peek(0);
  ++pos_;
  return t;
}

Error KesgParser::error_at_token(std::string message, size_t /*back*/) const {
  // Syntax messages are fixed texts without a position.
  return Error::grammar_parse(std::move(message));
}

Result<void> KesgParser::consume(const Tok& expected) {
  const Tok t = take();
  if (!(t == expected))
    return error_at_token("expected " + expected.debug_string() + ", got " + t.debug_string(), 1);
  return {};
}

Result<std::string> KesgParser::expect_ident() {
  Tok t = take();
  if (t.kind != Tok::Kind::Ident)
    return error_at_token("expected identifier, got " + t.debug_string(), 1);
  return std::move(t.text);
}

Result<uint64_t> KesgParser::expect_int() {
  const Tok t = take();
  if (t.kind != Tok::Kind::Int)
    return error_at_token("expected integer, got " + t.debug_string(), 1);
  return t.value;
}

Result<void> KesgParser::consume_decl_eq() {
  const Tok t = take();
  if (is_v1_) {
    if (t.kind != Tok::Kind::Equals)
      return error_at_token("KESG v1 declarations require '='; '::=' is legacy syntax", 1);
  } else if (t.kind != Tok::Kind::DeclEq) {
    return error_at_token("legacy unversioned KESG declarations require '::='", 1);
  }
  return {};
}

Result<void> KesgParser::enter() {
  if (depth_ >= kMaxKesgNestingDepth)
    return error_at_token("KESG nesting exceeds the maximum supported depth of " +
                          std::to_string(kMaxKesgNestingDepth));
  ++depth_;
  return {};
}

// ---- Declarations.

Result<ParsedKesgScope> parse_kesg_scope(std::string_view text) {
  KESTRUM_TRY(std::vector<Tok> tokens, Lexer(text).tokenize());
  KESTRUM_TRY(KesgParser parser, KesgParser::create(std::move(tokens), text));
  return parser.parse_root_scope();
}

Result<ParsedKesgScope> KesgParser::parse_root_scope() {
  if (is_v1_) {
    pos_ += 2;  // past `kesg 1`
    KESTRUM_TRY_VOID(consume(Tok::Kind::Semi));
  }
  return parse_scope(false, "grammar");
}

Result<ParsedKesgScope> KesgParser::parse_scope(bool nested, const std::string& label) {
  if (nested) KESTRUM_TRY_VOID(enter());
  struct Leave {
    KesgParser* p;
    bool active;
    ~Leave() {
      if (active) p->leave();
    }
  } leave_guard{this, nested};

  ParsedKesgScope scope;
  bool has_start = false;
  while (true) {
    const Tok& t = peek();
    if (t.kind == Tok::Kind::RBrace) {
      if (!nested) return error_at_token("unexpected '}' at top level");
      ++pos_;
      break;
    }
    if (t.kind == Tok::Kind::Eof) {
      if (nested) return error_at_token("unterminated " + label);
      break;
    }
    if (t.kind != Tok::Kind::Ident)
      return error_at_token("unexpected token " + t.debug_string() + " in " + label);

    const std::string word = t.text;
    if (word == "nt" || word == "t") {
      ++pos_;
      KESTRUM_TRY(NamedRule rule, parse_rule(word == "t", false));
      scope.rules.push_back(std::move(rule));
    } else if (word == "internal") {
      ++pos_;
      const Tok next = take();
      if (!(next.kind == Tok::Kind::Ident && next.text == "t"))
        return error_at_token("expected 't' after 'internal', got " + next.debug_string(), 1);
      KESTRUM_TRY(NamedRule rule, parse_rule(true, true));
      scope.rules.push_back(std::move(rule));
    } else if (word == "g" || word == "subgrammar") {
      ++pos_;
      KESTRUM_TRY(std::string name, expect_ident());
      KESTRUM_TRY_VOID(consume_decl_eq());
      KESTRUM_TRY_VOID(consume(Tok::Kind::LBrace));
      KESTRUM_TRY(ParsedKesgScope inner, parse_scope(true, "subgrammar '" + name + "'"));
      KESTRUM_TRY_VOID(consume(Tok::Kind::Semi));
      scope.subgrammars.emplace_back(std::move(name),
                                     std::make_unique<ParsedKesgScope>(std::move(inner)));
    } else if (word == "extern") {
      ++pos_;
      const Tok next = take();
      if (next.kind == Tok::Kind::Ident && next.text == "token") {
        if (!is_v1_)
          return error_at_token(
              "extern token declarations require a leading 'kesg 1;' header", 1);
        KESTRUM_TRY(std::string name, expect_ident());
        KESTRUM_TRY_VOID(consume(Tok::Kind::Semi));
        scope.external_terminals.push_back(ParsedExternalTerminal{std::move(name), {}});
      } else if (next.kind == Tok::Kind::Ident && next.text == "grammar") {
        KESTRUM_TRY(std::string name, expect_ident());
        KESTRUM_TRY_VOID(consume(Tok::Kind::Semi));
        scope.subgrammars.emplace_back(std::move(name), nullptr);
      } else {
        return error_at_token(
            "expected 'token' or 'grammar' after 'extern', got " + next.debug_string(), 1);
      }
    } else if (word == "start" || word == "ignore") {
      ++pos_;
      KESTRUM_TRY(std::string name, expect_ident());
      KESTRUM_TRY_VOID(consume(Tok::Kind::Semi));
      if (word == "start") {
        if (has_start)
          return error_at_token(label + " has more than one 'start' declaration", 1);
        has_start = true;
        scope.start = std::move(name);
      } else {
        if (scope.ignore)
          return error_at_token(label + " has more than one 'ignore' declaration", 1);
        scope.ignore = std::move(name);
      }
    } else if (word == "pragma" && is_v1_) {
      ++pos_;
      KESTRUM_TRY(std::string ns, expect_ident());
      if (ns != "kestrum")
        return error_at_token("unsupported KESG v1 pragma namespace " + debug_quote(ns), 1);
      KESTRUM_TRY_VOID(consume(Tok::Kind::LBrace));
      while (!next_is(Tok::Kind::RBrace)) {
        const Tok item = take();
        if (!(item.kind == Tok::Kind::Ident && item.text == "lexer"))
          return error_at_token("unexpected token " + item.debug_string() + " in pragma kestrum",
                                1);
        KESTRUM_TRY_VOID(parse_lexer_group(scope));
      }
      KESTRUM_TRY_VOID(consume(Tok::Kind::RBrace));
    } else if (word == "lexer") {
      if (is_v1_)
        return error_at_token("KESG v1 lexer groups must be inside 'pragma kestrum { ... }'");
      ++pos_;
      KESTRUM_TRY_VOID(parse_lexer_group(scope));
    } else if (word == "fa" || word == "nfa") {
      if (is_v1_)
        return error_at_token(
            "KESG v1 FA syntax is a declaration body, for example 'nt name = fa { ... };'");
      ++pos_;
      KESTRUM_TRY(std::string name, expect_ident());
      KESTRUM_TRY_VOID(consume_decl_eq());
      KESTRUM_TRY(ExprNFA body, parse_legacy_expr_nfa_body(false));
      KESTRUM_TRY_VOID(consume(Tok::Kind::Semi));
      scope.rules.push_back(
          NamedRule{std::move(name), GrammarExpr::expr_nfa(std::move(body)), false, false});
    } else {
      return error_at_token("unexpected keyword '" + word + "' in " + label);
    }
  }
  if (!has_start)
    return error_at_token(label + " has no 'start' declaration", nested ? 1 : 0);
  return scope;
}

Result<NamedRule> KesgParser::parse_rule(bool is_terminal, bool is_internal) {
  KESTRUM_TRY(std::string name, expect_ident());
  KESTRUM_TRY_VOID(consume_decl_eq());
  // Regex literals are a terminal-only construct.
  const bool allow_regex = is_terminal;
  GrammarExpr body;
  if (is_v1_) {
    if (next_is_ident("fa")) {
      ++pos_;
      KESTRUM_TRY(ExprNFA nfa, parse_v1_expr_nfa_body(allow_regex));
      body = GrammarExpr::expr_nfa(std::move(nfa));
    } else if (next_starts_atom()) {
      KESTRUM_TRY(body, parse_nt_expr(allow_regex));
    } else {
      return error_at_token("KESG v1 declaration bodies cannot be empty; use 'eps' explicitly");
    }
  } else {
    // The legacy form has no body keyword: `fa {` starts an automaton only
    // when what follows the brace looks like an automaton statement.
    bool automaton = false;
    if (next_is_ident("fa") && next_is(Tok::Kind::LBrace, 1)) {
      const Tok& t2 = peek(2);
      const Tok::Kind k3 = peek(3).kind;
      automaton = t2.kind == Tok::Kind::RBrace ||
                  (t2.kind == Tok::Kind::Ident && (t2.text == "accept" || t2.text == "start")) ||
                  ((t2.kind == Tok::Kind::Ident || t2.kind == Tok::Kind::Int) &&
                   (k3 == Tok::Kind::Dashes || k3 == Tok::Kind::Arrow));
    }
    if (automaton) {
      ++pos_;
      KESTRUM_TRY(ExprNFA nfa, parse_legacy_expr_nfa_body(allow_regex));
      body = GrammarExpr::expr_nfa(std::move(nfa));
    } else {
      KESTRUM_TRY(body, parse_nt_expr(allow_regex));
    }
  }
  KESTRUM_TRY_VOID(consume(Tok::Kind::Semi));
  return NamedRule{std::move(name), std::move(body), is_terminal, is_internal};
}

Result<void> KesgParser::parse_lexer_group(ParsedKesgScope& scope) {
  const Tok kw = take();
  if (!(kw.kind == Tok::Kind::Ident && kw.text == "group"))
    return error_at_token("expected 'group' after 'lexer', got " + kw.debug_string(), 1);
  KESTRUM_TRY(std::string group, expect_ident());
  KESTRUM_TRY_VOID(consume_decl_eq());
  while (true) {
    const Tok item = take();
    switch (item.kind) {
      case Tok::Kind::Ident:
        if (!scope.terminal_lexer_groups.emplace(item.text, group).second)
          return error_at_token(
              "terminal '" + item.text + "' is assigned to more than one lexer group", 1);
        break;
      case Tok::Kind::StringLit:
        if (!scope.literal_lexer_groups.emplace(item.text, group).second)
          return error_at_token("literal " + debug_quote(utf8_lossy(item.text)) +
                                    " is assigned to more than one lexer group",
                                1);
        break;
      case Tok::Kind::Star:
        if (scope.catch_all_lexer_group)
          return error_at_token("the catch-all '*' is assigned to more than one lexer group", 1);
        scope.catch_all_lexer_group = group;
        break;
      case Tok::Kind::At: {
        const Tok word = take();
        if (!(word.kind == Tok::Kind::Ident && word.text == "literals"))
          return error_at_token("expected 'literals' after '@', got " + word.debug_string(), 1);
        if (scope.literals_lexer_group)
          return error_at_token("'@literals' is assigned to more than one lexer group", 1);
        scope.literals_lexer_group = group;
        break;
      }
      default:
        return error_at_token(
            "expected terminal name, literal, or '*', got " + item.debug_string(), 1);
    }
    if (!next_is(Tok::Kind::Comma)) break;
    ++pos_;
  }
  return consume(Tok::Kind::Semi);
}

}  // namespace kestrum::grammar_front
