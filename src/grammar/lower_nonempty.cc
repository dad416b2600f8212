// Non-empty lowering (the rules for L(e) without the empty string) and the
// separated-sequence lowering built on it.
#include "grammar/lower_nonempty.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "grammar/lower_expr.h"
#include "grammar/terminal_resolve.h"

namespace kestrum::grammar {
namespace {

const GrammarExpr& strip_groups(const GrammarExpr& x) {
  const GrammarExpr* p = &x;
  while (const auto* g = p->get_if<GrammarExpr::Group>()) p = g->expr.get();
  return *p;
}

// `x` without the empty string (x nullable).
lexer::Expr without_empty(lexer::Expr x) {
  return lexer::Expr::optimize(
      lexer::Expr::exclude(std::move(x), lexer::Expr::epsilon()));
}

bool item_required(const GrammarExpr::SeparatedItem& item) {
  if (!item.quantifier) return true;
  switch (item.quantifier->kind) {
    case Quantifier::Kind::OneOrMore:
      return true;
    case Quantifier::Kind::Range:
      return item.quantifier->min >= 1;
    default:
      return false;
  }
}

size_t split_point(std::span<const GrammarExpr::SeparatedItem> items,
                   SeparatedSequenceShape shape) {
  const size_t k = items.size();
  switch (shape) {
    case SeparatedSequenceShape::Balanced:
      return k / 2;
    case SeparatedSequenceShape::Left:
      return k - 1;
    case SeparatedSequenceShape::Right:
      return 1;
    case SeparatedSequenceShape::LeftBalanced:
      for (size_t i = 0; i < k; ++i) {
        if (!item_required(items[i])) return i == 0 ? k / 2 : i;
      }
      return k - 1;
  }
  return k / 2;
}

}  // namespace

Result<void> Lowerer::emit_nonnullable_expr(uint32_t lhs, const GrammarExpr& e) {
  DepthGuard guard(*this);
  using K = GrammarExpr::Kind;
  switch (e.kind()) {
    case K::Ref: {
      KESTRUM_TRY(Symbol s,
                  lower_nonnullable_named_rule(e.get_if<GrammarExpr::Ref>()->name));
      push_rule(lhs, {s});
      return {};
    }
    case K::Group:
      return emit_nonnullable_expr(lhs, *e.get_if<GrammarExpr::Group>()->expr);
    case K::Choice: {
      const auto& alts = e.get_if<GrammarExpr::Choice>()->alternatives;
      for (const GrammarExpr& a : alts)
        KESTRUM_TRY_VOID(emit_nonnullable_alternative(lhs, a, alts.size() > 1));
      return {};
    }
    case K::Eps:
      return {};
    case K::Sequence:
      return emit_nonnullable_sequence(lhs, e);
    case K::Exclude:
    case K::Intersect:
    case K::Literal:
    case K::SpecialToken:
    case K::CharClass:
    case K::Pattern:
    case K::AnyByte:
    case K::LexerDfa:
      return emit_nonnullable_leaf(lhs, e);
    case K::Repeat: {
      const auto* r = e.get_if<GrammarExpr::Repeat>();
      if (r->quantifier.kind == Quantifier::Kind::Optional) {
        return emit_nonnullable_expr(lhs, *r->expr);
      }
      return emit_nonnullable_repeat(lhs, e);
    }
    case K::SeparatedSequence:
      return emit_nonnullable_leaf(lhs, e);
    case K::ExprNFA:
      return emit_nonnullable_expr_nfa(lhs, e);
  }
  fail_internal_invariant("unknown GrammarExpr variant");
}

// Helpers of emit_nonnullable_expr kept out of line: their locals would
// otherwise enlarge every frame of the recursion through references.
Result<void> Lowerer::emit_nonnullable_sequence(uint32_t lhs, const GrammarExpr& e) {
  const auto& items = e.get_if<GrammarExpr::Sequence>()->items;
  const bool all_nullable = std::all_of(
      items.begin(), items.end(),
      [&](const GrammarExpr& x) { return expr_is_nullable(x); });
  if (!all_nullable) {
    std::vector<Symbol> rhs;
    for (const GrammarExpr& x : items) {
      KESTRUM_TRY(Symbol s, lower_expr_terminalish(x));
      rhs.push_back(s);
    }
    push_rule(lhs, std::move(rhs));
    return {};
  }
  // Every item may be empty: one rule per item that carries the
  // non-empty part, the others lowered as they are.
  for (size_t i = 0; i < items.size(); ++i) {
    KESTRUM_TRY(std::optional<Symbol> ni,
                lower_nonnullable_expr_symbol(items[i]));
    if (!ni) continue;
    std::vector<Symbol> rhs;
    for (size_t j = 0; j < items.size(); ++j) {
      if (j == i) {
        rhs.push_back(*ni);
        continue;
      }
      KESTRUM_TRY(Symbol s, lower_expr_terminalish(items[j]));
      rhs.push_back(s);
    }
    push_rule(lhs, std::move(rhs));
  }
  return {};
}

Result<void> Lowerer::emit_nonnullable_repeat(uint32_t lhs, const GrammarExpr& e) {
  const auto* r = e.get_if<GrammarExpr::Repeat>();
  const GrammarExpr& child = *r->expr;
  const Quantifier& q = r->quantifier;
  if (q.kind == Quantifier::Kind::Optional) {
    return emit_nonnullable_expr(lhs, child);
  }
  KESTRUM_TRY(std::optional<Symbol> n, lower_nonnullable_expr_symbol(child));
  if (!n) return {};
  if (q.kind != Quantifier::Kind::Range) {
    push_rule(lhs, {*n});
    push_rule(lhs, repeat_rhs(lhs, *n));
    return {};
  }
  if (expr_is_nullable(child)) {
    // Empty copies fill up to the minimum, so the non-empty strings
    // are 1..max non-empty copies (N+ without a maximum).
    if (!q.max) {
      push_rule(lhs, {*n});
      push_rule(lhs, repeat_rhs(lhs, *n));
    } else if (*q.max >= 1 && *q.max >= q.min) {
      push_rule(lhs, {Symbol::nonterminal(repeat_range_nonterminal(
                         *n, 1, *q.max, repeat_shape()))});
    }
    return {};
  }
  const uint64_t lo = std::max<uint64_t>(q.min, 1);
  if (q.max) {
    if (*q.max < lo) return {};
    push_rule(lhs, {Symbol::nonterminal(
                       repeat_range_nonterminal(*n, lo, *q.max, repeat_shape()))});
    return {};
  }
  return emit_repeat_range(lhs, child, lo, std::nullopt);
}

Result<void> Lowerer::emit_nonnullable_expr_nfa(uint32_t lhs, const GrammarExpr& e) {
  // Left-linear emission over the minimal DFA: P[q] derives the label
  // strings from the start to q, Q[q] the non-empty ones.
  const ExprNFA& nfa = *e.get_if<GrammarExpr::ExprNFA>()->nfa;
  const fa::DFA dfa = nfa.determinize_and_minimize();
  const size_t n = dfa.states.size();
  if (dfa.start_state >= n) {
    return lowering_error(absl::StrCat("ExprNFA start state ",
                                       dfa.start_state,
                                       " is out of range for ", n, " states"));
  }
  std::vector<uint32_t> p = expr_nfa_state_nonterminals(n);
  std::vector<uint32_t> qn = expr_nfa_state_nonterminals(n);
  push_rule(p[dfa.start_state], {});
  for (size_t q = 0; q < n; ++q) {
    for (const auto& [label, r] : dfa.states[q].transitions) {
      if (r >= n) {
        return lowering_error(absl::StrCat("ExprNFA transition from state ",
                                           q, " targets out-of-range state ",
                                           r));
      }
      if (label < 0 || static_cast<size_t>(label) >= nfa.symbols.size()) {
        return lowering_error(absl::StrCat("ExprNFA transition label ", label,
                                           " is not a valid symbol index"));
      }
      const GrammarExpr& a = nfa.symbols[static_cast<size_t>(label)];
      if (expr_is_nullable(a)) {
        KESTRUM_TRY(Symbol s, lower_expr_terminalish(a));
        push_rule(p[r], {Symbol::nonterminal(p[q]), s});
      }
      KESTRUM_TRY(std::optional<Symbol> ne, lower_nonnullable_expr_symbol(a));
      if (ne) push_rule(qn[r], {Symbol::nonterminal(p[q]), *ne});
      KESTRUM_TRY(Symbol s, lower_expr_terminalish(a));
      push_rule(qn[r], {Symbol::nonterminal(qn[q]), s});
    }
  }
  for (size_t f = 0; f < n; ++f) {
    if (dfa.states[f].is_accepting) {
      push_rule(lhs, {Symbol::nonterminal(qn[f])});
    }
  }
  return {};
}

Result<void> Lowerer::emit_nonnullable_leaf(uint32_t lhs, const GrammarExpr& e) {
  if (const auto* s = e.get_if<GrammarExpr::SeparatedSequence>()) {
    KESTRUM_TRY(auto result, lower_separated_sequence_inner(
                                 s->items, *s->separator, comma_sep_shape()));
    push_rule(lhs, {result.first});
    return {};
  }
  if (e.kind() == GrammarExpr::Kind::Exclude) {
    KESTRUM_TRY(SubtractionAnswer answer, exact_nonterminal_subtraction_expr(e));
    if (answer.kind == SubtractionAnswer::Kind::Rewritten) {
      return emit_nonnullable_expr(lhs, answer.rewritten);
    }
  }
  KESTRUM_TRY(std::optional<Symbol> t, nonnullable_terminal_symbol(e));
  if (t) push_rule(lhs, {*t});
  return {};
}

Result<void> Lowerer::emit_nonnullable_terminal_rule(uint32_t n, const std::string& name,
                                                    const GrammarExpr& body) {
  KESTRUM_TRY(lexer::Expr x, resolve_terminal_expr(&name, body));
  if (x.is_nullable()) x = without_empty(std::move(x));
  if (x.kind() != lexer::Expr::Kind::Epsilon) {
    push_rule(n, {Symbol::terminal(register_terminal_expr(
                     absl::StrCat("__nonnullable_ref_", name), std::move(x)))});
  }
  return {};
}

Result<void> Lowerer::emit_nonnullable_alternative(uint32_t lhs,
                                                  const GrammarExpr& a,
                                                  bool shared_lhs) {
  if (!shared_lhs || !recursive_on_lhs(a)) return emit_nonnullable_expr(lhs, a);
  KESTRUM_TRY(std::optional<Symbol> s, lower_nonnullable_expr_symbol(a));
  if (s) push_rule(lhs, {*s});
  return {};
}

std::vector<uint32_t> Lowerer::expr_nfa_state_nonterminals(size_t count) {
  // One block of consecutive ids; the anonymous count stays as it is.
  if (count > kMaxLoweredRules ||
      next_nonterminal_id > UINT32_MAX - static_cast<uint32_t>(count)) {
    throw LoweringBudgetExceeded{absl::StrCat(
        "grammar lowering exceeds the limit of ", kMaxLoweredRules,
        " generated nonterminals")};
  }
  std::vector<uint32_t> ids(count);
  for (size_t i = 0; i < count; ++i) ids[i] = next_nonterminal_id + static_cast<uint32_t>(i);
  next_nonterminal_id += static_cast<uint32_t>(count);
  return ids;
}

Result<std::optional<Symbol>> Lowerer::lower_nonnullable_expr_symbol(
    const GrammarExpr& e) {
  DepthGuard guard(*this);
  using K = GrammarExpr::Kind;
  switch (e.kind()) {
    case K::Ref: {
      KESTRUM_TRY(Symbol s,
                  lower_nonnullable_named_rule(e.get_if<GrammarExpr::Ref>()->name));
      return std::optional<Symbol>(s);
    }
    case K::Group:
      return lower_nonnullable_expr_symbol(*e.get_if<GrammarExpr::Group>()->expr);
    case K::Eps:
      return std::optional<Symbol>();
    case K::Exclude: {
      KESTRUM_TRY(SubtractionAnswer answer, exact_nonterminal_subtraction_expr(e));
      if (answer.kind == SubtractionAnswer::Kind::Rewritten) {
        return lower_nonnullable_expr_symbol(answer.rewritten);
      }
      return nonnullable_terminal_symbol(e);
    }
    case K::Intersect:
    case K::SpecialToken:
    case K::CharClass:
    case K::Pattern:
    case K::AnyByte:
    case K::Literal:
    case K::LexerDfa:
      return nonnullable_terminal_symbol(e);
    case K::Repeat: {
      const auto* r = e.get_if<GrammarExpr::Repeat>();
      if (r->quantifier.kind == Quantifier::Kind::Optional) {
        return lower_nonnullable_expr_symbol(*r->expr);
      }
      break;
    }
    default:
      break;
  }
  // Sequence, Choice, other repetitions, SeparatedSequence, ExprNFA: a new
  // nonterminal (possibly without rules when nothing non-empty is left).
  const uint32_t n = new_anonymous_nonterminal();
  KESTRUM_TRY_VOID(emit_nonnullable_expr(n, e));
  return std::optional<Symbol>(Symbol::nonterminal(n));
}

Result<std::optional<Symbol>> Lowerer::nonnullable_terminal_symbol(
    const GrammarExpr& e0) {
  const GrammarExpr& e = strip_groups(e0);
  using K = GrammarExpr::Kind;
  switch (e.kind()) {
    case K::Exclude:
    case K::Intersect:
    case K::CharClass:
    case K::Pattern:
    case K::AnyByte:
    // A ready byte automaton contributes its non-empty strings like any
    // other byte-level expression.
    case K::LexerDfa: {
      TerminalVisitingSet visiting;
      KESTRUM_TRY(lexer::Expr x, grammar_expr_to_expr(e, terminal_rule_exprs,
                                                      resolved_terminal_exprs,
                                                      visiting));
      if (x.is_nullable()) x = without_empty(std::move(x));
      if (x.kind() == lexer::Expr::Kind::Epsilon) return std::optional<Symbol>();
      return std::optional<Symbol>(Symbol::terminal(register_terminal_expr(
          absl::StrCat("__nonnullable_terminal_", anonymous_nonterminal_count),
          std::move(x))));
    }
    case K::Literal: {
      const std::string& bytes = e.get_if<GrammarExpr::Literal>()->bytes;
      if (bytes.empty()) return std::optional<Symbol>();
      return std::optional<Symbol>(Symbol::terminal(literal_terminal_id(bytes)));
    }
    case K::SpecialToken: {
      const uint32_t t = e.get_if<GrammarExpr::SpecialToken>()->token_id;
      return std::optional<Symbol>(Symbol::terminal(
          special_terminal_id(absl::StrCat("@token(", t, ")"), t)));
    }
    default:
      return std::optional<Symbol>();
  }
}

Result<Symbol> Lowerer::lower_nonnullable_named_rule(const std::string& name) {
  DepthGuard guard(*this);
  if (auto it = nonempty_rule_memo.find(name); it != nonempty_rule_memo.end()) {
    return Symbol::nonterminal(it->second);
  }
  auto body = rule_exprs.find(name);
  if (body == rule_exprs.end()) {
    return lowering_error(
        absl::StrCat("unknown rule referenced from SeparatedSequence: ", name));
  }
  auto term = rule_is_terminal.find(name);
  const bool is_terminal = term != rule_is_terminal.end() && term->second;
  auto nullable = rule_nullable.find(name);
  const bool build = (nullable != rule_nullable.end() && nullable->second) ||
                     (is_terminal && internal_terminals.contains(name));
  if (!build) return Symbol::nonterminal(nonterminal_id(name));
  // Recorded first: recursive references to the rule resolve to N.
  const uint32_t n = new_anonymous_nonterminal();
  nonempty_rule_memo.emplace(name, n);
  if (is_terminal) {
    KESTRUM_TRY_VOID(emit_nonnullable_terminal_rule(n, name, *body->second));
    return Symbol::nonterminal(n);
  }
  // Every rule of that name contributes its alternatives.
  auto all = rule_bodies.find(name);
  if (all != rule_bodies.end()) {
    for (const GrammarExpr* b : all->second) {
      KESTRUM_TRY_VOID(emit_nonnullable_alternative(n, *b, all->second.size() > 1));
    }
  } else {
    KESTRUM_TRY_VOID(emit_nonnullable_expr(n, *body->second));
  }
  return Symbol::nonterminal(n);
}

Result<std::optional<Symbol>>
Lowerer::lower_sepseq_repetition_item_nonempty_symbol(
    const GrammarExpr& x, const GrammarExpr& sep, uint64_t lo,
    std::optional<uint64_t> max) {
  KESTRUM_TRY(std::optional<Symbol> n, lower_nonnullable_expr_symbol(x));
  if (!n) return std::optional<Symbol>();
  KESTRUM_TRY(Symbol s, lower_expr_terminalish(sep));
  // T: one separator followed by one occurrence.
  const uint32_t t = new_anonymous_nonterminal();
  push_rule(t, {s, *n});
  const Symbol ts = Symbol::nonterminal(t);
  const RepeatTreeShape shape = repeat_shape();
  if (max && *max < lo) return std::optional<Symbol>();
  Symbol head = *n;
  if (lo > 1) {
    const uint32_t h = new_anonymous_nonterminal();
    const uint32_t e = repeat_exact_nonterminal(ts, lo - 1, shape);
    push_rule(h, {*n, Symbol::nonterminal(e)});
    head = Symbol::nonterminal(h);
  }
  if (max) {
    if (*max == lo) return std::optional<Symbol>(head);
    const uint32_t r = repeat_range_nonterminal(ts, 0, *max - lo, shape);
    const uint32_t z = new_anonymous_nonterminal();
    push_rule(z, {head, Symbol::nonterminal(r)});
    return std::optional<Symbol>(Symbol::nonterminal(z));
  }
  const uint32_t l = new_anonymous_nonterminal();
  push_rule(l, {});
  push_rule(l, repeat_rhs(l, ts));
  const uint32_t z = new_anonymous_nonterminal();
  push_rule(z, {head, Symbol::nonterminal(l)});
  return std::optional<Symbol>(Symbol::nonterminal(z));
}

Result<std::pair<Symbol, bool>> Lowerer::lower_separated_sequence_inner(
    std::span<const GrammarExpr::SeparatedItem> items, const GrammarExpr& sep,
    SeparatedSequenceShape shape) {
  // One item: its non-empty symbol (a symbol deriving nothing when it has
  // no non-empty string, so it can only be absent) and whether it may be
  // absent.
  auto single = [&](const GrammarExpr::SeparatedItem& item)
      -> Result<std::pair<Symbol, bool>> {
    std::optional<Symbol> sym;
    bool may_be_empty;
    const std::optional<Quantifier>& q = item.quantifier;
    if (!q || q->kind == Quantifier::Kind::Optional) {
      KESTRUM_TRY(sym, lower_nonnullable_expr_symbol(item.expr));
    } else if (q->kind == Quantifier::Kind::Range) {
      KESTRUM_TRY(sym, lower_sepseq_repetition_item_nonempty_symbol(
                           item.expr, sep, std::max<uint64_t>(q->min, 1), q->max));
    } else {
      KESTRUM_TRY(sym, lower_sepseq_repetition_item_nonempty_symbol(
                           item.expr, sep, 1, std::nullopt));
    }
    if (q && q->allows_zero()) {
      may_be_empty = true;
    } else {
      may_be_empty = expr_is_nullable(item.expr);
    }
    if (!sym) sym = Symbol::nonterminal(new_anonymous_nonterminal());
    return std::pair{*sym, may_be_empty};
  };
  if (items.empty()) {
    // Nothing but the empty string: a symbol deriving nothing.
    return std::pair{Symbol::nonterminal(new_anonymous_nonterminal()), true};
  }
  // Explicit-stack form of the binary split (the Left and Right shapes
  // split one item off, so the depth would follow the item count).
  struct Frame {
    size_t lo, hi, mid;
    Symbol sep_symbol;
    bool have_left;
    std::pair<Symbol, bool> left;
  };
  std::vector<Frame> stack;
  size_t clo = 0, chi = items.size();
  std::pair<Symbol, bool> ret;
  bool calling = true;
  for (;;) {
    if (calling) {
      if (chi - clo == 1) {
        KESTRUM_TRY(ret, single(items[clo]));
        calling = false;
        continue;
      }
      const size_t e = clo + split_point(items.subspan(clo, chi - clo), shape);
      KESTRUM_TRY(Symbol s, lower_expr_terminalish(sep));
      stack.push_back(Frame{clo, chi, e, s, false, {}});
      chi = e;
      continue;
    }
    if (stack.empty()) return ret;
    Frame& f = stack.back();
    if (!f.have_left) {
      f.have_left = true;
      f.left = ret;
      clo = f.mid;
      chi = f.hi;
      calling = true;
      continue;
    }
    const auto [l_sym, l_empty] = f.left;
    const auto [r_sym, r_empty] = ret;
    const uint32_t m = new_anonymous_nonterminal();
    push_rule(m, {l_sym, f.sep_symbol, r_sym});
    if (r_empty) push_rule(m, {l_sym});
    if (l_empty) push_rule(m, {r_sym});
    ret = {Symbol::nonterminal(m), l_empty && r_empty};
    stack.pop_back();
  }
}

}  // namespace kestrum::grammar
