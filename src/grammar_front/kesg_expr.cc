// KESG expressions and automaton bodies: the expression levels of
// KesgParser (alternation, exclusion/intersection, sequence, postfix, atom)
// and the two automaton-body syntaxes.
//
// Binding, loosest first: `|`; `-` (not nested: a - b - c subtracts the
// choice of b and c); `&`; juxtaposition; one postfix quantifier or `~`.
// Every nested expression passes through parse_nt_expr, whose depth guard
// bounds native recursion.
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "grammar_front/kesg_parse.h"
#include "lexer/regex_validate.h"

namespace kestrum::grammar_front {

bool KesgParser::next_starts_atom() const { return is_atom_start(peek().kind); }

bool KesgParser::next_is_quantifier() const {
  switch (peek().kind) {
    case Tok::Kind::LBrace:
    case Tok::Kind::Star:
    case Tok::Kind::Plus:
    case Tok::Kind::Quest:
      return true;
    default:
      return false;
  }
}

Result<GrammarExpr> KesgParser::parse_nt_expr(bool allow_regex) {
  KESTRUM_TRY_VOID(enter());
  struct Leave {
    KesgParser* p;
    ~Leave() { p->leave(); }
  } leave_guard{this};

  if (is_v1_ && !next_starts_atom())
    return error_at_token(
        "KESG v1 expressions cannot contain empty alternatives or groups; use 'eps' explicitly");
  std::vector<GrammarExpr> alternatives;
  while (true) {
    // The legacy form allows an empty alternative (the empty sequence).
    if (next_starts_atom()) {
      KESTRUM_TRY(GrammarExpr alt, parse_nt_exclude(allow_regex));
      alternatives.push_back(std::move(alt));
    } else {
      alternatives.push_back(GrammarExpr::sequence({}));
    }
    if (!next_is(Tok::Kind::Pipe)) break;
    ++pos_;
    if (is_v1_ && !next_starts_atom())
      return error_at_token(
          "KESG v1 expressions cannot contain empty alternatives; use 'eps' explicitly");
  }
  if (alternatives.size() == 1) return std::move(alternatives.front());
  return GrammarExpr::choice(std::move(alternatives));
}

Result<GrammarExpr> KesgParser::parse_nt_exclude(bool allow_regex) {
  KESTRUM_TRY(GrammarExpr base, parse_nt_seq(allow_regex));
  while (next_is(Tok::Kind::Amp)) {
    ++pos_;
    KESTRUM_TRY(GrammarExpr rhs, parse_nt_seq(allow_regex));
    base = GrammarExpr::intersect(std::move(base), std::move(rhs));
  }
  std::vector<GrammarExpr> subtrahends;
  while (next_is(Tok::Kind::Minus)) {
    ++pos_;
    GrammarExpr sub;
    if (next_is(Tok::Kind::LParen)) {
      // A parenthesised subtrahend stays a Group and takes no postfix or
      // `&`; whatever follows is left to the caller.
      ++pos_;
      KESTRUM_TRY(GrammarExpr inner, parse_nt_expr(allow_regex));
      KESTRUM_TRY_VOID(consume(Tok::Kind::RParen));
      sub = GrammarExpr::group(std::move(inner));
    } else {
      KESTRUM_TRY(sub, parse_nt_postfix(allow_regex));
      while (next_is(Tok::Kind::Amp)) {
        ++pos_;
        KESTRUM_TRY(GrammarExpr rhs, parse_nt_postfix(allow_regex));
        sub = GrammarExpr::intersect(std::move(sub), std::move(rhs));
      }
      if (next_starts_atom())
        return error_at_token("invalid syntax: RHS sequence subtraction must be parenthesized");
    }
    subtrahends.push_back(std::move(sub));
  }
  if (subtrahends.empty()) return base;
  if (subtrahends.size() == 1)
    return GrammarExpr::exclude(std::move(base), std::move(subtrahends.front()));
  return GrammarExpr::exclude(std::move(base), GrammarExpr::choice(std::move(subtrahends)));
}

Result<GrammarExpr> KesgParser::parse_nt_seq(bool allow_regex) {
  std::vector<GrammarExpr> items;
  while (next_starts_atom()) {
    KESTRUM_TRY(GrammarExpr item, parse_nt_postfix(allow_regex));
    items.push_back(std::move(item));
  }
  if (items.empty()) return error_at_token("expected at least one expression item");
  if (items.size() == 1) return std::move(items.front());
  return GrammarExpr::sequence(std::move(items));
}

Result<Quantifier> KesgParser::parse_quantifier() {
  const Tok t = take();
  switch (t.kind) {
    case Tok::Kind::Quest: return Quantifier::optional();
    case Tok::Kind::Star: return Quantifier::zero_or_more();
    case Tok::Kind::Plus: return Quantifier::one_or_more();
    case Tok::Kind::LBrace: {
      KESTRUM_TRY(uint64_t min, expect_int());
      std::optional<uint64_t> max = min;
      if (next_is(Tok::Kind::Comma)) {
        ++pos_;
        if (next_is(Tok::Kind::RBrace)) {
          max.reset();
        } else {
          KESTRUM_TRY(max, expect_int());
        }
      }
      KESTRUM_TRY_VOID(consume(Tok::Kind::RBrace));
      if (max && *max < min)
        return error_at_token("repetition upper bound " + std::to_string(*max) +
                                  " is smaller than lower bound " + std::to_string(min),
                              1);
      return Quantifier::range(min, max);
    }
    default:
      // Callers test next_is_quantifier() first.
      return error_at_token("expected quantifier, got " + t.debug_string(), 1);
  }
}

Result<std::optional<Quantifier>> KesgParser::parse_optional_quantifier() {
  if (!next_is_quantifier()) return std::optional<Quantifier>();
  KESTRUM_TRY(Quantifier q, parse_quantifier());
  return std::optional<Quantifier>(q);
}

Result<GrammarExpr> KesgParser::parse_separated_item(bool allow_regex) {
  if (next_is(Tok::Kind::LParen)) {
    ++pos_;
    KESTRUM_TRY(GrammarExpr inner, parse_nt_expr(allow_regex));
    KESTRUM_TRY_VOID(consume(Tok::Kind::RParen));
    return GrammarExpr::group(std::move(inner));
  }
  return parse_nt_atom(allow_regex);
}

Result<GrammarExpr> KesgParser::parse_nt_postfix(bool allow_regex) {
  KESTRUM_TRY(GrammarExpr atom, parse_nt_atom(allow_regex));
  if (next_is(Tok::Kind::Tilde)) {
    // `sep ~ ( items )`: the atom just read is the separator.
    ++pos_;
    bool allow_empty = true;
    if (next_is(Tok::Kind::Plus)) {
      ++pos_;
      allow_empty = false;
    }
    KESTRUM_TRY_VOID(consume(Tok::Kind::LParen));
    std::vector<GrammarExpr::SeparatedItem> items;
    do {
      KESTRUM_TRY(GrammarExpr item, parse_separated_item(allow_regex));
      KESTRUM_TRY(std::optional<Quantifier> q, parse_optional_quantifier());
      if (q && next_is_quantifier())
        return error_at_token(
            "only one postfix quantifier may bind to a separated-sequence item; use extra "
            "parentheses, e.g. `sep ~ ( (expr+)? )`, when the outer quantifier should bind "
            "to the separator");
      items.push_back(GrammarExpr::SeparatedItem{std::move(item), q});
    } while (next_starts_atom());
    KESTRUM_TRY_VOID(consume(Tok::Kind::RParen));
    if (next_is_quantifier())
      return error_at_token(
          "quantifiers cannot be applied directly to SeparatedSequence; wrap it in a named "
          "rule instead");
    return GrammarExpr::separated_sequence(std::move(items), std::move(atom), allow_empty);
  }
  if (next_is_quantifier()) {
    KESTRUM_TRY(Quantifier q, parse_quantifier());
    return GrammarExpr::repeat(std::move(atom), q);
  }
  return atom;
}

Result<GrammarExpr> KesgParser::parse_nt_atom(bool allow_regex) {
  const Tok& t = peek();
  switch (t.kind) {
    case Tok::Kind::Ident: {
      Tok tok = take();
      if (tok.text == "eps") return GrammarExpr::eps();
      return GrammarExpr::ref(std::move(tok.text));
    }
    case Tok::Kind::StringLit:
      return GrammarExpr::literal(take().text);
    case Tok::Kind::RegexLit: {
      Tok tok = take();
      if (!allow_regex)
        return error_at_token("raw regex literals are only allowed in terminal (`t`) rules", 1);
      if (is_v1_) {
        if (std::optional<std::string> problem = lexer::validate_regular_regex(tok.text))
          return error_at_token("invalid KESG v1 regex: " + *problem, 1);
      }
      return GrammarExpr::pattern(std::move(tok.text));
    }
    case Tok::Kind::CharClass: {
      Tok tok = take();
      const bool negated = !tok.text.empty() && tok.text.front() == '^';
      std::string body = negated ? tok.text.substr(1) : std::move(tok.text);
      return GrammarExpr::char_class(std::move(body), negated, tok.utf8);
    }
    case Tok::Kind::LParen: {
      // Parentheses around an atom leave no Group node.
      ++pos_;
      KESTRUM_TRY(GrammarExpr inner, parse_nt_expr(allow_regex));
      KESTRUM_TRY_VOID(consume(Tok::Kind::RParen));
      return inner;
    }
    case Tok::Kind::At: {
      if (is_v1_)
        return error_at_token(
            "KESG v1 does not expose numeric @token(id) syntax; declare 'extern token NAME;' "
            "and bind it by name");
      ++pos_;
      const Tok word = take();
      if (!(word.kind == Tok::Kind::Ident && word.text == "token"))
        return error_at_token(
            "expected 'token' after '@' in expression, got " + word.debug_string(), 1);
      KESTRUM_TRY_VOID(consume(Tok::Kind::LParen));
      KESTRUM_TRY(uint64_t id, expect_int());
      KESTRUM_TRY_VOID(consume(Tok::Kind::RParen));
      if (id > std::numeric_limits<uint32_t>::max())
        return error_at_token("special LLM token id does not fit in u32", 2);
      return GrammarExpr::special_token(static_cast<uint32_t>(id));
    }
    case Tok::Kind::Dot:
      ++pos_;
      return GrammarExpr::any_byte();
    default:
      return error_at_token("unexpected token " + t.debug_string() + " in NT expression");
  }
}

namespace {

// The working state of one automaton body: states are numbered in order of
// first mention; names and integers never share a state (distinct key
// prefixes), and 1 and 01 are one state.
class BodyStates {
 public:
  BodyStates() {
    // Bodies start with no state and no start state.
    builder_.nfa().states.clear();
    builder_.nfa().start_states.clear();
  }

