// Single-expression DFA compilation. Entry points: compile_single_expr_dfa,
// compile_expr_to_dfa, append_compiled_expr, append_dfa_expr.
#include "lexer_compiler/expr_dfa.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/diag.h"
#include "base/env.h"
#include "base/invariant.h"
#include "lexer/lexer_dfa_future.h"
#include "lexer_compiler/bounded_repeat.h"
#include "lexer_compiler/expr_inspect.h"
#include "lexer_compiler/prefix_nfa.h"
#include "lexer_compiler/product_component.h"

namespace kestrum::lexer_compiler {

namespace expr_dfa_internal {

// A repeat with only a minimum determinizes to about (min + 1) copies of
// the body's DFA, as a bounded repeat's layered DFA has (max + 1): the same
// limit applies, so `a{999999,}` stops as `a{999999}` does instead of
// building a million states.
void check_min_only_repeat(const lexer::Expr& body, uint64_t min) {
  const size_t per_copy = std::max<size_t>(compile_expr_to_dfa(body).num_states(), 1);
  if (min >= kMaxLayeredRepeatStates / per_copy)
    fail_compilation_resource_limit("repeat with minimum " + std::to_string(min) +
                                    " needs more than " +
                                    std::to_string(kMaxLayeredRepeatStates) + " states");
}

void charge_nfa_states(const lexer::NFA& nfa, size_t max_states) {
  if (nfa.states.size() > max_states)
    fail_compilation_resource_limit("lexer NFA exceeds " + std::to_string(max_states) +
                                    " states");
}

void append_compiled_expr_unchecked(const lexer::Expr& expr, lexer::NFA& nfa, uint32_t from,
                                    uint32_t to, size_t max_states) {
  const auto eps = [&](uint32_t a, uint32_t b) {
    nfa.states[a].epsilon_targets.push_back(b);
  };
  switch (expr.kind()) {
    case lexer::Expr::Kind::U8Seq: {
      const auto& bytes = expr.get_if<lexer::Expr::U8Seq>()->bytes;
      if (bytes.empty()) {
        eps(from, to);
        return;
      }
      uint32_t cur = from;
      for (size_t i = 0; i < bytes.size(); ++i) {
        const uint32_t next = i + 1 == bytes.size() ? to : nfa.add_state();
        nfa.states[cur].transitions.emplace_back(U8Set::from_byte(bytes[i]), next);
        cur = next;
      }
      charge_nfa_states(nfa, max_states);
      return;
    }
    case lexer::Expr::Kind::U8Class:
      nfa.states[from].transitions.emplace_back(expr.get_if<lexer::Expr::U8Class>()->set, to);
      return;
    case lexer::Expr::Kind::Dfa:
      append_dfa_expr(*expr.get_if<lexer::Expr::Dfa>()->dfa, nfa, from, to, max_states);
      return;
    case lexer::Expr::Kind::Intersect:
      fail_internal_invariant(
          "internal error: entered unreachable code: nested Expr::Intersect must be "
          "lowered before NFA compilation");
    case lexer::Expr::Kind::Exclude:
      fail_internal_invariant(
          "internal error: entered unreachable code: nested Expr::Exclude must be "
          "lowered before NFA compilation");
    case lexer::Expr::Kind::Seq: {
      const auto& items = expr.get_if<lexer::Expr::Seq>()->items;
      if (items.empty()) {
        eps(from, to);
        return;
      }
      uint32_t cur = from;
      for (size_t i = 0; i < items.size(); ++i) {
        const uint32_t next = i + 1 == items.size() ? to : nfa.add_state();
        append_compiled_expr_unchecked(items[i], nfa, cur, next, max_states);
        cur = next;
      }
      return;
    }
    case lexer::Expr::Kind::Choice:
      for (const lexer::Expr& arm : expr.get_if<lexer::Expr::Choice>()->items)
        append_compiled_expr_unchecked(arm, nfa, from, to, max_states);
      return;
    case lexer::Expr::Kind::Repeat: {
      const auto& r = *expr.get_if<lexer::Expr::Repeat>();
      const lexer::Expr& body = *r.expr;
      // A body that matches the empty string makes the minimum free: any
      // shorter run pads with empty copies. Dropping it spares a chain of
      // `min` epsilon copies, whose closures grow quadratically.
      const uint64_t min = r.min != 0 && expr_accepts_empty(body) ? 0 : r.min;
      if (r.max) {
        const uint64_t M = *r.max;
        if (M < r.min) return;  // no path
        const uint64_t m = min;
        if (M >= 32) {
          if (auto base = cached_direct_bounded_repeat_base_dfa_unconditionally(body, nullptr)) {
            if (auto layered = build_bounded_repeat_dfa_from_base(*base, m, M)) {
              append_dfa_expr(*layered, nfa, from, to, max_states);
              return;
            }
          }
        }
        // Every copy costs at least one NFA state: a maximum past the NFA
        // limit cannot compile, and trying would build a million states
        // first.
        if (M > max_states)
          fail_compilation_resource_limit("repeat with maximum " + std::to_string(M) +
                                          " needs more than " +
                                          std::to_string(max_states) + " NFA states");
        RepeatCompiler rc(body, nfa, max_states);
        const uint32_t upto = rc.compile_upto(M - m, to);
        const uint32_t entry = rc.compile_exact(m, upto);
        eps(from, entry);
        return;
      }
      // Unbounded: m copies in a chain, then a loop of the body.
      if (min >= kMinRepeatCheck) check_min_only_repeat(body, min);
      uint32_t c = from;
      if (min == 0) {
        c = nfa.add_state();
        eps(from, c);
      } else {
        for (uint64_t i = 0; i < min; ++i) {
          const uint32_t next = nfa.add_state();
          append_compiled_expr_unchecked(body, nfa, c, next, max_states);
          c = next;
          charge_nfa_states(nfa, max_states);
        }
      }
      eps(c, to);
      const uint32_t d = nfa.add_state();
      append_compiled_expr_unchecked(body, nfa, c, d, max_states);
      eps(d, c);
      if (expr_accepts_empty(body)) eps(d, to);
      return;
    }
    case lexer::Expr::Kind::Shared:
      append_compiled_expr_unchecked(*expr.get_if<lexer::Expr::Shared>()->inner, nfa, from, to,
                                     max_states);
      return;
    case lexer::Expr::Kind::Epsilon:
      eps(from, to);
      return;
  }
}

}  // namespace expr_dfa_internal

void append_compiled_expr(const lexer::Expr& expr, lexer::NFA& nfa, uint32_t from, uint32_t to,
                          size_t max_states) {
  check_compile_expr_depth(expr);
  const size_t n = nfa.states.size();
  if (from >= n || to >= n)
    fail_internal_invariant("append_compiled_expr: fragment end state out of range");
  expr_dfa_internal::append_compiled_expr_unchecked(expr, nfa, from, to, max_states);
}

void append_dfa_expr(const lexer::DFA& dfa, lexer::NFA& nfa, uint32_t from, uint32_t to,
                     size_t max_states) {
  const size_t n = dfa.num_states();
  if (n == 0) fail_internal_invariant("append_dfa_expr: embedded DFA has no states");
  if (from >= nfa.states.size() || to >= nfa.states.size())
    fail_internal_invariant("append_dfa_expr: fragment end state out of range");
  if (n > max_states || nfa.states.size() > max_states - n)
    fail_compilation_resource_limit("lexer NFA exceeds " + std::to_string(max_states) +
                                    " states");
  const uint32_t base = static_cast<uint32_t>(nfa.states.size());
  nfa.states.resize(nfa.states.size() + n);
  nfa.states[from].epsilon_targets.push_back(base);
  const auto& states = dfa.states();
  for (size_t i = 0; i < n; ++i) {
    lexer::NFAState& img = nfa.states[base + i];
    img.transitions.reserve(states[i].transitions.size());
    for (const auto& t : states[i].transitions) {
      if (t.value >= n) fail_internal_invariant("append_dfa_expr: DFA transition target out of range");
      img.transitions.emplace_back(U8Set::from_byte(t.byte), base + t.value);
    }
    // Epsilon edges are part of the embedded DFA's language: without them
    // a DFA with several live states would lose every path through them.
    for (uint32_t t : states[i].epsilon_targets) {
      if (t >= n) fail_internal_invariant("append_dfa_expr: DFA epsilon target out of range");
      img.epsilon_targets.push_back(base + t);
    }
    if (!states[i].finalizers.is_zero()) img.epsilon_targets.push_back(to);
  }
}

namespace {

// The NFA route shared by both entry points; `t_*` are filled when timed.
struct NfaTimes {
  double nfa_ms = 0, condense_ms = 0, determinize_ms = 0;
};

lexer::DFA compile_through_nfa(const lexer::Expr& expr, bool timed, NfaTimes& times) {
  check_compile_expr_depth(expr);
  Stopwatch sw;
  lexer::NFA nfa;
  nfa.add_state();
  std::vector<std::pair<uint32_t, lexer::Expr>> list;
  list.emplace_back(0, lexer::Expr::optimize(expr));
  append_prefix_shared_expressions(nfa, std::move(list));
  if (timed) times.nfa_ms = sw.elapsed_ms(), sw.restart();
  nfa.condense_epsilon_sccs();
  if (timed) times.condense_ms = sw.elapsed_ms(), sw.restart();
  lexer::DFA dfa = nfa.to_minimized_dfa();
  // An empty language leaves no accepting NFA state, hence no group; the
  // result still has group 0.
  dfa.ensure_group_capacity(1);
  if (timed) times.determinize_ms = sw.elapsed_ms();
  return dfa;
}

}  // namespace

lexer::DFA compile_single_expr_dfa(const lexer::Expr& expr) {
  const bool timed = env_set_means_on("KESTRUM_PROFILE_TOKENIZER_TIMING");
  Stopwatch total;
  check_compile_expr_depth(expr);
  if (auto direct = compile_product_component_dfa_direct_with_options_and_cache(expr, 0, nullptr)) {
    lexer::DFA dfa = std::move(direct->first);
    dfa.ensure_group_capacity(1);
    dfa.set_group_u8set(0, expr_u8set(expr));
    if (direct->second) lexer::recompute_possible_futures(dfa);
    if (timed) {
      DiagLine(Channel::Profile, "tokenizer")
          .append(" single_expr_path")
          .kv("path", "direct")
          .kv("states", dfa.num_states())
          .kv("transitions", dfa.transition_count())
          .ms("direct_ms", total.elapsed_ms())
          .emit();
    }
    return dfa;
  }
  const double direct_attempt_ms = timed ? total.elapsed_ms() : 0.0;
  NfaTimes times;
  lexer::DFA dfa = compile_through_nfa(expr, timed, times);
  if (timed) {
    DiagLine(Channel::Profile, "tokenizer")
        .append(" single_expr_path")
        .kv("path", "nfa_dfa")
        .kv("states", dfa.num_states())
        .kv("transitions", dfa.transition_count())
        .ms("direct_attempt_ms", direct_attempt_ms)
        .ms("nfa_ms", times.nfa_ms)
        .ms("condense_ms", times.condense_ms)
        .ms("determinize_ms", times.determinize_ms)
        .emit();
  }
  return dfa;
}

lexer::DFA compile_expr_to_dfa(const lexer::Expr& expr) {
  NfaTimes times;
  return compile_through_nfa(expr, false, times);
}

}  // namespace kestrum::lexer_compiler
