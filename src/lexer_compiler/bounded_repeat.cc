// Bounded repeat compilation. Entry points: RepeatCompiler,
// compile_direct_bounded_repeat_base_dfa_unconditionally,
// cached_direct_bounded_repeat_base_dfa_unconditionally,
// build_bounded_repeat_dfa_from_base, count_bounded_repeat_base_uses,
// build_repeat_base_dfa_cache.
#include "lexer_compiler/bounded_repeat.h"

#include <bit>
#include <limits>
#include <string>
#include <vector>

#include <tbb/parallel_for.h>

#include "base/invariant.h"
#include "lexer_compiler/expr_dfa.h"
#include "lexer_compiler/expr_inspect.h"

namespace kestrum::lexer_compiler {

namespace {

size_t largest_power_of_two_at_most(size_t n) { return std::bit_floor(n); }

}  // namespace

uint32_t RepeatCompiler::compile_power(size_t k, uint32_t cont) {
  if (auto it = power_cache_.find({k, cont}); it != power_cache_.end()) return it->second;
  uint32_t entry;
  if (k <= 1) {
    entry = nfa_.add_state();
    expr_dfa_internal::append_compiled_expr_unchecked(expr_, nfa_, entry, cont, max_states_);
    expr_dfa_internal::charge_nfa_states(nfa_, max_states_);
  } else {
    const uint32_t half = compile_power(k / 2, cont);
    entry = compile_power(k / 2, half);
  }
  power_cache_[{k, cont}] = entry;
  return entry;
}

uint32_t RepeatCompiler::compile_exact(size_t n, uint32_t cont) {
  // Iterative form of: exact(n) = power(p, exact(n - p)), p the top bit.
  // Build from the continuation outwards: the smallest group lies next to it.
  uint32_t cur = cont;
  for (size_t rest = n; rest != 0;) {
    const size_t low = rest & (~rest + 1);  // lowest set bit
    cur = compile_power(low, cur);
    rest -= low;
  }
  return cur;
}

uint32_t RepeatCompiler::compile_upto(size_t n, uint32_t cont) {
  if (n == 0) return cont;
  if (auto it = upto_cache_.find({n, cont}); it != upto_cache_.end()) return it->second;
  const uint32_t e = nfa_.add_state();
  const size_t p = largest_power_of_two_at_most(n);
  const uint32_t a = compile_upto(p - 1, cont);
  nfa_.states[e].epsilon_targets.push_back(a);
  const uint32_t b = compile_power(p, compile_upto(n - p, cont));
  nfa_.states[e].epsilon_targets.push_back(b);
  upto_cache_[{n, cont}] = e;
  return e;
}

std::optional<lexer::DFA> compile_direct_bounded_repeat_base_dfa_unconditionally(
    const lexer::Expr& body) {
  lexer::DFA dfa = compile_expr_to_dfa(body);
  if (dfa.num_states() == 0 || !dfa_is_nonnullable_and_prefix_free(dfa)) return std::nullopt;
  return dfa;
}

std::shared_ptr<const lexer::DFA> cached_direct_bounded_repeat_base_dfa_unconditionally(
    const lexer::Expr& body, const RepeatBaseCache* cache) {
  const lexer::Expr& b = unwrap_shared(body);
  if (cache != nullptr && !cache->empty()) {
    if (auto it = cache->find(b); it != cache->end()) return it->second;
  }
  if (auto dfa = compile_direct_bounded_repeat_base_dfa_unconditionally(b))
    return std::make_shared<const lexer::DFA>(std::move(*dfa));
  return nullptr;
}

std::optional<lexer::DFA> build_bounded_repeat_dfa_from_base(const lexer::DFA& base, size_t min,
                                                             size_t max) {
  if (max < min || max == std::numeric_limits<size_t>::max()) return std::nullopt;
  const size_t n = base.num_states();
  const size_t layers = max + 1;
  if (n != 0 && layers > size_t{0xFFFFFFFFu} / n) return std::nullopt;
  const size_t total = layers * n;
  if (total > kMaxLayeredRepeatStates)
    fail_compilation_resource_limit("bounded repeat DFA needs " + std::to_string(total) +
                                    " states, over the limit of " +
                                    std::to_string(kMaxLayeredRepeatStates));
  const std::vector<bool> productive = productive_dfa_states(base);
  const auto& bs = base.states();
  std::vector<bool> accepting(n);
  for (size_t i = 0; i < n; ++i) accepting[i] = !bs[i].finalizers.is_zero();

  lexer::DFA out(total);
  out.ensure_group_capacity(1);
  auto& states = out.states_mut();
  BitSet one(1);
  one.set(0);
  const BitSet none(1);
  for (size_t L = 0; L < max; ++L) {
    const size_t layer = L * n;
    for (size_t i = 0; i < n; ++i) {
      lexer::DFAState& s = states[layer + i];
      s.finalizers = (i == 0 && L >= min) ? one : none;
      s.possible_future_group_ids = productive[i] ? one : none;
      if (accepting[i]) continue;  // never entered: copies end on acceptance
      std::vector<lexer::DfaTransitions::Entry> row;
      row.reserve(bs[i].transitions.size());
      for (const auto& t : bs[i].transitions) {
        const size_t target = accepting[t.value] ? layer + n : layer + t.value;
        row.push_back({t.byte, static_cast<uint32_t>(target)});
      }
      s.transitions = lexer::DfaTransitions::from_sorted_entries(std::move(row));
    }
  }
  const size_t last = max * n;
  for (size_t i = 0; i < n; ++i) {
    states[last + i].finalizers = i == 0 ? one : none;
    states[last + i].possible_future_group_ids = none;
  }
  return out;
}

void count_bounded_repeat_base_uses(const lexer::Expr& expr, RepeatBodyUseCounts& counts) {
  const lexer::Expr& e = unwrap_shared(expr);
  switch (e.kind()) {
    case lexer::Expr::Kind::Intersect: {
      const auto& x = *e.get_if<lexer::Expr::Intersect>();
      count_bounded_repeat_base_uses(*x.expr, counts);
      count_bounded_repeat_base_uses(*x.intersect, counts);
      return;
    }
    case lexer::Expr::Kind::Exclude: {
      const auto& x = *e.get_if<lexer::Expr::Exclude>();
      count_bounded_repeat_base_uses(*x.expr, counts);
      count_bounded_repeat_base_uses(*x.exclude, counts);
      return;
    }
    case lexer::Expr::Kind::Seq:
      for (const lexer::Expr& c : e.get_if<lexer::Expr::Seq>()->items)
        count_bounded_repeat_base_uses(c, counts);
      return;
    case lexer::Expr::Kind::Choice:
      for (const lexer::Expr& c : e.get_if<lexer::Expr::Choice>()->items)
        count_bounded_repeat_base_uses(c, counts);
      return;
    case lexer::Expr::Kind::Repeat: {
      const auto& r = *e.get_if<lexer::Expr::Repeat>();
      if (r.max) ++counts[unwrap_shared(*r.expr)];
      count_bounded_repeat_base_uses(*r.expr, counts);
      return;
    }
    default:
      return;
  }
}

RepeatBaseCache build_repeat_base_dfa_cache(std::span<const lexer::Expr> distinct_exprs,
                                            bool sequential_when_small) {
  RepeatBodyUseCounts counts;
  for (const lexer::Expr& e : distinct_exprs) {
    check_compile_expr_depth(e);
    count_bounded_repeat_base_uses(e, counts);
  }
  std::vector<const lexer::Expr*> bodies;
  for (const auto& [body, count] : counts)
    if (count > 1) bodies.push_back(&body);
  std::vector<std::optional<lexer::DFA>> dfas(bodies.size());
  const auto compile_one = [&](size_t i) {
    dfas[i] = compile_direct_bounded_repeat_base_dfa_unconditionally(*bodies[i]);
  };
  if (sequential_when_small && distinct_exprs.size() < 33) {
    for (size_t i = 0; i < bodies.size(); ++i) compile_one(i);
  } else {
    tbb::parallel_for(size_t{0}, bodies.size(), compile_one);
  }
  RepeatBaseCache cache;
  for (size_t i = 0; i < bodies.size(); ++i)
    if (dfas[i]) cache.emplace(*bodies[i], std::make_shared<const lexer::DFA>(std::move(*dfas[i])));
  return cache;
}

}  // namespace kestrum::lexer_compiler