  ExprNfaBuilder& builder() { return builder_; }

  uint32_t state_for(const Tok& t) {
    std::string key;
    std::string display;
    if (t.kind == Tok::Kind::Ident) {
      key = "n:" + t.text;
      display = t.text;
    } else {
      display = std::to_string(t.value);
      key = "i:" + display;
    }
    auto [it, inserted] = ids_.try_emplace(std::move(key), 0);
    if (inserted) {
      it->second = builder_.add_state();
      names_.push_back(std::move(display));
    }
    return it->second;
  }

  // Empties the start list (a later start statement replaces earlier ones).
  void clear_starts() {
    builder_.nfa().start_states.clear();
    start_set_.clear();
  }
  void add_start(uint32_t s) {
    if (start_set_.insert(s).second) builder_.nfa().start_states.push_back(s);
  }
  bool has_start() const { return !builder_.nfa().start_states.empty(); }
  void mark_accepting(uint32_t s) { builder_.nfa().states[s].is_accepting = true; }
  bool has_accepting() const {
    for (const fa::NFAState& st : builder_.nfa().states)
      if (st.is_accepting) return true;
    return false;
  }

  ExprNFA finish() && {
    std::vector<std::string> names = std::move(names_);
    return std::move(builder_).build().with_state_names(std::move(names));
  }

