// Lowering driver: validation, setup, rule lowering and finishing of one
// NamedGrammar -> GrammarDef lowering. Entry points `lower` and
// `lower_with_resolved_terminal_exprs`; the rest is private.
#include "grammar/lower.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/strings/str_cat.h"
#include "base/diag.h"
#include "base/env.h"
#include "grammar/lower_expr.h"
#include "grammar/lower_finish.h"
#include "grammar/lower_symbols.h"
#include "grammar/lowering_support.h"
#include "grammar/terminal_resolve.h"

namespace kestrum::grammar {
namespace {

using Clock = std::chrono::steady_clock;

// Calls f(name) for every Ref anywhere in `root`, automaton symbols
// included. Explicit stack.
template <class F>
void for_each_ref(const GrammarExpr& root, F&& f) {
  std::vector<const GrammarExpr*> stack{&root};
  while (!stack.empty()) {
    const GrammarExpr* x = stack.back();
    stack.pop_back();
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, GrammarExpr::Ref>) {
            f(v.name);
          } else if constexpr (std::is_same_v<T, GrammarExpr::Group>) {
            stack.push_back(v.expr.get());
          } else if constexpr (std::is_same_v<T, GrammarExpr::Sequence>) {
            for (auto it = v.items.rbegin(); it != v.items.rend(); ++it)
              stack.push_back(&*it);
          } else if constexpr (std::is_same_v<T, GrammarExpr::Choice>) {
            for (auto it = v.alternatives.rbegin(); it != v.alternatives.rend(); ++it)
              stack.push_back(&*it);
          } else if constexpr (std::is_same_v<T, GrammarExpr::Exclude>) {
            stack.push_back(v.exclude.get());
            stack.push_back(v.expr.get());
          } else if constexpr (std::is_same_v<T, GrammarExpr::Intersect>) {
            stack.push_back(v.intersect.get());
            stack.push_back(v.expr.get());
          } else if constexpr (std::is_same_v<T, GrammarExpr::Repeat>) {
            stack.push_back(v.expr.get());
          } else if constexpr (std::is_same_v<T, GrammarExpr::SeparatedSequence>) {
            stack.push_back(v.separator.get());
            for (auto it = v.items.rbegin(); it != v.items.rend(); ++it)
              stack.push_back(&it->expr);
          } else if constexpr (std::is_same_v<T, GrammarExpr::ExprNFA>) {
            for (auto it = v.nfa->symbols.rbegin(); it != v.nfa->symbols.rend(); ++it)
              stack.push_back(&*it);
          }
        },
        x->variant());
  }
}

