// Expression-automaton builder with symbol interning, and determinization
// plus minimization of expression automata.
#include "grammar/expr_nfa.h"

#include <chrono>
#include <cstdlib>
#include <deque>
#include <limits>
#include <map>
#include <set>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/hash/hash.h"
#include "base/diag.h"
#include "base/invariant.h"
#include "finite_automata/minimize.h"

namespace kestrum::grammar {

// ---- Builder.

int32_t ExprNfaBuilder::add_symbol(GrammarExpr expr) {
  if (auto it = symbol_labels_.find(expr); it != symbol_labels_.end()) return it->second;
  const size_t next = symbols_.size();
  if (next > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    fail_internal_invariant("ExprNFA symbol table exceeded i32 labels");
  const auto label = static_cast<int32_t>(next);
  symbols_.push_back(expr);  // one clone: the map keeps the original
  symbol_labels_.emplace(std::move(expr), label);
  return label;
}

int32_t ExprNfaBuilder::add_transition(uint32_t from, GrammarExpr expr, uint32_t to) {
  const int32_t label = add_symbol(std::move(expr));
  nfa_.add_transition(from, label, to);
  return label;
}

ExprNFA ExprNfaBuilder::build() && {
  ExprNFA out;
  out.nfa = std::move(nfa_);
  out.symbols = std::move(symbols_);
  return out;
}

std::pair<fa::NFA, std::vector<GrammarExpr>> ExprNfaBuilder::into_nfa_and_symbols() && {
  return {std::move(nfa_), std::move(symbols_)};
}

// ---- Determinization.

namespace {

// Labels up to this value (read unsigned) are gathered in flat lists.
constexpr uint32_t kDenseLabelLimit = 4095;

// Single-state epsilon closures, computed once each, and an epoch-marked
// union that needs no set.
class EpsilonClosureCache {
 public:
  explicit EpsilonClosureCache(const fa::NFA& nfa)
      : nfa_(nfa), closures_(nfa.states.size()), marks_(nfa.states.size(), 0) {}

  // Ascending, duplicate-free union of the closures of `states`; ids that
  // are not states contribute nothing.
  std::vector<uint32_t> closure_union(const std::vector<uint32_t>& states) {
    if (++epoch_ == 0) {
      std::fill(marks_.begin(), marks_.end(), 0);
      epoch_ = 1;
    }
    std::vector<uint32_t> out;
    for (uint32_t s : states) {
      if (!ensure(s)) continue;
      for (uint32_t m : *closures_[s]) {
        if (marks_[m] == epoch_) continue;
        marks_[m] = epoch_;
        out.push_back(m);
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  bool ensure(uint32_t state) {
    if (state >= nfa_.states.size()) return false;
    if (closures_[state]) return true;
    std::set<uint32_t> visited;
    std::deque<uint32_t> queue{state};
    while (!queue.empty()) {
      const uint32_t s = queue.front();
      queue.pop_front();
      if (!visited.insert(s).second) continue;
      for (uint32_t t : nfa_.states[s].epsilons) {
        if (t >= nfa_.states.size())
          fail_internal_invariant("ExprNFA epsilon target is not a state");
        if (!visited.contains(t)) queue.push_back(t);
      }
    }
    closures_[state].emplace(visited.begin(), visited.end());
    return true;
  }

  const fa::NFA& nfa_;
  std::vector<std::optional<std::vector<uint32_t>>> closures_;
  std::vector<uint32_t> marks_;
  uint32_t epoch_ = 0;
};

}  // namespace

fa::DFA determinize_general_nfa(const fa::NFA& nfa) {
  if (nfa.states.empty() || nfa.start_states.empty()) return fa::DFA();
  EpsilonClosureCache cache(nfa);
  absl::flat_hash_map<std::vector<uint32_t>, uint32_t> ids;
  ids.reserve(nfa.states.size());
  std::deque<std::vector<uint32_t>> queue;
  fa::DFA dfa = fa::DFA::empty();

  auto id_of = [&](std::vector<uint32_t> subset) -> uint32_t {
    if (auto it = ids.find(subset); it != ids.end()) return it->second;
    const uint32_t id = dfa.add_state();
    ids.emplace(subset, id);
    queue.push_back(std::move(subset));
    return id;
  };
  id_of(cache.closure_union(nfa.start_states));

  // Per-label target gathering: flat lists indexed by label when every
  // label is small and non-negative, else an ordered map.
  uint32_t max_label = 0;
  bool dense = true;
  bool any_edge = false;
  for (const auto& st : nfa.states) {
    for (const auto& [label, targets] : st.transitions) {
      any_edge = true;
      const auto u = static_cast<uint32_t>(label);
      if (u > kDenseLabelLimit) {
        dense = false;
      } else {
        max_label = std::max(max_label, u);
      }
    }
  }
  std::vector<std::vector<uint32_t>> targets_by_label;
  std::vector<uint8_t> label_seen;
  std::vector<int32_t> touched;
  if (dense && any_edge) {
    targets_by_label.resize(size_t{max_label} + 1);
    label_seen.assign(size_t{max_label} + 1, 0);
    touched.reserve(std::min<size_t>(targets_by_label.size(), 64));
  }
  std::map<int32_t, std::vector<uint32_t>> by_label;
  while (!queue.empty()) {
    std::vector<uint32_t> subset = std::move(queue.front());
    queue.pop_front();
    const uint32_t id = ids.at(subset);
    for (uint32_t s : subset) {
      if (nfa.states[s].is_accepting) {
        dfa.states[id].is_accepting = true;
        break;
      }
    }
    if (dense) {
      for (uint32_t s : subset)
        for (const auto& [label, targets] : nfa.states[s].transitions) {
          const auto u = static_cast<uint32_t>(label);
          if (!label_seen[u]) {
            label_seen[u] = 1;
            touched.push_back(label);
          }
          auto& list = targets_by_label[u];
          list.insert(list.end(), targets.begin(), targets.end());
        }
      std::sort(touched.begin(), touched.end());
      for (int32_t label : touched) {
        const auto u = static_cast<uint32_t>(label);
        std::vector<uint32_t> next = cache.closure_union(targets_by_label[u]);
        targets_by_label[u].clear();
        label_seen[u] = 0;
        if (next.empty()) continue;
        const uint32_t target = id_of(std::move(next));
        dfa.add_transition(id, label, target);
      }
      touched.clear();
      continue;
    }
    by_label.clear();
    for (uint32_t s : subset)
      for (const auto& [label, targets] : nfa.states[s].transitions) {
        auto& list = by_label[label];
        list.insert(list.end(), targets.begin(), targets.end());
      }
    for (const auto& [label, targets] : by_label) {
      std::vector<uint32_t> next = cache.closure_union(targets);
      if (next.empty()) continue;
      const uint32_t target = id_of(std::move(next));
      dfa.add_transition(id, label, target);
    }
  }
  return dfa;
}

fa::DFA determinize_nfa(const fa::NFA& nfa) {
  if (nfa.start_states.size() != 1) return determinize_general_nfa(nfa);
  if (nfa.states.empty()) return fa::DFA();
  const uint32_t start = nfa.start_states[0];
  if (start >= nfa.states.size()) return determinize_general_nfa(nfa);
  for (const auto& st : nfa.states) {
    if (!st.epsilons.empty()) return determinize_general_nfa(nfa);
    for (const auto& [label, targets] : st.transitions) {
      if (targets.size() > 1) return determinize_general_nfa(nfa);
    }
  }
  // Already deterministic: copy breadth first, numbering states as the
  // subset construction would.
  fa::DFA dfa = fa::DFA::empty();
  std::vector<uint32_t> dfa_id(nfa.states.size(), fa::kNoState);
  std::deque<uint32_t> queue{start};
  dfa_id[start] = dfa.add_state();
  while (!queue.empty()) {
    const uint32_t q = queue.front();
    queue.pop_front();
    const uint32_t id = dfa_id[q];
    if (id == fa::kNoState) fail_internal_invariant("queued deterministic state has a DFA id");
    dfa.states[id].is_accepting = nfa.states[q].is_accepting;
    for (const auto& [label, targets] : nfa.states[q].transitions) {
      if (targets.empty()) continue;
      const uint32_t t = targets[0];
      if (t >= nfa.states.size()) continue;
      if (dfa_id[t] == fa::kNoState) {
        dfa_id[t] = dfa.add_state();
        queue.push_back(t);
      }
      dfa.add_transition(id, label, dfa_id[t]);
    }
  }
  return dfa;
}

namespace {

size_t transition_total(const fa::DFA& d) {
  size_t n = 0;
  for (const auto& s : d.states) n += s.transitions.size();
  return n;
}

double ms_between(std::chrono::steady_clock::time_point a,
                  std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

}  // namespace

fa::DFA ExprNFA::determinize_and_minimize() const {
  // An automaton rebuilt from its own minimal acyclic DFA only needs the
  // canonical renumbering.
  if (determinized && minimized_dfa && minimized_dfa->compute_is_acyclic())
    return fa::reindex_minimized_acyclic_dfa(*minimized_dfa);

  using Clock = std::chrono::steady_clock;
  const bool profile =
      std::getenv("KESTRUM_PROFILE_COMPILE") != nullptr && nfa.states.size() >= 1024;
  const auto t0 = Clock::now();
  fa::DFA det = determinize_nfa(nfa);
  const auto t1 = Clock::now();
  const size_t pre_states = det.states.size();
  const size_t pre_transitions = transition_total(det);
  fa::DFA result;
  if (det.compute_is_acyclic()) {
    result = determinized ? fa::reindex_minimized_acyclic_dfa(det) : fa::minimize_acyclic(det);
  } else {
    result = fa::minimize_cyclic(det);
  }
  if (profile) {
    const auto t2 = Clock::now();
    DiagLine(Channel::Profile, "expr_nfa_detmin")
        .kv("nfa_states", nfa.states.size())
        .kv("pre_states", pre_states)
        .kv("pre_transitions", pre_transitions)
        .kv("post_states", result.states.size())
        .kv("post_transitions", transition_total(result))
        .ms("determinize_ms", ms_between(t0, t1))
        .ms("minimize_ms", ms_between(t1, t2))
        .ms("total_ms", ms_between(t0, t2))
        .emit();
  }
  return result;
}

ExprNFA ExprNFA::into_determinized_and_minimized() && {
  fa::DFA dfa = determinize_and_minimize();
  ExprNFA out;
  out.nfa.states.clear();
  out.nfa.start_states.clear();
  out.nfa.states.resize(dfa.states.size());
  if (!dfa.states.empty()) out.nfa.start_states.push_back(dfa.start_state);
  for (size_t i = 0; i < dfa.states.size(); ++i) {
    out.nfa.states[i].is_accepting = dfa.states[i].is_accepting;
    for (const auto& [label, target] : dfa.states[i].transitions)
      out.nfa.states[i].transitions[label].push_back(target);
  }
  out.symbols = std::move(symbols);
  out.minimized_dfa = std::move(dfa);
  out.determinized = true;
  return out;
}

}  // namespace kestrum::grammar