 private:
  ExprNfaBuilder builder_;
  absl::flat_hash_map<std::string, uint32_t> ids_;
  std::vector<std::string> names_;
  absl::flat_hash_set<uint32_t> start_set_;
};

}  // namespace

Result<ExprNFA> KesgParser::parse_v1_expr_nfa_body(bool allow_regex) {
  KESTRUM_TRY_VOID(consume(Tok::Kind::LBrace));
  BodyStates body;
  auto state = [&]() -> Result<uint32_t> {
    const Tok t = take();
    if (t.kind != Tok::Kind::Ident && t.kind != Tok::Kind::Int)
      return error_at_token("expected FA state name or integer, got " + t.debug_string(), 1);
    return body.state_for(t);
  };
  while (!next_is(Tok::Kind::RBrace)) {
    const Tok& t = peek();
    const bool arrow_next = next_is(Tok::Kind::ThinArrow, 1);
    if (t.kind == Tok::Kind::Ident && t.text == "accept" && !arrow_next) {
      ++pos_;
      if (next_is(Tok::Kind::Semi))
        return error_at_token("KESG v1 FA must declare at least one accept state");
      while (true) {
        KESTRUM_TRY(uint32_t s, state());
        body.mark_accepting(s);
        if (!next_is(Tok::Kind::Comma)) break;
        ++pos_;
      }
      KESTRUM_TRY_VOID(consume(Tok::Kind::Semi));
    } else if (t.kind == Tok::Kind::Ident && t.text == "start" && !arrow_next) {
      ++pos_;
      body.clear_starts();
      while (true) {
        KESTRUM_TRY(uint32_t s, state());
        body.add_start(s);
        if (!next_is(Tok::Kind::Comma)) break;
        ++pos_;
      }
      KESTRUM_TRY_VOID(consume(Tok::Kind::Semi));
    } else if (t.kind == Tok::Kind::Ident || t.kind == Tok::Kind::Int) {
      KESTRUM_TRY(uint32_t src, state());
      KESTRUM_TRY_VOID(consume(Tok::Kind::ThinArrow));
      KESTRUM_TRY(uint32_t dst, state());
      KESTRUM_TRY_VOID(consume(Tok::Kind::Colon));
      if (!next_starts_atom())
        return error_at_token("KESG v1 FA edge expression cannot be empty; use 'eps'");
      KESTRUM_TRY(GrammarExpr e, parse_nt_expr(allow_regex));
      if (e.kind() == GrammarExpr::Kind::Eps) {
        body.builder().add_epsilon(src, dst);
      } else {
        body.builder().add_transition(src, std::move(e), dst);
      }
      KESTRUM_TRY_VOID(consume(Tok::Kind::Semi));
    } else if (t.kind == Tok::Kind::Eof) {
      return error_at_token("unterminated KESG v1 FA body");
    } else {
      return error_at_token("unexpected token " + t.debug_string() + " in KESG v1 FA body");
    }
  }
  ++pos_;  // `}`
  if (!body.has_start()) return error_at_token("FA definition has no start state", 1);
  if (!body.has_accepting()) return error_at_token("FA definition has no accept state", 1);
  return std::move(body).finish();
}

Result<ExprNFA> KesgParser::parse_legacy_expr_nfa_body(bool allow_regex) {
  KESTRUM_TRY_VOID(consume(Tok::Kind::LBrace));
  BodyStates body;
  auto state = [&]() -> Result<uint32_t> {
    const Tok t = take();
    if (t.kind != Tok::Kind::Ident && t.kind != Tok::Kind::Int)
      return error_at_token("expected FA state name or integer, got " + t.debug_string(), 1);
    return body.state_for(t);
  };
  while (!next_is(Tok::Kind::RBrace)) {
    const Tok& t = peek();
    const bool arrow_next = next_is(Tok::Kind::Dashes, 1) || next_is(Tok::Kind::Arrow, 1);
    if (t.kind == Tok::Kind::Ident && t.text == "start" && !arrow_next) {
      ++pos_;
      body.clear_starts();
      while (true) {
        KESTRUM_TRY(uint32_t s, state());
        body.add_start(s);
        if (!next_is(Tok::Kind::Comma)) break;
        ++pos_;
      }
      KESTRUM_TRY_VOID(consume(Tok::Kind::Semi));
    } else if (t.kind == Tok::Kind::Ident && t.text == "accept" && !arrow_next) {
      ++pos_;
      // An empty accept statement is allowed in this form.
      if (!next_is(Tok::Kind::Semi)) {
        while (true) {
          KESTRUM_TRY(uint32_t s, state());
          body.mark_accepting(s);
          if (!next_is(Tok::Kind::Comma)) break;
          ++pos_;
        }
      }
      KESTRUM_TRY_VOID(consume(Tok::Kind::Semi));
    } else if (t.kind == Tok::Kind::Ident || t.kind == Tok::Kind::Int) {
      KESTRUM_TRY(uint32_t src, state());
      if (next_is(Tok::Kind::Dashes)) {
        ++pos_;
        if (next_is(Tok::Kind::Arrow))
          return error_at_token(
              "FA transition expression cannot be empty; use epsilon transition syntax");
        if (!next_starts_atom())
          return error_at_token("expected FA transition expression item before '-->', got " +
                                peek().debug_string());
        KESTRUM_TRY(GrammarExpr e, parse_nt_expr(allow_regex));
        if (e.kind() == GrammarExpr::Kind::Eps)
          return error_at_token(
              "an epsilon FA transition is written `source --> target`, not "
              "`source -- eps --> target`",
              1);
        KESTRUM_TRY_VOID(consume(Tok::Kind::Arrow));
        KESTRUM_TRY(uint32_t dst, state());
        body.builder().add_transition(src, std::move(e), dst);
        KESTRUM_TRY_VOID(consume(Tok::Kind::Semi));
      } else if (next_is(Tok::Kind::Arrow)) {
        ++pos_;
        KESTRUM_TRY(uint32_t dst, state());
        body.builder().add_epsilon(src, dst);
        KESTRUM_TRY_VOID(consume(Tok::Kind::Semi));
      } else {
        return error_at_token("expected '--' or '-->' after FA transition source, got " +
                              peek().debug_string());
      }
    } else {
      return error_at_token("unexpected token " + t.debug_string() + " in FA definition");
    }
  }
  ++pos_;  // `}`
  if (!body.has_start()) return error_at_token("FA definition has no start state", 1);
  return std::move(body).finish();
}

}  // namespace kestrum::grammar_front