// An automaton body is accepted only as the whole body of a rule; nesting
// depth is bounded so that the recursive lowering steps stay within the
// stack (automaton symbols are checked for depth only).
Result<void> validate_rule_body(const NamedRule& rule) {
  struct Item {
    const GrammarExpr* x;
    uint32_t depth;
    bool in_symbols;
  };
  std::vector<Item> stack{{&rule.expr, 0, false}};
  while (!stack.empty()) {
    const Item it = stack.back();
    stack.pop_back();
    if (it.depth > kMaxLoweringExprDepth) {
      return lowering_error(absl::StrCat("grammar expression nesting exceeds ",
                                         kMaxLoweringExprDepth,
                                         " levels in rule ", rule.name));
    }
    // A repetition range whose maximum is below its minimum is a mistake
    // in the grammar; refusing it keeps every stage (nullability included)
    // from having to agree on what it would mean.
    auto check_range = [&](const Quantifier& q) -> bool {
      return q.kind != Quantifier::Kind::Range || !q.max || *q.max >= q.min;
    };
    const Quantifier* bad = nullptr;
    if (const auto* r = it.x->get_if<GrammarExpr::Repeat>()) {
      if (!check_range(r->quantifier)) bad = &r->quantifier;
    } else if (const auto* s = it.x->get_if<GrammarExpr::SeparatedSequence>()) {
      for (const auto& item : s->items)
        if (item.quantifier && !check_range(*item.quantifier)) bad = &*item.quantifier;
    }
    if (bad != nullptr) {
      return lowering_error(absl::StrCat("repetition range {", bad->min, ",", *bad->max,
                                         "} has its maximum below its minimum in rule ",
                                         rule.name));
    }
    const uint32_t d = it.depth + 1;
    auto push = [&](const GrammarExpr& c) { stack.push_back({&c, d, it.in_symbols}); };
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, GrammarExpr::Group>) {
            push(*v.expr);
          } else if constexpr (std::is_same_v<T, GrammarExpr::Sequence>) {
            for (const auto& c : v.items) push(c);
          } else if constexpr (std::is_same_v<T, GrammarExpr::Choice>) {
            for (const auto& c : v.alternatives) push(c);
          } else if constexpr (std::is_same_v<T, GrammarExpr::Exclude>) {
            push(*v.expr);
            push(*v.exclude);
          } else if constexpr (std::is_same_v<T, GrammarExpr::Intersect>) {
            push(*v.expr);
            push(*v.intersect);
          } else if constexpr (std::is_same_v<T, GrammarExpr::Repeat>) {
            push(*v.expr);
          } else if constexpr (std::is_same_v<T, GrammarExpr::SeparatedSequence>) {
            for (const auto& c : v.items) push(c.expr);
            push(*v.separator);
          } else if constexpr (std::is_same_v<T, GrammarExpr::ExprNFA>) {
            for (const auto& c : v.nfa->symbols) stack.push_back({&c, d, true});
          }
        },
        it.x->variant());
    if (it.x->kind() == GrammarExpr::Kind::ExprNFA && !it.in_symbols &&
        it.x != &rule.expr) {
      return lowering_error(absl::StrCat(
          "GrammarExpr::ExprNFA must be the complete expression of a named "
          "rule; found nested in ",
          rule.name));
    }
  }
  return {};
}

struct Profile {
  bool on = false;
  bool detail_setup = false;
  bool detail_rules = false;
  double validate_ms = 0, setup_ms = 0, rule_lowering_ms = 0, finish_ms = 0;
  double named_exprs_ms = 0, named_terminal_ms = 0, nullable_ms = 0,
         internal_names_ms = 0, named_ids_ms = 0, terminal_bodies_ms = 0,
         terminal_rule_ms = 0, expr_nfa_rule_ms = 0, other_rule_ms = 0,
         dedup_ms = 0;
  uint64_t expr_nfa_rules = 0, expr_nfa_states = 0, expr_nfa_transitions = 0;
};

// Least fixpoint of rule nullability. Equivalent to passes over the rules
// in order until a pass changes nothing, but only rules whose references
// changed since their last evaluation are evaluated again (in rule order
// within a pass), so chains of forward references cost no quadratic time.
void compute_rule_nullability(const NamedGrammar& g, Lowerer& l) {
  for (const NamedRule& r : g.rules) l.rule_nullable[r.name] = false;
  absl::flat_hash_map<std::string_view, std::vector<size_t>> dependents;
  for (size_t i = 0; i < g.rules.size(); ++i) {
    for_each_ref(g.rules[i].expr, [&](const std::string& name) {
      std::vector<size_t>& d = dependents[name];
      if (d.empty() || d.back() != i) d.push_back(i);
    });
  }
  std::set<size_t> dirty;
  for (size_t i = 0; i < g.rules.size(); ++i) dirty.insert(dirty.end(), i);
  size_t cursor = 0;
  while (!dirty.empty()) {
    auto it = dirty.lower_bound(cursor);
    if (it == dirty.end()) {
      cursor = 0;  // next pass
      continue;
    }
    const size_t i = *it;
    dirty.erase(it);
    cursor = i + 1;
    const NamedRule& r = g.rules[i];
    bool& slot = l.rule_nullable[r.name];
    if (slot || !grammar_expr_is_nullable(r.expr, l.rule_nullable)) continue;
    l.rule_nullable[r.name] = true;
    if (auto d = dependents.find(r.name); d != dependents.end()) {
      for (size_t j : d->second) dirty.insert(j);
    }
  }
}

