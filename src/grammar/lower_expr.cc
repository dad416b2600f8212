// Nested expression lowering: `Lowerer::lower_expr` (a new or shared
// anonymous nonterminal for an expression) and `Lowerer::emit` (the
// productions of an expression under a given nonterminal), plus the
// shared-literal-choice subset and the separated-sequence shape setting.
#include "grammar/lower_expr.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "absl/hash/hash.h"
#include "absl/strings/str_cat.h"
#include "base/env.h"
#include "grammar/exact_subtraction.h"
#include "grammar/lower_repeat.h"
#include "grammar/lower_symbols.h"

namespace kestrum::grammar {
namespace {

const GrammarExpr& strip_groups(const GrammarExpr& x) {
  const GrammarExpr* p = &x;
  while (const auto* g = p->get_if<GrammarExpr::Group>()) p = g->expr.get();
  return *p;
}

// The bytes of a non-empty Literal, looking through Groups.
const std::string* literal_bytes(const GrammarExpr& x) {
  const auto* lit = strip_groups(x).get_if<GrammarExpr::Literal>();
  if (lit == nullptr || lit->bytes.empty()) return nullptr;
  return &lit->bytes;
}

bool is_structural(GrammarExpr::Kind k) {
  switch (k) {
    case GrammarExpr::Kind::Group:
    case GrammarExpr::Kind::Sequence:
    case GrammarExpr::Kind::Choice:
    case GrammarExpr::Kind::Exclude:
    case GrammarExpr::Kind::Intersect:
    case GrammarExpr::Kind::Repeat:
    case GrammarExpr::Kind::SeparatedSequence:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::vector<GrammarExpr> top_level_alternatives(const GrammarExpr& x) {
  const GrammarExpr& e = strip_groups(x);
  if (const auto* c = e.get_if<GrammarExpr::Choice>()) return c->alternatives;
  std::vector<GrammarExpr> out;
  out.push_back(e.clone());
  return out;
}

bool recursive_on_lhs(const GrammarExpr& x) {
  std::vector<const GrammarExpr*> stack{&x};
  while (!stack.empty()) {
    const GrammarExpr& e = strip_groups(*stack.back());
    stack.pop_back();
    if (const auto* r = e.get_if<GrammarExpr::Repeat>()) {
      switch (r->quantifier.kind) {
        case Quantifier::Kind::Optional:
          stack.push_back(r->expr.get());
          break;
        case Quantifier::Kind::ZeroOrMore:
        case Quantifier::Kind::OneOrMore:
          return true;
        case Quantifier::Kind::Range:
          if (!r->quantifier.max) return true;
          break;
      }
    } else if (const auto* c = e.get_if<GrammarExpr::Choice>()) {
      for (const GrammarExpr& a : c->alternatives) stack.push_back(&a);
    }
  }
  return false;
}

SeparatedSequenceShape comma_sep_shape() {
  std::optional<std::string> v = env_normalized("KESTRUM_ORDERED_OBJECT_SHAPE");
  if (!v) return SeparatedSequenceShape::Left;
  if (*v == "balanced") return SeparatedSequenceShape::Balanced;
  if (*v == "right" || *v == "factored") return SeparatedSequenceShape::Right;
  if (*v == "leftbalanced" || *v == "left-balanced" || *v == "left_balanced")
    return SeparatedSequenceShape::LeftBalanced;
  return SeparatedSequenceShape::Left;
}

Result<Symbol> Lowerer::lower_expr(const GrammarExpr& x) {
  DepthGuard guard(*this);
  const bool share = large_grammar && is_structural(x.kind());
  uint64_t h = 0;
  if (share) {
    h = GrammarExprHash{}(x);
    if (auto it = expr_symbols.find(h); it != expr_symbols.end()) {
      for (const auto& [e, sym] : it->second) {
        if (e == x) return sym;
      }
    }
  }
  const uint32_t n = new_anonymous_nonterminal();
  // A failure here is the user's grammar (e.g. an unknown rule referenced
  // deep inside a body), so it is reported as the grammar error it is.
  KESTRUM_TRY_VOID(emit(n, x));
  if (share) expr_symbols[h].emplace_back(x.clone(), Symbol::nonterminal(n));
  return Symbol::nonterminal(n);
}

Result<void> Lowerer::emit(uint32_t lhs, const GrammarExpr& x) {
  DepthGuard guard(*this);
  using K = GrammarExpr::Kind;
  switch (x.kind()) {
    case K::Group:
      return emit(lhs, *x.get_if<GrammarExpr::Group>()->expr);
    case K::Sequence: {
      std::vector<Symbol> rhs;
      for (const GrammarExpr& item : x.get_if<GrammarExpr::Sequence>()->items) {
        KESTRUM_TRY(Symbol s, lower_expr(item));
        rhs.push_back(s);
      }
      push_rule(lhs, std::move(rhs));
      return {};
    }
    case K::Choice: {
      const auto& alts = x.get_if<GrammarExpr::Choice>()->alternatives;
      std::vector<std::string> lits;
      for (const GrammarExpr& a : alts) {
        if (const std::string* b = literal_bytes(a)) lits.push_back(*b);
      }
      // One alternative among several: a repetition gets its own
      // nonterminal (see recursive_on_lhs).
      const bool shared_lhs = alts.size() > 1;
      auto emit_alternative = [&](const GrammarExpr& a) -> Result<void> {
        if (shared_lhs && recursive_on_lhs(a)) {
          KESTRUM_TRY(Symbol s, lower_expr(a));
          push_rule(lhs, {s});
          return {};
        }
        return emit(lhs, a);
      };
      if (lits.size() < kSharedLiteralChoiceMin) {
        for (const GrammarExpr& a : alts) KESTRUM_TRY_VOID(emit_alternative(a));
        return {};
      }
      uint32_t shared;
      if (auto it = shared_literal_choices.find(lits);
          it != shared_literal_choices.end()) {
        shared = it->second;
      } else {
        shared = new_anonymous_nonterminal();
        for (const std::string& b : lits) {
          push_rule(shared, {Symbol::terminal(literal_terminal_id(b))});
        }
        shared_literal_choices.emplace(std::move(lits), shared);
      }
      push_rule(lhs, {Symbol::nonterminal(shared)});
      for (const GrammarExpr& a : alts) {
        if (literal_bytes(a) == nullptr) KESTRUM_TRY_VOID(emit_alternative(a));
      }
      return {};
    }
    case K::Eps:
      push_rule(lhs, {});
      return {};
    case K::Repeat: {
      const auto* r = x.get_if<GrammarExpr::Repeat>();
      const GrammarExpr& child = *r->expr;
      switch (r->quantifier.kind) {
        case Quantifier::Kind::Optional:
          push_rule(lhs, {});
          return emit(lhs, child);
        case Quantifier::Kind::ZeroOrMore: {
          KESTRUM_TRY(Symbol s, lower_expr(child));
          push_rule(lhs, {});
          push_rule(lhs, repeat_rhs(lhs, s));
          return {};
        }
        case Quantifier::Kind::OneOrMore: {
          KESTRUM_TRY(Symbol s, lower_expr(child));
          push_rule(lhs, {s});
          push_rule(lhs, repeat_rhs(lhs, s));
          return {};
        }
        case Quantifier::Kind::Range:
          return emit_repeat_range(lhs, child, r->quantifier.min,
                                   r->quantifier.max);
      }
      break;
    }
    case K::SeparatedSequence: {
      const auto* s = x.get_if<GrammarExpr::SeparatedSequence>();
      const SeparatedSequenceShape shape = comma_sep_shape();
      if (s->items.empty()) {
        // No item: only the empty string, when the form allows it.
        if (s->allow_empty) push_rule(lhs, {});
        return {};
      }
      KESTRUM_TRY(auto result,
                  lower_separated_sequence_inner(s->items, *s->separator, shape));
      push_rule(lhs, {result.first});
      if (result.second && s->allow_empty) push_rule(lhs, {});
      return {};
    }
    case K::ExprNFA:
      return emit_expr_nfa(lhs, *x.get_if<GrammarExpr::ExprNFA>()->nfa);
    case K::Ref:
    case K::Exclude:
    case K::Intersect:
    case K::Literal:
    case K::SpecialToken:
    case K::CharClass:
    case K::Pattern:
    case K::LexerDfa:
    case K::AnyByte: {
      KESTRUM_TRY(SubtractionAnswer answer,
                  exact_nonterminal_subtraction_expr(x));
      if (answer.kind == SubtractionAnswer::Kind::Rewritten) {
        return emit(lhs, answer.rewritten);
      }
      KESTRUM_TRY(Symbol s, lower_expr_terminalish(x));
      push_rule(lhs, {s});
      return {};
    }
  }
  fail_internal_invariant("unknown GrammarExpr variant");
}

Result<SubtractionAnswer> Lowerer::exact_nonterminal_subtraction_expr(
    const GrammarExpr& x) {
  const auto* ex = x.get_if<GrammarExpr::Exclude>();
  if (ex == nullptr) return SubtractionAnswer{};
  const auto* ref = strip_groups(*ex->expr).get_if<GrammarExpr::Ref>();
  if (ref == nullptr) return SubtractionAnswer{};
  const std::string& n = ref->name;
  auto it = rule_is_terminal.find(n);
  if (it == rule_is_terminal.end() || it->second) return SubtractionAnswer{};
  auto body = rule_exprs.find(n);
  if (body == rule_exprs.end()) {
    return lowering_error(absl::StrCat(
        "unknown nonterminal referenced in exact alternative subtraction: ", n));
  }
  auto lookup = [this](const std::string& name) -> const GrammarExpr* {
    auto t = rule_is_terminal.find(name);
    if (t != rule_is_terminal.end() && t->second) return nullptr;
    auto b = rule_exprs.find(name);
    return b == rule_exprs.end() ? nullptr : b->second;
  };
  std::vector<GrammarExpr> alts = top_level_alternatives(*body->second);
  std::vector<GrammarExpr> canon;
  canon.reserve(alts.size());
  for (const GrammarExpr& a : alts) {
    KESTRUM_TRY(GrammarExpr c, canonical_exact_expr(a, lookup));
    canon.push_back(std::move(c));
  }
  KESTRUM_TRY(std::vector<GrammarExpr> removed, exact_subtraction_alternatives(n, *ex->exclude));
  for (const GrammarExpr& b : removed) {
    KESTRUM_TRY(GrammarExpr cb, canonical_exact_expr(b, lookup));
    // Each subtracted alternative removes at most one alternative.
    auto hit = std::find(canon.begin(), canon.end(), cb);
    if (hit == canon.end()) continue;
    const auto i = hit - canon.begin();
    canon.erase(hit);
    alts.erase(alts.begin() + i);
  }
  SubtractionAnswer answer;
  answer.kind = SubtractionAnswer::Kind::Rewritten;
  answer.rewritten = alts.size() == 1 ? std::move(alts[0]) : GrammarExpr::choice(std::move(alts));
  return answer;
}

Result<std::vector<GrammarExpr>> Lowerer::exact_subtraction_alternatives(
    const std::string& site, const GrammarExpr& x) {
  DepthGuard guard(*this);
  if (const auto* ref = x.get_if<GrammarExpr::Ref>()) {
    const std::string& m = ref->name;
    auto t = rule_is_terminal.find(m);
    if (t == rule_is_terminal.end() || t->second) {
      return lowering_error(absl::StrCat(site, " - ", m, " requires ", m,
                                         " to name a nonterminal rule"));
    }
    auto body = rule_exprs.find(m);
    if (body == rule_exprs.end()) {
      return lowering_error(
          absl::StrCat("unknown rule referenced in exact alternative subtraction: ", m));
    }
    return top_level_alternatives(*body->second);
  }
  // A reference inside a group stands for the rule as a whole.
  if (const auto* g = x.get_if<GrammarExpr::Group>()) return top_level_alternatives(*g->expr);
  if (const auto* c = x.get_if<GrammarExpr::Choice>()) {
    std::vector<GrammarExpr> out;
    for (const GrammarExpr& a : c->alternatives) {
      KESTRUM_TRY(std::vector<GrammarExpr> part, exact_subtraction_alternatives(site, a));
      for (GrammarExpr& p : part) out.push_back(std::move(p));
    }
    return out;
  }
  return top_level_alternatives(x);
}

}  // namespace kestrum::grammar
