// Editing, acyclicity and epsilon closures of the 32-bit-symbol NFA.
#include "finite_automata/nfa.h"

#include <algorithm>

#include "base/invariant.h"

namespace kestrum::fa {

uint32_t NFA::add_state() {
  const auto id = static_cast<uint32_t>(states.size());
  states.emplace_back();
  return id;
}

void NFA::add_transition(uint32_t state, int32_t label, uint32_t target) {
  if (state >= states.size())
    fail_internal_invariant("NFA::add_transition: state out of range");
  states[state].transitions[label].push_back(target);
}

void NFA::add_epsilon(uint32_t state, uint32_t target) {
  if (state >= states.size())
    fail_internal_invariant("NFA::add_epsilon: state out of range");
  states[state].epsilons.push_back(target);
}

bool NFA::is_accepting(uint32_t state) const {
  return state < states.size() && states[state].is_accepting;
}

bool NFA::compute_is_acyclic() const {
  const size_t n = states.size();
  std::vector<uint32_t> indegree(n, 0);
  for (const NFAState& s : states) {
    for (uint32_t t : s.epsilons)
      if (t < n) ++indegree[t];
    for (const auto& [label, targets] : s.transitions)
      for (uint32_t t : targets)
        if (t < n) ++indegree[t];
  }
  std::vector<uint32_t> queue;
  queue.reserve(n);
  for (uint32_t i = 0; i < n; ++i)
    if (indegree[i] == 0) queue.push_back(i);
  for (size_t head = 0; head < queue.size(); ++head) {
    const NFAState& s = states[queue[head]];
    auto relax = [&](uint32_t t) {
      if (t < n && --indegree[t] == 0) queue.push_back(t);
    };
    for (uint32_t t : s.epsilons) relax(t);
    for (const auto& [label, targets] : s.transitions)
      for (uint32_t t : targets) relax(t);
  }
  return queue.size() == n;
}

void ClosureScratch::visit(uint32_t state) {
  if (state >= marks_.size() || marks_[state] == stamp_) return;
  marks_[state] = stamp_;
  stack_.push_back(state);
  result_.push_back(state);
}

std::span<const uint32_t> ClosureScratch::epsilon_closure(
    std::span<const NFAState> states, std::span<const uint32_t> seeds) {
  stack_.clear();
  result_.clear();
  if (++stamp_ == 0) {
    std::fill(marks_.begin(), marks_.end(), 0);
    stamp_ = 1;
  }
  for (uint32_t s : seeds) visit(s);
  while (!stack_.empty()) {
    const uint32_t s = stack_.back();
    stack_.pop_back();
    // Marks can outnumber the states when the scratch was sized for a
    // larger NFA; a marked id must still name a state.
    if (s >= states.size())
      fail_internal_invariant("epsilon closure: state out of range");
    for (uint32_t t : states[s].epsilons) visit(t);
  }
  std::sort(result_.begin(), result_.end());
  return result_;
}

}  // namespace kestrum::fa