Result<void> lower_terminal_rule(const NamedRule& rule, Lowerer& l,
                                 const absl::flat_hash_set<std::string>& refs) {
  if (const auto* sp = rule.expr.get_if<GrammarExpr::SpecialToken>()) {
    if (rule.is_internal) {
      return lowering_error(absl::StrCat(
          "internal terminal ", rule.name, " cannot be a special LLM token"));
    }
    const uint32_t n = l.nonterminal_id(rule.name);
    const uint32_t t = l.special_terminal_id(rule.name, sp->token_id);
    l.push_rule(n, {Symbol::terminal(t)});
    return {};
  }
  lexer::Expr e;
  if (auto it = l.resolved_terminal_exprs.find(rule.name);
      it != l.resolved_terminal_exprs.end()) {
    e = *it->second;
  } else {
    KESTRUM_TRY(e, l.resolve_terminal_expr(&rule.name, rule.expr));
    if (refs.contains(rule.name)) {
      l.resolved_terminal_exprs.emplace(rule.name,
                                        std::make_shared<const lexer::Expr>(e));
    }
  }
  // An internal terminal lives on only inside the bodies referencing it.
  if (rule.is_internal) return {};
  const uint32_t n = l.nonterminal_id(rule.name);
  const uint32_t t = l.register_terminal_expr(rule.name, std::move(e));
  l.push_rule(n, {Symbol::terminal(t)});
  return {};
}

Result<void> push_lowered_sequence(Lowerer& l, uint32_t lhs,
                                   const std::vector<GrammarExpr>& items) {
  std::vector<Symbol> rhs;
  rhs.reserve(items.size());
  for (const GrammarExpr& x : items) {
    KESTRUM_TRY(Symbol s, l.lower_expr_terminalish(x));
    rhs.push_back(s);
  }
  l.push_rule(lhs, std::move(rhs));
  return {};
}

Result<void> lower_nonterminal_rule(const NamedRule& rule, Lowerer& l,
                                   const fa::DFA* precomputed_dfa) {
  const uint32_t lhs = l.nonterminal_id(rule.name);
  const GrammarExpr& body = rule.expr;
  switch (body.kind()) {
    case GrammarExpr::Kind::Sequence:
      return push_lowered_sequence(l, lhs, body.get_if<GrammarExpr::Sequence>()->items);
    case GrammarExpr::Kind::Choice:
      for (const GrammarExpr& a : body.get_if<GrammarExpr::Choice>()->alternatives) {
        if (const auto* seq = a.get_if<GrammarExpr::Sequence>()) {
          KESTRUM_TRY_VOID(push_lowered_sequence(l, lhs, seq->items));
        } else {
          KESTRUM_TRY(Symbol s, l.lower_expr_terminalish(a));
          l.push_rule(lhs, {s});
        }
      }
      return {};
    case GrammarExpr::Kind::Repeat: {
      const auto* r = body.get_if<GrammarExpr::Repeat>();
      // A name with several rules has other productions: its repetition
      // must not recurse on the shared nonterminal.
      auto bodies = l.rule_bodies.find(rule.name);
      if (bodies != l.rule_bodies.end() && bodies->second.size() > 1 &&
          recursive_on_lhs(body)) {
        break;
      }
      switch (r->quantifier.kind) {
        case Quantifier::Kind::Optional: {
          l.push_rule(lhs, {});
          KESTRUM_TRY(Symbol s, l.lower_expr_terminalish(*r->expr));
          l.push_rule(lhs, {s});
          return {};
        }
        case Quantifier::Kind::ZeroOrMore: {
          KESTRUM_TRY(Symbol s, l.lower_expr_terminalish(*r->expr));
          l.push_rule(lhs, {});
          l.push_rule(lhs, Lowerer::repeat_rhs(lhs, s));
          return {};
        }
        case Quantifier::Kind::OneOrMore: {
          KESTRUM_TRY(Symbol s, l.lower_expr_terminalish(*r->expr));
          l.push_rule(lhs, {s});
          l.push_rule(lhs, Lowerer::repeat_rhs(lhs, s));
          return {};
        }
        case Quantifier::Kind::Range:
          return l.emit_repeat_range(lhs, *r->expr, r->quantifier.min,
                                     r->quantifier.max);
      }
      break;
    }
    case GrammarExpr::Kind::ExprNFA: {
      const ExprNFA& nfa = *body.get_if<GrammarExpr::ExprNFA>()->nfa;
      if (precomputed_dfa != nullptr) {
        return l.emit_expr_dfa_leftlinear(lhs, nfa, *precomputed_dfa);
      }
      return l.emit_expr_nfa(lhs, nfa);
    }
    case GrammarExpr::Kind::Group: {
      KESTRUM_TRY(Symbol s, l.lower_expr_terminalish(
                                *body.get_if<GrammarExpr::Group>()->expr));
      l.push_rule(lhs, {s});
      return {};
    }
    default:
      break;
  }
  KESTRUM_TRY(Symbol s, l.lower_expr_terminalish(body));
  l.push_rule(lhs, {s});
  return {};
}

