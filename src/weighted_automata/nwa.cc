// NWA builders, fragments and queries.
#include "weighted_automata/nwa.h"

#include <deque>
#include <sstream>

#include "base/invariant.h"

namespace kestrum::weighted_automata {

uint32_t NWA::add_state() {
  states.emplace_back();
  return static_cast<uint32_t>(states.size() - 1);
}

void NWA::invalidate_graph_caches() {
  transition_count_cache_.reset();
  acyclic_cache_.reset();
}

void NWA::add_transition(uint32_t from, int32_t label, uint32_t target, Weight weight) {
  invalidate_graph_caches();
  if (from >= states.size()) return;
  states[from].transitions[label].push_back(NwaEdge{target, std::move(weight)});
}

void NWA::add_epsilon(uint32_t from, uint32_t target, Weight weight) {
  invalidate_graph_caches();
  if (from >= states.size()) return;
  states[from].epsilons.push_back(NwaEdge{target, std::move(weight)});
}

void NWA::set_final_weight(uint32_t state, Weight weight) {
  if (state >= states.size()) return;
  states[state].final_weight = std::move(weight);
}

NWAState& NWA::state_mut(uint32_t state) {
  invalidate_graph_caches();
  if (state >= states.size()) fail_internal_invariant("NWA state index out of range");
  return states[state];
}

void NWA::prune_empty_outgoing(uint32_t state) {
  if (state >= states.size()) fail_internal_invariant("NWA state index out of range");
  auto& t = states[state].transitions;
  for (auto it = t.begin(); it != t.end();) {
    if (it->second.empty()) {
      it = t.erase(it);
    } else {
      ++it;
    }
  }
}

NwaBody NWA::append_with_body(const NWA& other) {
  invalidate_graph_caches();
  const uint32_t offset = static_cast<uint32_t>(states.size());
  states.reserve(states.size() + other.states.size());
  for (const NWAState& s : other.states) {
    NWAState t;
    t.final_weight = s.final_weight;
    for (const auto& [label, edges] : s.transitions) {
      auto& out = t.transitions[label];
      out.reserve(edges.size());
      for (const NwaEdge& e : edges) out.push_back(NwaEdge{e.target + offset, e.weight});
    }
    t.epsilons.reserve(s.epsilons.size());
    for (const NwaEdge& e : s.epsilons) t.epsilons.push_back(NwaEdge{e.target + offset, e.weight});
    states.push_back(std::move(t));
  }
  NwaBody body;
  body.start_states.reserve(other.start_states.size());
  for (uint32_t s : other.start_states) body.start_states.push_back(s + offset);
  return body;
}

NwaBody NWA::union_in_place(const NWA& other, const NwaBody& body) {
  NwaBody appended = append_with_body(other);
  NwaBody out = body;
  out.start_states.insert(out.start_states.end(), appended.start_states.begin(),
                          appended.start_states.end());
  return out;
}

uint64_t NWA::num_transitions() const {
  return transition_count_cache_.get_or_init([&] {
    uint64_t n = 0;
    for (const NWAState& s : states) {
      n += s.epsilons.size();
      for (const auto& [label, edges] : s.transitions) n += edges.size();
    }
    return n;
  });
}

bool NWA::is_acyclic() const {
  return acyclic_cache_.get_or_init([&] { return compute_is_acyclic(); });
}

bool NWA::compute_is_acyclic() const {
  const size_t n = states.size();
  if (n == 0) return true;
  std::vector<uint32_t> indegree(n, 0);
  auto for_each_target = [&](const NWAState& s, auto&& f) {
    for (const auto& [label, edges] : s.transitions)
      for (const NwaEdge& e : edges) f(e.target);
    for (const NwaEdge& e : s.epsilons) f(e.target);
  };
  for (const NWAState& s : states) {
    for_each_target(s, [&](uint32_t t) {
      if (t < n) ++indegree[t];
    });
  }
  std::deque<uint32_t> queue;
  for (size_t i = 0; i < n; ++i)
    if (indegree[i] == 0) queue.push_back(static_cast<uint32_t>(i));
  size_t processed = 0;
  while (!queue.empty()) {
    const uint32_t s = queue.front();
    queue.pop_front();
    ++processed;
    for_each_target(states[s], [&](uint32_t t) {
      if (t < n && --indegree[t] == 0) queue.push_back(t);
    });
  }
  return processed == n;
}

Weight NWA::eval_word(std::span<const int32_t> word) const {
  const size_t n = states.size();
  // cur[s]: union of the weights of all paths spelling the prefix read so far
  // that end in s. Epsilon edges are closed by a fixed point (weights only
  // grow, and the set of pairs is finite, so it ends).
  std::vector<std::optional<Weight>> cur(n);
  auto add = [&](std::vector<std::optional<Weight>>& v, uint32_t s, const Weight& w) -> bool {
    if (s >= n || w.is_empty()) return false;
    if (!v[s]) {
      v[s] = w;
      return true;
    }
    Weight u = v[s]->union_(w);
    if (u == *v[s]) return false;
    v[s] = u;
    return true;
  };
  auto close = [&](std::vector<std::optional<Weight>>& v) {
    bool changed = true;
    while (changed) {
      changed = false;
      for (size_t s = 0; s < n; ++s) {
        if (!v[s]) continue;
        const Weight here = *v[s];
        for (const NwaEdge& e : states[s].epsilons) {
          changed |= add(v, e.target, here.intersection(e.weight));
        }
      }
    }
  };
  for (uint32_t s : start_states) add(cur, s, Weight::all());
  close(cur);
  for (int32_t label : word) {
    std::vector<std::optional<Weight>> next(n);
    for (size_t s = 0; s < n; ++s) {
      if (!cur[s]) continue;
      auto it = states[s].transitions.find(label);
      if (it == states[s].transitions.end()) continue;
      for (const NwaEdge& e : it->second) add(next, e.target, cur[s]->intersection(e.weight));
    }
    close(next);
    cur = std::move(next);
  }
  std::vector<Weight> parts;
  for (size_t s = 0; s < n; ++s) {
    if (cur[s] && states[s].final_weight) parts.push_back(cur[s]->intersection(*states[s].final_weight));
  }
  return Weight::union_all(parts);
}

std::string NWA::debug_string() const {
  std::ostringstream os;
  os << "[";
  for (size_t i = 0; i < states.size(); ++i) {
    const NWAState& s = states[i];
    if (i) os << ", ";
    os << "NWAState { final_weight: ";
    if (s.final_weight) {
      os << "Some(" << s.final_weight->debug_string() << ")";
    } else {
      os << "None";
    }
    os << ", transitions: {";
    bool first = true;
    for (const auto& [label, edges] : s.transitions) {
      if (!first) os << ", ";
      first = false;
      os << label << ": [";
      for (size_t k = 0; k < edges.size(); ++k) {
        if (k) os << ", ";
        os << "(" << edges[k].target << ", " << edges[k].weight.debug_string() << ")";
      }
      os << "]";
    }
    os << "}, epsilons: [";
    for (size_t k = 0; k < s.epsilons.size(); ++k) {
      if (k) os << ", ";
      os << "(" << s.epsilons[k].target << ", " << s.epsilons[k].weight.debug_string() << ")";
    }
    os << "] }";
  }
  os << "]";
  return os.str();
}

}  // namespace kestrum::weighted_automata
