// KESG parser: token list (grammar_front/kesg_lex.h) -> tree of parsed scopes.
//
// A KESG text is either KESG v1 (it begins with the header `kesg 1;`,
// declarations use `=`) or the legacy form (no header, declarations use
// `::=`, some older constructs accepted). The parser is recursive descent
// over the whole token list with unbounded lookahead. It checks syntax only
// and the few declaration rules below; names, kinds and cross-scope rules
// are checked by scope lowering (grammar_front/kesg_scope.h).
//
// KesgParser is the token cursor plus the declaration parser (this file's
// .cc) and the expression and automaton-body parser (kesg_expr.cc). The
// entry is parse_kesg_scope(); the KESG entry points (grammar_front/kesg.h) call
// it.
//
// Untrusted input: nesting of expressions and subgrammar scopes is bounded
// by kMaxKesgNestingDepth, beyond which the parse fails with a grammar
// error, so no text can exhaust the native stack. Syntax error texts are
// fixed and carry no position.
//
// Plain values; one parser per parse, on the caller's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "grammar/expr_nfa.h"
#include "grammar/grammar_expr.h"
#include "grammar_front/kesg_lex.h"
#include "grammar_front/front_model.h"

namespace kestrum::grammar_front {

// Nested expressions (parentheses, subtrahends, separated items) and nested
// subgrammar scopes a text may open before the parse is refused.
inline constexpr uint32_t kMaxKesgNestingDepth = 500;

// `extern token NAME;`: a terminal bound later to exact model token ids.
struct ParsedExternalTerminal {
  std::string name;
  // Left empty by the parser; filled when the terminal is bound.
  std::vector<uint32_t> token_ids;
};

struct ParsedKesgScope;

// `g NAME = { ... };` (inline, `scope` present) or `extern grammar NAME;`
// (no scope).
struct ParsedSubgrammar {
  std::string name;
  std::unique_ptr<ParsedKesgScope> scope;

  ParsedSubgrammar() = default;
  ParsedSubgrammar(std::string n, std::unique_ptr<ParsedKesgScope> s);
  ParsedSubgrammar(const ParsedSubgrammar& o);
  ParsedSubgrammar& operator=(const ParsedSubgrammar& o);
  ParsedSubgrammar(ParsedSubgrammar&&) noexcept = default;
  ParsedSubgrammar& operator=(ParsedSubgrammar&&) noexcept = default;
  ~ParsedSubgrammar();
};

// One scope: the root or the body of an inline subgrammar. Every returned
// scope has a start name.
struct ParsedKesgScope {
  std::vector<NamedRule> rules;                        // source order
  std::vector<ParsedExternalTerminal> external_terminals;
  std::vector<ParsedSubgrammar> subgrammars;           // inline and extern, as written
  std::string start;
  std::optional<std::string> ignore;
  std::optional<std::string> catch_all_lexer_group;    // `*` item
  std::optional<std::string> literals_lexer_group;     // `@literals` item
  std::map<std::string, std::string> terminal_lexer_groups;
  std::map<std::string, std::string> literal_lexer_groups;  // raw literal bytes
};

class KesgParser {
 public:
  // Decides KESG v1 against the legacy form from the first tokens; a text
  // that starts `kesg N` but not `kesg 1;` is refused. `src` (optional) is
  // the text the tokens came from.
  static Result<KesgParser> create(std::vector<Tok> tokens,
                                   std::optional<std::string_view> src = std::nullopt);

  bool is_v1() const { return is_v1_; }

  // ---- Declarations (kesg_parse.cc).
  Result<ParsedKesgScope> parse_root_scope();
  Result<ParsedKesgScope> parse_scope(bool nested, const std::string& label);
  Result<NamedRule> parse_rule(bool is_terminal, bool is_internal);
  Result<void> parse_lexer_group(ParsedKesgScope& scope);

  // ---- Expressions and automaton bodies (kesg_expr.cc). `allow_regex`
  // admits /.../ literals (terminal rules only).
  Result<GrammarExpr> parse_nt_expr(bool allow_regex);
  Result<GrammarExpr> parse_nt_exclude(bool allow_regex);
  Result<GrammarExpr> parse_nt_seq(bool allow_regex);
  Result<GrammarExpr> parse_nt_postfix(bool allow_regex);
  Result<GrammarExpr> parse_nt_atom(bool allow_regex);
  Result<ExprNFA> parse_v1_expr_nfa_body(bool allow_regex);
  Result<ExprNFA> parse_legacy_expr_nfa_body(bool allow_regex);

  // ---- Token cursor.
  // The token `ahead` places after the read position; Eof past the end.
  const Tok& peek(size_t ahead = 0) const;
  // Takes the next token; fails with "expected {}, got {}" when it differs.
  Result<void> consume(const Tok& expected);
  Result<void> consume(Tok::Kind expected) { return consume(Tok::of(expected)); }
  Result<std::string> expect_ident();
  Result<uint64_t> expect_int();
  // `=` in v1, `::=` in the legacy form.
  Result<void> consume_decl_eq();

  // A grammar error about the token `back` places before the read position
  // (0: the next token, 1: the token just taken); the text has no position.
  Error error_at_token(std::string message, size_t back = 0) const;

 private:
  KesgParser(std::vector<Tok> tokens, std::optional<std::string_view> src, bool is_v1)
      : tokens_(std::move(tokens)), src_(src), is_v1_(is_v1) {}

  Tok take();
  bool next_is(Tok::Kind k, size_t ahead = 0) const { return peek(ahead).kind == k; }
  bool next_is_ident(std::string_view word, size_t ahead = 0) const {
    const Tok& t = peek(ahead);
    return t.kind == Tok::Kind::Ident && t.text == word;
  }
  bool next_starts_atom() const;
  bool next_is_quantifier() const;
  Result<Quantifier> parse_quantifier();
  Result<std::optional<Quantifier>> parse_optional_quantifier();
  Result<GrammarExpr> parse_separated_item(bool allow_regex);
  // Nesting guard: fails once kMaxKesgNestingDepth levels are open.
  Result<void> enter();
  void leave() { --depth_; }

  std::vector<Tok> tokens_;
  std::optional<std::string_view> src_;
  size_t pos_ = 0;
  bool is_v1_ = false;
  uint32_t depth_ = 0;
  Tok eof_ = Tok::of(Tok::Kind::Eof);
};

// Tokenizes and parses a whole KESG text into its root scope.
Result<ParsedKesgScope> parse_kesg_scope(std::string_view text);

// The token kinds that can start an atom: Ident, StringLit, RegexLit,
// CharClass, LParen, At, Dot.
bool is_atom_start(Tok::Kind kind);

}  // namespace kestrum::grammar_front