void write_profile(const NamedGrammar& g, size_t generated_rules,
                   const Profile& p) {
  size_t terminal_rules = 0;
  for (const NamedRule& r : g.rules) terminal_rules += r.is_terminal;
  DiagLine(Channel::Profile, "grammar_ast_lower")
      .kv("named_rules", g.rules.size())
      .kv("terminals", terminal_rules)
      .kv("generated_rules", generated_rules)
      .ms("validate_ms", p.validate_ms)
      .ms("setup_ms", p.setup_ms)
      .ms("rule_lowering_ms", p.rule_lowering_ms)
      .ms("finish_ms", p.finish_ms)
      .emit();
  if (!p.detail_setup && !p.detail_rules) return;
  DiagLine(Channel::Profile, "grammar_ast_lower_detail")
      .ms("named_exprs_ms", p.named_exprs_ms)
      .ms("named_terminal_ms", p.named_terminal_ms)
      .ms("nullable_ms", p.nullable_ms)
      .ms("internal_names_ms", p.internal_names_ms)
      .ms("named_ids_ms", p.named_ids_ms)
      .ms("terminal_bodies_ms", p.terminal_bodies_ms)
      .ms("terminal_rule_ms", p.terminal_rule_ms)
      .ms("expr_nfa_rule_ms", p.expr_nfa_rule_ms)
      .ms("other_rule_ms", p.other_rule_ms)
      .ms("dedup_ms", p.dedup_ms)
      .kv("expr_nfa_rules", p.expr_nfa_rules)
      .kv("expr_nfa_states", p.expr_nfa_states)
      .kv("expr_nfa_transitions", p.expr_nfa_transitions)
      .emit();
}

