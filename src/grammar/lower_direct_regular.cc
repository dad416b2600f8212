// Direct-regular edges: one labelled edge p -> q of a direct-regular
// automaton body is expanded, by the structure of its label expression,
// into terminal edges, epsilon edges and new intermediate states between p
// and q (a Thompson-style construction over terminals). Entry:
// Lowerer::emit_direct_regular_expr. Duplicate targets are left to the
// caller, which sorts and deduplicates every state once all edges are in.
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "grammar/lower_symbols.h"

namespace kestrum::grammar {
namespace {

uint32_t add_state(std::vector<DirectRegularState>& states) {
  // Repetition counts come from grammar text: the automaton obeys the
  // same size budget as the flat rules.
  if (states.size() >= kMaxLoweredRules) {
    throw LoweringBudgetExceeded{absl::StrCat(
        "direct regular automaton exceeds the limit of ", kMaxLoweredRules, " states")};
  }
  states.emplace_back();
  return static_cast<uint32_t>(states.size() - 1);
}

void epsilon(std::vector<DirectRegularState>& states, uint32_t p, uint32_t q) {
  states[p].epsilons.push_back(q);
}

void terminal_edge(std::vector<DirectRegularState>& states, uint32_t p, uint32_t t,
                   uint32_t q) {
  states[p].transitions[t].push_back(q);
}

}  // namespace

Result<void> Lowerer::emit_direct_regular_expr(std::vector<DirectRegularState>& states,
                                               const GrammarExpr& x, uint32_t p,
                                               uint32_t q) {
  DepthGuard guard(*this);
  using K = GrammarExpr::Kind;
  switch (x.kind()) {
    case K::Group:
      return emit_direct_regular_expr(states, *x.get_if<GrammarExpr::Group>()->expr, p, q);
    case K::Sequence: {
      const auto& items = x.get_if<GrammarExpr::Sequence>()->items;
      if (items.empty()) {
        epsilon(states, p, q);
        return {};
      }
      uint32_t cur = p;
      for (size_t i = 0; i < items.size(); ++i) {
        const uint32_t target = i + 1 == items.size() ? q : add_state(states);
        KESTRUM_TRY_VOID(emit_direct_regular_expr(states, items[i], cur, target));
        cur = target;
      }
      return {};
    }
    case K::Choice:
      for (const GrammarExpr& a : x.get_if<GrammarExpr::Choice>()->alternatives) {
        KESTRUM_TRY_VOID(emit_direct_regular_expr(states, a, p, q));
      }
      return {};
    case K::Eps:
      epsilon(states, p, q);
      return {};
    case K::Repeat: {
      const auto* r = x.get_if<GrammarExpr::Repeat>();
      const GrammarExpr& c = *r->expr;
      switch (r->quantifier.kind) {
        case Quantifier::Kind::Optional:
          epsilon(states, p, q);
          return emit_direct_regular_expr(states, c, p, q);
        case Quantifier::Kind::ZeroOrMore: {
          epsilon(states, p, q);
          const uint32_t m = add_state(states);
          KESTRUM_TRY_VOID(emit_direct_regular_expr(states, c, p, m));
          epsilon(states, m, p);
          return {};
        }
        case Quantifier::Kind::OneOrMore: {
          const uint32_t m = add_state(states);
          KESTRUM_TRY_VOID(emit_direct_regular_expr(states, c, p, m));
          epsilon(states, m, p);
          epsilon(states, m, q);
          return {};
        }
        case Quantifier::Kind::Range:
          break;
      }
      const uint64_t min = r->quantifier.min;
      const std::optional<uint64_t> max = r->quantifier.max;
      uint32_t cur = p;
      for (uint64_t i = 1; i <= min; ++i) {
        const bool last_exact = i == min && max && *max == min;
        const uint32_t target = last_exact ? q : add_state(states);
        KESTRUM_TRY_VOID(emit_direct_regular_expr(states, c, cur, target));
        cur = target;
      }
      if (!max) {
        epsilon(states, cur, q);
        const uint32_t m = add_state(states);
        KESTRUM_TRY_VOID(emit_direct_regular_expr(states, c, cur, m));
        epsilon(states, m, cur);
        return {};
      }
      if (min == 0 && *max == 0) {
        epsilon(states, p, q);
        return {};
      }
      if (*max > min) {
        for (uint64_t i = min; i < *max; ++i) {
          epsilon(states, cur, q);
          const uint32_t target = i + 1 == *max ? q : add_state(states);
          KESTRUM_TRY_VOID(emit_direct_regular_expr(states, c, cur, target));
          cur = target;
        }
      }
      // A maximum below the minimum leaves no path to q: nothing matches.
      if (*max == min && cur != q) epsilon(states, cur, q);
      return {};
    }
    case K::SeparatedSequence:
    case K::ExprNFA:
      return lowering_error("unsupported nested expression in direct regular edge");
    case K::Ref: {
      const std::string& name = x.get_if<GrammarExpr::Ref>()->name;
      auto term = rule_is_terminal.find(name);
      if (term == rule_is_terminal.end() || !term->second) {
        return lowering_error(
            absl::StrCat("direct regular edge references nonterminal rule ", name));
      }
      uint32_t t = 0;
      if (auto bound = terminal_name_ids.find(name); bound != terminal_name_ids.end()) {
        t = bound->second;
      } else if (auto body = rule_exprs.find(name); body != rule_exprs.end()) {
        // Registered before its own rule is lowered: equal expressions share
        // one terminal, so the rule later receives this same id.
        KESTRUM_TRY(lexer::Expr e, resolve_terminal_expr(&name, *body->second));
        t = register_terminal_expr(name, std::move(e));
      } else {
        return lowering_error(
            absl::StrCat("direct regular edge references unknown terminal rule ", name));
      }
      terminal_edge(states, p, t, q);
      return {};
    }
    default: {
      KESTRUM_TRY(Symbol s, lower_expr_terminalish(x));
      if (s.is_nonterminal()) {
        return lowering_error(absl::StrCat(
            "direct regular edge unexpectedly lowered to nonterminal ", s.id));
      }
      terminal_edge(states, p, s.id, q);
      return {};
    }
  }
}

}  // namespace kestrum::grammar
