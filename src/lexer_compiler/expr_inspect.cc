// Expression and DFA inspection helpers. Entry points are declared in
// expr_inspect.h; the expression walks recurse and rely on the depth bound
// the compile entry points check first.
#include "lexer_compiler/expr_inspect.h"

#include <string>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "base/invariant.h"

namespace kestrum::lexer_compiler {

namespace {

bool dfa_state_accepts(const lexer::DFAState& s) { return !s.finalizers.is_zero(); }

}  // namespace

const lexer::Expr& unwrap_shared(const lexer::Expr& e) {
  const lexer::Expr* cur = &e;
  while (const auto* s = cur->get_if<lexer::Expr::Shared>()) cur = s->inner.get();
  return *cur;
}

size_t expr_depth_capped(const lexer::Expr& expr, size_t limit) {
  // Explicit stack of (node, depth); stops as soon as the limit is passed.
  std::vector<std::pair<const lexer::Expr*, size_t>> stack{{&expr, 1}};
  size_t deepest = 0;
  const auto push = [&](const lexer::Expr& child, size_t d) { stack.emplace_back(&child, d + 1); };
  while (!stack.empty()) {
    const auto [e, d] = stack.back();
    stack.pop_back();
    if (d > deepest) {
      deepest = d;
      if (deepest > limit) return limit + 1;
    }
    switch (e->kind()) {
      case lexer::Expr::Kind::Intersect: {
        const auto& x = *e->get_if<lexer::Expr::Intersect>();
        push(*x.expr, d);
        push(*x.intersect, d);
        break;
      }
      case lexer::Expr::Kind::Exclude: {
        const auto& x = *e->get_if<lexer::Expr::Exclude>();
        push(*x.expr, d);
        push(*x.exclude, d);
        break;
      }
      case lexer::Expr::Kind::Seq:
        for (const lexer::Expr& c : e->get_if<lexer::Expr::Seq>()->items) push(c, d);
        break;
      case lexer::Expr::Kind::Choice:
        for (const lexer::Expr& c : e->get_if<lexer::Expr::Choice>()->items) push(c, d);
        break;
      case lexer::Expr::Kind::Repeat:
        push(*e->get_if<lexer::Expr::Repeat>()->expr, d);
        break;
      case lexer::Expr::Kind::Shared:
        push(*e->get_if<lexer::Expr::Shared>()->inner, d);
        break;
      default:
        break;
    }
  }
  return deepest;
}

void check_compile_expr_depth(const lexer::Expr& expr) {
  if (expr_depth_capped(expr, kMaxCompileExprDepth) > kMaxCompileExprDepth) {
    fail_internal_invariant("lexer expression nests deeper than " +
                            std::to_string(kMaxCompileExprDepth) + " levels");
  }
}

U8Set expr_u8set(const lexer::Expr& expr) {
  switch (expr.kind()) {
    case lexer::Expr::Kind::U8Seq:
      return U8Set::from_bytes(std::span<const uint8_t>(expr.get_if<lexer::Expr::U8Seq>()->bytes));
    case lexer::Expr::Kind::U8Class:
      return expr.get_if<lexer::Expr::U8Class>()->set;
    case lexer::Expr::Kind::Dfa: {
      U8Set out;
      for (const lexer::DFAState& s : expr.get_if<lexer::Expr::Dfa>()->dfa->states())
        for (const auto& t : s.transitions) out.insert(t.byte);
      return out;
    }
    case lexer::Expr::Kind::Intersect: {
      const auto& x = *expr.get_if<lexer::Expr::Intersect>();
      return expr_u8set(*x.expr) & expr_u8set(*x.intersect);
    }
    case lexer::Expr::Kind::Seq: {
      U8Set out;
      for (const lexer::Expr& c : expr.get_if<lexer::Expr::Seq>()->items) out |= expr_u8set(c);
      return out;
    }
    case lexer::Expr::Kind::Choice: {
      U8Set out;
      for (const lexer::Expr& c : expr.get_if<lexer::Expr::Choice>()->items) out |= expr_u8set(c);
      return out;
    }
    case lexer::Expr::Kind::Exclude:
      return expr_u8set(*expr.get_if<lexer::Expr::Exclude>()->expr);
    case lexer::Expr::Kind::Repeat:
      return expr_u8set(*expr.get_if<lexer::Expr::Repeat>()->expr);
    case lexer::Expr::Kind::Shared:
      return expr_u8set(*expr.get_if<lexer::Expr::Shared>()->inner);
    case lexer::Expr::Kind::Epsilon:
      return U8Set();
  }
  return U8Set();
}

bool expr_accepts_empty(const lexer::Expr& expr) {
  switch (expr.kind()) {
    case lexer::Expr::Kind::U8Seq:
      return expr.get_if<lexer::Expr::U8Seq>()->bytes.empty();
    case lexer::Expr::Kind::U8Class:
      return false;
    case lexer::Expr::Kind::Dfa: {
      const lexer::DFA& d = *expr.get_if<lexer::Expr::Dfa>()->dfa;
      return dfa_state_accepts(checked_at(d.states(), 0, "embedded DFA states"));
    }
    case lexer::Expr::Kind::Intersect: {
      const auto& x = *expr.get_if<lexer::Expr::Intersect>();
      return expr_accepts_empty(*x.expr) && expr_accepts_empty(*x.intersect);
    }
    case lexer::Expr::Kind::Seq:
      for (const lexer::Expr& c : expr.get_if<lexer::Expr::Seq>()->items)
        if (!expr_accepts_empty(c)) return false;
      return true;
    case lexer::Expr::Kind::Choice:
      for (const lexer::Expr& c : expr.get_if<lexer::Expr::Choice>()->items)
        if (expr_accepts_empty(c)) return true;
      return false;
    case lexer::Expr::Kind::Exclude: {
      const auto& x = *expr.get_if<lexer::Expr::Exclude>();
      return expr_accepts_empty(*x.expr) && !expr_accepts_empty(*x.exclude);
    }
    case lexer::Expr::Kind::Repeat:
      return expr.get_if<lexer::Expr::Repeat>()->min == 0;
    case lexer::Expr::Kind::Shared:
      return expr_accepts_empty(*expr.get_if<lexer::Expr::Shared>()->inner);
    case lexer::Expr::Kind::Epsilon:
      return true;
  }
  return false;
}

bool expr_is_epsilon_only(const lexer::Expr& expr) {
  const lexer::Expr& e = unwrap_shared(expr);
  switch (e.kind()) {
    case lexer::Expr::Kind::U8Seq:
      return e.get_if<lexer::Expr::U8Seq>()->bytes.empty();
    case lexer::Expr::Kind::Epsilon:
      return true;
    case lexer::Expr::Kind::Seq:
      for (const lexer::Expr& c : e.get_if<lexer::Expr::Seq>()->items)
        if (!expr_is_epsilon_only(c)) return false;
      return true;
    default:
      return false;
  }
}

size_t expr_structural_size(const lexer::Expr& expr) {
  switch (expr.kind()) {
    case lexer::Expr::Kind::Intersect: {
      const auto& x = *expr.get_if<lexer::Expr::Intersect>();
      return 1 + expr_structural_size(*x.expr) + expr_structural_size(*x.intersect);
    }
    case lexer::Expr::Kind::Exclude: {
      const auto& x = *expr.get_if<lexer::Expr::Exclude>();
      return 1 + expr_structural_size(*x.expr) + expr_structural_size(*x.exclude);
    }
    case lexer::Expr::Kind::Seq: {
      size_t n = 1;
      for (const lexer::Expr& c : expr.get_if<lexer::Expr::Seq>()->items)
        n += expr_structural_size(c);
      return n;
    }
    case lexer::Expr::Kind::Choice: {
      size_t n = 1;
      for (const lexer::Expr& c : expr.get_if<lexer::Expr::Choice>()->items)
        n += expr_structural_size(c);
      return n;
    }
    case lexer::Expr::Kind::Repeat:
      return 1 + expr_structural_size(*expr.get_if<lexer::Expr::Repeat>()->expr);
    case lexer::Expr::Kind::Shared:
      return 1 + expr_structural_size(*expr.get_if<lexer::Expr::Shared>()->inner);
    default:
      return 1;
  }
}

std::string expr_profile_summary(const lexer::Expr& expr) {
  std::string text = expr.debug_string();
  if (text.size() > 80) {
    text.resize(77);
    text += "...";
  }
  return text;
}

std::vector<bool> productive_dfa_states(const lexer::DFA& dfa) {
  const auto& states = dfa.states();
  const size_t n = states.size();
  // Reverse graph in compressed-row form: count, prefix sums, fill.
  std::vector<uint32_t> offsets(n + 1, 0);
  for (const lexer::DFAState& s : states)
    for (const auto& t : s.transitions) {
      if (t.value >= n) fail_internal_invariant("DFA transition target out of range");
      ++offsets[t.value + 1];
    }
  for (size_t i = 0; i < n; ++i) offsets[i + 1] += offsets[i];
  std::vector<uint32_t> sources(offsets[n]);
  std::vector<uint32_t> fill(offsets.begin(), offsets.end() - 1);
  for (size_t i = 0; i < n; ++i)
    for (const auto& t : states[i].transitions) sources[fill[t.value]++] = static_cast<uint32_t>(i);

  std::vector<bool> productive(n, false);
  std::vector<uint32_t> stack;
  for (size_t i = 0; i < n; ++i)
    if (dfa_state_accepts(states[i])) {
      productive[i] = true;
      stack.push_back(static_cast<uint32_t>(i));
    }
  while (!stack.empty()) {
    const uint32_t s = stack.back();
    stack.pop_back();
    for (uint32_t k = offsets[s]; k < offsets[s + 1]; ++k) {
      const uint32_t p = sources[k];
      if (!productive[p]) {
        productive[p] = true;
        stack.push_back(p);
      }
    }
  }
  return productive;
}

bool dfa_is_nonnullable_and_prefix_free(const lexer::DFA& dfa) {
  if (dfa_state_accepts(checked_at(dfa.states(), 0, "DFA states"))) return false;
  const std::vector<bool> productive = productive_dfa_states(dfa);
  for (const lexer::DFAState& s : dfa.states()) {
    if (!dfa_state_accepts(s)) continue;
    for (const auto& t : s.transitions)
      if (productive[t.value]) return false;
  }
  return true;
}

std::optional<uint32_t> explicit_dead_sink_state(const lexer::DFA& dfa) {
  const auto& states = dfa.states();
  for (size_t i = 0; i < states.size(); ++i) {
    const lexer::DFAState& s = states[i];
    if (dfa_state_accepts(s) || s.transitions.size() != 256) continue;
    bool all_self = true;
    for (const auto& t : s.transitions)
      if (t.value != i) {
        all_self = false;
        break;
      }
    if (all_self) return static_cast<uint32_t>(i);
  }
  return std::nullopt;
}

void mark_state_accepting(lexer::DFA& dfa, uint32_t state) {
  if (state >= dfa.num_states())
    fail_internal_invariant("mark_state_accepting: state " + std::to_string(state) +
                            " out of range (states " + std::to_string(dfa.num_states()) + ")");
  dfa.ensure_group_capacity(1);
  const lexer::DFAState& s = dfa.states()[state];
  BitSet finalizers = s.finalizers;
  BitSet futures = s.possible_future_group_ids;
  if (finalizers.len() < 1) finalizers = BitSet(dfa.num_groups());
  if (futures.len() < finalizers.len()) {
    BitSet wide(finalizers.len());
    for (uint64_t g : futures) wide.set(g);
    futures = std::move(wide);
  }
  finalizers.set(0);
  futures.set(0);
  dfa.overwrite_state_metadata(state, std::move(finalizers), std::move(futures));
}

std::vector<U8Set> refine_u8_partitions(std::vector<U8Set> partition, const U8Set& s) {
  std::vector<U8Set> out;
  out.reserve(partition.size() * 2);
  for (const U8Set& block : partition) {
    const U8Set in = block & s;
    const U8Set rest = block.difference(s);
    if (!in.is_empty()) out.push_back(in);
    if (!rest.is_empty()) out.push_back(rest);
  }
  return out;
}

DfaByteClasses compute_dfa_byte_equivalence_classes(std::span<const lexer::DFA* const> dfas) {
  std::vector<U8Set> partition{U8Set::full()};
  absl::flat_hash_set<U8Set> applied;
  // Per state: target -> bytes; insertion order of targets keeps the class
  // numbering deterministic.
  absl::flat_hash_map<uint32_t, size_t> slot_of_target;
  std::vector<U8Set> sets;
  for (const lexer::DFA* dfa : dfas) {
    for (const lexer::DFAState& s : dfa->states()) {
      slot_of_target.clear();
      sets.clear();
      for (const auto& t : s.transitions) {
        auto [it, fresh] = slot_of_target.try_emplace(t.value, sets.size());
        if (fresh) sets.emplace_back();
        sets[it->second].insert(t.byte);
      }
      for (const U8Set& set : sets)
        if (applied.insert(set).second)
          partition = refine_u8_partitions(std::move(partition), set);
    }
  }
  DfaByteClasses out;
  out.classes.resize(partition.size());
  for (size_t c = 0; c < partition.size(); ++c)
    for (uint8_t b : partition[c]) {
      out.byte_to_class[b] = static_cast<uint8_t>(c);
      out.classes[c].push_back(b);
    }
  return out;
}

}  // namespace kestrum::lexer_compiler