Result<GrammarDef> lower_impl(const NamedGrammar& g,
                              std::map<std::string, lexer::Expr> resolved) {
  Profile prof;
  prof.on = env_present("KESTRUM_PROFILE_COMPILE") ||
            env_present("KESTRUM_PROFILE_COMPILE_SUMMARY");

  // 1. Validation.
  auto t0 = Clock::now();
  for (const NamedRule& r : g.rules) KESTRUM_TRY_VOID(validate_rule_body(r));
  prof.validate_ms = ms_since(t0);

  // 2. Setup.
  t0 = Clock::now();
  prof.detail_setup = env_present("KESTRUM_PROFILE_AST_LOWER_DETAIL");
  Lowerer l;
  size_t nodes = 0;
  for (const NamedRule& r : g.rules) {
    nodes += grammar_expr_node_count(r.expr);
    if (nodes >= kLargeGrammarNodes) break;
  }
  l.large_grammar = nodes >= kLargeGrammarNodes;
  for (auto& [name, e] : resolved) {
    l.resolved_terminal_exprs.insert_or_assign(
        name, std::make_shared<const lexer::Expr>(std::move(e)));
  }
  auto ts = Clock::now();
  for (const NamedRule& r : g.rules) {
    l.rule_exprs.insert_or_assign(r.name, &r.expr);
    l.rule_bodies[r.name].push_back(&r.expr);
  }
  prof.named_exprs_ms = ms_since(ts);
  ts = Clock::now();
  for (const NamedRule& r : g.rules) l.rule_is_terminal.insert_or_assign(r.name, r.is_terminal);
  prof.named_terminal_ms = ms_since(ts);
  ts = Clock::now();
  compute_rule_nullability(g, l);
  prof.nullable_ms = ms_since(ts);
  ts = Clock::now();
  for (const NamedRule& r : g.rules) {
    if (r.is_terminal && r.is_internal) l.internal_terminals.insert(r.name);
  }
  prof.internal_names_ms = ms_since(ts);
  ts = Clock::now();
  for (const NamedRule& r : g.rules) {
    if (!(r.is_terminal && r.is_internal)) l.nonterminal_id(r.name);
  }
  prof.named_ids_ms = ms_since(ts);
  ts = Clock::now();
  l.terminal_rule_exprs = build_terminal_rule_table(g);
  absl::flat_hash_set<std::string> terminal_rule_refs;
  for (const NamedRule& r : g.rules) {
    if (!r.is_terminal) continue;
    for_each_ref(r.expr, [&](const std::string& n) { terminal_rule_refs.insert(n); });
  }
  prof.terminal_bodies_ms = ms_since(ts);
  if (!prof.detail_setup) {
    prof.named_exprs_ms = prof.named_terminal_ms = prof.nullable_ms = 0;
    prof.internal_names_ms = prof.named_ids_ms = prof.terminal_bodies_ms = 0;
  }
  prof.setup_ms = ms_since(t0);

  // 3. Rule lowering.
  t0 = Clock::now();
  prof.detail_rules = env_present("KESTRUM_PROFILE_AST_LOWER_DETAIL");
  const ExprDfaMap expr_nfa_dfas = precompute_expr_nfa_dfas(g);
  for (size_t index = 0; index < g.rules.size(); ++index) {
    const NamedRule& r = g.rules[index];
    ts = Clock::now();
    if (r.is_terminal) {
      KESTRUM_TRY_VOID(lower_terminal_rule(r, l, terminal_rule_refs));
      prof.terminal_rule_ms += r.is_internal ? 0 : ms_since(ts);
      continue;
    }
    if (const auto* nfa = r.expr.get_if<GrammarExpr::ExprNFA>()) {
      ++prof.expr_nfa_rules;
      prof.expr_nfa_states += nfa->nfa->nfa.states.size();
      for (const auto& st : nfa->nfa->nfa.states) {
        for (const auto& [label, targets] : st.transitions)
          prof.expr_nfa_transitions += targets.size();
      }
      auto dfa = expr_nfa_dfas.find(index);
      KESTRUM_TRY_VOID(lower_nonterminal_rule(
          r, l, dfa == expr_nfa_dfas.end() ? nullptr : &dfa->second));
      prof.expr_nfa_rule_ms += ms_since(ts);
      continue;
    }
    KESTRUM_TRY_VOID(lower_nonterminal_rule(r, l, nullptr));
    prof.other_rule_ms += ms_since(ts);
  }
  if (!prof.detail_rules) {
    prof.terminal_rule_ms = prof.expr_nfa_rule_ms = prof.other_rule_ms = 0;
  }
  prof.rule_lowering_ms = ms_since(t0);

  // 4. Finishing.
  t0 = Clock::now();
  GrammarDef out;
  int64_t dedup_ns = 0;
  KESTRUM_TRY_VOID(finish_lowering(g, l, out, &dedup_ns));
  if (prof.detail_rules) prof.dedup_ms = static_cast<double>(dedup_ns) / 1e6;
  out.rules = std::move(l.rules);
  out.terminals = std::move(l.terminals);
  out.terminal_names = std::move(l.terminal_names);
  out.direct_regular_automaton = std::move(l.direct_regular_automaton);
  prof.finish_ms = ms_since(t0);

  if (prof.on) write_profile(g, out.rules.size(), prof);
  return out;
}

}  // namespace

Result<GrammarDef> lower_with_resolved_terminal_exprs(
    const NamedGrammar& grammar, std::map<std::string, lexer::Expr> resolved) {
  try {
    return lower_impl(grammar, std::move(resolved));
  } catch (LoweringBudgetExceeded& e) {
    return lowering_error(std::move(e.message));
  }
}

Result<GrammarDef> lower(const NamedGrammar& grammar) {
  return lower_with_resolved_terminal_exprs(grammar, {});
}

}  // namespace kestrum::grammar
