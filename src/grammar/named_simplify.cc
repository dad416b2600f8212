// Named expression simplification; see grammar/named_simplify.h.
#include "grammar/named_simplify.h"

#include <utility>
#include <vector>

namespace kestrum::grammar {
namespace {

using Q = Quantifier::Kind;

bool is_nothing(const GrammarExpr& x) {
  const auto* c = x.get_if<GrammarExpr::Choice>();
  return c != nullptr && c->alternatives.empty();
}
bool is_eps(const GrammarExpr& x) { return x.kind() == GrammarExpr::Kind::Eps; }

GrammarExpr nothing() { return GrammarExpr::choice({}); }

// The body of a Repeat with quantifier kind `k`, moved out; null otherwise.
GrammarExpr* repeat_body(GrammarExpr& x, Q k) {
  auto* r = x.get_if<GrammarExpr::Repeat>();
  return r != nullptr && r->quantifier.kind == k ? r->expr.get() : nullptr;
}

// The optional rule on an already simplified `s`.
GrammarExpr optional_of(GrammarExpr s) {
  if (is_nothing(s) || is_eps(s)) return GrammarExpr::eps();
  GrammarExpr* y = repeat_body(s, Q::ZeroOrMore);
  if (y == nullptr) y = repeat_body(s, Q::OneOrMore);
  if (y != nullptr) return GrammarExpr::repeat(std::move(*y), Quantifier::zero_or_more());
  if (repeat_body(s, Q::Optional) != nullptr) return s;
  return GrammarExpr::repeat(std::move(s), Quantifier::optional());
}

// `*` or `+` over an already simplified `s`.
GrammarExpr star_or_plus(GrammarExpr s, bool plus) {
  if (is_nothing(s)) return plus ? nothing() : GrammarExpr::eps();
  if (is_eps(s)) return GrammarExpr::eps();
  if (auto* r = s.get_if<GrammarExpr::Repeat>(); r != nullptr && r->quantifier.kind != Q::Range) {
    // (y?)+ = (y*)+ = y*, (y+)+ = y+, and under `*` always y*.
    const bool keep_plus = plus && r->quantifier.kind == Q::OneOrMore;
    return GrammarExpr::repeat(std::move(*r->expr),
                               keep_plus ? Quantifier::one_or_more() : Quantifier::zero_or_more());
  }
  return GrammarExpr::repeat(std::move(s),
                             plus ? Quantifier::one_or_more() : Quantifier::zero_or_more());
}

GrammarExpr range_of(GrammarExpr s, const Quantifier& q) {
  if (is_nothing(s)) return q.min == 0 ? GrammarExpr::eps() : nothing();
  if (q.max && q.min == 0 && *q.max == 1) return optional_of(std::move(s));
  if (q.max && q.min == 0 && *q.max == 0) return GrammarExpr::eps();
  if (q.max && q.min == 1 && *q.max == 1) return s;
  return GrammarExpr::repeat(std::move(s), q);
}

// The local rule of `x`, whose children are already simplified.
void apply(GrammarExpr& x) {
  switch (x.kind()) {
    case GrammarExpr::Kind::Sequence: {
      std::vector<GrammarExpr> out;
      for (GrammarExpr& e : x.get_if<GrammarExpr::Sequence>()->items) {
        if (auto* inner = e.get_if<GrammarExpr::Sequence>()) {
          for (GrammarExpr& i : inner->items) out.push_back(std::move(i));
        } else if (is_nothing(e)) {
          x = nothing();
          return;
        } else if (!is_eps(e)) {
          out.push_back(std::move(e));
        }
      }
      if (out.empty()) {
        x = GrammarExpr::eps();
      } else if (out.size() == 1) {
        x = std::move(out[0]);
      } else {
        x = GrammarExpr::sequence(std::move(out));
      }
      return;
    }
    case GrammarExpr::Kind::Choice: {
      std::vector<GrammarExpr> out;
      for (GrammarExpr& a : x.get_if<GrammarExpr::Choice>()->alternatives) {
        if (auto* inner = a.get_if<GrammarExpr::Choice>()) {
          for (GrammarExpr& i : inner->alternatives) out.push_back(std::move(i));
        } else {
          out.push_back(std::move(a));
        }
      }
      if (out.size() == 1) {
        x = std::move(out[0]);
      } else {
        x = GrammarExpr::choice(std::move(out));
      }
      return;
    }
    case GrammarExpr::Kind::Repeat: {
      auto* r = x.get_if<GrammarExpr::Repeat>();
      const Quantifier q = r->quantifier;
      GrammarExpr s = std::move(*r->expr);
      switch (q.kind) {
        case Q::Optional:
          x = optional_of(std::move(s));
          return;
        case Q::ZeroOrMore:
          x = star_or_plus(std::move(s), false);
          return;
        case Q::OneOrMore:
          x = star_or_plus(std::move(s), true);
          return;
        case Q::Range:
          x = range_of(std::move(s), q);
          return;
      }
      return;
    }
    default:
      return;
  }
}

// Post-order over the nodes the simplification looks into (Groups and
// leaves are not entered), children in order.
void simplify_in_place(GrammarExpr& root) {
  struct Item {
    GrammarExpr* x;
    bool children_done;
  };
  std::vector<Item> stack{{&root, false}};
  std::vector<GrammarExpr*> children;
  while (!stack.empty()) {
    Item it = stack.back();
    stack.pop_back();
    if (it.children_done) {
      apply(*it.x);
      continue;
    }
    stack.push_back({it.x, true});
    children.clear();
    std::visit(
        [&](auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, GrammarExpr::Sequence>) {
            for (auto& e : v.items) children.push_back(&e);
          } else if constexpr (std::is_same_v<T, GrammarExpr::Choice>) {
            for (auto& e : v.alternatives) children.push_back(&e);
          } else if constexpr (std::is_same_v<T, GrammarExpr::Exclude>) {
            children.push_back(v.expr.get());
            children.push_back(v.exclude.get());
          } else if constexpr (std::is_same_v<T, GrammarExpr::Intersect>) {
            children.push_back(v.expr.get());
            children.push_back(v.intersect.get());
          } else if constexpr (std::is_same_v<T, GrammarExpr::Repeat>) {
            children.push_back(v.expr.get());
          } else if constexpr (std::is_same_v<T, GrammarExpr::SeparatedSequence>) {
            for (auto& i : v.items) children.push_back(&i.expr);
            children.push_back(v.separator.get());
          } else if constexpr (std::is_same_v<T, GrammarExpr::ExprNFA>) {
            for (auto& s : v.nfa->symbols) children.push_back(&s);
          }
        },
        it.x->variant_mut());
    for (auto c = children.rbegin(); c != children.rend(); ++c) stack.push_back({*c, false});
  }
}

}  // namespace

GrammarExpr simplify_expr(GrammarExpr x) {
  simplify_in_place(x);
  return x;
}

GrammarExpr simplify_optional(GrammarExpr x) {
  simplify_in_place(x);
  return optional_of(std::move(x));
}

void simplify_named_grammar_expressions(NamedGrammar& grammar) {
  for (NamedRule& r : grammar.rules) simplify_in_place(r.expr);
}

}  // namespace kestrum::grammar
